#pragma once

// The shell's one-second background loop: it resumes Trace once at start, then
// each second tells the pages when the update state changed and runs the
// automatic update steps, which may hand an installation back to it. The install
// window of those steps is open at night (local hours 2, 3 and 4) while the user
// has left keyboard and mouse alone for 15 minutes; an idle time that cannot be
// read keeps it closed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/subsystems.hpp"
#include "core/vorna.hpp"
#include "net/awaitable.hpp"
#include "operations/registry.hpp"

namespace qv::shell {

inline constexpr std::chrono::milliseconds kLoopTick{1'000};
inline constexpr std::chrono::milliseconds kInstallIdle{900'000};

// The loop's view of time; the tests' clock moves only when the loop sleeps.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  // Seconds since local midnight, in the system's time zone.
  virtual int local_seconds_of_day() = 0;
  virtual net::Awaitable<void> sleep_for(std::chrono::milliseconds duration) = 0;
};
std::shared_ptr<LoopClock> system_loop_clock();

// How long the user has given no input; none when the system cannot tell.
using IdleSource = std::function<std::optional<std::chrono::milliseconds>()>;

bool install_window_open(int local_seconds_of_day, std::optional<std::chrono::milliseconds> idle);

// One automatic update step, run every tick with the milliseconds since the loop
// began, the memory it keeps between ticks (the elapsed time of its last check)
// and whether the install window is open. A value whose "path" is a text asks for
// an installation of that file.
using AutomaticStep = std::function<net::Awaitable<std::optional<boost::json::value>>(
    std::uint64_t elapsed_ms, std::optional<std::uint64_t>& last_check, bool install_window)>;

struct LoopParts {
  const operations::Registries* registries = nullptr;
  core::CoreHandle core;
  core::Subsystems* above = nullptr;
  // Sends an interface event to the pages; a run without windows drops them.
  std::function<void(std::string_view event, const boost::json::value& payload)> emit;
  std::shared_ptr<LoopClock> clock;
  IdleSource idle;
  std::vector<AutomaticStep> steps;
  // Installs the file a step asked for; success ends the program through `request_exit`.
  // Awaited: the updater is copied and started off the runtime's threads.
  std::function<net::Awaitable<std::expected<void, std::string>>(std::string path, boost::json::value answer)> install;
  std::function<void(int code)> request_exit;
};

// Runs until the runtime stops, or after `ticks` seconds when given.
net::Awaitable<void> background_loop(LoopParts parts, std::optional<std::uint64_t> ticks = std::nullopt);

}  // namespace qv::shell
