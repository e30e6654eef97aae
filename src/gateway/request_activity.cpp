/*
 * Counts admitted requests and open tool calls behind one mutex. acquire_request_lease raises the
 * count and hands out a Lease whose destructor lowers it again; body_with_request_lease moves that
 * lease into a body wrapper, which lets go of it when the answer ends.
 */
#include "gateway/request_activity.hpp"

#include <algorithm>
#include <optional>

#include "gateway/messages.hpp"

namespace qv::gateway {

std::uint64_t count_waiting_tools(const std::map<std::uint64_t, ToolWait>& waits, bool overflow) {
  std::uint64_t total = overflow ? 1 : 0;
  // One unresolved wait and one with three pending calls give 4, or 5 after an overflow.
  for (const auto& [key, wait] : waits) total += wait.unresolved ? 1 : wait.pending_calls.size();
  return total;
}

Lease::Lease(std::shared_ptr<RequestActivity> activity) : activity_(std::move(activity)) {}

Lease::~Lease() {
  std::lock_guard lock(activity_->mutex);
  if (activity_->active > 0) --activity_->active;
}

std::expected<std::shared_ptr<Lease>, std::string> acquire_request_lease(
    const std::shared_ptr<RequestActivity>& activity) {
  // The flag is tested and the count raised under one lock, so a stop that takes the same lock
  // cannot fall between the two.
  std::lock_guard lock(activity->mutex);
  if (activity->stopping) return std::unexpected(std::string(msg::kGatewayStopping));
  ++activity->active;
  return std::make_shared<Lease>(activity);
}

std::uint64_t active_request_count(RequestActivity& activity) {
  std::lock_guard lock(activity.mutex);
  return activity.active;
}

std::uint64_t waiting_tool_count(RequestActivity& activity) {
  std::lock_guard lock(activity.mutex);
  return count_waiting_tools(activity.waits, activity.overflow);
}

namespace {

class LeasedBody final : public AnswerBody {
 public:
  LeasedBody(std::unique_ptr<AnswerBody> inner, std::shared_ptr<Lease> lease, std::optional<std::uint64_t> expected)
      : inner_(std::move(inner)), lease_(std::move(lease)), remaining_(expected) {}

  net::Awaitable<BodyChunk> next() override {
    if (!inner_) {
      lease_.reset();
      co_return std::optional<std::string>();
    }
    BodyChunk chunk = co_await inner_->next();
    if (!chunk || !*chunk) {
      lease_.reset();
      co_return chunk;
    }
    if (remaining_) {
      std::uint64_t size = (*chunk)->size();
      // With a content-length of 10 and chunks of 6 and 4, the first leaves 4 and the second drops
      // the lease before it is returned; no further call to next() is needed.
      if (size >= *remaining_) {
        remaining_ = 0;
        lease_.reset();
      } else {
        *remaining_ -= size;
      }
    }
    co_return chunk;
  }

  bool in_memory() const override { return !inner_ || inner_->in_memory(); }

 private:
  std::unique_ptr<AnswerBody> inner_;
  std::shared_ptr<Lease> lease_;
  std::optional<std::uint64_t> remaining_;
};

}  // namespace

GatewayAnswer body_with_request_lease(GatewayAnswer answer, std::shared_ptr<Lease> lease) {
  std::optional<std::uint64_t> expected = content_length_of(answer.headers);
  answer.body = std::make_unique<LeasedBody>(std::move(answer.body), std::move(lease), expected);
  return answer;
}

}  // namespace qv::gateway
