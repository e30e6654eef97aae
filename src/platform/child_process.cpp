#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace qv::platform {

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(20);
constexpr auto kTermGrace = std::chrono::milliseconds(500);

bool reap(pid_t pid, int& status) { return waitpid(pid, &status, WNOHANG) == pid; }

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

std::expected<ChildOutcome, std::string> run_child(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds limit) {
  if (argv.empty()) return std::unexpected(std::string(std::strerror(EINVAL)));
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (started != 0) return std::unexpected(std::string(std::strerror(started)));

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap(pid, status)) return ChildOutcome{false, exit_code_of(status)};
    std::this_thread::sleep_for(kPollStep);
  }
  kill(-pid, SIGTERM);
  const auto grace = std::chrono::steady_clock::now() + kTermGrace;
  while (std::chrono::steady_clock::now() < grace) {
    if (reap(pid, status)) return ChildOutcome{true, exit_code_of(status)};
    std::this_thread::sleep_for(kPollStep);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, &status, 0);
  return ChildOutcome{true, -1};
}

}  // namespace qv::platform
