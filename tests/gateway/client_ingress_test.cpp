/*
 * Checks how the gateway takes in client calls, from small text helpers up to whole requests over
 * HTTP. The helper tests call the functions directly. The others fill in the harness's
 * connections, routes or seams, start the gateway, send a request, and compare the reply with what
 * arrived on the upstream side. That side is either a fake HTTP service that lists its requests or
 * a coroutine put in place of the gateway's own service road. Settings go in before the start,
 * except where a connection needs the port, which is known only afterwards.
 */
#include <gtest/gtest.h>

#include <optional>

#include <boost/json/parse.hpp>

#include "core/json.hpp"
#include "gateway/client_ingress.hpp"
#include "gateway/upstream_address.hpp"
#include "gateway/messages.hpp"
#include "gateway/upstream_messages.hpp"
#include "gateway_harness.hpp"

namespace qv::gateway::test {
namespace {

// The two long ids mark the limit from both sides: 64 characters pass and 65 do not.
TEST(ClientIds, RulesAndDisplayNames) {
  EXPECT_TRUE(is_valid_client_id("Ab_9-x"));
  EXPECT_TRUE(is_valid_client_id(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_client_id(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_client_id(""));
  EXPECT_FALSE(is_valid_client_id("a.b"));
  // Reserved names are matched with case, which is why "Codex" passes just below although "codex"
  // is refused.
  for (const char* reserved : {"claude", "codex", "claude-cli", "codex-cli"}) EXPECT_FALSE(is_valid_client_id(reserved));
  EXPECT_TRUE(is_valid_client_id("Codex"));
  EXPECT_EQ(client_display_name("vscode"), "VS Code Copilot");
  EXPECT_EQ(client_display_name("api-client"), "API 客户端");
  // An id without a display name of its own is shown as it is.
  EXPECT_EQ(client_display_name("unknown-tool"), "unknown-tool");
}

// One suffix is cut at most: /v1/messages/messages keeps its first /messages. /responses/compact
// counts as a single suffix, and an address with no suffix loses only its slashes.
TEST(StripEndpointSuffix, CutsTrailingSlashesAndOneSuffix) {
  EXPECT_EQ(strip_endpoint_suffix("https://h/v1/chat/completions/"), "https://h/v1");
  EXPECT_EQ(strip_endpoint_suffix("https://h/v1/responses/compact"), "https://h/v1");
  EXPECT_EQ(strip_endpoint_suffix("https://h/v1/messages/messages"), "https://h/v1/messages");
  EXPECT_EQ(strip_endpoint_suffix("https://h/v1//"), "https://h/v1");
}

TEST(FirstUserPrompt, SkipsInjectedBlocks) {
  struct Case {
    const char* body;
    const char* prompt;
  };
  // The cases cover the body shapes of the different clients. Injected context and blank messages
  // are passed over, system text is not a prompt, and several text parts are joined by a newline.
  // Whitespace decides only whether a message is blank: "  real question" keeps its leading
  // spaces. A body with no user text gives an empty string.
  const Case cases[] = {
      {R"({"input":"hello"})", "hello"},
      {R"({"input":[{"role":"user","content":"<environment_context>x</environment_context>"},
                    {"role":"user","content":[{"type":"input_text","text":"  real question"}]}]})",
       "  real question"},
      {R"({"input":[{"role":"user","content":"# AGENTS.md instructions for x <INSTRUCTIONS>a</INSTRUCTIONS>"},
                    {"role":"user","content":"   "},{"role":"user","content":"second"}]})",
       "second"},
      {R"({"messages":[{"role":"system","content":"s"},{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})",
       "a\nb"},
      {R"({"contents":[{"role":"user","parts":[{"text":"g1"},{"text":"g2"}]}]})", "g1\ng2"},
      {R"({"other":1})", ""},
  };
  for (const Case& c : cases) {
    const boost::json::value body = boost::json::parse(c.body);
    EXPECT_EQ(first_user_prompt(body), c.prompt) << c.body;
    // Gives the view a place for text that has to be put together from several parts, so it must
    // live as long as the view is used.
    std::string joined;
    EXPECT_EQ(first_user_prompt_view(body, joined), c.prompt) << c.body;
  }
  // One text is read where it lies in the body, not copied.
  const boost::json::value one = boost::json::parse(R"({"input":[{"role":"user","content":"the whole prompt"}]})");
  std::string joined;
  // Compares addresses, not contents: an equal copy of the prompt would fail here.
  EXPECT_EQ(first_user_prompt_view(one, joined).data(), one.at("input").at(0).at("content").get_string().data());
}

// Token counts go to the connection's own count endpoint; the address depends on
// whether the base already ends in a version segment.
TEST(TokenCounting, AddressAndRefusals) {
  struct Case {
    const char* base;  // appended to the fake service's address
    const char* subscription;
    unsigned status;
    const char* url;  // expected count path, or the refusal text
  };
  // /v1 already ends in a version, so nothing is added, while /api gets /v1 first. A bare /v also
  // counts as a version segment. /v1/messages/ is cut back to /v1 before the count path is added.
  // The last row has a subscription account and is refused with 501.
  const Case cases[] = {
      {"/v1", "", 200, "/v1/messages/count_tokens"},
      {"/api", "", 200, "/api/v1/messages/count_tokens"},
      {"/v", "", 200, "/v/messages/count_tokens"},
      {"/v1/messages/", "", 200, "/v1/messages/count_tokens"},
      {"/v1", "claude-subscription-1", 501, msg::kNoNativeCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // A new service and gateway for each row keep the request count below to this row alone.
    qv::test::FakeUpstream counter;
    counter.answer_all(qv::test::FakeAnswer::text(200, "text/plain", R"({"input_tokens":7})"));
    GatewayHarness gateway;
    GatewayConnection claude;
    claude.fields = {
        {"baseUrl", counter.url(c.base)}, {"bearerToken", "sk-test"}, {"codexApiFormat", "anthropic-messages"}};
    // The field is left out for an empty string, so the first four rows are plain API key
    // connections.
    if (*c.subscription) claude.fields["subscriptionAccountId"] = c.subscription;
    gateway.input().client_targets = ClientTargets{std::nullopt, claude};
    ASSERT_TRUE(gateway.start());
    Reply reply = send(gateway.port(), "POST", "/v1/messages/count_tokens", R"({"model":"m","messages":[]})");
    EXPECT_EQ(reply.status, c.status);
    auto seen = counter.requests();
    if (c.status == 200) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].target, c.url);
      // The client sent model first and the service gets messages first, so the body is written
      // anew from its parsed value.
      EXPECT_EQ(seen[0].body, R"({"messages":[],"model":"m"})");
      // The connection's bearerToken leaves as x-api-key, the header the Messages API reads.
      EXPECT_EQ(seen[0].header("x-api-key"), "sk-test");
      EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(reply.header("content-type"), "application/json");
      EXPECT_EQ(reply.body, R"({"input_tokens":7})");
    } else {
      // The refusal is made by the gateway itself, without asking the service.
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(reply.body, error_body("anthropic-messages", c.url));
    }
  }
}

TEST(TokenCounting, ConnectionPointingAtTheGatewayIsRefused) {
  GatewayHarness gateway;
  ASSERT_TRUE(gateway.start());
  GatewayConnection claude;
  claude.fields = {{"baseUrl", "http://127.0.0.1:" + std::to_string(gateway.port()) + "/v1"},
                   {"codexApiFormat", "anthropic-messages"}};
  // The connection must name the gateway's own port, which exists only once it is listening, so it
  // is put into the live context after the start.
  gateway.runtime()->context->update([&](GatewayContext& live) { live.claude_connection = claude; });
  Reply reply = send(gateway.port(), "POST", "/v1/messages/count_tokens", R"({"model":"m","messages":[]})");
  // 508 is HTTP's Loop Detected status. Forwarding the call would bring it straight back to this
  // gateway.
  EXPECT_EQ(reply.status, 508u);
  EXPECT_EQ(reply.body, error_body("anthropic-messages", msg::kUpstreamPointsAtGateway));
}

// A Chat Completions client whose upstream speaks Chat Completions keeps its own
// body; the answer passes back unchanged when the road marks it native.
TEST(ChatIngress, NativeChatUpstreamKeepsTheClientsBody) {
  GatewayHarness gateway;
  std::string seen_target;
  std::string seen_body;
  std::string seen_origin_body;
  std::optional<boost::json::value> seen_value;
  // Stands in for the service road and records what the ingress hands over. The recorded variables
  // are overwritten on each call, so the checks after a send concern that send only.
  gateway.seams().switch_service_request = [&](GatewayRequest request,
                                               ContextSnapshot) -> net::Awaitable<GatewayAnswer> {
    seen_target = request.target;
    seen_origin_body = core::write_json(request.origin->original_body);
    auto bytes = co_await request.body->read_all(kRequestBodyCap);
    // The bytes are read first and the parsed value taken afterwards, which shows that reading the
    // text does not use up the value.
    seen_body = *bytes;
    // Assigned even when empty, so the third request below clears the value left by the second.
    seen_value = request.body->take_value();
    EXPECT_FALSE(request.body->take_value()) << "the value is taken once";
    GatewayAnswer answer = text_answer(200, "application/json", R"({"object":"chat.completion"})");
    // Tells the ingress that the answer is already in Chat form. The mark is internal and must be
    // gone from the client's reply.
    answer.headers.set("x-qel-native-chat", "1");
    co_return answer;
  };
  GatewayConnection connection;
  // The route's codexModel replaces the client's qel_vask/default in the first request, which
  // forces a rewritten body. The later requests name "m", which is kept.
  connection.fields = {{"codexModel", "deep-1"}, {"codexApiFormat", "chat-completions"}};
  gateway.input().client_routes["deepseek-harness"] = connection;
  ASSERT_TRUE(gateway.start());
  Reply reply = send(gateway.port(), "POST", "/clients/deepseek-harness/v1/chat/completions",
                     R"({"model":"qel_vask/default","messages":[]})");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"object":"chat.completion"})");
  EXPECT_EQ(reply.header("x-qel-native-chat"), "");
  // The road is addressed as a Responses call even though the body it gets is still a Chat body.
  EXPECT_EQ(seen_target, "/v1/responses");
  EXPECT_EQ(seen_body, R"({"messages":[],"model":"deep-1"})");
  // The origin keeps the model the client asked for, although the body sent on names deep-1.
  EXPECT_EQ(seen_origin_body, R"({"messages":[],"model":"qel_vask/default"})");
  // The road takes the value the body was written from instead of parsing it again...
  ASSERT_TRUE(seen_value);
  EXPECT_EQ(core::write_json(*seen_value), seen_body);
  // A body left as it came goes on as the client's own text, spacing and order kept,
  // with the value parsed from it.
  const std::string as_sent = "{ \"stream\": false,\n  \"model\": \"m\", \"messages\": [] }";
  reply = send(gateway.port(), "POST", "/clients/deepseek-harness/v1/chat/completions", as_sent);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(seen_body, as_sent);
  ASSERT_TRUE(seen_value);
  // The value is written with its keys in sorted order, so this text differs from the client's
  // while meaning the same.
  EXPECT_EQ(core::write_json(*seen_value), R"({"messages":[],"model":"m","stream":false})");
  // ...unless the text would not read back as that value.
  reply = send(gateway.port(), "POST", "/clients/deepseek-harness/v1/chat/completions",
               R"({"model":"m","messages":[],"temperature":1e999})");
  EXPECT_EQ(reply.status, 200u);
  // 1e999 is beyond the range of a double, and the value read from it has no JSON number form, so
  // it is written as null. Text and value would then disagree, so no value is passed on.
  EXPECT_EQ(seen_body, R"({"messages":[],"model":"m","temperature":null})");
  EXPECT_FALSE(seen_value);
}

TEST(GeminiIngress, ModelListIsBuiltFromTheOpenAiList) {
  GatewayHarness gateway;
  std::string seen_target;
  gateway.seams().switch_service_request = [&](GatewayRequest request, ContextSnapshot) -> net::Awaitable<GatewayAnswer> {
    seen_target = request.target;
    co_return text_answer(200, "application/json", R"({"data":[{"id":"a"},{"id":"b"}]})");
  };
  ASSERT_TRUE(gateway.start());
  Reply reply = send(gateway.port(), "GET", "/v1beta/models?key=secret");
  EXPECT_EQ(reply.status, 200u);
  // The Gemini list call is turned into the OpenAI one, and the query with the client's key is not
  // part of the new target.
  EXPECT_EQ(seen_target, "/v1/models");
  EXPECT_EQ(reply.body,
            R"({"models":[{"displayName":"a","name":"models/a","supportedGenerationMethods":["generateContent","streamGenerateContent"]},)"
            R"({"displayName":"b","name":"models/b","supportedGenerationMethods":["generateContent","streamGenerateContent"]}]})");
}

// A model call whose body is no JSON object is refused with 400 in the client's
// own error form on every local model route, default and client entry alike, and
// nothing reaches the upstream.
class ModelCallBodies : public RoadTest {};

TEST_F(ModelCallBodies, NonObjectBodiesAreRefusedBeforeTheUpstream) {
  // Client entries have to be in the input before start_road starts the gateway.
  qv::test::FakeUpstream fake;
  fake.answer_all(qv::test::FakeAnswer::json(200, R"({"id":"r","object":"response","output":[]})"));
  harness.input().client_routes["opencode"] = api_key_connection("entry", fake.url("/v1"), "sk-entry");
  start_road(api_key_connection("codex", fake.url("/v1"), "sk-codex"),
             api_key_connection("claude", fake.url("/v1"), "sk-claude", "anthropic-messages"), {});
  struct Route {
    const char* target;
    const char* protocol;  // the error form the client reads
  };
  // Several paths lead to the same kind of call. The second column follows the protocol of the
  // path, not the entry: /_qel/claude/v1/responses still answers in the Responses form.
  const Route routes[] = {
      {"/v1/responses", "responses"},
      {"/responses", "responses"},
      {"/v1/responses/compact", "responses"},
      {"/backend-api/codex/responses", "responses"},
      {"/v1/messages", "anthropic-messages"},
      {"/anthropic/v1/messages", "anthropic-messages"},
      {"/_qel/claude/v1/messages", "anthropic-messages"},
      {"/claude-desktop/v1/messages", "anthropic-messages"},
      {"/_qel/claude/v1/responses", "responses"},
      {"/clients/opencode/v1/responses", "responses"},
      {"/clients/opencode/v1/messages", "anthropic-messages"},
      {"/v1/chat/completions", "chat-completions"},
      {"/clients/opencode/v1/chat/completions", "chat-completions"},
      {"/v1beta/models/m:generateContent", "gemini"},
      {"/v1beta/models/m:streamGenerateContent?alt=sse", "gemini"},
  };
  // A cut-off object, nothing at all, three valid JSON values that are not objects, and blanks.
  // Being valid JSON is thus not enough. With 15 routes this makes 90 requests.
  const char* bodies[] = {R"({"model":"m",)", "", "[]", R"("x")", "null", "  "};
  for (const Route& route : routes) {
    for (const char* body : bodies) {
      SCOPED_TRACE(std::string(route.target) + " with body '" + body + "'");
      Reply reply = send(harness.port(), "POST", route.target, body, {{"content-type", "application/json"}});
      EXPECT_EQ(reply.status, 400u) << reply.body;
      EXPECT_EQ(reply.body, error_body(route.protocol, msg::kInvalidRequestJson));
      EXPECT_EQ(reply.header("content-type"), "application/json");
    }
  }
  // Checked once after the loops, so a single forwarded body among them is enough to fail, and the
  // message names the first path that got through.
  EXPECT_TRUE(fake.requests().empty()) << fake.requests().size() << " requests reached the upstream, the first "
                                       << (fake.requests().empty() ? "" : fake.requests()[0].target);
  // A well-formed call on the same gateway still goes through.
  Reply served = send(harness.port(), "POST", "/v1/responses", R"({"model":"m","input":"hi"})",
                      {{"content-type", "application/json"}});
  EXPECT_EQ(served.status, 200u) << served.body;
  // Exactly one request shows that the service was reachable all along and that the refused calls
  // left nothing behind.
  EXPECT_EQ(fake.requests().size(), 1u);
}

// A Responses upstream whose delta holds bytes that are no UTF-8: Chat and Gemini
// clients streaming through the gateway still get the text, with U+FFFD in place.
class LiveClientStream : public RoadTest {};

TEST_F(LiveClientStream, InvalidUtf8InADeltaReachesTheClientAsReplacementCharacters) {
  // E2 82 opens a three-byte UTF-8 sequence that the following "c" breaks off. The literal is
  // split because "c" and "d" are hex digits and would otherwise be read as part of the \x82
  // escape.
  const std::string text = "ab\xE2\x82" "cd";
  std::string events = R"(data: {"type":"response.created","response":{"id":"r1","model":"m"}})" "\n\n";
  events += R"(data: {"type":"response.output_text.delta","delta":")" + text + "\"}\n\n";
  // The finished text repeats the same broken bytes, so it agrees with the delta the client was
  // already shown.
  events += R"(data: {"type":"response.completed","response":{"id":"r1","model":"m","status":"completed","output":[)"
            R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":")" + text + "\"}]}]}}\n\n";
  qv::test::FakeUpstream fake;
  fake.answer_all(qv::test::FakeAnswer::text(200, "text/event-stream", events));
  start_road(api_key_connection("codex", fake.url("/v1"), "sk-codex"), std::nullopt, {});
  // The two stray bytes become one U+FFFD, not one each.
  const std::string shown = "ab\xEF\xBF\xBD" "cd";
  struct Client {
    const char* target;
    const char* body;
    const char* delta;  // how the text appears in the client's frame
  };
  const Client clients[] = {
      {"/v1/chat/completions", R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})",
       R"("content":")"},
      {"/v1beta/models/m:streamGenerateContent?alt=sse", R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})",
       R"("text":")"},
  };
  for (const Client& client : clients) {
    SCOPED_TRACE(client.target);
    Reply reply = send(harness.port(), "POST", client.target, client.body, {{"content-type", "application/json"}});
    EXPECT_EQ(reply.status, 200u) << reply.body;
    // The closing quote is part of the search, so the text must end there and stand whole in one
    // frame.
    EXPECT_NE(reply.body.find(client.delta + shown + "\""), std::string::npos) << reply.body;
    // A stream that fails midway has already sent its 200, so the status alone would not show an
    // error frame.
    EXPECT_EQ(reply.body.find("\"error\""), std::string::npos) << reply.body;
  }
}

}  // namespace
}  // namespace qv::gateway::test
