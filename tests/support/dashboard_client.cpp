/*
 * Talks HTTP to a dashboard on the loopback address. DashConnection writes a request and blocks
 * until the whole response is parsed, keeping its socket open for the next one. EventReader sends
 * its request on construction and then reads in small asynchronous steps, so that a wait can stop
 * at a deadline. It gathers the raw bytes, response head included, in one growing string that is
 * searched for the expected text.
 */
#include "support/dashboard_client.hpp"

#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

namespace qv::traces::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string DashReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return {};
}

struct DashConnection::Impl {
  explicit Impl(std::uint16_t port) : port(port), socket(io) {
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  }
  std::uint16_t port;
  asio::io_context io;
  asio::ip::tcp::socket socket;
  // Kept for the life of the connection, because a read may take in bytes beyond the current
  // response and the next read needs them.
  boost::beast::flat_buffer buffer;
};

DashConnection::DashConnection(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}
DashConnection::~DashConnection() = default;

DashReply DashConnection::send(std::string method, std::string target, Headers headers, std::string body,
                               std::optional<std::string> host) {
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, host ? *host : "127.0.0.1:" + std::to_string(impl_->port));
  // set() replaces a field of the same name, so a caller's Host entry overrides the one set above,
  // and of two entries with one name the last remains.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = std::move(body);
  // Derives the length field from the body, so it has to come after the body is in place.
  request.prepare_payload();
  request.keep_alive(true);
  boost::system::error_code error;
  http::write(impl_->socket, request, error);
  http::response_parser<http::string_body> parser;
  parser.body_limit(256 * 1024 * 1024);
  http::read(impl_->socket, impl_->buffer, parser, error);
  DashReply reply;
  // On a failed exchange the reply keeps its status of 0, which a test can tell from a real
  // answer.
  if (error) return reply;
  reply.status = parser.get().result_int();
  reply.body = parser.get().body();
  for (const auto& field : parser.get()) reply.headers.emplace_back(std::string(field.name_string()), field.value());
  return reply;
}

DashReply dash_send(std::uint16_t port, std::string method, std::string target, Headers headers, std::string body,
                    std::optional<std::string> host) {
  DashConnection connection(port);
  return connection.send(std::move(method), std::move(target), std::move(headers), std::move(body), std::move(host));
}

struct EventReader::Impl {
  Impl(std::uint16_t port, const std::string& target) : socket(io) {
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    asio::write(socket, asio::buffer(request));
  }

  bool read_until(std::chrono::steady_clock::time_point deadline) {
    bool got = false;
    socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code error, std::size_t size) {
      got = true;
      if (error) {
        ended = true;
        return;
      }
      received.append(chunk.data(), size);
    });
    // A context that has run out of work stays stopped, and without the restart a second call
    // would return before its read had a chance to finish.
    io.restart();
    io.run_until(deadline);
    if (!got) {
      // cancel() merely makes the pending read complete with an error. Its handler still refers to
      // the local `got`, so the loop must run it before this function returns.
      socket.cancel();
      io.restart();
      io.run();
      return false;
    }
    return true;
  }

  asio::io_context io;
  asio::ip::tcp::socket socket;
  std::array<char, 4096> chunk{};
  std::string received;
  std::size_t consumed = 0;
  bool ended = false;
};

EventReader::EventReader(std::uint16_t port, const std::string& target)
    : impl_(std::make_unique<Impl>(port, target)) {}
EventReader::~EventReader() = default;

bool EventReader::wait_for(std::string_view text, std::chrono::milliseconds limit) {
  // One deadline covers all the reads of this call, so a steady trickle of unrelated data does not
  // extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (impl_->received.find(text, impl_->consumed) == std::string::npos) {
    if (impl_->ended || !impl_->read_until(deadline)) return false;
  }
  // Moves past the match so that the next call needs a later one. With "a b a" received, waiting
  // for "a" twice sets this to 1 and then to 5.
  impl_->consumed = impl_->received.find(text, impl_->consumed) + text.size();
  return true;
}

bool EventReader::ends_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!impl_->ended) {
    if (!impl_->read_until(deadline)) return impl_->ended;
  }
  return true;
}

const std::string& EventReader::received() const { return impl_->received; }

}  // namespace qv::traces::test
