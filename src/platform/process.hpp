#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

namespace qv::platform {

// True unless the kernel says no such process exists; a process we may not
// signal (EPERM) is alive.
bool process_is_alive(std::uint32_t pid);
std::uint32_t current_pid();
// The running program's own executable (/proc/self/exe).
std::expected<std::filesystem::path, int> current_executable();

}  // namespace qv::platform
