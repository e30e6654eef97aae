#include "signin/flow_runtime.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::signin {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How long a closing program gives running tasks to see their cancel.
constexpr auto kClosingGrace = 2s;

class SteadyFlowClock final : public FlowClock {
 public:
  std::chrono::milliseconds now() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
  net::Awaitable<void> sleep(std::chrono::milliseconds delay) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

std::shared_ptr<FlowClock> steady_flow_clock() { return std::make_shared<SteadyFlowClock>(); }

// The cancel of one task. The signal is emitted only on the loop's thread and
// only while the task has not ended, so no stale handler is ever called.
struct FlowRuntime::TaskState {
  asio::cancellation_signal signal;
  std::shared_ptr<accounts::CancelSignal> cancel;
  bool ended = false;  // touched on the loop's thread only
};

FlowRuntime::FlowRuntime()
    : io_(std::make_shared<asio::io_context>(1)),
      work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor())),
      thread_([io = io_] { io->run(); }) {}

FlowRuntime::~FlowRuntime() {
  std::vector<std::shared_ptr<TaskState>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : tasks_) {
      if (auto state = weak.lock()) live.push_back(std::move(state));
    }
  }
  for (const auto& state : live) {
    asio::post(*io_, [state] {
      if (!state->ended) state->signal.emit(asio::cancellation_type::terminal);
    });
  }
  live.clear();
  wait_idle_for_test(std::chrono::duration_cast<std::chrono::milliseconds>(kClosingGrace));
  work_.reset();
  io_->stop();
  thread_.join();
}

net::Awaitable<void> FlowRuntime::run_task(std::shared_ptr<TaskState> state, net::Awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception&) {
    // A cancelled wait surfaces as an exception; the task has nothing left to do.
  }
  state->ended = true;
  task_ended();
}

void FlowRuntime::task_ended() {
  std::lock_guard lock(mutex_);
  --running_;
  std::erase_if(tasks_, [](const std::weak_ptr<TaskState>& weak) { return weak.expired(); });
  idle_.notify_all();
}

void FlowRuntime::spawn(net::Awaitable<void> task, std::shared_ptr<accounts::CancelSignal> cancel) {
  auto state = std::make_shared<TaskState>();
  state->cancel = cancel;
  {
    std::lock_guard lock(mutex_);
    ++running_;
    tasks_.push_back(state);
  }
  // The completion handler keeps the signal alive until the coroutine has let go of its slot.
  asio::co_spawn(*io_, run_task(state, std::move(task)),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {}));
  std::weak_ptr<TaskState> weak = state;
  std::weak_ptr<asio::io_context> io = io_;
  cancel->watch([weak, io] {
    auto alive = weak.lock();
    auto loop = io.lock();
    if (!alive || !loop) return;
    asio::post(*loop, [alive] {
      if (!alive->ended) alive->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

bool FlowRuntime::wait_idle_for_test(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace qv::signin
