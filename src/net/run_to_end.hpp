#pragma once

// Code that is not a coroutine itself (a start under the core lock, a one-shot
// command) sometimes must finish an asynchronous step before it goes on: the step
// is driven on an event loop of its own until it ends.

#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/awaitable.hpp"

namespace qv::net {

template <typename T>
T run_to_end(Awaitable<T> work) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  // Polled, so that blocking work queued on the shared pool keeps the loop waiting for it.
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return future.get();
}

}  // namespace qv::net
