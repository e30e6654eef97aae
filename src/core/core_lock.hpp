#pragma once

// The core lock: one mutex around the core state that coroutines await without
// holding a thread, and that start-up and exit still take by blocking. Waiters are
// served in arrival order; a coroutine whose wait is cancelled leaves the queue, and
// a grant whose coroutine is gone before it resumes passes the lock on.

#include <cstddef>
#include <list>
#include <optional>
#include <memory>
#include <mutex>
#include <utility>

#include "net/awaitable.hpp"

namespace qv::core {

class CoreLock {
 public:
  // Holds the lock until destroyed or released; moves hand the hold on.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    bool held() const { return owner_ != nullptr; }
    void release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    friend class CoreLock;
    explicit Hold(CoreLock* owner) : owner_(owner) {}
    CoreLock* owner_ = nullptr;
  };

  CoreLock() = default;
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;

  // Waits on this thread; for start-up, exit and callers outside the runtime.
  Hold lock_blocking();

  // Resumes the awaiting coroutine on its own executor once the lock is its own.
  // A cancellation while waiting ends the wait with operation_aborted.
  net::Awaitable<Hold> lock();

  // Takes the lock only when it is free and nobody waits for it; never waits.
  std::optional<Hold> try_lock();

  // How many wait now; for tests that must know a caller is queued.
  std::size_t waiting() const;

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    // Called without the mutex; hands the hold to whoever waits.
    virtual void grant(Hold hold) = 0;
  };
  template <typename Handler>
  struct AsyncWaiter;
  struct BlockingWaiter;

  void unlock();
  bool remove(const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mutex_;
  bool held_ = false;                           // guarded by mutex_
  std::list<std::shared_ptr<Waiter>> queue_;    // guarded by mutex_
};

}  // namespace qv::core
