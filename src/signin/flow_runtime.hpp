#pragma once

// Where the polling sign-ins (Cursor, GitHub Copilot) run: an event loop on a
// thread of its own, so that a start answers at once and a sign-in that polls
// for many minutes never keeps an operation's own event loop busy. Each task is
// tied to its flow's cancel signal: the signal aborts whatever the task is
// waiting for (a pause, a request) and the task then ends without writing.
//
// The waits between polls go through a `FlowClock`, so that tests give the tasks
// a clock of their own instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "accounts/oauth_flow.hpp"
#include "net/awaitable.hpp"

namespace qv::signin {

class FlowClock {
 public:
  virtual ~FlowClock() = default;
  // Monotonic time since some fixed start.
  virtual std::chrono::milliseconds now() = 0;
  // Waits `delay` on the awaiting coroutine's executor; a cancelled task stops
  // waiting at once.
  virtual net::Awaitable<void> sleep(std::chrono::milliseconds delay) = 0;
};

// The steady clock with real timers.
std::shared_ptr<FlowClock> steady_flow_clock();

class FlowRuntime {
 public:
  FlowRuntime();
  // Cancels every task that still runs, lets them end, then stops the loop.
  ~FlowRuntime();
  FlowRuntime(const FlowRuntime&) = delete;
  FlowRuntime& operator=(const FlowRuntime&) = delete;

  // Runs `task` on the loop; `cancel` aborts it. Exceptions end the task quietly.
  void spawn(net::Awaitable<void> task, std::shared_ptr<accounts::CancelSignal> cancel);

  // Waits until no task runs, at most `limit`; true when none does. For tests.
  bool wait_idle_for_test(std::chrono::milliseconds limit);

 private:
  struct TaskState;
  net::Awaitable<void> run_task(std::shared_ptr<TaskState> state, net::Awaitable<void> task);
  void task_ended();

  std::shared_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;                           // guarded by mutex_
  std::vector<std::weak_ptr<TaskState>> tasks_;       // guarded by mutex_
};

}  // namespace qv::signin
