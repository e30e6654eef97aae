#include "traces/event_broadcast.hpp"

#include <algorithm>

namespace qv::traces {

std::optional<std::string> EventBroadcast::Subscription::try_receive() {
  std::lock_guard lock(mutex_);
  // A subscriber that fell behind hears so first: the page then reloads its state.
  if (lagged_) {
    lagged_ = false;
    return std::string(kLaggedFrame);
  }
  if (queue_.empty()) return std::nullopt;
  std::string text = std::move(queue_.front());
  queue_.pop_front();
  return text;
}

std::shared_ptr<EventBroadcast::Subscription> EventBroadcast::subscribe() {
  auto subscription = std::make_shared<Subscription>();
  std::lock_guard lock(mutex_);
  subscribers_.push_back(subscription);
  return subscription;
}

void EventBroadcast::send(const std::string& text) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : subscribers_) {
    auto subscriber = weak.lock();
    if (!subscriber) continue;
    std::lock_guard queue_lock(subscriber->mutex_);
    if (subscriber->queue_.size() >= capacity_) {
      subscriber->queue_.pop_front();
      subscriber->lagged_ = true;
    }
    subscriber->queue_.push_back(text);
  }
}

}  // namespace qv::traces
