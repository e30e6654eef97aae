/*
 * Opens, accepts and connects Unix stream sockets under abstract names, and moves bytes over them
 * against absolute deadlines. The deadline-bound calls go through wait_ready, which reports
 * failure in errno, so its value has to be read before another call can change it. Because a
 * deadline is a point in time, retries after a signal or a partial transfer do not extend it.
 * Accepting and connecting leave the peer check to the caller, through peer_is_same_user.
 */
#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

namespace qv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The abstract address: a leading zero byte, then the name without a terminator.
std::expected<std::pair<sockaddr_un, socklen_t>, int> abstract_address(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte of sun_path goes to the leading zero, so a name may have at most 107 bytes on Linux.
  // An empty name is refused with the same code.
  if (name.empty() || name.size() + 1 > sizeof(address.sun_path)) return std::unexpected(ENAMETOOLONG);
  address.sun_path[0] = '\0';
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // Every byte within the length belongs to an abstract name, trailing zeros included, so passing
  // the full structure size would name a different socket. For "qel" the length is 2 + 1 + 3 = 6.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return std::pair{address, length};
}

// Waits for `events` on `fd`; false with errno ETIMEDOUT when the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, poll_timeout_ms(deadline - Clock::now()));
    // An error or hang-up on the descriptor also counts as ready; the caller's next socket call
    // then reports it.
    if (ready > 0) return true;
    if (ready == 0) {
      // The time-out is capped at the largest int, about 24 days in milliseconds, so poll can
      // return 0 before a distant deadline.
      if (Clock::now() >= deadline) {
        errno = ETIMEDOUT;
        return false;
      }
      continue;
    }
    if (errno != EINTR) return false;
  }
}

// accept4 on a listener that poll found readable.
std::expected<UniqueFd, int> accept_ready(int listener) {
  UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (fd.valid()) return fd;
  return std::unexpected(errno);
}

// A client that gave up between the wake-up and the accept is no failure of the listener.
bool accept_may_retry(int error) { return error == EINTR || error == EAGAIN || error == ECONNABORTED; }

}  // namespace

int poll_timeout_ms(Clock::duration left) {
  const auto whole = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // A deadline already passed gives a negative count, which poll would take as an endless wait,
  // hence the clamp: 1.2 ms gives 2, and -5 ms gives 0.
  return static_cast<int>(std::clamp<long long>(whole, 0, std::numeric_limits<int>::max()));
}

std::expected<UniqueFd, int> listen_abstract(std::string_view name, int backlog) {
  auto address = abstract_address(name);
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0) {
    return std::unexpected(errno);
  }
  if (::listen(fd.get(), backlog) != 0) return std::unexpected(errno);
  return fd;
}

std::expected<UniqueFd, int> accept_local(int listener, Clock::time_point deadline) {
  for (;;) {
    if (!wait_ready(listener, POLLIN, deadline)) return std::unexpected(errno);
    auto accepted = accept_ready(listener);
    if (accepted || !accept_may_retry(accepted.error())) return accepted;
  }
}

std::expected<StopSignal, int> make_stop_signal() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  // No byte is ever written to the pipe: closing its write end is the signal. Close-on-exec
  // matters here, since a copy of that end inherited by a child program would hold the signal
  // back.
  return StopSignal{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::expected<UniqueFd, int> accept_local(int listener, int stop_fd) {
  for (;;) {
    pollfd entries[2] = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // The stop is checked first, so waiting connections cannot delay it. Any event counts, because
    // a closed write end shows up as POLLHUP rather than POLLIN. Nothing consumes the signal, so
    // later calls with the same descriptor are cancelled too.
    if (entries[1].revents != 0) return std::unexpected(ECANCELED);
    auto accepted = accept_ready(listener);
    if (accepted || !accept_may_retry(accepted.error())) return accepted;
  }
}

void shutdown_writing(int fd) { (void)::shutdown(fd, SHUT_WR); }

void shutdown_both(int fd) { (void)::shutdown(fd, SHUT_RDWR); }

std::expected<UniqueFd, int> connect_abstract(std::string_view name) {
  auto address = abstract_address(name);
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(errno);
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(errno);
  return fd;
}

std::expected<unsigned, int> local_peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  // The kernel recorded these credentials when the connection was set up, so a later change of
  // user in the peer does not show.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::unexpected(errno);
  if (length != sizeof(credentials)) return std::unexpected(EINVAL);
  return static_cast<unsigned>(credentials.uid);
}

bool peer_is_same_user(int fd) {
  auto uid = local_peer_uid(fd);
  // A failed lookup counts as a different user.
  return uid && *uid == static_cast<unsigned>(::geteuid());
}

bool write_all_until(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that would end the
    // process. MSG_DONTWAIT keeps a blocking socket from holding the call past the deadline when
    // only part of the data fits.
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Bytes received before a time-out or error stay in the outcome. With neither set, the peer
// closed, the cap was reached or the line was complete; the caller tells these apart from the
// bytes.
ReadOutcome read_until(int fd, std::size_t max_bytes, Clock::time_point deadline, bool stop_at_newline) {
  ReadOutcome outcome;
  char buffer[8192];
  while (outcome.bytes.size() < max_bytes) {
    if (!wait_ready(fd, POLLIN, deadline)) {
      if (errno == ETIMEDOUT) {
        outcome.timed_out = true;
      } else {
        outcome.error = errno;
      }
      return outcome;
    }
    // Never asks for more than the cap leaves: with a cap of 10000, a full first read of 8192
    // leaves at most 1808 for the next.
    const std::size_t want = std::min(sizeof(buffer), max_bytes - outcome.bytes.size());
    const ssize_t got = ::recv(fd, buffer, want, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      outcome.error = errno;
      return outcome;
    }
    if (got == 0) return outcome;
    const std::string_view piece(buffer, static_cast<std::size_t>(got));
    outcome.bytes += piece;
    if (stop_at_newline && piece.find('\n') != std::string_view::npos) {
      // Cuts after the first line feed, so "ok\nrest" is returned as "ok\n"; what arrived behind
      // it has already left the socket and is dropped.
      outcome.bytes.resize(outcome.bytes.find('\n') + 1);
      return outcome;
    }
  }
  return outcome;
}

}  // namespace qv::platform
