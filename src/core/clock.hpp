#pragma once

#include <cstdint>

namespace qv::core {

// Wall-clock milliseconds since the Unix epoch; 0 for a clock set before 1970.
std::uint64_t now_unix_ms();
// now_unix_ms() / 1000, rounded down.
std::uint64_t now_unix_secs();

}  // namespace qv::core
