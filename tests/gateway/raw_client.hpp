#pragma once

// A test client that writes raw bytes to the gateway (bad framing, bodies cut
// short, connections held open) and reads whatever answer comes back.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "gateway_harness.hpp"

namespace qv::gateway::test {

// A client that writes raw bytes and reads whatever answer comes.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  }

  void write(std::string_view bytes) {
    boost::system::error_code ignored;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ignored);
  }
  void finish_sending() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // The next whole answer, or nothing when none began within `wait` or the
  // connection ended first.
  std::optional<Reply> read(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (buffer_.size() == 0) {
      pollfd ready{socket_.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    }
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code error;
    boost::beast::http::read(socket_, buffer_, parser, error);
    if (error) return std::nullopt;
    Reply reply;
    reply.status = parser.get().result_int();
    for (const auto& field : parser.get()) reply.headers.emplace_back(field.name_string(), field.value());
    reply.body = parser.get().body();
    return reply;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace qv::gateway::test
