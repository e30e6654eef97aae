/*
 * Decides on each tick whether to check for a release and, in the night window, whether to start a
 * download or prepare an install. The step copies the update handle under the core lock, checks
 * without that lock, then takes it again to look at the gateway, the setting and the update
 * status. A prepared install goes back to the caller as a JSON object. The test-clock loop fills
 * the same tick from a file, runs the step and logs the resulting state. One tick object has to
 * live across rounds, because it remembers the last check.
 */
#include "operations/automatic_updates.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/running_gateway.hpp"
#include "maintenance/update_check.hpp"
#include "maintenance/update_download.hpp"
#include "net/blocking_pool.hpp"
#include "operations/core_dispatcher.hpp"
#include "operations/update_operations.hpp"
#include "platform/append_file.hpp"
#include "platform/fs.hpp"

namespace qv::operations {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kClockFileCap = 1024;
constexpr std::string_view kEventsFile = "nightly-test-events.jsonl";

// The view points into `state`, so a caller passing a temporary snapshot must copy the text within
// the same expression, as both callers below do. A missing or non-string status gives an empty
// view, which matches none of the named states.
std::string_view status_of(const json::object& state) {
  const json::value* status = state.if_contains("status");
  return status != nullptr && status->is_string() ? std::string_view(status->get_string()) : std::string_view();
}

// With the last check at 6,000 ms the next is due at 1,806,000 ms. A clock that went backwards
// counts as no time passed, since the unsigned subtraction would otherwise wrap to a huge value.
bool check_due(const UpdateTick& tick) {
  if (!tick.last_check) return tick.elapsed_ms >= kFirstCheckAfterMs;
  const std::uint64_t since = tick.elapsed_ms > *tick.last_check ? tick.elapsed_ms - *tick.last_check : 0;
  return since >= kCheckEveryMs;
}

struct TestClock {
  json::object read;  // the clock object as read
  std::uint64_t elapsed_ms = 0;
  std::uint64_t hour = 0;
  std::uint64_t idle_ms = 0;
};

// A regular file (no link, no folder) of at most 1,024 bytes of JSON whose three
// members are unsigned integers; nothing otherwise, and the tick is skipped.
std::optional<TestClock> read_test_clock(const fs::path& path) {
  auto text = platform::read_regular(path, kClockFileCap);
  // The outer test catches a failed read, the inner one a read that found no content.
  if (!text || !*text) return std::nullopt;
  auto parsed = core::parse_json(**text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto elapsed = core::as_unsigned(core::member(*parsed, "elapsedMs"));
  const auto hour = core::as_unsigned(core::member(*parsed, "hour"));
  const auto idle = core::as_unsigned(core::member(*parsed, "idleMs"));
  if (!elapsed || !hour || !idle) return std::nullopt;
  return TestClock{parsed->get_object(), *elapsed, *hour, *idle};
}

// Waits on a timer, so the coroutine is suspended and its thread stays free for other work.
net::Awaitable<void> sleep_ms(int milliseconds) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(milliseconds));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

// Hour 4 counts in full, so the window closes at 5:00. An idle time of 900,000 ms is the first
// that passes.
bool night_window_open(unsigned local_hour, std::uint64_t idle_ms) {
  return local_hour >= 2 && local_hour <= 4 && idle_ms > kNightIdleOverMs;
}

net::Awaitable<std::optional<json::object>> automatic_update_step(const Registries& registries,
                                                                  const core::CoreHandle& core,
                                                                  core::Subsystems& above, UpdateTick& tick) {
  if (!registries.update_source) co_return std::nullopt;
  const maintenance::UpdateSource& source = *registries.update_source;
  core::UpdateHandle handle;
  {
    // Held just long enough to copy the handle, so that a slow check does not keep others from the
    // core.
    core::CoreLock::Hold hold = co_await core->lock();
    handle = core->state_while_held(hold).updates;
  }
  const std::string status(status_of(maintenance::update_state_snapshot(handle)));
  // The check needs no core lock and does not depend on automaticUpdates.
  if (check_due(tick) && status != "downloading" && status != "ready" && status != "checking") {
    // Set before the check runs, so a check that fails also waits the full interval instead of
    // being repeated on every tick. A check skipped because of the status leaves it alone and
    // stays due.
    tick.last_check = tick.elapsed_ms;
    auto checking = maintenance::check_release_update(handle, source, true);
    (void)co_await std::move(checking);
  }
  if (!tick.window) co_return std::nullopt;

  // Kept across the gateway test, the setting and the start of the download, so that all three
  // work on the same state.
  core::CoreLock::Hold hold = co_await core->lock();
  core::Vorna& state = core->state_while_held(hold);
  if (core::gateway_running(state)) co_return std::nullopt;
  // The pool thread reads through this plain pointer; `hold` stays in the coroutine frame until
  // the answer is back.
  const core::Vorna* reading = &state;
  auto deciding = net::await_blocking<bool>([reading] { return maintenance::automatic_update_allowed(*reading); });
  if (!co_await std::move(deciding)) co_return std::nullopt;
  // Read afresh, because the check above may have moved the status to "available" within this very
  // tick.
  const std::string now(status_of(maintenance::update_state_snapshot(handle)));
  if (now == "available") {
    const json::array no_args;
    auto starting = dispatch_core_operation(registries, state, above, "downloadAutomaticUpdate", no_args);
    (void)co_await std::move(starting);
    // The install is left to a later tick that finds the status "ready".
    co_return std::nullopt;
  }
  if (now != "ready") co_return std::nullopt;
  // The install preparation fetches the manifest again; the core lock is let go
  // for that and taken again for the rest, where the gateway and the setting are
  // looked at once more.
  hold.release();
  auto preparing = prepare_update_install(core, above, source, true);
  OperationResult prepared = co_await std::move(preparing);
  if (!prepared || !prepared->is_object()) co_return std::nullopt;
  co_return prepared->get_object();
}

// The handle, paths and stop flag are taken by value and live in the coroutine frame; `registries`
// and `above` are references and must outlive the loop.
net::Awaitable<void> test_clock_update_step(const Registries& registries, core::CoreHandle core,
                                            core::Subsystems& above, fs::path clock_path, fs::path data_root,
                                            std::shared_ptr<std::atomic<bool>> stop) {
  UpdateTick tick;
  std::optional<std::uint64_t> largest_taken;
  std::optional<json::object> last_logged;
  while (!stop->load()) {
    auto reading = net::await_blocking<std::optional<TestClock>>([clock_path] { return read_test_clock(clock_path); });
    const std::optional<TestClock> clock = co_await std::move(reading);
    // An equal time is accepted, so a new hour or idle time takes effect without advancing the
    // clock; a smaller one is ignored. The hour limit also keeps the cast below lossless.
    if (clock && clock->hour <= 23 && (!largest_taken || clock->elapsed_ms >= *largest_taken)) {
      largest_taken = clock->elapsed_ms;
      tick.elapsed_ms = clock->elapsed_ms;
      tick.window = night_window_open(static_cast<unsigned>(clock->hour), clock->idle_ms);
      auto stepping = automatic_update_step(registries, core, above, tick);
      const std::optional<json::object> handoff = co_await std::move(stepping);
      core::UpdateHandle handle;
      {
        core::CoreLock::Hold hold = co_await core->lock();
        handle = core->state_while_held(hold).updates;
      }
      json::object update = maintenance::update_state_snapshot(handle);
      // `last_logged` starts empty and so differs from any state, which gets the first one logged.
      if (update != last_logged || handoff) {
        json::object line;
        line["clock"] = clock->read;
        line["handoff"] = handoff ? json::value(*handoff) : json::value(nullptr);
        line["state"] = update;
        auto appending = net::await_blocking<bool>([path = data_root / kEventsFile, text = core::write_json(line) + "\n"] {
          return platform::append_to_file(path, text).has_value();
        });
        (void)co_await std::move(appending);
        last_logged = std::move(update);
      }
      // No install is started from a verification run.
      if (handoff) co_return;
    }
    // Also reached after a skipped reading, so a missing or half-written clock file is simply
    // tried again.
    co_await sleep_ms(100);
  }
}

}  // namespace qv::operations
