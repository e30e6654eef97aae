/*
 * Forks a child that gives up root, opens loopback connections and reports to the parent over a
 * pipe. That pipe carries one byte once the connections stand, then an int with how many were
 * closed, so wait_connected() must come before closed_count(). A second pipe keeps the child and
 * its sockets alive until finish() writes to it and collects the exit status.
 */
#include "foreign_connections.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qv::gateway::test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr long long kCloseWaitMs = 10000;

long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

}  // namespace

ForeignConnections::ForeignConnections(std::vector<std::uint16_t> ports, int count, std::string first_request)
    : ports_(std::move(ports)), fds_(static_cast<std::size_t>(count), -1), first_request_(std::move(first_request)) {
  int ready_pipe[2];
  int go_pipe[2];
  // A failure here leaves child_, ready_ and go_ at -1, so started() is false.
  if (ports_.empty() || ::pipe2(ready_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(go_pipe, O_CLOEXEC) != 0) {
    ::close(ready_pipe[0]);
    ::close(ready_pipe[1]);
    return;
  }
  child_ = ::fork();
  if (child_ < 0) {
    for (int fd : {ready_pipe[0], ready_pipe[1], go_pipe[0], go_pipe[1]}) ::close(fd);
    return;
  }
  if (child_ == 0) {
    // Only async-signal-safe calls here: the parent has threads. Everything the
    // child needs was allocated before the fork.
    const auto room_for = static_cast<rlim_t>(fds_.size() + 64);
    // Raising the hard limit needs root, so this comes before the change of user. The 64 extra
    // descriptors cover those inherited from the parent.
    rlimit room{room_for, room_for};
    if (::setrlimit(RLIMIT_NOFILE, &room) != 0) ::_exit(2);
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
    for (std::size_t at = 0; at < fds_.size(); ++at) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(ports_[at % ports_.size()]);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      fds_[at] = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fds_[at] < 0 || ::connect(fds_[at], reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::_exit(3);
      }
    }
    if (!first_request_.empty()) (void)::write(fds_[0], first_request_.data(), first_request_.size());
    if (::write(ready_pipe[1], "r", 1) != 1) ::_exit(4);
    // A closed connection shows as the end of the stream or a reset.
    const long long deadline_ms = monotonic_ms() + kCloseWaitMs;
    int closed = 0;
    for (int fd : fds_) {
      // One deadline covers the whole loop. Once it has passed, the remaining sockets are polled
      // with timeout 0, so those already closed still count.
      const long long left = deadline_ms - monotonic_ms();
      pollfd ended{fd, POLLIN, 0};
      if (::poll(&ended, 1, static_cast<int>(left > 0 ? left : 0)) != 1) continue;
      char byte;
      const ssize_t got = ::read(fd, &byte, 1);
      // A byte of answer data also wakes the poll; it gives got == 1 and does not count as closed.
      if (got == 0 || (got < 0 && errno == ECONNRESET)) ++closed;
    }
    if (::write(ready_pipe[1], &closed, sizeof(closed)) != sizeof(closed)) ::_exit(5);
    char go;
    (void)::read(go_pipe[0], &go, 1);
    ::_exit(0);
  }
  ::close(ready_pipe[1]);
  ::close(go_pipe[0]);
  // With the parent's write end closed, a child that exits early makes reads here return 0 instead
  // of blocking.
  ready_ = ready_pipe[0];
  go_ = go_pipe[1];
}

ForeignConnections::~ForeignConnections() {
  if (go_ >= 0) ::close(go_);
  if (ready_ >= 0) ::close(ready_);
  if (child_ > 0) ::waitpid(child_, nullptr, 0);
}

bool ForeignConnections::wait_connected() {
  char ready = 0;
  return ready_ >= 0 && ::read(ready_, &ready, 1) == 1;
}

std::optional<int> ForeignConnections::closed_count() {
  int closed = -1;
  if (ready_ < 0 || ::read(ready_, &closed, sizeof(closed)) != static_cast<ssize_t>(sizeof(closed))) {
    return std::nullopt;
  }
  return closed;
}

bool ForeignConnections::finish() {
  if (child_ <= 0) return false;
  const bool let_go = ::write(go_, "g", 1) == 1;
  int status = 0;
  const bool reaped = ::waitpid(child_, &status, 0) == child_;
  // Keeps the destructor from waiting again for a child already reaped.
  child_ = -1;
  return let_go && reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qv::gateway::test
