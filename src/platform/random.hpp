#pragma once

#include <cstddef>
#include <span>

namespace qv::platform {

// Fills the buffer from the kernel's generator. There is no fallback to weaker
// bytes: if the kernel cannot answer, the process aborts.
void fill_random(std::span<std::byte> out);

}  // namespace qv::platform
