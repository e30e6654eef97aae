/*
 * Keeps a boolean that turns true once and runs the callbacks stored until then. set and subscribe
 * decide under the mutex but call after releasing it, so a callback may use the watch again.
 * wait_gateway_shutdown suspends a coroutine on such a callback.
 */
#include "gateway/shutdown_watch.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::gateway {

bool ShutdownWatch::is_set() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void ShutdownWatch::set() {
  std::map<std::uint64_t, std::function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    if (value_) return;
    value_ = true;
    waiting.swap(callbacks_);
  }
  for (auto& [id, callback] : waiting) callback();
}

void ShutdownWatch::on_set(std::function<void()> callback) { (void)subscribe(std::move(callback)); }

std::uint64_t ShutdownWatch::subscribe(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!value_) {
      std::uint64_t id = next_subscription_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

// A callback that set() has already taken out can still run after this returns. Number 0 matches
// nothing, as numbering starts at 1.
void ShutdownWatch::forget(std::uint64_t subscription) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(subscription);
}

net::Awaitable<void> wait_gateway_shutdown(std::shared_ptr<ShutdownWatch> watch) {
  namespace asio = boost::asio;
  // A change right after this test is not missed, since subscribe tests again under the lock.
  if (watch->is_set()) co_return;
  // Named, not a temporary of the co_await expression: g++ 12 destroys such
  // temporaries twice.
  ShutdownWatch* target = watch.get();
  auto initiation = [target](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    // The handler is move-only; a shared holder lets the callback be copyable.
    auto holder = std::make_shared<decltype(handler)>(std::move(handler));
    // Posting resumes the coroutine through its own executor, not inside set() or the initiation.
    target->on_set([executor, holder] { asio::post(executor, [holder] { (*holder)(); }); });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
}

}  // namespace qv::gateway
