#pragma once

// One client connection to a loopback port, written by hand so that a test
// decides when it sends, what it reads and when it leaves: a client that goes
// away in the middle of an answer, or one that waits for the server to end it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::test {

class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // One JSON POST addressed to 127.0.0.1 with the port: the gateway serves only
  // requests addressed to itself.
  bool send_request(std::string_view target, std::string_view body);
  // Whether the answer has begun to arrive within `limit`; what came is kept.
  bool answer_begins(std::chrono::milliseconds limit);
  // Whether the connection ended (closed or reset) within `limit`; what came
  // meanwhile is kept.
  bool ends_within(std::chrono::milliseconds limit);
  // Closes the connection without a word.
  void leave();

  std::string received;

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace qv::test
