#include "core/core_lock.hpp"

#include <algorithm>
#include <condition_variable>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::core {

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

net::Awaitable<CoreLock::Hold> CoreLock::lock() {
  namespace asio = boost::asio;
  auto initiation = [this](auto handler) {
    using Handler = decltype(handler);
    // The slot is read while the handler is still ours: once the waiter is queued and
    // the mutex let go, an unlock on another thread can grant it and move the handler
    // away. The slot is filled under the mutex for the same reason.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<AsyncWaiter<Handler>>(std::move(handler));
    std::unique_lock guard(mutex_);
    if (!held_ && queue_.empty()) {
      held_ = true;
      guard.unlock();
      waiter->grant(Hold(this));
      return;
    }
    queue_.push_back(waiter);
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

std::optional<CoreLock::Hold> CoreLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (held_ || !queue_.empty()) return std::nullopt;
  held_ = true;
  return Hold(this);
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
