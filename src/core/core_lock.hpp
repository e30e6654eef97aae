#pragma once

// The core lock: one mutex around the core state that coroutines await without
// holding a thread, and that start-up and exit still take by blocking. Waiters are
// served in arrival order; a coroutine whose wait is cancelled leaves the queue, and
// a grant whose coroutine is gone before it resumes passes the lock on.

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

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

template <typename Handler>
struct CoreLock::AsyncWaiter final : Waiter {
  explicit AsyncWaiter(Handler h)
      : handler(std::move(h)), work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}

  void grant(Hold hold) override { finish({}, std::move(hold)); }

  void finish(boost::system::error_code error, Hold hold) {
    auto executor = work.get_executor();
    // The hold travels inside the posted function: if that function is destroyed
    // unrun, the lock is released with it.
    boost::asio::post(executor, [handler = std::move(handler), error, hold = std::move(hold)]() mutable {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(error, std::move(hold));
    });
    work.reset();
  }

  Handler handler;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
};

inline net::Awaitable<CoreLock::Hold> CoreLock::lock() {
  namespace asio = boost::asio;
  auto initiation = [this](auto handler) {
    using Handler = decltype(handler);
    auto waiter = std::make_shared<AsyncWaiter<Handler>>(std::move(handler));
    {
      std::unique_lock guard(mutex_);
      if (!held_ && queue_.empty()) {
        held_ = true;
        guard.unlock();
        waiter->grant(Hold(this));
        return;
      }
      queue_.push_back(waiter);
    }
    auto slot = asio::get_associated_cancellation_slot(waiter->handler);
    if (slot.is_connected()) {
      std::weak_ptr<AsyncWaiter<Handler>> weak = waiter;
      slot.assign([this, weak](asio::cancellation_type) {
        auto still = weak.lock();
        if (still && remove(still)) still->finish(asio::error::operation_aborted, Hold());
      });
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, Hold)>(
      initiation, asio::use_awaitable);
}

}  // namespace qv::core
