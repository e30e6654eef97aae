// The fake upstream's WebSocket role, which the gateway's WebSocket relays are
// tested against.

#include "support/fake_upstream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;

// The client side is driven by blocking Beast calls, so each step ends before the next begins. The
// greeting has to come unasked: the test reads it before it has sent any message of its own.
TEST(FakeUpstreamWebSocket, SendsItsGreetingEchoesAndRecordsMessages) {
  FakeUpstream upstream;
  upstream.answer("GET", "/v1/responses", FakeAnswer::websocket_session({R"({"type":"session.created"})"}));

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), upstream.port()});
  beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
  ws.set_option(beast::websocket::stream_base::timeout{std::chrono::seconds(5), std::chrono::seconds(5), false});
  // The decorator runs on the upgrade request, so it must be set before handshake() for the header
  // to be part of it.
  ws.set_option(beast::websocket::stream_base::decorator(
      [](beast::websocket::request_type& request) { request.set("Authorization", "Bearer test"); }));
  ws.handshake("127.0.0.1", "/v1/responses?x=1");

  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"type":"session.created"})");

  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"type":"response.create"})")));
  // read() appends to the buffer, so without the clear the greeting would still stand in front of
  // the echo.
  buffer.clear();
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"type":"response.create"})");
  ws.close(beast::websocket::close_code::normal);

  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/responses?x=1");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer test");
  // The list holds what the client sent, so the server's own greeting must not show up in it.
  EXPECT_EQ(upstream.websocket_messages(), std::vector<std::string>{R"({"type":"response.create"})"});
}
