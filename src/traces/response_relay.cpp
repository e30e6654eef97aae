#include "traces/response_relay.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "platform/text.hpp"
#include "protocol/completeness.hpp"
#include "protocol/sse.hpp"
#include "protocol/stream_assembly.hpp"
#include "traces/json_access.hpp"

namespace qv::traces {
namespace {

bool success(unsigned status) { return status >= 200 && status <= 299; }

// Where the next event of `buffer` ends at or after `from`: the offset of its
// blank line and the length of that separator, or nothing while it is unfinished
// (then `from` tells where to look again). One pass, so a large event arriving in
// many chunks is scanned once.
std::optional<std::pair<std::size_t, std::size_t>> next_event_end(std::string_view buffer, std::size_t& from) {
  std::size_t at = from;
  while (true) {
    const std::size_t lf = buffer.find('\n', at);
    if (lf == std::string_view::npos) {
      from = buffer.size();
      return std::nullopt;
    }
    if (lf + 1 >= buffer.size() || (buffer[lf + 1] == '\r' && lf + 2 >= buffer.size())) {
      from = lf;
      return std::nullopt;
    }
    if (buffer[lf + 1] == '\n') return std::pair{lf, std::size_t{2}};
    if (lf > 0 && buffer[lf - 1] == '\r' && buffer[lf + 1] == '\r' && buffer[lf + 2] == '\n') {
      return std::pair{lf - 1, std::size_t{4}};
    }
    at = lf + 1;
  }
}

// Hands the data of every complete event of the client's body not yet shown to the tracker.
void feed_tracker_events(ClientEvidence& evidence, ToolWaitTracker& tracker) {
  const std::string_view buffer = evidence.client_text();
  std::size_t consumed = evidence.tracker_consumed;
  while (!tracker.done()) {
    std::size_t from = std::max(evidence.tracker_scanned, consumed);
    auto end = next_event_end(buffer, from);
    if (!end) {
      evidence.tracker_scanned = from;
      break;
    }
    const std::string_view event = buffer.substr(consumed, end->first - consumed);
    consumed = end->first + end->second;
    protocol::SseLines lines(event);
    std::string joined;
    std::string_view data;
    bool first = true;
    while (auto payload = protocol::next_sse_data(lines)) {
      if (first) {
        data = *payload;
      } else {
        if (joined.empty()) joined.assign(data);
        joined.push_back('\n');
        joined.append(*payload);
        data = joined;
      }
      first = false;
    }
    if (data.size() >= core::kOutlineWorthFrom) {
      auto outline = core::outline_json(data);
      if (!outline || tracker.passes_over(*outline)) continue;
    }
    auto parsed = core::parse_json(data);
    if (!parsed) continue;
    if (evidence.client_answer) {
      tracker.observe_event_with_answer(*parsed, buffer, *evidence.client_answer);
    } else {
      tracker.observe_event(*parsed, buffer);
    }
  }
  evidence.tracker_consumed = consumed;
  if (tracker.done()) evidence.client_answer.reset();
}

// The client's bytes, up to the capture limit.
void keep_client_bytes(ClientEvidence& e, std::string_view chunk) {
  const std::size_t remaining = kCaptureBodyLimit > e.client_body.size() ? kCaptureBodyLimit - e.client_body.size() : 0;
  e.client_body.append(chunk.substr(0, std::min(remaining, chunk.size())));
  if (chunk.size() > remaining) e.body_truncated = true;
}

// True when this chunk shows the body to be an event stream.
bool detect_event_stream(ClientEvidence& e) {
  if (!e.is_event_stream && looks_like_event_stream(e.client_text())) {
    e.is_event_stream = true;
    return true;
  }
  return false;
}

// An event stream has ended once a terminal event was seen and the whole stream
// re-assembles into an answer.
void watch_event_stream_end(ClientEvidence& e, std::string_view chunk) {
  if (e.is_event_stream && !e.protocol_ended && !e.body_truncated) {
    const std::size_t window = std::min(e.client_body.size(), chunk.size() + 64);
    const std::string_view tail = e.client_text().substr(e.client_body.size() - window);
    if (tail.find("response.completed") != std::string_view::npos ||
        tail.find("response.incomplete") != std::string_view::npos) {
      e.terminal_event_seen = true;
    }
    if (e.terminal_event_seen) {
      if (auto answer = protocol::assemble_upstream_stream(e.client_text(), protocol::Protocol::responses, "")) {
        e.protocol_ended = true;
        // Kept for the tool-wait tracker, which would otherwise assemble the same stream again.
        if (success(e.status) && e.tool_wait_tracker) e.client_answer = std::move(*answer);
      }
    }
  }
}

// A JSON answer has ended once the body reads as a completed response or a
// compaction. Gives whether the body now reads as one JSON value of any kind.
bool watch_json_answer_end(ClientEvidence& e, std::string_view chunk) {
  if (!e.is_event_stream && !e.protocol_ended && !e.body_truncated) {
    const auto last = chunk.find_last_not_of(" \t\r\n");
    if (last != std::string_view::npos && chunk[last] == '}') {
      auto answer = core::parse_json(e.client_text());
      e.protocol_ended = answer && ((as_string(member(&*answer, "status")) == "completed" &&
                                     !protocol::classify_upstream_result(*answer, protocol::Protocol::responses)) ||
                                    as_string(member(&*answer, "object")) == "response.compaction");
      return answer.has_value();
    }
  }
  return false;
}

// A successful answer is shown to the tool-wait tracker as it arrives: event by
// event for a stream, and whole once it has ended.
// A whole JSON answer in another protocol (a chat.completion, a Messages answer)
// is shown to the tracker as soon as it reads whole: the client's next request
// may carry the tool results before the body's end is noticed here.
void feed_tool_wait_tracker(ClientEvidence& e, bool newly_detected, bool json_whole,
                            std::optional<std::uint64_t> exact_length) {
  if (success(e.status) && e.tool_wait_tracker) {
    std::shared_ptr<ToolWaitTracker> tracker = e.tool_wait_tracker;
    if (newly_detected) {
      e.tracker_event_stream = true;
      e.tracker_consumed = 0;
      e.tracker_scanned = 0;
    }
    if (!tracker->done()) {
      if (e.body_truncated) {
        tracker->register_waits();
      } else if (e.tracker_event_stream) {
        feed_tracker_events(e, *tracker);
      }
    }
    if ((exact_length && *exact_length == e.client_body.size()) || e.protocol_ended || json_whole) {
      tracker->observe_body(e.client_text(), e.body_truncated);
    }
  }
}

}  // namespace

bool looks_like_event_stream(std::string_view body) {
  const std::string_view start = platform::trim_body_space(body);
  return start.starts_with("event:") || start.starts_with("data:") || start.starts_with("id:") ||
         start.starts_with("retry:") || start.starts_with(":");
}

ResponseRelay::ResponseRelay(std::shared_ptr<ClientEvidence> evidence, std::optional<std::uint64_t> exact_length)
    : evidence_(std::move(evidence)), exact_length_(exact_length) {
  // A body the gateway already knows to be an event stream is fed to the tracker event by event from its first byte.
  std::lock_guard lock(evidence_->mutex);
  if (evidence_->is_event_stream) evidence_->tracker_event_stream = true;
}

ResponseRelay::~ResponseRelay() {
  if (!done_) (void)abandon();
}

void ResponseRelay::observe(std::string_view chunk) {
  if (done_) return;
  std::lock_guard lock(evidence_->mutex);
  ClientEvidence& e = *evidence_;
  keep_client_bytes(e, chunk);
  const bool newly_detected = detect_event_stream(e);
  watch_event_stream_end(e, chunk);
  const bool json_whole = watch_json_answer_end(e, chunk);
  feed_tool_wait_tracker(e, newly_detected, json_whole, exact_length_);
}

TraceDelivery ResponseRelay::end() {
  if (done_) return {};
  {
    std::lock_guard lock(evidence_->mutex);
    if (success(evidence_->status) && evidence_->tool_wait_tracker) {
      evidence_->tool_wait_tracker->observe_body(evidence_->client_text(), evidence_->body_truncated);
    }
    evidence_->body_ended = true;
    evidence_->client_answer.reset();
  }
  done_ = true;
  return finish_client_relay(evidence_);
}

TraceDelivery ResponseRelay::abandon() {
  if (done_) return {};
  done_ = true;
  return finish_client_relay(evidence_);
}

}  // namespace qv::traces
