#pragma once

// The process's pool for blocking work (files, SQLite, child processes), so that
// the threads that serve network connections never wait on a disk. A coroutine
// hands its work over and is resumed on its own executor with the result.

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/awaitable.hpp"

namespace qv::net {

// Where blocking work runs: the shared pool, or the caller's own thread where a
// caller passes an empty runner.
using BlockingRunner = std::function<void(std::function<void()>)>;

// Queues `task` on the shared pool.
void run_blocking(std::function<void()> task);

// Waits until every queued task has run, including tasks they queue, so that a
// closing program keeps the writes it promised.
void finish_blocking_work();

// Runs `work` through `runner` and resumes the awaiting coroutine on its own
// executor with the result; an empty runner runs it at once on this thread.
template <typename T>
Awaitable<T> await_blocking(std::function<T()> work, BlockingRunner runner = run_blocking) {
  namespace asio = boost::asio;
  if (!runner) co_return work();
  auto shared_work = std::make_shared<std::function<T()>>(std::move(work));
  auto initiation = [&runner, shared_work](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    // The handler is move-only; a shared holder lets the task be copyable.
    auto holder = std::make_shared<decltype(handler)>(std::move(handler));
    runner([executor, holder, shared_work] {
      auto result = std::make_shared<T>((*shared_work)());
      asio::post(executor, [holder, result] { (*holder)(std::move(*result)); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(initiation, asio::use_awaitable);
}

}  // namespace qv::net
