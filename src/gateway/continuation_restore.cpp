#include "gateway/continuation_restore.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace qv::gateway {

namespace asio = boost::asio;
using Restored = std::expected<boost::json::value, std::string>;

namespace {

// Runs `work` through `run_blocking` and resumes the awaiting coroutine on its
// own executor with the result.
template <typename T>
net::Awaitable<T> await_blocking(std::function<T()> work, const ContinuationRestoreRunner& run_blocking) {
  auto shared_work = std::make_shared<std::function<T()>>(std::move(work));
  auto initiation = [&run_blocking, shared_work](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    // The handler is move-only; a shared holder lets the task be copyable.
    auto holder = std::make_shared<decltype(handler)>(std::move(handler));
    run_blocking([executor, holder, shared_work] {
      auto result = std::make_shared<T>((*shared_work)());
      asio::post(executor, [holder, result] { (*holder)(std::move(*result)); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(initiation, asio::use_awaitable);
}

}  // namespace

net::Awaitable<Restored> run_continuation_restore(RestoreInput input, boost::json::value body,
                                                  ContinuationRestoreRunner run_blocking) {
  if (!run_blocking) co_return restore_continuation_context(input, std::move(body));
  auto shared_input = std::make_shared<RestoreInput>(std::move(input));
  auto shared_body = std::make_shared<boost::json::value>(std::move(body));
  std::function<Restored()> work = [shared_input, shared_body] {
    return restore_continuation_context(*shared_input, std::move(*shared_body));
  };
  co_return co_await await_blocking<Restored>(std::move(work), run_blocking);
}

net::Awaitable<std::optional<std::string>> run_store_task(std::function<std::optional<std::string>()> work) {
  ContinuationRestoreRunner runner = run_blocking_task;
  co_return co_await await_blocking<std::optional<std::string>>(std::move(work), runner);
}

void run_blocking_task(std::function<void()> task) {
  // Two threads: restores are short file reads, and a slow disk should not hold
  // more than a couple of them at once.
  static asio::thread_pool pool(2);
  asio::post(pool, std::move(task));
}

}  // namespace qv::gateway
