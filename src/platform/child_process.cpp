#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace qv::platform {

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(10);
constexpr auto kTermGrace = std::chrono::milliseconds(500);

bool reap(pid_t pid, int& status) { return waitpid(pid, &status, WNOHANG) == pid; }

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::string errno_text(int error) { return std::string(std::strerror(error)); }

// The child's environment: this process's, less the removed names, with the set ones replaced.
std::vector<std::string> child_environment(const ChildSpec& spec) {
  std::vector<std::string> out;
  auto named = [](std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool removed = std::ranges::any_of(spec.remove_env, [&](const auto& n) { return named(text, n); }) ||
                         std::ranges::any_of(spec.set_env, [&](const auto& kv) { return named(text, kv.first); });
    if (!removed) out.emplace_back(text);
  }
  for (const auto& [name, value] : spec.set_env) out.push_back(name + "=" + value);
  return out;
}

struct PipePair {
  UniqueFd read;
  UniqueFd write;
};

std::expected<PipePair, std::string> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

std::expected<ChildOutcome, std::string> run_child(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds limit) {
  ChildSpec spec;
  spec.argv = argv;
  auto child = Child::spawn(spec);
  if (!child) return std::unexpected(child.error());
  if (auto code = child->wait_for(limit)) return ChildOutcome{false, *code};
  child->terminate();
  return ChildOutcome{true, -1};
}

std::expected<Child, std::string> Child::spawn(const ChildSpec& spec) {
  if (spec.argv.empty()) return std::unexpected(errno_text(EINVAL));
  std::vector<char*> args;
  for (const auto& arg : spec.argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  auto env_text = child_environment(spec);
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);

  Child child;
  std::optional<PipePair> pipes[3];
  const ChildStream modes[3] = {spec.input, spec.output, spec.error};
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] != ChildStream::pipe) continue;
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    pipes[fd] = std::move(*made);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    if (pipes[fd]) {
      const int child_end = fd == 0 ? pipes[fd]->read.get() : pipes[fd]->write.get();
      // dup2 clears close-on-exec on the copy; the originals close at exec.
      posix_spawn_file_actions_adddup2(&actions, child_end, fd);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (!spec.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, spec.working_directory.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const bool has_slash = spec.argv[0].find('/') != std::string::npos;
  const int started = has_slash ? posix_spawn(&child.pid_, args[0], &actions, &attributes, args.data(), env.data())
                                : posix_spawnp(&child.pid_, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (started != 0) {
    child.pid_ = -1;
    return std::unexpected(errno_text(started));
  }
  if (pipes[0]) child.input_ = std::move(pipes[0]->write);
  if (pipes[1]) child.output_ = std::move(pipes[1]->read);
  if (pipes[2]) child.error_ = std::move(pipes[2]->read);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

Child::~Child() {
  if (pid_ > 0 && !reaped_) terminate();
}

bool Child::write_all(std::string_view bytes) {
  if (!input_.valid()) return false;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL does not apply to pipes: a closed reader must give EPIPE, not end this process.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    const ssize_t written = ::write(input_.get(), bytes.data(), bytes.size());
    const int error = errno;
    if (written < 0 && error == EPIPE) {
      const timespec no_wait{0, 0};
      sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (written < 0) {
      if (error == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_) return exit_code_of(status_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (reap(pid_, status_)) {
      reaped_ = true;
      return exit_code_of(status_);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
}

bool Child::terminate() {
  if (pid_ <= 0) return false;
  if (reaped_) return true;
  kill(-pid_, SIGTERM);
  if (wait_for(kTermGrace)) return true;
  kill(-pid_, SIGKILL);
  if (waitpid(pid_, &status_, 0) == pid_) reaped_ = true;
  return reaped_;
}

void Child::kill_tree() {
  if (pid_ <= 0 || reaped_) return;
  kill(-pid_, SIGKILL);
  while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

std::expected<std::optional<std::string>, int> read_pipe(int fd, std::size_t max, std::chrono::milliseconds wait) {
  pollfd ready{fd, POLLIN, 0};
  const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
  if (polled < 0 && errno != EINTR) return std::unexpected(errno);
  if (polled <= 0) return std::optional<std::string>{};
  std::string bytes(max, '\0');
  const ssize_t got = ::read(fd, bytes.data(), max);
  if (got < 0) {
    if (errno == EINTR || errno == EAGAIN) return std::optional<std::string>{};
    return std::unexpected(errno);
  }
  bytes.resize(static_cast<std::size_t>(got));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace qv::platform
