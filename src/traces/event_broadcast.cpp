/*
 * Copies each text into a queue per subscriber, which the subscriber drains with try_receive after
 * a wake-up. The channel holds subscriptions weakly, so one ends when its last owner lets go.
 * Sending and closing lock the channel first and a queue second, and run the wake-ups only after
 * both locks are released.
 */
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

bool EventBroadcast::Subscription::finished() {
  std::lock_guard lock(mutex_);
  // A pending reset frame counts as undelivered, so the stream does not end before the subscriber
  // has received it.
  return closed_ && !lagged_ && queue_.empty();
}

void EventBroadcast::Subscription::set_wake(std::function<void()> wake) {
  std::lock_guard lock(wake_mutex_);
  wake_ = std::move(wake);
}

void EventBroadcast::Subscription::wake() {
  std::lock_guard lock(wake_mutex_);
  // The lock is held during the call, which is what lets set_wake wait for it; a wake-up must
  // therefore not call set_wake on its own subscription.
  if (wake_) wake_();
}

std::shared_ptr<EventBroadcast::Subscription> EventBroadcast::subscribe() {
  auto subscription = std::make_shared<Subscription>();
  std::lock_guard lock(mutex_);
  if (closed_) {
    subscription->closed_ = true;
    return subscription;
  }
  subscribers_.push_back(subscription);
  return subscription;
}

void EventBroadcast::send(const std::string& text) {
  std::vector<std::shared_ptr<Subscription>> reached;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : subscribers_) {
      auto subscriber = weak.lock();
      if (!subscriber) continue;
      std::lock_guard queue_lock(subscriber->mutex_);
      // With a capacity of 2 and three unread texts, the first is dropped and the reader gets the
      // reset frame, the second and the third.
      if (subscriber->queue_.size() >= capacity_) {
        subscriber->queue_.pop_front();
        subscriber->lagged_ = true;
      }
      subscriber->queue_.push_back(text);
      // The strong pointer keeps the subscription alive until its wake-up has run.
      reached.push_back(std::move(subscriber));
    }
  }
  for (auto& subscriber : reached) subscriber->wake();
}

std::size_t EventBroadcast::receivers() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::ranges::count_if(subscribers_, [](const std::weak_ptr<Subscription>& weak) { return !weak.expired(); }));
}

void EventBroadcast::close() {
  std::vector<std::shared_ptr<Subscription>> reached;
  {
    std::lock_guard lock(mutex_);
    // A second close, such as the destructor's after an explicit one, wakes nobody again.
    if (closed_) return;
    closed_ = true;
    for (const auto& weak : subscribers_) {
      auto subscriber = weak.lock();
      if (!subscriber) continue;
      std::lock_guard queue_lock(subscriber->mutex_);
      subscriber->closed_ = true;
      reached.push_back(std::move(subscriber));
    }
    subscribers_.clear();
  }
  for (auto& subscriber : reached) subscriber->wake();
}

}  // namespace qv::traces
