#include "platform/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"

namespace qv::platform {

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

}  // namespace qv::platform
