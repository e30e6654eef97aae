/*
 * Tests how the gateway routes, refuses and answers requests, first through the plain routing
 * functions and then over real loopback connections. In the connection tests a harness gateway
 * hands accepted requests to replaceable seams, and the tests compare the client's reply with what
 * those seams recorded. The later tests swap one seam for an answer that stays open under the
 * test's control, which makes stopping and disconnecting observable. Seams and input are filled in
 * before the gateway is started.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "core/json.hpp"
#include "gateway/dispatch.hpp"
#include "gateway/error_response.hpp"
#include "gateway/messages.hpp"
#include "protocol/client_messages.hpp"
#include "gateway_harness.hpp"
#include "raw_client.hpp"

namespace qv::gateway::test {
namespace {

namespace asio = boost::asio;

TEST(SplitClientRoute, PrefixesNameTheClient) {
  struct Case {
    const char* path;
    const char* client;
    const char* rest;
  };
  // A path without a known prefix belongs to codex. "/clients/opencode" has nothing after the id,
  // so it is not taken as a prefix and goes to codex whole. Leading slashes are dropped from the
  // rest, even when doubled.
  const Case cases[] = {
      {"/_qel/claude/v1/messages", "claude", "v1/messages"},
      {"/claude-desktop/v1/messages", "claude", "v1/messages"},
      {"/clients/opencode/v1/chat/completions", "opencode", "v1/chat/completions"},
      {"/clients/opencode", "codex", "clients/opencode"},
      {"//v1/responses", "codex", "v1/responses"},
      {"/", "codex", ""},
  };
  for (const Case& c : cases) {
    ClientRoute route = split_client_route(c.path);
    EXPECT_EQ(route.client_id, c.client) << c.path;
    EXPECT_EQ(route.rest, c.rest) << c.path;
  }
}

TEST(LocalRouteTable, ModelApisAreLocalAndEverythingElsePassesThrough) {
  struct Case {
    const char* method;
    const char* path;
    bool upgrade;
    bool local;
  };
  // Path, method and upgrade flag decide together: GET /v1/responses is local only as an upgrade,
  // while an upgrade on /v1/other changes nothing. For Gemini models the action after the colon
  // counts, so countTokens is local and embedContent is not.
  const Case cases[] = {
      {"POST", "/v1/chat/completions", false, true},
      {"GET", "/v1/chat/completions", false, false},
      {"POST", "/v1beta/models/gemini-pro:countTokens", false, true},
      {"POST", "/v1beta/models/gemini-pro:embedContent", false, false},
      {"GET", "/v1/responses", false, false},
      {"GET", "/v1/responses", true, true},
      {"GET", "/v1/other", true, false},
      {"GET", "/v1beta/models", false, true},
      {"POST", "/backend-api/codex/responses/compact", false, true},
      {"PUT", "/v1/responses", false, false},
      {"POST", "/anthropic/v1/messages/count_tokens", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_local_route(c.method, c.path, c.upgrade), c.local) << c.method << " " << c.path;
  }
}

// The bodies are compared as exact text, so key order matters too. "forwarding" gets the same
// shape as "responses"; only the Anthropic form carries an outer type.
TEST(GatewayErrorResponse, ShapeFollowsTheClientProtocol) {
  EXPECT_EQ(error_body("anthropic-messages", "x"), R"({"error":{"message":"x","type":"api_error"},"type":"error"})");
  EXPECT_EQ(error_body("responses", "x"), R"({"error":{"message":"x","type":"gateway_protocol_error"}})");
  EXPECT_EQ(error_body("forwarding", "x"), R"({"error":{"message":"x","type":"gateway_protocol_error"}})");
}

// Starts a gateway whose seams record each request and answer 200. Only opencode is given a
// connection of its own, which is what sets it apart from a well-formed but unconfigured client id
// in the refusal tests.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway.record_request_seams();
    GatewayConnection opencode;
    opencode.fields = {{"baseUrl", "http://127.0.0.1:1/v1"}, {"codexModel", "m1"}};
    gateway.input().client_routes["opencode"] = opencode;
    ASSERT_TRUE(gateway.start());
  }
  GatewayHarness gateway;
};

TEST_F(DispatchTest, RequestsReachTheRightSeamWithTheClientsView) {
  struct Case {
    const char* method;
    const char* target;
    const char* seam;
    const char* seen_target;
    const char* origin_client;  // "" when no Origin
    const char* origin_protocol;
  };
  // A switched request loses its client prefix and, for opencode, the key and alt parameters:
  // "?key=abc&alt=sse&x=1" arrives as "?x=1". A forwarded request keeps its target unchanged,
  // prefix included. The prefix alone does not bring an Origin: for claude the models request has
  // one and the messages request has none.
  const Case cases[] = {
      {"POST", "/v1/responses", "switch", "/v1/responses", "", ""},
      {"POST", "/v1/messages", "switch", "/v1/messages", "", ""},
      {"POST", "/_qel/claude/v1/messages?beta=true", "switch", "/v1/messages?beta=true", "", ""},
      {"GET", "/_qel/claude/v1/models", "switch", "/v1/models", "claude", "responses"},
      {"POST", "/clients/opencode/v1/responses?key=abc&alt=sse&x=1", "switch", "/v1/responses?x=1", "opencode",
       "responses"},
      {"POST", "/clients/opencode/v1/messages?alt=sse", "switch", "/v1/messages", "opencode", "anthropic-messages"},
      {"GET", "/clients/opencode/v1/chat/completions", "forward", "/clients/opencode/v1/chat/completions", "", ""},
      {"GET", "/v1/responses", "forward", "/v1/responses", "", ""},
      {"POST", "/v1beta/models/g:embedContent", "forward", "/v1beta/models/g:embedContent", "", ""},
  };
  std::size_t expected_seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Reply reply = send(gateway.port(), c.method, c.target, c.method == std::string("POST") ? R"({"model":"m"})" : "");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto seen = gateway.seen();
    // Growth by exactly one shows that the request reached a single seam, and that back() belongs
    // to this case and not to an earlier one.
    ASSERT_EQ(seen.size(), ++expected_seen);
    EXPECT_EQ(seen.back().seam, c.seam);
    EXPECT_EQ(seen.back().target, c.seen_target);
    EXPECT_EQ(seen.back().has_origin, *c.origin_client != '\0');
    if (seen.back().has_origin) {
      EXPECT_EQ(seen.back().origin.client_id, c.origin_client);
      EXPECT_EQ(seen.back().origin.client_protocol, c.origin_protocol);
      // The original path keeps the client prefix but not the query. For a target without "?",
      // find() gives npos and substr() returns the whole text.
      EXPECT_EQ(seen.back().origin.original_path, std::string(c.target).substr(0, std::string(c.target).find('?')));
    }
  }
}

TEST_F(DispatchTest, IngressRefusalsUseTheirTextsAndShape) {
  struct Case {
    std::string target;
    std::string body;
    unsigned status;
    const char* protocol;
    const char* message;
  };
  // The first five rows mark the bounds of a client id: 64 characters pass, 65 do not, a dot is
  // refused, and codex is not accepted as an explicit id. An id that passes but has no connection
  // gets the other 404 text.
  const Case cases[] = {
      {"/clients/codex/v1/responses", "{}", 404, "responses", msg::kInvalidClientId},
      {"/clients/a.b/v1/responses", "{}", 404, "responses", msg::kInvalidClientId},
      {"/clients/" + std::string(65, 'a') + "/v1/responses", "{}", 404, "responses", msg::kInvalidClientId},
      {"/clients/" + std::string(64, 'a') + "/v1/responses", "{}", 404, "responses", msg::kChooseModelService},
      {"/clients/Ab_9-x/v1/responses", "{}", 404, "responses", msg::kChooseModelService},
      {"/clients/opencode/v1/responses", "{not json", 400, "responses", msg::kInvalidRequestJson},
      {"/clients/opencode/v1/chat/completions", "{}", 400, "chat-completions", protocol::msg::kMessagesNotArray},
      {"/v1beta/models/g:streamGenerateContent", "{}", 400, "gemini", protocol::msg::kGeminiContentsNotArray},
      // Once the client's protocol is known, its refusals come in that protocol's form.
      {"/clients/opencode/v1/messages", "{not json", 400, "anthropic-messages", msg::kInvalidRequestJson},
      {"/v1/messages/count_tokens", "{}", 503, "anthropic-messages", msg::kModelServiceMissing},
      {"/clients/opencode/v1beta/models/g:countTokens", "{}", 501, "responses", msg::kGeminiCountUnavailable},
      {"/clients/opencode/v1/messages/count_tokens", "[]", 400, "anthropic-messages", msg::kInvalidCountJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply reply = send(gateway.port(), "POST", c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, error_body(c.protocol, c.message));
    EXPECT_EQ(reply.header("content-type"), "application/json");
  }
  // Each refusal has to happen before the routing hands the request on, so the seams must have
  // recorded nothing at all.
  EXPECT_TRUE(gateway.seen().empty());
}

// A compressed body is decoded before anything reads it as JSON, whatever the route.
TEST_F(DispatchTest, CompressedBodiesAreDecodedOnEveryRoute) {
  struct Case {
    const char* target;
    const char* body;
    bool entry;  // reaches the routing with the client's own body as its Origin
  };
  // The bodies are written in the compact form that write_json produces, because the parsed
  // original is compared with them as text.
  const Case cases[] = {
      {"/v1/responses", R"({"model":"m"})", false},
      {"/clients/opencode/v1/responses", R"({"model":"m"})", true},
      {"/clients/opencode/v1/chat/completions", R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})", true},
      {"/v1beta/models/g:generateContent", R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::size_t before = gateway.seen().size();
    Reply reply = send(gateway.port(), "POST", c.target, zstd(c.body), {{"Content-Encoding", "zstd"}});
    EXPECT_EQ(reply.status, 200u) << reply.body;
    auto seen = gateway.seen();
    ASSERT_EQ(seen.size(), before + 1);
    // Chat and Gemini requests also arrive as /v1/responses, so their conversion already worked on
    // the decoded JSON.
    EXPECT_EQ(seen.back().target, "/v1/responses");
    EXPECT_EQ(seen.back().has_origin, c.entry);
    if (c.entry && !seen.back().origin.body_is_parsed) {
      EXPECT_EQ(core::write_json(seen.back().origin.original_body), c.body);
    } else {
      // A body that goes on as it came is the client's own text.
      EXPECT_EQ(seen.back().body, c.body);
    }
  }
  // A body that cannot be decoded is the client's error, reported as 400 in the form of the
  // protocol its path names.
  Reply refused = send(gateway.port(), "POST", "/clients/opencode/v1/messages", "not zstd", {{"Content-Encoding", "zstd"}});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, error_body("anthropic-messages", msg::kInvalidZstdBody));
}

TEST_F(DispatchTest, OnlyLoopbackClientsAreServed) {
  const std::uint16_t port = gateway.port();
  const std::string own = std::to_string(port);
  struct Case {
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers;
    bool served;
  };
  // The Host must name the loopback address with the gateway's own port, in any letter case; a
  // missing port is refused. An Origin, when present, must match exactly, so https, another port
  // or a trailing slash fails. The headers are judged independently: the last row has a good
  // Origin and is still refused for its Sec-Fetch-Site value.
  const Case cases[] = {
      {"127.0.0.1:" + own, {}, true},
      {"localhost:" + own, {}, true},
      {"LOCALHOST:" + own, {}, true},
      {"[::1]:" + own, {}, true},
      {"evil.example", {}, false},
      {"evil.example:" + own, {}, false},
      {"127.0.0.1:1", {}, false},
      {"127.0.0.1", {}, false},
      {"127.0.0.1:" + own, {{"Origin", "https://evil.example"}}, false},
      {"127.0.0.1:" + own, {{"Origin", "null"}}, false},
      // A page of the gateway's own address may call it; a page on any other
      // loopback port is another program's, and the browser calls it same-site.
      {"127.0.0.1:" + own, {{"Origin", "http://127.0.0.1:" + own}}, true},
      {"127.0.0.1:" + own, {{"Origin", "http://localhost:" + own}}, true},
      {"127.0.0.1:" + own, {{"Origin", "http://[::1]:" + own}}, true},
      {"127.0.0.1:" + own, {{"Origin", "http://localhost:3000"}}, false},
      {"127.0.0.1:" + own, {{"Origin", "http://127.0.0.1:5173"}}, false},
      {"127.0.0.1:" + own, {{"Origin", "http://[::1]:5173"}}, false},
      {"127.0.0.1:" + own, {{"Origin", "http://127.0.0.2:" + own}}, false},
      {"127.0.0.1:" + own, {{"Origin", "https://127.0.0.1:" + own}}, false},
      {"127.0.0.1:" + own, {{"Origin", "http://127.0.0.1:" + own + "/"}}, false},
      // Look-alikes of a loopback origin belong to other sites.
      {"127.0.0.1:" + own, {{"Origin", "http://127.0.0.1.evil.com"}}, false},
      {"127.0.0.1:" + own, {{"Origin", "http://localhost.evil.com"}}, false},
      {"127.0.0.1:" + own, {{"Origin", "http://[::1].x"}}, false},
      {"127.0.0.1:" + own, {{"Origin", "http://127.1"}}, false},
      {"127.0.0.1:" + own, {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"127.0.0.1:" + own, {{"Sec-Fetch-Site", "same-site"}}, false},
      {"127.0.0.1:" + own, {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"127.0.0.1:" + own, {{"Sec-Fetch-Site", "none"}}, true},
      {"127.0.0.1:" + own, {{"Origin", "http://127.0.0.1:" + own}, {"Sec-Fetch-Site", "same-site"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + (c.headers.empty() ? "" : " " + c.headers[0].second));
    Reply reply = send(port, "POST", "/v1/responses", "{}", c.headers, c.host);
    if (c.served) {
      EXPECT_EQ(reply.status, 200u);
    } else {
      EXPECT_EQ(reply.status, 403u);
      EXPECT_EQ(reply.body, error_body("responses", msg::kForeignRequest));
    }
    // This holds for served requests as well: without that header a browser does not let a page of
    // another origin read the answer.
    EXPECT_EQ(reply.header("access-control-allow-origin"), "");
  }
  // The expected count comes from the table, so new rows need no change here. The doubled-header
  // cases below reuse it, as none of them may add a request.
  const auto served = static_cast<std::size_t>(std::ranges::count_if(cases, [](const Case& c) { return c.served; }));
  EXPECT_EQ(gateway.seen().size(), served) << "a refused request reached a handler";

  // A second Host or Origin is refused whichever of the two is the foreign one.
  const std::string good_host = "Host: 127.0.0.1:" + own + "\r\n";
  const std::string good_origin = "Origin: http://127.0.0.1:" + own + "\r\n";
  // Both orders are listed because a check that looks only at the first or the last header would
  // let one of them through. Two identical good Hosts are refused as well, so it is the repetition
  // itself that counts.
  const std::string doubled[] = {
      good_host + "Host: evil.example\r\n",
      "Host: evil.example\r\n" + good_host,
      good_host + good_host,
      good_host + good_origin + "Origin: http://127.0.0.1:5173\r\n",
      good_host + "Origin: http://127.0.0.1:5173\r\n" + good_origin,
  };
  for (const std::string& heads : doubled) {
    SCOPED_TRACE(heads);
    RawClient client(port);
    // The request is written by hand to control the number and order of the headers. Each entry
    // ends with its own line break, so Content-Length can follow directly.
    client.write("POST /v1/responses HTTP/1.1\r\n" + heads + "Content-Length: 2\r\n\r\n{}");
    auto reply = client.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 403u);
    EXPECT_EQ(reply->body, error_body("responses", msg::kForeignRequest));
  }
  EXPECT_EQ(gateway.seen().size(), served) << "a request with a doubled header reached a handler";
}

TEST_F(DispatchTest, AStoppingGatewayRefusesNewRequests) {
  {
    auto& activity = *gateway.runtime()->activity;
    // The lock covers only the change of the flag. It must be released before send(), or request
    // handling that needs the same mutex would wait for this thread while this thread waits for
    // the reply.
    std::lock_guard lock(activity.mutex);
    activity.stopping = true;
  }
  Reply reply = send(gateway.port(), "POST", "/v1/responses", "{}");
  EXPECT_EQ(reply.status, 503u);
  // The text is spelled out here instead of being taken from a message constant, so a change of
  // wording fails this test.
  EXPECT_EQ(reply.body, R"({"error":{"message":"Gateway 正在停止，请恢复直连后重试","type":"gateway_protocol_error"}})");
  EXPECT_TRUE(gateway.seen().empty());
}

TEST_F(DispatchTest, KeepAliveCarriesSeveralRequests) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), gateway.port()});
  std::string host = "Host: 127.0.0.1:" + std::to_string(gateway.port()) + "\r\n";
  std::string one = "POST /v1/responses HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}";
  // Both requests go out in one write, so the second may already be waiting while the first is
  // answered. The gateway must keep those bytes and serve them next on the same connection.
  asio::write(socket, asio::buffer(one + one));
  std::string received;
  char chunk[4096];
  const std::string answer = R"({"ok":"switch"})";
  // With no answer yet, find() and rfind() both give npos; with one they give the same position.
  // Only a second answer makes them differ and ends the loop.
  while (received.find(answer) == received.rfind(answer) || received.find(answer) == std::string::npos) {
    boost::system::error_code error;
    std::size_t n = socket.read_some(asio::buffer(chunk), error);
    // A closed connection ends the loop without an exception, and the check below then reports the
    // missing answer.
    if (error) break;
    received.append(chunk, n);
  }
  EXPECT_NE(received.find(answer), received.rfind(answer));
  EXPECT_EQ(gateway.seen().size(), 2u);
}

// Clients that ask before sending a large body get "100 Continue" once a handler wants the body.
TEST_F(DispatchTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), gateway.port()});
  // The 13 is the length of {"model":"m"}, which is held back until the gateway has asked for it.
  std::string head = "POST /clients/opencode/v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(gateway.port()) + "\r\nExpect: 100-continue\r\nContent-Length: 13\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  std::string received;
  char chunk[4096];
  // Only the head has been sent at this point. A gateway that waited for the body before answering
  // would leave both sides waiting, and this loop would not end.
  while (received.find("\r\n\r\n") == std::string::npos) {
    std::size_t n = socket.read_some(asio::buffer(chunk));
    received.append(chunk, n);
  }
  EXPECT_TRUE(received.starts_with("HTTP/1.1 100 Continue")) << received;
  asio::write(socket, asio::buffer(std::string(R"({"model":"m"})")));
  while (received.find(R"({"ok":"switch"})") == std::string::npos) {
    boost::system::error_code error;
    std::size_t n = socket.read_some(asio::buffer(chunk), error);
    if (error) break;
    received.append(chunk, n);
  }
  // The interim answer must not count as a request of its own, and the body sent after it has to
  // arrive complete.
  ASSERT_EQ(gateway.seen().size(), 1u);
  EXPECT_EQ(gateway.seen()[0].body, R"({"model":"m"})");
}

// Shared by the test and the stream it steers. The fields are atomic because the test sets them on
// its own thread while the gateway, which answers during the test's blocking reads, polls them on
// another.
struct StreamControl {
  std::atomic<bool> release{false};
  std::atomic<bool> ticking{false};  // send a keep-alive comment every few milliseconds
};

// An answer that sends one event and then holds the stream open until released.
class HeldStream final : public AnswerBody {
 public:
  explicit HeldStream(std::shared_ptr<StreamControl> control) : control_(std::move(control)) {}
  net::Awaitable<BodyChunk> next() override {
    if (!sent_) {
      sent_ = true;
      co_return std::optional<std::string>("data: 1\n\n");
    }
    // Waiting on a timer suspends the coroutine and leaves its thread free for other connections.
    // A release is noticed after at most about one 5 ms wait.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!control_->release.load()) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
      // Returning here gives the gateway something to write. The next call starts the loop again,
      // so a release also ends a ticking stream.
      if (control_->ticking.load()) co_return std::optional<std::string>(": tick\n\n");
    }
    // An empty optional marks the end of the body, unlike a string, which is one more piece of it.
    co_return std::optional<std::string>();
  }

 private:
  std::shared_ptr<StreamControl> control_;
  bool sent_ = false;
};

// Gives each test a connection with an answer already under way: the first event has arrived and
// the stream stays open. The test then decides whether the answer ends by release, by a stop or by
// the client leaving.
class HeldAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The local copy lets the seam hold the shared control itself instead of a pointer to the
    // fixture.
    auto control = control_;
    gateway.seams().switch_service_request = [control](GatewayRequest, ContextSnapshot) -> net::Awaitable<GatewayAnswer> {
      GatewayAnswer answer;
      answer.headers.set("content-type", "text/event-stream");
      answer.body = std::make_unique<HeldStream>(control);
      co_return answer;
    };
    gateway.input().server_stop_wait = std::chrono::milliseconds(300);
    ASSERT_TRUE(gateway.start());
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), gateway.port()});
    std::string request = "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway.port()) +
                          "\r\nContent-Length: 2\r\n\r\n{}";
    asio::write(socket_, asio::buffer(request));
    // Waiting for the first event makes sure the request is being served before a test counts it
    // or stops the gateway.
    read_until("data: 1");
  }

  // Returns when the marker is found in everything received so far, or quietly when the connection
  // ends. Callers therefore have to check the outcome themselves.
  void read_until(std::string_view marker) {
    char chunk[4096];
    while (received_.find(marker) == std::string::npos) {
      boost::system::error_code error;
      std::size_t n = socket_.read_some(asio::buffer(chunk), error);
      if (error) return;
      received_.append(chunk, n);
    }
  }

  std::uint64_t active() { return active_request_count(*gateway.runtime()->activity); }

  GatewayHarness gateway;
  std::shared_ptr<StreamControl> control_ = std::make_shared<StreamControl>();
  // The context must stay declared before the socket: the socket is built on it and has to be
  // destroyed first.
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  std::string received_;
};

TEST_F(HeldAnswerTest, AnOpenAnswerRefusesANormalStopAndCountsUntilItEnds) {
  EXPECT_EQ(active(), 1u);
  auto refused = gateway.stop(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format(fmt::runtime(msg::kActiveReplies), 1));
  // A refused stop must leave the gateway running, since the same answer is finished below and a
  // second stop then succeeds.
  ASSERT_NE(gateway.runtime(), nullptr);

  control_->release.store(true);
  // The zero-length chunk is the regular end of a chunked body, so the client has received the
  // whole answer before the count is checked.
  read_until("0\r\n\r\n");
  EXPECT_EQ(active(), 0u);
  EXPECT_TRUE(gateway.stop(false));
}

TEST_F(HeldAnswerTest, AForcedStopProceedsAndCutsTheOpenAnswer) {
  // The activity is held separately because the runtime is gone after the stop, and active() would
  // then go through a null pointer.
  auto activity = gateway.runtime()->activity;
  ASSERT_TRUE(gateway.stop(true));
  EXPECT_EQ(gateway.runtime(), nullptr);
  EXPECT_EQ(active_request_count(*activity), 0u);
  read_until("never arrives");  // ends when the connection is closed
  // Without the final zero-length chunk the client can tell that the answer was cut off and did
  // not end normally.
  EXPECT_EQ(received_.find("0\r\n\r\n"), std::string::npos);
}

TEST_F(HeldAnswerTest, AClientThatLeavesEndsItsLease) {
  socket_.close();
  control_->ticking.store(true);  // the server notices the departure on its next writes
  // The departure is noticed asynchronously, so the count is polled for about five seconds at most
  // (1000 waits of 5 ms) and the loop ends as soon as it reaches zero.
  for (int i = 0; i < 1000 && active() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(active(), 0u);
}

}  // namespace
}  // namespace qv::gateway::test
