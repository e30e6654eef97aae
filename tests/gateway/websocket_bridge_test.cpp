// Responses over WebSocket through a running gateway: the upgrade bridge's
// refusals and fallbacks, and the session's relay, turns, leases and traces,
// against a fake upstream on 127.0.0.1.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "gateway/continuation_messages.hpp"
#include "gateway/continuation_store.hpp"
#include "gateway/error_response.hpp"
#include "gateway/messages.hpp"
#include "gateway/request_activity.hpp"
#include "gateway/upstream_messages.hpp"
#include "gateway/upstream_road.hpp"
#include "gateway/websocket_bridge.hpp"
#include "gateway/websocket_messages.hpp"
#include "gateway_harness.hpp"
#include "traces/messages.hpp"
#include "traces/trace_store.hpp"
#include "support/fake_upstream.hpp"

namespace qv::gateway::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;

// Bearer token of the fake connection. The relay test expects it in the upstream's authorization
// header and nowhere in the stored trace record.
constexpr const char* kKey = "sk-ws-secret-0123456789";

// Events the fake upstream plays. Tests compare what the client reads with these exact strings, so
// a relay that parsed an event and wrote it back with other spacing or key order would fail.
const std::string kCreated = R"({"type":"response.created","response":{"id":"resp_ws1","status":"in_progress"}})";
const std::string kDelta = R"({"type":"response.output_text.delta","output_index":0,"delta":"hi"})";
const std::string kCompleted =
    R"({"type":"response.completed","response":{"id":"resp_ws1","object":"response","status":"completed",)"
    R"("model":"m1","output":[{"type":"message","id":"msg_1","role":"assistant",)"
    R"("content":[{"type":"output_text","text":"hi"}]}]}})";
// Opens a turn. It carries no previous_response_id, so it starts a conversation instead of
// continuing one.
const std::string kCreate = R"({"type":"response.create","model":"m1","input":"hello"})";

// The two false values are the official and oauth flags. Tests that need another adapter or an
// official connection change the returned copy before the gateway starts.
GatewayConnection api_key_connection(const std::string& base_url) {
  json::object fields{{"id", "conn-ws"}, {"displayName", "Fake WS"}, {"baseUrl", base_url}, {"bearerToken", kKey}};
  return GatewayConnection{std::move(fields), false, false};
}

// Polls every 5 ms for up to 5 s. It is meant for counts that may settle shortly after the client
// has read a message.
bool eventually(const std::function<bool()>& condition) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return condition();
}

// A Beast client on its own io_context; every wait is bounded so that a fault
// fails the test instead of hanging it.
class WsClient {
 public:
  // Returns the first error from the TCP connect or the upgrade. An empty error_code converts to
  // false, which is why tests write ASSERT_FALSE around a connect that must succeed.
  beast::error_code connect(std::uint16_t port, const std::string& target = "/v1/responses",
                            const std::string& protocols = {}) {
    beast::error_code error;
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address_v4("127.0.0.1"), port}, error);
    if (error) return error;
    if (!protocols.empty()) {
      // The decorator has to be set before the handshake, because Beast calls it while building
      // the upgrade request. Without it no subprotocol is offered.
      ws_.set_option(beast::websocket::stream_base::decorator([protocols](beast::websocket::request_type& request) {
        request.set(beast::http::field::sec_websocket_protocol, protocols);
      }));
    }
    // The upgrade answer is kept in response_, so that chosen_protocol can read its header later.
    ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), target, error);
    return error;
  }

  std::string chosen_protocol() const { return std::string(response_[beast::http::field::sec_websocket_protocol]); }

  void send(const std::string& text) {
    // Marks the next write as a text message rather than a binary one; the events here are JSON
    // text.
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }

  void ping(const std::string& payload) { ws_.ping(beast::websocket::ping_data(payload.c_str())); }

  void close(std::uint16_t code) {
    // Beast sends the close frame and then waits for the peer's own, so this returns once the
    // closing handshake is done, or throws if it fails.
    ws_.close(beast::websocket::close_reason(static_cast<beast::websocket::close_code>(code), "bye"));
  }

  // The next text message; the error when the connection closed or failed instead.
  std::expected<std::string, beast::error_code> read() {
    beast::flat_buffer buffer;
    // Empty until the read handler has run, which tells a timeout from a finished read. An
    // error_code that is present but zero means a message arrived.
    std::optional<beast::error_code> result;
    ws_.async_read(buffer, [&](beast::error_code error, std::size_t) { result = error; });
    // A context that ran out of work in an earlier read stays stopped, and run_for would return at
    // once without this restart. With it, run_for returns as soon as the read completes, or after
    // 10 s.
    io_.restart();
    io_.run_for(10s);
    if (!result) {
      // Closing the socket cancels the pending read, and the second run lets its handler finish.
      // Both must happen before returning, because the handler refers to the local buffer and
      // result.
      beast::get_lowest_layer(ws_).close();
      io_.restart();
      io_.run();
      return std::unexpected(beast::error::timeout);
    }
    // A close by the gateway ends up here as websocket::error::closed, which several tests compare
    // against.
    if (*result) return std::unexpected(*result);
    return beast::buffers_to_string(buffer.data());
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<beast::tcp_stream> ws_{io_};
  beast::websocket::response_type response_;
};

// The upgrade request written out by hand, for tests that expect a plain HTTP refusal and want its
// status and body. It offers no subprotocol and no extension, so an upstream that picks either one
// answers something nobody asked for.
std::vector<std::pair<std::string, std::string>> upgrade_headers() {
  return {{"Upgrade", "websocket"},
          {"Connection", "Upgrade"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
          {"Sec-WebSocket-Version", "13"}};
}

// Builds the gateway's own error message as text. Tests compare it with the whole frame the client
// read, so the error type and the wording both have to match.
std::string error_frame(std::string_view code, std::string_view message) {
  json::object frame{{"type", "error"}, {"error", json::object{{"type", code}, {"message", message}}}};
  return core::write_json(frame);
}

class WebSocketGateway : public ::testing::Test {
 protected:
  // Call it after the fake upstream is set up, because the connection holds the fake's address.
  // Everything placed in harness.input() has to be there before harness.start() at the end.
  void start(GatewayConnection connection) {
    // Only the first target is filled. Later tests reach it as codex_connection in the live
    // context.
    harness.input().client_targets = ClientTargets{connection, std::nullopt};
    // The store prices exactly one model, so the record shows whose price it took.
    std::filesystem::create_directories(harness.input().trace_folder);
    auto store = traces::open_trace_store(harness.input().trace_folder, traces::detail_limit_from_gib(1.0), true,
                                          harness.data(), "en");
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // store that opened.
    ASSERT_TRUE(store) << store.error();
    (*store)->reference_prices = json::array{json::object{{"modelId", "m1"}, {"priced", "m1"}}};
    harness.input().trace_store = *store;
    harness.input().connection_bearer_tokens = {kKey};
    ASSERT_TRUE(harness.start());
  }

  // Reads the gateway's status afresh on each call, so it can be polled through eventually.
  std::uint64_t active() { return gateway_status(harness.runtime().get()).active_requests; }

  GatewayHarness harness;
};

// Follows one whole turn: upgrade, turn opened, a foreign message in the middle, the ending event,
// then the trace record and the continuation folder left behind.
TEST_F(WebSocketGateway, TurnIsRelayedLeasedTracedAndPublished) {
  FakeUpstream fake;
  // With false the fake does not echo, and each reply_with batch answers one incoming message. The
  // first message therefore yields kCreated and the second yields kDelta and kCompleted, which
  // lets the test hold the turn open in between.
  fake.answer("GET", "/v1/responses",
              FakeAnswer::websocket_session({}, false).reply_with({kCreated}).reply_with({kDelta, kCompleted}));
  start(api_key_connection(fake.url("/v1")));

  WsClient client;
  ASSERT_FALSE(client.connect(harness.port()));
  ASSERT_TRUE(fake.wait_for_requests(1));
  // The client sent no authorization header, so this value can only come from the connection's
  // bearerToken.
  EXPECT_EQ(fake.requests()[0].header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_TRUE(eventually([&] { return active() == 0; }));  // an idle session holds no lease

  client.send(kCreate);
  EXPECT_EQ(client.read(), kCreated);
  EXPECT_EQ(active(), 1u);  // the turn is open until its ending event has reached the client

  // A message that is no "response.create" reaches the upstream unchanged and opens no turn.
  const std::string other = R"({"type":"session.update","b":1,"a":2})";
  // This is also the second message the fake waits for; without it the turn would stay open and
  // the next read would time out.
  client.send(other);
  EXPECT_EQ(client.read(), kDelta);
  EXPECT_EQ(client.read(), kCompleted);
  EXPECT_TRUE(eventually([&] { return active() == 0; }));

  auto received = fake.websocket_messages();
  ASSERT_EQ(received.size(), 2u);
  // The turn is compared as parsed JSON, so its spelling may change on the way. The other message
  // is compared byte for byte, and its keys are out of alphabetical order so that a sorting
  // rewrite would show.
  EXPECT_EQ(core::parse_json(received[0]).value(), core::parse_json(kCreate).value());
  EXPECT_EQ(received[1], other);

  auto kept = harness.trace_records(1);
  ASSERT_EQ(kept.size(), 1u);
  const json::object& record = kept[0];
  EXPECT_EQ(core::json_str(record.at("request"), "method"), "WS");
  EXPECT_EQ(core::json_str(record.at("request"), "path"), "/v1/responses");
  EXPECT_EQ(core::json_str(record, "source"), "codex-cli");
  EXPECT_TRUE(core::json_str(record, "clientConversationKey").starts_with("codex-cli:ws-"));
  EXPECT_EQ(record.at("upstream").at("url"), json::value(fake.url("/v1/responses").replace(0, 4, "ws")));
  EXPECT_FALSE(record.contains("error"));
  EXPECT_EQ(record.at("referencePrice"), (json::object{{"modelId", "m1"}, {"priced", "m1"}}));
  ASSERT_TRUE(record.at("upstream").as_object().contains("body"));
  // The record keeps the response object from inside the ending event, not the event itself, so id
  // and status sit at the top level of the body.
  EXPECT_EQ(core::json_str(record.at("upstream").at("body"), "id"), "resp_ws1");
  EXPECT_EQ(core::json_str(record.at("upstream").at("body"), "status"), "completed");
  EXPECT_EQ(core::write_json(record).find(kKey), std::string::npos);

  // The finished answer is there for the next turn to continue from.
  EXPECT_TRUE(fs::exists(harness.data() / "continuations"));
}

// The fake would accept the upgrade, so the 426 can only come from the gateway's own look at the
// adapter, and the empty request list shows that it came before any connect.
TEST_F(WebSocketGateway, ChatCompletionsConnectionIsSentBackToHttpWithoutUpstreamContact) {
  FakeUpstream fake;
  fake.answer("GET", "/v1/responses", FakeAnswer::websocket_session());
  GatewayConnection connection = api_key_connection(fake.url("/v1"));
  connection.fields["adapter"] = "chat-completions";
  start(connection);

  Reply reply = send(harness.port(), "GET", "/v1/responses", {}, upgrade_headers());
  EXPECT_EQ(reply.status, 426u);
  EXPECT_EQ(reply.body, error_body("responses", msg::kUseHttpResponsesTransport));
  EXPECT_TRUE(fake.requests().empty());
}

// The first and last rows get the same upstream answer and differ only in the official flag. An
// ordinary connection is told to fall back to HTTP with 426, while an official one reports a
// failed upstream with 502.
TEST_F(WebSocketGateway, HandshakesTheUpstreamDoesNotCompleteBecomeFallbacksOrFailures) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool official;
    unsigned status;
    const char* message;
  };
  std::vector<Case> cases = {
      {"no websocket support", FakeAnswer::json(200, "{}"), false, 426, msg::kWebSocketUnavailable},
      {"wrong accept value", FakeAnswer::websocket_session().header("Sec-WebSocket-Accept", "d3Jvbmc="), false, 426,
       msg::kWebSocketUnavailable},
      {"extensions", FakeAnswer::websocket_session().header("Sec-WebSocket-Extensions", "permessage-deflate"), false,
       426, msg::kWebSocketUnavailable},
      {"subprotocol not asked for", FakeAnswer::websocket_session().header("Sec-WebSocket-Protocol", "x"), false, 426,
       msg::kWebSocketUnavailable},
      {"official connection", FakeAnswer::json(200, "{}"), true, 502, msg::kWebSocketUpstreamFailed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts a gateway of its own, since the connection is set before the start. The
    // fixture's harness stays unstarted in this test.
    GatewayHarness local;
    FakeUpstream fake;
    fake.answer("GET", "/v1/responses", c.answer);
    GatewayConnection connection = api_key_connection(fake.url("/v1"));
    connection.official = c.official;
    local.input().client_targets = ClientTargets{connection, std::nullopt};
    ASSERT_TRUE(local.start());
    Reply reply = send(local.port(), "GET", "/v1/responses", {}, upgrade_headers());
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, error_body("responses", c.message));
    // One request means the handshake was tried once and not repeated after it failed.
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// Sets the stopping flag by hand instead of calling stop, so the gateway still serves its open
// socket while it refuses new turns.
TEST_F(WebSocketGateway, TurnWhileStoppingGetsAnErrorFrameAndStaysLocal) {
  FakeUpstream fake;
  fake.answer("GET", "/v1/responses", FakeAnswer::websocket_session({}, false));
  start(api_key_connection(fake.url("/v1")));
  WsClient client;
  ASSERT_FALSE(client.connect(harness.port()));
  {
    // The flag is written under the activity's mutex, and the inner block releases it before the
    // client sends its turn.
    std::lock_guard lock(harness.runtime()->activity->mutex);
    harness.runtime()->activity->stopping = true;
  }
  client.send(kCreate);
  EXPECT_EQ(client.read(), error_frame("gateway_stopping", msg::kGatewayStopping));
  // Messages on one socket keep their order. Once "plain" has reached the fake, a forwarded turn
  // would have arrived ahead of it, so a list holding just "plain" proves that the turn was held
  // back.
  client.send("plain");
  ASSERT_TRUE(fake.wait_for_websocket_messages(1));
  EXPECT_EQ(fake.websocket_messages(), std::vector<std::string>{"plain"});  // the refused turn never went upstream

  // The socket stays open until the stop closes it.
  auto closed = std::async(std::launch::async, [&client] { return client.read(); });
  ASSERT_TRUE(harness.stop(true));
  EXPECT_EQ(closed.get().error(), beast::websocket::error::closed);
  EXPECT_TRUE(fake.wait_for_websocket_closes(1));
}


// Calls the bridge directly with a context built by hand, without a running gateway. Each row
// changes one thing that leads to a refusal and names the status and message it must give.
TEST(WebSocketBridge, RefusesUpgradesItCannotServeBeforeAnyUpstreamContact) {
  struct Case {
    const char* name;
    std::optional<json::object> connection;  // the Codex route's fields
    bool official = false;
    bool oauth = false;
    std::string path = "/v1/responses";
    bool with_key = true;
    unsigned status;
    const char* message;  // nullptr: the framework's own rejection
  };
  const json::object plain{{"id", "c"}, {"baseUrl", "http://127.0.0.1:9/v1"}, {"bearerToken", "k"}};
  // Copies the plain fields and adds or replaces one of them, so a row shows just what sets it
  // apart.
  auto with = [&plain](std::string_view key, std::string_view value) {
    json::object fields = plain;
    fields[key] = value;
    return fields;
  };
  std::vector<Case> cases = {
      {"no codex route", std::nullopt, false, false, "/v1/responses", true, 404, msg::kCodexRouteDisabled},
      {"messages path", plain, false, false, "/v1/messages", true, 404, msg::kUnknownWebSocketRoute},
      {"chat adapter", with("adapter", "chat-completions"), false, false, "/v1/responses", true, 426,
       msg::kUseHttpResponsesTransport},
      {"no websocket key", plain, false, false, "/v1/responses", false, 400, nullptr},
      {"subscription", with("subscriptionAccountId", "acct-1"), false, false, "/v1/responses", true, 426,
       msg::kSubscriptionUseHttpResponses},
      {"chatgpt backend", with("baseUrl", "https://chatgpt.com/backend-api"), true, true, "/v1/responses", true, 426,
       msg::kSubscriptionUseHttpResponses},
      {"unusable address", with("baseUrl", "not a url"), false, false, "/v1/responses", true, 502,
       msg::kInvalidWebSocketUpstream},
      {"address without a host", with("baseUrl", "file:///srv/v1"), false, false, "/v1/responses", true, 502,
       msg::kInvalidWebSocketRequest},
      {"address of the gateway itself", with("baseUrl", "http://localhost:4321/v1"), false, false, "/v1/responses",
       true, 508, msg::kUpstreamPointsAtGateway},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayContext context;
    context.port = 4321;
    if (c.connection) context.codex_connection = GatewayConnection{*c.connection, c.official, c.oauth};
    GatewayRequest request;
    request.method = "GET";
    request.target = c.path;
    for (auto& [name, value] : upgrade_headers()) {
      // Leaves out the key header only for the row with with_key set to false; the other upgrade
      // headers stay, so the missing key alone causes the 400.
      if (c.with_key || name != "Sec-WebSocket-Key") request.headers.add(name, value);
    }
    GatewayAnswer answer = run_await<GatewayAnswer>([&] { return bridge_websocket_upgrade(request, std::make_shared<const GatewayContext>(context)); });
    EXPECT_EQ(answer.status, c.status);
    EXPECT_FALSE(answer.take_over);
    // For the missing key only the status is checked, since the body is not one of the gateway's
    // own messages.
    if (c.message == nullptr) continue;
    auto body = run_await<std::expected<std::string, std::string>>([&] { return read_answer_body(answer, 1 << 20); });
    EXPECT_EQ(body.value(), error_body("responses", c.message));
  }
}

// The default fake session echoes each message, and the first exchange proves that the relay works
// before the connection changes.
TEST_F(WebSocketGateway, IdleSessionEndsWhenItsConnectionChanges) {
  FakeUpstream fake;
  fake.answer("GET", "/v1/responses", FakeAnswer::websocket_session());
  start(api_key_connection(fake.url("/v1")));
  WsClient client;
  ASSERT_FALSE(client.connect(harness.port()));
  client.send("still the same service");
  EXPECT_EQ(client.read(), "still the same service");
  // Changes just the codexModel field and sends nothing afterwards. The gateway has to notice the
  // difference by itself; address and token stay the same, and the session still ends.
  harness.runtime()->context->update(
      [](GatewayContext& live) { live.codex_connection->fields["codexModel"] = "another-model"; });
  EXPECT_EQ(client.read().error(), beast::websocket::error::closed);
  EXPECT_TRUE(fake.wait_for_websocket_closes(1));
}

// The counterpart of the idle case: a changed connection must not cut off an answer in progress,
// but it must end the session once that answer is complete.
TEST_F(WebSocketGateway, OpenTurnOutlivesAChangedConnectionAndRefusesNewTurns) {
  FakeUpstream fake;
  fake.answer("GET", "/v1/responses",
              FakeAnswer::websocket_session({}, false).reply_with({kCreated}).reply_with({kDelta, kCompleted}));
  start(api_key_connection(fake.url("/v1")));
  WsClient client;
  ASSERT_FALSE(client.connect(harness.port()));
  client.send(kCreate);
  EXPECT_EQ(client.read(), kCreated);
  harness.runtime()->context->update(
      [](GatewayContext& live) { live.codex_connection->fields["bearerToken"] = "sk-rotated"; });
  // Were the session closed despite its open turn, the reads below would report a closed socket
  // instead of the expected frames.
  std::this_thread::sleep_for(300ms);  // several idle checks pass while the turn is open

  // A new turn on the changed connection is refused; the open one goes on.
  client.send(kCreate);
  EXPECT_EQ(client.read(), error_frame("service_changed", msg::kServiceChanged));
  // The refused turn never reached the fake, so this is the second message it sees, and it sets
  // off the batch that ends the open turn.
  client.send("next");
  EXPECT_EQ(client.read(), kDelta);
  EXPECT_EQ(client.read(), kCompleted);
  EXPECT_EQ(client.read().error(), beast::websocket::error::closed);  // the turn is over: now it ends
  // The first kCreate and "next"; the refused second turn is not among them.
  EXPECT_EQ(fake.websocket_messages().size(), 2u);
  EXPECT_EQ(active(), 0u);
}

// Control frames are carried across as well: the ping with its payload, and the close without the
// client's code.
TEST_F(WebSocketGateway, PingGoesUpstreamAndCloseArrivesWithoutItsCode) {
  FakeUpstream fake;
  fake.answer("GET", "/v1/responses", FakeAnswer::websocket_session());
  start(api_key_connection(fake.url("/v1")));
  WsClient client;
  ASSERT_FALSE(client.connect(harness.port()));
  client.ping("heartbeat");
  client.send("after the ping");
  // This answer shows that the session still relays text after the ping.
  EXPECT_EQ(client.read(), "after the ping");
  ASSERT_TRUE(fake.wait_for_websocket_pings(1));
  EXPECT_EQ(fake.websocket_pings(), std::vector<std::string>{"heartbeat"});

  client.close(1000);
  ASSERT_TRUE(fake.wait_for_websocket_closes(1));
  // The client closed with 1000, but the fake records 0, the value Beast uses for a close frame
  // that carries no code.
  EXPECT_EQ(fake.websocket_close_codes(), std::vector<int>{0});
}


const std::string kCallAdded =
    R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc_1",)"
    R"("call_id":"call_1","name":"shell","arguments":"","status":"in_progress"}})";
// The finished call is shared by kCallDone and kCallCompleted, so both events describe the same
// item. It has to be defined before them, because they copy its text during initialization.
const std::string kCallItem =
    R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"shell","arguments":"{\"cmd\":\"ls\"}",)"
    R"("status":"completed"})";
const std::string kCallDone = R"({"type":"response.output_item.done","output_index":0,"item":)" + kCallItem + "}";
const std::string kCallCompleted =
    R"({"type":"response.completed","response":{"id":"resp_t1","object":"response","status":"completed",)"
    R"("model":"m1","output":[)" + kCallItem + "]}}";

// The first turn ends in a tool call, which counts as waiting from then on. The second turn names
// resp_t1 as its predecessor and returns an output for call_1, which clears the count.
TEST_F(WebSocketGateway, ToolCallOfATurnWaitsUntilTheNextTurnReturnsItsOutput) {
  FakeUpstream fake;
  fake.answer("GET", "/v1/responses",
              FakeAnswer::websocket_session({}, false)
                  .reply_with({kCallAdded, kCallDone, kCallCompleted})
                  .reply_with({kCompleted}));
  start(api_key_connection(fake.url("/v1")));
  WsClient client;
  ASSERT_FALSE(client.connect(harness.port()));

  client.send(R"({"type":"response.create","model":"m1","input":"list the files"})");
  EXPECT_EQ(client.read(), kCallAdded);
  EXPECT_EQ(client.read(), kCallDone);
  EXPECT_EQ(client.read(), kCallCompleted);
  // Read without polling: the waiting call must already be counted when the client receives the
  // ending event.
  EXPECT_EQ(gateway_status(harness.runtime().get()).waiting_tools, 1u);

  client.send(R"({"type":"response.create","model":"m1","previous_response_id":"resp_t1",)"
              R"("input":[{"type":"function_call_output","call_id":"call_1","output":"file.txt"}]})");
  EXPECT_EQ(client.read(), kCompleted);
  EXPECT_EQ(gateway_status(harness.runtime().get()).waiting_tools, 0u);
  EXPECT_TRUE(eventually([&] { return active() == 0; }));
  EXPECT_EQ(harness.trace_records(2).size(), 2u);
}

// Two turns on one session: the first ends in response.failed, the second claims to be completed
// although its output item was never finished.
TEST_F(WebSocketGateway, TurnsThatEndWithoutAWholeAnswerAreRecordedAsTheyEnded) {
  const std::string failed =
      R"({"type":"response.failed","response":{"id":"resp_f","status":"failed","error":{"code":"server_error"}}})";
  const std::string unfinished =
      R"({"type":"response.completed","response":{"id":"resp_u","object":"response","status":"completed","output":[]}})";
  // The second batch announces an item at output index 0, sends no done event for it and then
  // completes with an empty output list, so the announced call is missing from the final answer.
  FakeAnswer answer = FakeAnswer::websocket_session({}, false).reply_with({failed}).reply_with({kCallAdded, unfinished});
  FakeUpstream fake;
  fake.answer("GET", "/v1/responses", answer);
  start(api_key_connection(fake.url("/v1")));
  WsClient client;
  ASSERT_FALSE(client.connect(harness.port()));
  client.send(kCreate);
  EXPECT_EQ(client.read(), failed);
  client.send(kCreate);
  EXPECT_EQ(client.read(), kCallAdded);
  EXPECT_EQ(client.read(), unfinished);
  EXPECT_TRUE(eventually([&] { return active() == 0; }));

  auto kept = harness.trace_records(2);
  ASSERT_EQ(kept.size(), 2u);
  // A failed turn keeps the service's own account of it: the answer's own failure, no error of the gateway's.
  EXPECT_EQ(kept[0].at("error"), json::value(traces::msg::kAnswerIncomplete));
  // The record holds the service's response object as sent, including its server_error, next to
  // the short error text.
  EXPECT_EQ(kept[0].at("upstream").at("body"), core::parse_json(failed).value().at("response"));
  // An answer whose output never finished is neither trusted nor published.
  EXPECT_EQ(kept[1].at("error"), json::value(msg::kTurnOutputUnfinished));
  EXPECT_EQ(kept[1].at("upstream").at("body"), core::parse_json(unfinished).value().at("response"));
  // Neither turn may leave anything to continue from, so the folder that the successful relay test
  // finds must not exist here.
  EXPECT_FALSE(fs::exists(harness.data() / "continuations"));
}

// A turn whose stored context is unreadable must be refused without being forwarded, and without
// ending the session.
TEST_F(WebSocketGateway, TurnWhoseContextCannotBeRestoredGetsAnErrorFrame) {
  FakeUpstream fake;
  fake.answer("GET", "/v1/responses", FakeAnswer::websocket_session());
  GatewayConnection connection = api_key_connection(fake.url("/v1"));
  // Asks for the same folder that the gateway will look up, so the fields and both flags must
  // equal those of the connection started below.
  fs::path folder = continuation_key(harness.data(), UpstreamConnection{connection.fields, false, false}, "");
  fs::create_directories(folder);
  // The temporary stream closes at the end of this statement, so the broken file is on disk before
  // the gateway starts.
  std::ofstream(folder / "owners.json") << "not json";
  start(connection);
  WsClient client;
  ASSERT_FALSE(client.connect(harness.port()));
  client.send(kCreate);
  EXPECT_EQ(client.read(), error_frame("context_unavailable", msg::kContinuationCorrupt));
  EXPECT_EQ(active(), 0u);
  client.send("plain");
  // The echo shows that the socket survived the refusal. The next check shows that the fake
  // received just this message, not the turn.
  EXPECT_EQ(client.read(), "plain");
  EXPECT_EQ(fake.websocket_messages(), std::vector<std::string>{"plain"});
  EXPECT_TRUE(harness.trace_records().empty());
}

// The client's offer has to reach the upstream unchanged, and the upstream's choice has to come
// back. An upstream that picks a name nobody offered is covered by the handshake table above.
TEST_F(WebSocketGateway, SubprotocolTheUpstreamChoseIsRepeatedToTheClient) {
  FakeUpstream fake;
  fake.answer("GET", "/v1/responses", FakeAnswer::websocket_session().header("Sec-WebSocket-Protocol", "p2"));
  start(api_key_connection(fake.url("/v1")));
  WsClient client;
  ASSERT_FALSE(client.connect(harness.port(), "/v1/responses", "p1, p2"));
  EXPECT_EQ(client.chosen_protocol(), "p2");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].header("sec-websocket-protocol"), "p1, p2");
}

TEST(WebSocketBridge, UpstreamThatDoesNotAnswerWithinTheDeadlineIsAFailedConnect) {
  FakeUpstream fake;
  // The fake accepts the connection but holds back its response head until the gate "never" opens,
  // so a deadline is what ends the wait.
  fake.answer("GET", "/v1/responses", FakeAnswer::json(200, "{}").hold_head_until("never"));
  GatewayContext context;
  context.codex_connection = api_key_connection(fake.url("/v1"));
  GatewayRequest request;
  request.method = "GET";
  request.target = "/v1/responses";
  for (auto& [name, value] : upgrade_headers()) request.headers.add(name, value);
  WebSocketBridgeOptions options;
  // Short enough to keep the test quick.
  options.deadline = 200ms;
  GatewayAnswer answer =
      run_await<GatewayAnswer>([&] { return bridge_websocket_upgrade(request, std::make_shared<const GatewayContext>(context), options); });
  // Opened once the bridge has answered, so that the fake no longer holds a response back when it
  // is destroyed.
  fake.open_gate("never");
  // The connection is not official, so a missed deadline gives the same fallback to HTTP as a
  // refused handshake.
  EXPECT_EQ(answer.status, 426u);
  auto body = run_await<std::expected<std::string, std::string>>([&] { return read_answer_body(answer, 1 << 20); });
  EXPECT_EQ(body.value(), error_body("responses", msg::kWebSocketUnavailable));
}

}  // namespace
}  // namespace qv::gateway::test
