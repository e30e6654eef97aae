/*
 * Runs one coroutine that first resumes Trace and then, tick after tick, publishes a changed
 * update state and awaits the automatic steps one after another. The core lock is taken in scopes
 * that close before the pages are told. A step's answer with a text path starts an installation,
 * and a successful one asks for the exit. Clock, steps and callbacks come in through LoopParts.
 */
#include "shell/background_loop.hpp"

#include <ctime>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/state_snapshot.hpp"
#include "maintenance/update_check.hpp"
#include "operations/core_dispatcher.hpp"

namespace qv::shell {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

class SystemLoopClock final : public LoopClock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() override { return std::chrono::steady_clock::now(); }
  int local_seconds_of_day() override {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Reads as midnight, which install_window_open counts as outside the window.
    if (localtime_r(&now, &local) == nullptr) return 0;
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  }
  net::Awaitable<void> sleep_for(std::chrono::milliseconds duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // as_tuple delivers a cancelled wait as a value, so no exception leaves the sleep.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

void emit(const LoopParts& parts, std::string_view event, const json::value& payload) {
  if (parts.emit) parts.emit(event, payload);
}

// Trace comes back as the settings left it; a failure reaches the page as the state's last error.
net::Awaitable<void> resume_tracing(const LoopParts& parts) {
  operations::OperationResult resumed;
  {
    core::CoreLock::Hold hold = co_await parts.core->lock();
    const json::array no_arguments;
    resumed = co_await operations::dispatch_core_operation(*parts.registries, parts.core->state_while_held(hold),
                                                           *parts.above, "resumeTracing", no_arguments);
  }
  if (resumed) {
    emit(parts, "vorna-state", *resumed);
    co_return;
  }
  json::object snapshot;
  {
    // The hold of the dispatch ended with its block, so the lock is taken anew for the state that
    // carries the error.
    core::CoreLock::Hold hold = co_await parts.core->lock();
    snapshot = core::build_state_snapshot(parts.core->state_while_held(hold), parts.above->snapshot_inputs());
  }
  snapshot["lastError"] = resumed.error();
  emit(parts, "vorna-state", snapshot);
}

net::Awaitable<json::object> copy_update_state(const LoopParts& parts) {
  core::UpdateHandle handle;
  {
    core::CoreLock::Hold hold = co_await parts.core->lock();
    // Only the handle is copied under the core lock; the snapshot is made from it after the hold
    // has ended.
    handle = parts.core->state_while_held(hold).updates;
  }
  co_return maintenance::update_state_snapshot(handle);
}

}  // namespace

std::shared_ptr<LoopClock> system_loop_clock() { return std::make_shared<SystemLoopClock>(); }

bool install_window_open(int local_seconds_of_day, std::optional<std::chrono::milliseconds> idle) {
  // Whole hours decide: 7200 s gives 2 and opens the window, 17999 s gives 4 and still counts,
  // 18000 s gives 5 and closes it.
  const int hour = local_seconds_of_day / 3600;
  return hour >= 2 && hour <= 4 && idle && *idle >= kInstallIdle;
}

net::Awaitable<void> background_loop(LoopParts parts, std::optional<std::uint64_t> ticks) {
  co_await resume_tracing(parts);
  const auto start = parts.clock->monotonic_now();
  std::optional<json::object> published;
  // One slot per step, matched by index and changed by the step through its reference.
  std::vector<std::optional<std::uint64_t>> last_checks(parts.steps.size());
  for (std::uint64_t tick = 0; !ticks || tick < *ticks; ++tick) {
    co_await parts.clock->sleep_for(kLoopTick);
    json::object update = co_await copy_update_state(parts);
    // The first tick publishes in any case, as nothing has been sent yet.
    if (!published || *published != update) {
      emit(parts, "vorna-update", update);
      published = std::move(update);
    }
    const auto since = parts.clock->monotonic_now() - start;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    const std::uint64_t elapsed_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
    const bool window = install_window_open(parts.clock->local_seconds_of_day(), parts.idle ? parts.idle() : std::nullopt);
    for (std::size_t i = 0; i < parts.steps.size(); ++i) {
      std::optional<json::value> answer = co_await parts.steps[i](elapsed_ms, last_checks[i], window);
      const json::value* path = answer && answer->is_object() ? answer->get_object().if_contains("path") : nullptr;
      if (path == nullptr || !path->is_string() || !parts.install) continue;
      // An installation that fails stays inside it; the loop goes on.
      auto installing = parts.install(std::string(path->get_string()), *answer);
      // The exit is only asked for here; the loop keeps running its steps until the runtime stops.
      if (co_await std::move(installing) && parts.request_exit) parts.request_exit(0);
    }
  }
}

}  // namespace qv::shell
