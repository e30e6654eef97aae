#include "platform/process.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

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

// The state letter of /proc/<pid>/stat; it follows the command name, which is in
// parentheses and may itself hold spaces or parentheses, so the last ")" counts.
std::optional<char> process_state(const std::string& stat_path) {
  UniqueFd fd(::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::array<char, 1024> text{};
  const ssize_t got = ::read(fd.get(), text.data(), text.size());
  if (got <= 0) return std::nullopt;
  const std::string_view line(text.data(), static_cast<std::size_t>(got));
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

// Whether a process's thread list holds any thread besides the first; ended
// threads other than the first leave the list at once.
bool other_threads_remain(const std::string& task_folder) {
  std::error_code ec;
  std::size_t threads = 0;
  for (std::filesystem::directory_iterator entry(task_folder, ec), end; !ec && entry != end; entry.increment(ec)) {
    if (++threads > 1) return true;
  }
  return false;
}

}  // namespace

bool process_is_alive(std::uint32_t pid, const std::filesystem::path& executable) {
  // pid 0 and values above INT_MAX would address process groups, not a process.
  if (pid == 0 || pid > 0x7fffffffU) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  const std::string folder = "/proc/" + std::to_string(pid);
  if (auto state = process_state(folder + "/stat"); state == 'Z' || state == 'X') {
    // The first thread shows as a zombie as soon as it has ended, while the other
    // threads may still be ending and the process still holds its files and locks.
    return other_threads_remain(folder + "/task");
  }
  if (executable.empty()) return true;
  std::array<char, 4096> target{};
  const ssize_t length = ::readlink((folder + "/exe").c_str(), target.data(), target.size());
  // A zombie or kernel thread has no executable; another user's is hidden from us.
  if (length < 0) return errno != ENOENT && errno != ESRCH;
  std::error_code ignored;
  auto expected = std::filesystem::weakly_canonical(executable, ignored);
  if (ignored) expected = executable;
  return std::string_view(target.data(), static_cast<std::size_t>(length)) == expected.native();
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::vector<std::string> process_arguments() {
  UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  std::string text;
  std::array<char, 4096> block{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    text.append(block.data(), static_cast<std::size_t>(got));
  }
  // Each argument ends with a NUL, the last one included.
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    if (end == std::string::npos) {
      arguments.push_back(text.substr(start));
      break;
    }
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::expected<std::filesystem::path, int> current_executable() {
  return real_path("/proc/self/exe");
}

std::chrono::nanoseconds program_start_time() { return kProgramStart; }

void stop_this_process() { ::raise(SIGSTOP); }

}  // namespace qv::platform
