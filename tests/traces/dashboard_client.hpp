#pragma once

// A plain HTTP client for the dashboard tests: one request per connection (or
// several on one kept connection), and an event-stream reader with time limits.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

namespace qv::traces::test {

namespace dash_asio = boost::asio;
namespace dash_http = boost::beast::http;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct DashReply {
  unsigned status = 0;
  std::string body;
  Headers headers;
  // Names compare without regard to case. The first match wins, and an absent header gives an
  // empty string.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (boost::beast::iequals(key, name)) return value;
    }
    return {};
  }
};

// One connection that may carry several requests.
class DashConnection {
 public:
  explicit DashConnection(std::uint16_t port) : port_(port), socket_(io_) {
    socket_.connect({dash_asio::ip::make_address_v4("127.0.0.1"), port});
  }

  DashReply send(std::string method, std::string target, Headers headers = {}, std::string body = {},
                 std::optional<std::string> host = std::nullopt) {
    dash_http::request<dash_http::string_body> request{dash_http::string_to_verb(method), target, 11};
    request.set(dash_http::field::host, host ? *host : "127.0.0.1:" + std::to_string(port_));
    // set replaces a field of the same name, so a Host given in headers overrides the one put in
    // above, and of two equal names the last is sent.
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = std::move(body);
    // Must come after the body is in place, because the length header is worked out from it here.
    request.prepare_payload();
    request.keep_alive(true);
    boost::system::error_code error;
    dash_http::write(socket_, request, error);
    dash_http::response_parser<dash_http::string_body> parser;
    // Beast stops at 8 MiB for a response body by default, so larger replies need this raised
    // limit.
    parser.body_limit(256 * 1024 * 1024);
    // The read reuses error, so its outcome alone decides the reply: status 0 means no complete
    // response was parsed. The buffer belongs to the connection because bytes read past one
    // response are the start of the next.
    dash_http::read(socket_, buffer_, parser, error);
    DashReply reply;
    if (error) return reply;
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
    for (const auto& field : parser.get()) reply.headers.emplace_back(std::string(field.name_string()), field.value());
    return reply;
  }

 private:
  std::uint16_t port_;
  dash_asio::io_context io_;
  dash_asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

inline DashReply dash_send(std::uint16_t port, std::string method, std::string target, Headers headers = {},
                           std::string body = {}, std::optional<std::string> host = std::nullopt) {
  DashConnection connection(port);
  return connection.send(std::move(method), std::move(target), std::move(headers), std::move(body), std::move(host));
}

// Reads an event stream as raw text.
class EventReader {
 public:
  EventReader(std::uint16_t port, const std::string& target) : socket_(io_) {
    socket_.connect({dash_asio::ip::make_address_v4("127.0.0.1"), port});
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    dash_asio::write(socket_, dash_asio::buffer(request));
  }

  // Reads until `text` was received (true) or `limit` passed or the stream ended (false).
  bool wait_for(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Searches all unmatched text again after each read, since a match may span two reads. The
    // search comes before the end check, so text that arrived just before the end still counts.
    while (received_.find(text, consumed_) == std::string::npos) {
      if (ended_ || !read_until(deadline)) return false;
    }
    // The next wait starts behind this match, so one frame cannot satisfy two waits and callers
    // must wait in stream order.
    consumed_ = received_.find(text, consumed_) + text.size();
    return true;
  }

  // True when the server ends the stream within `limit`.
  bool ends_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
      if (!read_until(deadline)) return ended_;
    }
    return true;
  }

  const std::string& received() const { return received_; }

 private:
  bool read_until(std::chrono::steady_clock::time_point deadline) {
    bool got = false;
    socket_.async_read_some(dash_asio::buffer(chunk_), [&](boost::system::error_code error, std::size_t size) {
      got = true;
      if (error) {
        ended_ = true;
        return;
      }
      received_.append(chunk_.data(), size);
    });
    io_.restart();
    io_.run_until(deadline);
    // The pending handler refers to the local got and writes through chunk_, so it is cancelled
    // and run to completion before this frame goes away.
    if (!got) {
      socket_.cancel();
      io_.restart();
      io_.run();
      return false;
    }
    return true;
  }

  dash_asio::io_context io_;
  dash_asio::ip::tcp::socket socket_;
  std::array<char, 4096> chunk_{};
  std::string received_;
  std::size_t consumed_ = 0;
  bool ended_ = false;
};

}  // namespace qv::traces::test
