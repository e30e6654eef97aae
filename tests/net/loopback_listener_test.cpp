// The small listener of the dashboard and the sign-in callback: no more
// connections at once than its cap, the next served as soon as one ends.

#include "net/loopback_listener.hpp"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace qv::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Greets each connection with the owner it was given, then holds it until the client closes it.
Awaitable<void> greet_and_hold(tcp::socket socket, PeerOwner owner) {
  const std::string greeting = owner == PeerOwner::this_user ? "mine" : "unknown";
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(greeting), use_tuple);
  char byte;
  for (;;) {
    auto [error, read] = co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
    if (error) break;
  }
}

// The greeting a client got within `wait`; empty when none came.
std::string greeting_of(tcp::socket& socket, std::chrono::milliseconds wait) {
  pollfd ready{socket.native_handle(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return {};
  char text[16];
  boost::system::error_code error;
  std::size_t read = socket.read_some(asio::buffer(text), error);
  return error ? std::string() : std::string(text, read);
}

TEST(LoopbackListener, ServesNoMoreConnectionsThanItsCap) {
  auto listening = LoopbackListener::listen(0, 2);
  ASSERT_TRUE(listening.has_value());
  auto listener = std::move(*listening);
  listener->run(greet_and_hold);

  asio::io_context io;
  auto connect = [&] {
    auto socket = std::make_unique<tcp::socket>(io);
    socket->connect({asio::ip::make_address_v4("127.0.0.1"), listener->port()});
    return socket;
  };
  auto first = connect();
  auto second = connect();
  EXPECT_EQ(greeting_of(*first, 10s), "mine");
  EXPECT_EQ(greeting_of(*second, 10s), "mine");
  auto third = connect();
  EXPECT_EQ(greeting_of(*third, 300ms), "") << "a third connection was served over the cap";
  first->close();
  EXPECT_EQ(greeting_of(*third, 10s), "mine");
}

}  // namespace
}  // namespace qv::net
