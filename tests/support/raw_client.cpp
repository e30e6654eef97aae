/*
 * Drives one IPv4 loopback socket through connect, send and polled reads. Failures come back as
 * false rather than as exceptions, a failed connect showing up at the first send. Both reading
 * methods append to the same `received`, so each continues where the last one stopped.
 */
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace qv::test {

RawClient::RawClient(std::uint16_t port) : port_(port), fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

RawClient::~RawClient() { leave(); }

bool RawClient::send_request(std::string_view target, std::string_view body) {
  std::ostringstream request;
  request << "POST " << target << " HTTP/1.1\r\nHost: 127.0.0.1:" << port_ << "\r\nContent-Type: application/json\r\n"
          << "Content-Length: " << body.size() << "\r\n\r\n"
          << body;
  const std::string bytes = request.str();
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process. A partial send counts as failure.
  return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool RawClient::answer_begins(std::chrono::milliseconds limit) {
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
  char bytes[4096];
  const ssize_t got = ::recv(fd_, bytes, sizeof bytes, 0);
  if (got <= 0) return false;
  received.append(bytes, static_cast<std::size_t>(got));
  return true;
}

bool RawClient::ends_within(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd ready{fd_, POLLIN, 0};
    // Waits in slices of 200 ms, so the limit can be overrun by nearly one slice.
    if (::poll(&ready, 1, 200) != 1) continue;
    char bytes[4096];
    const ssize_t got = ::recv(fd_, bytes, sizeof bytes, 0);
    // Zero is an orderly close and a negative result a reset; both count as ended.
    if (got <= 0) return true;
    received.append(bytes, static_cast<std::size_t>(got));
  }
  return false;
}

void RawClient::leave() {
  if (fd_ >= 0) ::close(fd_);
  // Lets the destructor call this again after a test has already left.
  fd_ = -1;
}

}  // namespace qv::test
