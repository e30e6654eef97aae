#include "gateway/tool_wait_body.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "gateway/trace_capture.hpp"
#include "protocol/completeness.hpp"

namespace qv::gateway {

namespace {

// Watches the answer the client receives for tool calls it ends in, so that the
// open calls keep the gateway from stopping until the client sends their results.
class ToolWaitBody final : public AnswerBody {
 public:
  ToolWaitBody(std::unique_ptr<AnswerBody> inner, std::shared_ptr<ToolWaitTracker> tracker, bool event_stream)
      : inner_(std::move(inner)), tracker_(std::move(tracker)), event_stream_(event_stream) {}

  net::Awaitable<BodyChunk> next() override {
    BodyChunk chunk = co_await inner_->next();
    if (chunk && chunk->has_value()) {
      observe(**chunk);
    } else if (chunk && !tracker_->finished() && !event_stream_) {
      observe_tool_wait_body(*tracker_, raw_, truncated_);
    }
    co_return chunk;
  }

 private:
  void observe(std::string_view bytes) {
    if (!truncated_) {
      if (raw_.size() + bytes.size() > kCaptureCap) {
        truncated_ = true;
        raw_.clear();
        raw_.shrink_to_fit();
      } else {
        raw_ += bytes;
      }
    }
    if (tracker_->finished()) return;
    if (!event_stream_) {
      // The wait must be known before the last byte reaches the client, whose next
      // request may carry the results at once.
      if (!truncated_ && protocol::ends_with_closing_brace(bytes)) observe_tool_wait_body(*tracker_, raw_, false);
      return;
    }
    line_ += bytes;
    std::size_t start = 0;
    for (std::size_t end = line_.find('\n'); end != std::string::npos; end = line_.find('\n', start)) {
      std::string_view line(line_.data() + start, end - start);
      start = end + 1;
      if (!line.starts_with("data:")) continue;
      line.remove_prefix(5);
      if (auto event = core::parse_json(line); event && event->is_object()) {
        std::optional<std::string_view> raw;
        if (!truncated_) raw = raw_;
        observe_tool_wait_event(*tracker_, *event, raw);
      }
    }
    line_.erase(0, start);
    // A line longer than any whole answer can never be read as an event.
    if (line_.size() > kCaptureCap) line_.clear();
  }

  std::unique_ptr<AnswerBody> inner_;
  std::shared_ptr<ToolWaitTracker> tracker_;
  bool event_stream_;
  std::string raw_;
  std::string line_;
  bool truncated_ = false;
};

}  // namespace

std::unique_ptr<AnswerBody> watch_tool_waits(std::unique_ptr<AnswerBody> inner,
                                             std::shared_ptr<ToolWaitTracker> tracker, bool event_stream) {
  return std::make_unique<ToolWaitBody>(std::move(inner), std::move(tracker), event_stream);
}

}  // namespace qv::gateway
