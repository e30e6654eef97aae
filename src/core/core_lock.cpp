#include "core/core_lock.hpp"

#include <algorithm>

namespace qv::core {

struct CoreLock::BlockingWaiter final : Waiter {
  void grant(Hold given) override {
    std::lock_guard guard(mutex);
    hold = std::move(given);
    granted = true;
    ready.notify_all();
  }

  std::mutex mutex;
  std::condition_variable ready;
  bool granted = false;  // guarded by mutex
  Hold hold;             // guarded by mutex
};

CoreLock::Hold CoreLock::lock_blocking() {
  auto waiter = std::make_shared<BlockingWaiter>();
  {
    std::lock_guard guard(mutex_);
    if (!held_ && queue_.empty()) {
      held_ = true;
      return Hold(this);
    }
    queue_.push_back(waiter);
  }
  std::unique_lock guard(waiter->mutex);
  waiter->ready.wait(guard, [&] { return waiter->granted; });
  return std::move(waiter->hold);
}

std::size_t CoreLock::waiting() const {
  std::lock_guard guard(mutex_);
  return queue_.size();
}

void CoreLock::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard guard(mutex_);
    if (queue_.empty()) {
      held_ = false;
      return;
    }
    // The lock stays held: it passes straight to the next waiter.
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  next->grant(Hold(this));
}

bool CoreLock::remove(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard guard(mutex_);
  auto found = std::find(queue_.begin(), queue_.end(), waiter);
  if (found == queue_.end()) return false;
  queue_.erase(found);
  return true;
}

}  // namespace qv::core
