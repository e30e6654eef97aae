/*
 * Keeps each pending wait as a type-erased waiter in a list and completes it through a post to the
 * waiter's executor. Firing and cancelling both have to take a waiter off the list under the mutex
 * before finishing it, so its handler is moved out only once.
 */
#include "core/stop_notifier.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::core {

struct StopNotifier::Waiter {
  virtual ~Waiter() = default;
  virtual void finish(boost::system::error_code error) = 0;
};

void StopNotifier::notify_all() {
  std::list<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard guard(mutex_);
    fired_ = true;
    // Emptying the list under the lock claims every waiter; they are finished after it is
    // released.
    woken.swap(waiters_);
  }
  for (auto& waiter : woken) waiter->finish({});
}

template <typename Handler>
struct StopNotifier::AsyncWaiter final : Waiter {
  explicit AsyncWaiter(Handler h)
      : handler(std::move(h)), work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}

  void finish(boost::system::error_code error) override {
    auto executor = work.get_executor();
    boost::asio::post(executor, [handler = std::move(handler), error]() mutable {
      // Drops the cancellation callback, which holds a pointer to the notifier, before the handler
      // resumes.
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(error);
    });
    // The guard has kept the executor's work count up during the wait; the posted handler takes
    // over from here.
    work.reset();
  }

  Handler handler;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
};

net::Awaitable<void> StopNotifier::wait() {
  namespace asio = boost::asio;
  auto initiation = [this](auto handler) {
    using Handler = decltype(handler);
    auto waiter = std::make_shared<AsyncWaiter<Handler>>(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(waiter->handler);
    std::unique_lock guard(mutex_);
    if (fired_) {
      guard.unlock();
      waiter->finish({});
      return;
    }
    waiters_.push_back(waiter);
    // Assigned while the notifier cannot fire, so the handler is still in place.
    if (slot.is_connected()) {
      std::weak_ptr<AsyncWaiter<Handler>> weak = waiter;
      slot.assign([this, weak](asio::cancellation_type) {
        auto still = weak.lock();
        // If the notifier claimed the waiter first, remove returns false and the cancellation does
        // nothing.
        if (still && remove(still)) still->finish(asio::error::operation_aborted);
      });
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      initiation, asio::use_awaitable);
}

}  // namespace qv::core
