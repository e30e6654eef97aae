#pragma once

#include <chrono>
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

// When this program started, as time since the epoch on the clock the kernel
// stamps file times with: every file the process writes is stamped no earlier.
std::chrono::nanoseconds program_start_time();

// Stops the whole process (SIGSTOP) until it is continued or killed.
void stop_this_process();

}  // namespace qv::platform
