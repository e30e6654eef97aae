#pragma once

// The automatic update step that a background loop runs on every tick: a check
// shortly after start and then every 30 minutes, and, only inside the night
// window, the download and the install preparation. The step decides and
// delegates; the caller runs the install with the hand-over value it gives.
// The verification variant drives the same step from a test clock file.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/json/object.hpp>

#include "core/subsystems.hpp"
#include "core/vorna.hpp"
#include "net/awaitable.hpp"
#include "operations/registry.hpp"

namespace qv::operations {

inline constexpr std::uint64_t kFirstCheckAfterMs = 6'000;
inline constexpr std::uint64_t kCheckEveryMs = 1'800'000;
inline constexpr std::uint64_t kNightIdleOverMs = 899'999;

// One tick's inputs; `last_check` is the caller's memory from tick to tick, which
// the step updates.
struct UpdateTick {
  std::uint64_t elapsed_ms = 0;  // on the caller's own clock
  bool window = false;           // automatic downloads and installs may happen now
  std::optional<std::uint64_t> last_check;
};

// Local hour 2, 3 or 4 and more than 899,999 ms without user input.
bool night_window_open(unsigned local_hour, std::uint64_t idle_ms);

// Nothing, or the hand-over value: the update state with "path", the downloaded
// file to give install_update. Never fails: the refusals of what it runs are dropped.
net::Awaitable<std::optional<boost::json::object>> automatic_update_step(const Registries& registries,
                                                                         const core::CoreHandle& core,
                                                                         core::Subsystems& above, UpdateTick& tick);

// The verification variant: every 100 ms the clock file {elapsedMs, hour, idleMs}
// drives one step, and each changed update state (and the hand-over) is appended
// to "nightly-test-events.jsonl" in the data folder. Ends at the hand-over, which
// it never installs, or once `stop` is set.
net::Awaitable<void> test_clock_update_step(const Registries& registries, core::CoreHandle core,
                                            core::Subsystems& above, std::filesystem::path clock_path,
                                            std::filesystem::path data_root, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace qv::operations
