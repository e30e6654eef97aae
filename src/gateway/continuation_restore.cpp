#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "gateway/continuation_store.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
using Restored = std::expected<boost::json::value, std::string>;

net::Awaitable<Restored> run_continuation_restore(RestoreInput input, boost::json::value body,
                                                  ContinuationRestoreRunner run_blocking) {
  if (!run_blocking) co_return restore_continuation_context(input, std::move(body));
  auto shared_input = std::make_shared<RestoreInput>(std::move(input));
  auto shared_body = std::make_shared<boost::json::value>(std::move(body));
  auto initiation = [&run_blocking, shared_input, shared_body](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    // The handler is move-only; a shared holder lets the task be copyable.
    auto holder = std::make_shared<decltype(handler)>(std::move(handler));
    run_blocking([executor, holder, shared_input, shared_body] {
      auto result = std::make_shared<Restored>(restore_continuation_context(*shared_input, std::move(*shared_body)));
      asio::post(executor, [holder, result] { (*holder)(std::move(*result)); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Restored)>(initiation,
                                                                                          asio::use_awaitable);
}

void run_blocking_task(std::function<void()> task) {
  // Two threads: restores are short file reads, and a slow disk should not hold
  // more than a couple of them at once.
  static asio::thread_pool pool(2);
  asio::post(pool, std::move(task));
}

}  // namespace qv::gateway
