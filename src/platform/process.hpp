#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::platform {

// True unless the process has ended: the kernel knows no such process, it is a
// zombie waiting to be reaped, or, when `executable` is given, the pid now runs
// another program (it was reused after the one we knew ended). A process we may
// not signal or inspect (EPERM, EACCES) is alive.
bool process_is_alive(std::uint32_t pid, const std::filesystem::path& executable = {});
std::uint32_t current_pid();
// This process's own arguments, the program name first (/proc/self/cmdline);
// empty when they cannot be read.
std::vector<std::string> process_arguments();
// The running program's own executable (/proc/self/exe).
std::expected<std::filesystem::path, int> current_executable();

// When this program started, as time since the epoch on the clock the kernel
// stamps file times with: every file the process writes is stamped no earlier.
std::chrono::nanoseconds program_start_time();

// Stops the whole process (SIGSTOP) until it is continued or killed.
void stop_this_process();

}  // namespace qv::platform
