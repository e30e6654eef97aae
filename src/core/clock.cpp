/*
 * Reads the adjustable system clock, so a later call may return a smaller value; seconds derive
 * from the same clamped milliseconds.
 */
#include "core/clock.hpp"

#include <chrono>

namespace qv::core {

std::uint64_t now_unix_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_unix_secs() { return now_unix_ms() / 1000; }

}  // namespace qv::core
