/*
 * Tests whether a TCP port accepts connections by starting a non-blocking connect, waiting for the
 * socket to become writable and then reading the connect's result. Each attempt uses its own
 * socket, closed on return.
 */
#include "platform/loopback_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.hpp"

namespace qv::platform {

bool tcp_connects_within(const std::string& ip, std::uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  // Only numeric addresses parse; a host name such as "localhost" fails both attempts and gives
  // false.
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage); ::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
             ::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return false;
  }

  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0) return true;
  if (errno != EINPROGRESS) return false;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Rounding down means less than a millisecond left counts as time-out. With a zero timeout
    // only an immediate connect succeeds.
    if (left.count() <= 0) return false;
    pollfd waiter{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&waiter, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t error_length = sizeof(error);
    // A refused connection also wakes the poll, so only SO_ERROR tells success from failure.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return false;
    return error == 0;
  }
}

bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout) {
  // The waits add up: a timeout of 200 ms can take about 400 ms.
  return tcp_connects_within("127.0.0.1", port, timeout) || tcp_connects_within("::1", port, timeout);
}

}  // namespace qv::platform
