#pragma once

// A plain HTTP client for the dashboard tests: one request per connection (or
// several on one kept connection), and an event-stream reader with time limits.
// Asio and Beast stay in the .cpp, compiled once for every test that uses these.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::traces::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct DashReply {
  unsigned status = 0;
  std::string body;
  Headers headers;
  // The first header of that name, compared without regard to case; empty when absent.
  std::string header(std::string_view name) const;
};

// One connection that may carry several requests.
class DashConnection {
 public:
  explicit DashConnection(std::uint16_t port);
  ~DashConnection();
  DashConnection(const DashConnection&) = delete;
  DashConnection& operator=(const DashConnection&) = delete;

  DashReply send(std::string method, std::string target, Headers headers = {}, std::string body = {},
                 std::optional<std::string> host = std::nullopt);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

DashReply dash_send(std::uint16_t port, std::string method, std::string target, Headers headers = {},
                    std::string body = {}, std::optional<std::string> host = std::nullopt);

// Reads an event stream as raw text.
class EventReader {
 public:
  EventReader(std::uint16_t port, const std::string& target);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // Reads until `text` was received (true) or `limit` passed or the stream ended (false).
  bool wait_for(std::string_view text, std::chrono::milliseconds limit);

  // True when the server ends the stream within `limit`.
  bool ends_within(std::chrono::milliseconds limit);

  const std::string& received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::traces::test
