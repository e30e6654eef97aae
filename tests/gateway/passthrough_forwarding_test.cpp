#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "gateway/original_upstream.hpp"
#include "gateway/passthrough.hpp"
#include "gateway/passthrough_messages.hpp"
#include "core/sha256.hpp"
#include "gateway/messages.hpp"
#include "gateway_harness.hpp"
#include "raw_client.hpp"
#include "support/fake_upstream.hpp"

namespace qv::gateway::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A gateway in isolated mode whose Codex client was set up against `base` with
// an API key in auth.json.
class PassthroughGateway {
 public:
  explicit PassthroughGateway(const std::string& base) {
    write_text(codex_home() / "config.toml", "# mine\nopenai_base_url = \"" + base + "\"\nmodel = \"gpt-5\"\n");
    write_text(codex_home() / "auth.json", R"({"OPENAI_API_KEY":"sk-original"})");
    harness.input().original_upstream_sources = sources();
    GatewayConnection codex;
    codex.fields["baseUrl"] = "https://models.example/v1";
    codex.fields["bearerToken"] = "sk-current";
    harness.input().client_targets = ClientTargets{codex, std::nullopt};
    harness.input().connection_bearer_tokens = {"sk-current"};
  }

  fs::path codex_home() const { return harness.data() / "codex"; }

  OriginalUpstreamSources sources() const {
    OriginalUpstreamSources out;
    out.data_folder = harness.data();
    out.codex_home = codex_home();
    out.claude_home = harness.data() / "claude";
    return out;
  }

  // What pointing the clients at the running gateway again does to the table.
  void recompute_table() {
    json::object table = collect_original_upstreams(sources());
    harness.runtime()->context->update([&](GatewayContext& live) {
      for (auto& [key, value] : table) live.original_upstreams[key] = value;
    });
  }

  GatewayHarness harness;
};

TEST(PassthroughForwarding, ReachesTheOriginalServiceWithItsOwnKey) {
  qv::test::FakeUpstream upstream;
  upstream.answer("GET", "/v1/files", qv::test::FakeAnswer::json(200, R"({"data":[]})").header("x-from", "origin"));
  PassthroughGateway gateway(upstream.url("/v1/"));
  ASSERT_TRUE(gateway.harness.start());

  Reply reply = send(gateway.harness.port(), "GET", "/v1/files?x=1", {},
                     {{"authorization", "Bearer local-subscription"}, {"cookie", "session=1"}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"data":[]})");
  EXPECT_EQ(reply.header("x-from"), "origin");
  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/files?x=1");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-original");
  EXPECT_FALSE(requests[0].has_header("cookie"));
  EXPECT_EQ(requests[0].header("host"), "127.0.0.1:" + std::to_string(upstream.port()));
}

TEST(PassthroughForwarding, RelaysErrorAnswersAndRefusesForeignQueryKeys) {
  qv::test::FakeUpstream upstream;
  PassthroughGateway gateway(upstream.url("/v1"));
  ASSERT_TRUE(gateway.harness.start());

  Reply missing = send(gateway.harness.port(), "POST", "/v1/uploads", R"({"a":1})",
                       {{"content-type", "application/json"}});
  EXPECT_EQ(missing.status, 404u);  // the fake's own 404, passed on
  ASSERT_TRUE(upstream.wait_for_requests(1));
  EXPECT_EQ(upstream.requests()[0].body, R"({"a":1})");

  Reply foreign = send(gateway.harness.port(), "GET", "/v1/files?key=sk-current");
  EXPECT_EQ(foreign.status, 401u);
  EXPECT_EQ(foreign.body, error_body("forwarding", msg::kForwardQueryCredential));
  EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST(PassthroughForwarding, RefusesPathsThatLeaveTheBasePath) {
  qv::test::FakeUpstream upstream;
  PassthroughGateway gateway(upstream.url("/v1"));
  ASSERT_TRUE(gateway.harness.start());
  for (const char* target : {"/v1/%2e%2e/x", "/v1/%2E%2e/x", "/v1/./x", "/v1/../x", "/v1/%2e/x", "/v1/a%2fb",
                             "/v1/a%5Cb", "/v1/a\\b"}) {
    SCOPED_TRACE(target);
    Reply reply = send(gateway.harness.port(), "GET", target);
    EXPECT_EQ(reply.status, 502u);
    EXPECT_EQ(reply.body, error_body("forwarding", msg::kForwardBadPath));
  }
  EXPECT_TRUE(upstream.requests().empty());

  Reply dotted = send(gateway.harness.port(), "GET", "/v1/.b");
  EXPECT_EQ(dotted.status, 404u);  // passed through; the fake has no such path
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].target, "/v1/.b");
}

TEST(PassthroughForwarding, RefusesAnOriginalServiceThatIsTheGatewayItself) {
  PassthroughGateway gateway("http://127.0.0.1:9/v1");
  ASSERT_TRUE(gateway.harness.start());
  std::string port = std::to_string(gateway.harness.port());
  for (std::string host : {"127.0.0.1", "localhost", "[::1]", "127.0.0.2", "0.0.0.0", "[0:0:0:0:0:0:0:1]"}) {
    SCOPED_TRACE(host);
    write_text(gateway.codex_home() / "config.toml", "openai_base_url = \"http://" + host + ":" + port + "/v1\"\n");
    gateway.recompute_table();
    Reply reply = send(gateway.harness.port(), "GET", "/v1/files");
    EXPECT_EQ(reply.status, 502u);
    EXPECT_EQ(reply.body, error_body("forwarding", msg::kForwardLoop));
  }
}

TEST(PassthroughForwarding, WebSocketEchoGoesThroughTheRelay) {
  qv::test::FakeUpstream upstream;
  upstream.answer("GET", "/v1/realtime", qv::test::FakeAnswer::websocket_session({"hello from upstream"}));
  PassthroughGateway gateway(upstream.url("/v1"));
  ASSERT_TRUE(gateway.harness.start());

  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect({asio::ip::make_address_v4("127.0.0.1"), gateway.harness.port()});
  std::string host = "127.0.0.1:" + std::to_string(gateway.harness.port());
  ws.handshake(host, "/v1/realtime?model=x");

  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hello from upstream");
  buffer.clear();
  ws.text(true);
  ws.write(asio::buffer(std::string("ping me back")));
  ws.read(buffer);
  EXPECT_TRUE(ws.got_text());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "ping me back");
  buffer.clear();
  // A ping is relayed as a ping with its payload, in order with the messages.
  ws.ping(beast::websocket::ping_data("heartbeat"));
  EXPECT_TRUE(upstream.wait_for_websocket_pings(1));
  EXPECT_EQ(upstream.websocket_pings(), std::vector<std::string>{"heartbeat"});
  ws.binary(true);
  std::string bytes("\x00\x01\x02", 3);
  ws.write(asio::buffer(bytes));
  ws.read(buffer);
  EXPECT_FALSE(ws.got_text());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), bytes);
  ws.close(beast::websocket::close_reason(beast::websocket::close_code::normal, "done"));

  auto requests = upstream.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/v1/realtime?model=x");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-original");
}

TEST(PassthroughForwarding, StoppingTheGatewayEndsOpenBodiesAndWebSockets) {
  qv::test::FakeUpstream upstream;
  upstream.answer("GET", "/v1/stream",
                  qv::test::FakeAnswer::chunked(200, "text/plain").chunk("first").wait_for("never"));
  upstream.answer("GET", "/v1/realtime", qv::test::FakeAnswer::websocket_session());
  PassthroughGateway gateway(upstream.url("/v1"));
  ASSERT_TRUE(gateway.harness.start());
  std::uint16_t port = gateway.harness.port();

  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect({asio::ip::make_address_v4("127.0.0.1"), port});
  ws.handshake("127.0.0.1:" + std::to_string(port), "/v1/realtime");

  // The stop comes once the client holds the first chunk: before that, the gateway
  // may still answer the request whole.
  asio::ip::tcp::socket stream(io);
  stream.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  asio::write(stream, asio::buffer("GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                   "\r\n\r\n"));
  std::string received;
  beast::error_code read_error;
  while (received.find("first") == std::string::npos && !read_error) {
    char part[4096];
    std::size_t n = stream.read_some(asio::buffer(part), read_error);
    received.append(part, n);
  }
  ASSERT_NE(received.find("first"), std::string::npos) << received;
  ASSERT_TRUE(upstream.wait_for_requests(2));
  ASSERT_TRUE(gateway.harness.stop(true));
  while (!read_error) {
    char part[4096];
    std::size_t n = stream.read_some(asio::buffer(part), read_error);
    received.append(part, n);
  }
  // The body ends unfinished: the connection closes without the last chunk.
  EXPECT_FALSE(received.ends_with("0\r\n\r\n")) << received;

  beast::flat_buffer buffer;
  beast::error_code error;
  ws.read(buffer, error);
  EXPECT_TRUE(error);
}

// Upload bodies go on to the original service as they arrive, larger than any
// body the gateway reads whole, with the client's own framing.
TEST(PassthroughForwarding, StreamsUploadsOfAnySizeWithTheirFraming) {
  qv::test::FakeUpstream upstream;
  upstream.answer("POST", "/v1/uploads", qv::test::FakeAnswer::json(200, R"({"ok":true})"));
  PassthroughGateway gateway(upstream.url("/v1/"));
  ASSERT_TRUE(gateway.harness.start());

  std::string body(kRequestBodyCap + 3 * 1024 * 1024 + 11, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) % 253);
  Reply reply = send(gateway.harness.port(), "POST", "/v1/uploads", body, {{"content-type", "application/octet-stream"}});
  EXPECT_EQ(reply.status, 200u);

  // A chunked upload stays chunked.
  RawClient chunked(gateway.harness.port());
  chunked.write("POST /v1/uploads HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway.harness.port()) +
                "\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n4\r\n two\r\n0\r\n\r\n");
  auto chunked_reply = chunked.read();
  ASSERT_TRUE(chunked_reply.has_value());
  EXPECT_EQ(chunked_reply->status, 200u);

  auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body.size(), body.size());
  EXPECT_EQ(core::sha256_hex(requests[0].body), core::sha256_hex(body));
  EXPECT_EQ(requests[0].header("content-length"), std::to_string(body.size()));
  EXPECT_FALSE(requests[0].has_header("transfer-encoding"));
  EXPECT_EQ(requests[1].body, "part two");
  EXPECT_EQ(requests[1].header("transfer-encoding"), "chunked");
  EXPECT_FALSE(requests[1].has_header("content-length"));
}

// An upload with a known length is read to its last byte by the forwarding, which
// never asks for the end after it: the connection still carries the next request.
TEST(PassthroughForwarding, AStreamedUploadLeavesItsConnectionOpenForTheNextRequest) {
  qv::test::FakeUpstream upstream;
  upstream.answer("POST", "/v1/uploads", qv::test::FakeAnswer::json(200, R"({"ok":true})"));
  PassthroughGateway gateway(upstream.url("/v1/"));
  ASSERT_TRUE(gateway.harness.start());

  RawClient client(gateway.harness.port());
  const std::string body(100 * 1024, 'b');
  const std::string request = "POST /v1/uploads HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway.harness.port()) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int round = 0; round < 3; ++round) {
    client.write(request);
    auto reply = client.read();
    ASSERT_TRUE(reply.has_value()) << "round " << round;
    EXPECT_EQ(reply->status, 200u);
  }
  EXPECT_EQ(upstream.requests().size(), 3u);
}

// A body that breaks off or is badly framed is the client's fault, answered 400
// with an error body on the pass-through and on the model road alike.
TEST(PassthroughForwarding, BrokenRequestBodiesAreBadRequests) {
  qv::test::FakeUpstream upstream;
  upstream.answer_all(qv::test::FakeAnswer::json(200, R"({"ok":true})"));
  PassthroughGateway gateway(upstream.url("/v1/"));
  ASSERT_TRUE(gateway.harness.start());
  struct Case {
    std::string target;
    std::string framing;
    std::string body;
    std::string form;
  };
  const std::vector<Case> cases = {
      {"/v1/uploads", "Content-Length: 100", "only ten..", "forwarding"},
      {"/v1/uploads", "Transfer-Encoding: chunked", "zz\r\nabc\r\n0\r\n\r\n", "forwarding"},
      {"/v1/responses", "Transfer-Encoding: chunked", "zz\r\nabc\r\n0\r\n\r\n", "responses"},
      {"/v1/responses", "Content-Length: 100", R"({"model":)", "responses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.framing);
    RawClient client(gateway.harness.port());
    client.write("POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway.harness.port()) +
                 "\r\nContent-Type: application/json\r\n" + c.framing + "\r\n\r\n" + c.body);
    client.finish_sending();
    auto reply = client.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 400u);
    EXPECT_EQ(reply->body, error_body(c.form, msg::kRequestBodyMalformed));
  }
}

}  // namespace
}  // namespace qv::gateway::test
