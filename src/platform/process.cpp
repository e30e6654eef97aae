#include "platform/process.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"

namespace qv::platform {
namespace {

// File times come from the kernel's coarse clock, which may lag the precise one by
// a tick: read on the same clock, a file made after the sample never looks older.
std::chrono::nanoseconds coarse_wall_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Taken while the program loads, before it has a thread or has written a file.
const std::chrono::nanoseconds kProgramStart = coarse_wall_clock();

}  // namespace

bool process_is_alive(std::uint32_t pid) {
  // pid 0 and values above INT_MAX would address process groups, not a process.
  if (pid == 0 || pid > 0x7fffffffU) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::expected<std::filesystem::path, int> current_executable() {
  return real_path("/proc/self/exe");
}

std::chrono::nanoseconds program_start_time() { return kProgramStart; }

void stop_this_process() { ::raise(SIGSTOP); }

}  // namespace qv::platform
