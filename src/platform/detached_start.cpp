#include "platform/detached_start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

extern char** environ;

namespace qv::platform {

namespace {

std::expected<pid_t, int> spawn_detached(const DetachedStart& start, int output_fd) {
  if (start.argv.empty()) return std::unexpected(EINVAL);
  std::vector<char*> args;
  for (const auto& arg : start.argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // The child has its own copy of the descriptor table, so its /proc/self/fd names
  // the very file held open here; the kernel opens it before close-on-exec applies.
  const std::string program =
      start.exec_fd >= 0 ? "/proc/self/fd/" + std::to_string(start.exec_fd) : start.argv.front();

  std::vector<std::string> env_text;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : start.set_env) replaced = replaced || key == name;
    if (!replaced) env_text.emplace_back(text);
  }
  for (const auto& [key, value] : start.set_env) env_text.push_back(key + "=" + value);
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    if (fd == 1 && output_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (!start.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, start.working_directory.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int started = posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (started != 0) return std::unexpected(started);
  return pid;
}

}  // namespace

std::expected<pid_t, int> start_detached(const DetachedStart& start) { return spawn_detached(start, -1); }

std::expected<DetachedWithOutput, int> start_detached_with_output(const DetachedStart& start) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  auto pid = spawn_detached(start, write_end.get());
  if (!pid) return std::unexpected(pid.error());
  return DetachedWithOutput{*pid, std::move(read_end)};
}

std::optional<std::string> read_first_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd watched{fd, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char block[256];
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    line.append(block, static_cast<std::size_t>(got));
    if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    if (line.size() > 4096) return std::nullopt;
  }
}

void kill_started_program(pid_t pid) {
  if (pid <= 0) return;
  // The program leads a session and process group of its own.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<int> started_program_exit_code(pid_t pid) {
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return std::nullopt;
  if (got < 0) return -1;  // not ours to wait for any more: it has ended
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qv::platform
