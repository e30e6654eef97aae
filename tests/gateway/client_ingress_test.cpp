#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/json.hpp"
#include "gateway/client_ingress.hpp"
#include "gateway/upstream_address.hpp"
#include "gateway/messages.hpp"
#include "gateway/upstream_messages.hpp"
#include "gateway_harness.hpp"

namespace qv::gateway::test {
namespace {

TEST(ClientIds, RulesAndDisplayNames) {
  EXPECT_TRUE(is_valid_client_id("Ab_9-x"));
  EXPECT_TRUE(is_valid_client_id(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_client_id(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_client_id(""));
  EXPECT_FALSE(is_valid_client_id("a.b"));
  for (const char* reserved : {"claude", "codex", "claude-cli", "codex-cli"}) EXPECT_FALSE(is_valid_client_id(reserved));
  EXPECT_TRUE(is_valid_client_id("Codex"));
  EXPECT_EQ(client_display_name("vscode"), "VS Code Copilot");
  EXPECT_EQ(client_display_name("api-client"), "API 客户端");
  EXPECT_EQ(client_display_name("unknown-tool"), "unknown-tool");
}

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
  for (const Case& c : cases) EXPECT_EQ(first_user_prompt(boost::json::parse(c.body)), c.prompt) << c.body;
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
  const Case cases[] = {
      {"/v1", "", 200, "/v1/messages/count_tokens"},
      {"/api", "", 200, "/api/v1/messages/count_tokens"},
      {"/v", "", 200, "/v/messages/count_tokens"},
      {"/v1/messages/", "", 200, "/v1/messages/count_tokens"},
      {"/v1", "claude-subscription-1", 501, msg::kNoNativeCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    qv::test::FakeUpstream counter;
    counter.answer_all(qv::test::FakeAnswer::text(200, "text/plain", R"({"input_tokens":7})"));
    GatewayHarness gateway;
    GatewayConnection claude;
    claude.fields = {
        {"baseUrl", counter.url(c.base)}, {"bearerToken", "sk-test"}, {"codexApiFormat", "anthropic-messages"}};
    if (*c.subscription) claude.fields["subscriptionAccountId"] = c.subscription;
    gateway.input().client_targets = ClientTargets{std::nullopt, claude};
    ASSERT_TRUE(gateway.start());
    Reply reply = send(gateway.port(), "POST", "/v1/messages/count_tokens", R"({"model":"m","messages":[]})");
    EXPECT_EQ(reply.status, c.status);
    auto seen = counter.requests();
    if (c.status == 200) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].target, c.url);
      EXPECT_EQ(seen[0].body, R"({"messages":[],"model":"m"})");
      EXPECT_EQ(seen[0].header("x-api-key"), "sk-test");
      EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(reply.header("content-type"), "application/json");
      EXPECT_EQ(reply.body, R"({"input_tokens":7})");
    } else {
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
  gateway.runtime()->context->update([&](GatewayContext& live) { live.claude_connection = claude; });
  Reply reply = send(gateway.port(), "POST", "/v1/messages/count_tokens", R"({"model":"m","messages":[]})");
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
  gateway.seams().switch_service_request = [&](GatewayRequest request,
                                               ContextSnapshot) -> net::Awaitable<GatewayAnswer> {
    seen_target = request.target;
    seen_origin_body = core::write_json(request.origin->original_body);
    auto bytes = co_await request.body->read_all(kRequestBodyCap);
    seen_body = *bytes;
    GatewayAnswer answer = text_answer(200, "application/json", R"({"object":"chat.completion"})");
    answer.headers.set("x-qel-native-chat", "1");
    co_return answer;
  };
  GatewayConnection connection;
  connection.fields = {{"codexModel", "deep-1"}, {"codexApiFormat", "chat-completions"}};
  gateway.input().client_routes["deepseek-harness"] = connection;
  ASSERT_TRUE(gateway.start());
  Reply reply = send(gateway.port(), "POST", "/clients/deepseek-harness/v1/chat/completions",
                     R"({"model":"qel_vask/default","messages":[]})");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"object":"chat.completion"})");
  EXPECT_EQ(reply.header("x-qel-native-chat"), "");
  EXPECT_EQ(seen_target, "/v1/responses");
  EXPECT_EQ(seen_body, R"({"messages":[],"model":"deep-1"})");
  EXPECT_EQ(seen_origin_body, R"({"messages":[],"model":"qel_vask/default"})");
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
  EXPECT_EQ(seen_target, "/v1/models");
  EXPECT_EQ(reply.body,
            R"({"models":[{"displayName":"a","name":"models/a","supportedGenerationMethods":["generateContent","streamGenerateContent"]},)"
            R"({"displayName":"b","name":"models/b","supportedGenerationMethods":["generateContent","streamGenerateContent"]}]})");
}

}  // namespace
}  // namespace qv::gateway::test
