#pragma once

// A wake-all notifier that fires once: every coroutine waiting on it, and every
// one that starts waiting later, resumes on its own executor. A wait is meant to
// be raced against other work, so a cancelled wait leaves the notifier quietly.

#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "net/awaitable.hpp"

namespace qv::core {

class StopNotifier {
 public:
  StopNotifier() = default;
  StopNotifier(const StopNotifier&) = delete;
  StopNotifier& operator=(const StopNotifier&) = delete;

  // Wakes every waiter; later waits complete at once.
  void notify_all();

  bool fired() const {
    std::lock_guard guard(mutex_);
    return fired_;
  }

  // Completes when the notifier fires; a cancelled wait throws operation_aborted.
  net::Awaitable<void> wait();

 private:
  struct Waiter;
  template <typename Handler>
  struct AsyncWaiter;

  bool remove(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard guard(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it == waiter) {
        waiters_.erase(it);
        return true;
      }
    }
    return false;
  }

  mutable std::mutex mutex_;
  bool fired_ = false;                           // guarded by mutex_
  std::list<std::shared_ptr<Waiter>> waiters_;   // guarded by mutex_
};

}  // namespace qv::core
