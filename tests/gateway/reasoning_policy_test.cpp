#include "gateway/reasoning_policy.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace qv::gateway {
namespace {

using protocol::Protocol;

namespace json = boost::json;

json::value parse(std::string_view text) {
  auto parsed = core::parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::value();
}

json::value responses_body(const char* effort) {
  if (effort == nullptr) return json::object{{"model", "m"}};
  return json::object{{"reasoning", json::object{{"effort", effort}}}};
}

TEST(ReasoningPolicy, ModelKeysAndFamilies) {
  EXPECT_EQ(reasoning_model_key("vendor/Kimi-K2.5"), "kimi-k2-5");
  EXPECT_EQ(reasoning_model_key("a/b/GLM_5.3@x"), "glm-5-3-x");
  EXPECT_TRUE(model_matches("glm-5-3", "glm-5-3"));
  EXPECT_TRUE(model_matches("glm-5-3-air", "glm-5-3"));
  EXPECT_FALSE(model_matches("glm-5-30", "glm-5-3"));
  EXPECT_TRUE(is_kimi_k3("k3-256k"));
  EXPECT_FALSE(is_kimi_k3("k3-128k"));
  EXPECT_TRUE(is_kimi_k2_7_code("kimi-for-coding-highspeed"));
  EXPECT_FALSE(is_kimi_for_coding("kimi-for-coding-highspeed-2"));
  EXPECT_TRUE(is_kimi_for_coding("kimi-for-coding-preview"));
  EXPECT_TRUE(is_sampling_sensitive("kimi-k2-5"));
  EXPECT_EQ(openrouter_effort("max"), "xhigh");
  EXPECT_EQ(openrouter_effort("medium"), "medium");
  EXPECT_EQ(kimi_effort("xhigh"), "max");
  EXPECT_EQ(deepseek_effort("medium"), "high");
  EXPECT_EQ(low_high_effort("minimal"), "low");
  EXPECT_EQ(high_max_effort("ultra"), "max");
}

// Chat Completions: the converted body before and after, per service and model.
TEST(ReasoningPolicy, ChatCompletionsTable) {
  struct Case {
    const char* effort;
    const char* base_url;
    const char* model;
    const char* after;
  };
  const char* before = R"({"reasoning_effort":"x","temperature":1,"top_p":1})";
  const Case table[] = {
      {nullptr, "https://x", "kimi-k2-5", R"({"reasoning_effort":"x","temperature":1,"top_p":1})"},
      {"max", "https://openrouter.ai/api/v1", "openai/gpt-5", R"({"reasoning":{"effort":"xhigh"},"temperature":1,"top_p":1})"},
      {"none", "https://openrouter.ai/api/v1", "m", R"({"reasoning":{"effort":"none"},"temperature":1,"top_p":1})"},
      {"none", "https://x", "vendor/GLM-5.3", R"({"reasoning_effort":"low","temperature":1,"top_p":1})"},
      {"minimal", "https://api.deepseek.com", "deepseek-chat",
       R"({"reasoning_effort":"low","temperature":1,"thinking":{"type":"enabled"},"top_p":1})"},
      {"off", "https://api.deepseek.com", "deepseek-chat", R"({"temperature":1,"thinking":{"type":"disabled"},"top_p":1})"},
      {"minimal", "https://proxy.example/deepseek", "m",
       R"({"reasoning_effort":"minimal","temperature":1,"thinking":{"type":"enabled"},"top_p":1})"},
      {"high", "https://x", "minimax-m3", R"({"temperature":1,"thinking":{"type":"adaptive"},"top_p":1})"},
      {"high", "https://api.minimax.io", "abab", R"({"reasoning_split":true,"temperature":1,"top_p":1})"},
      {"high", "https://x", "kimi-k2-5", R"({"thinking":{"type":"enabled"}})"},
      {"high", "https://x", "qwen3-coder-plus", R"({"temperature":1,"top_p":1})"},
      {"none", "https://dashscope.aliyuncs.com", "qwen3-max", R"({"enable_thinking":false,"temperature":1,"top_p":1})"},
      {"low", "https://dashscope.aliyuncs.com", "kimi-k3", R"({"enable_thinking":true,"reasoning_effort":"low"})"},
      {"high", "https://api.siliconflow.cn", "glm-5.2", R"({"reasoning_effort":"high","temperature":1,"top_p":1})"},
      {"medium", "https://api.stepfun.com/2603", "step-3", R"({"reasoning_effort":"high","temperature":1,"top_p":1})"},
      {"medium", "https://api.stepfun.com/v1", "step-3", R"({"reasoning_effort":"medium","temperature":1,"top_p":1})"},
      {"none", "https://api.openai.com/v1", "gpt-5", R"({"reasoning_effort":"none","temperature":1,"top_p":1})"},
      {"xhigh", "https://x", "k3", R"({"reasoning_effort":"max"})"},
      {"off", "https://x", "k3", R"({"reasoning_effort":"low"})"},
      {"high", "https://x", "kimi-for-coding", R"({"reasoning_effort":"high","thinking":{"type":"enabled"}})"},
      {"high", "https://x", "doubao-seed-1-6", R"({"reasoning_effort":"high","temperature":1,"thinking":{"type":"enabled"},"top_p":1})"},
  };
  for (const Case& row : table) {
    json::object body = parse(before).as_object();
    apply_chat_reasoning_policy(responses_body(row.effort), body, row.base_url, row.model);
    EXPECT_EQ(core::write_json(body), row.after) << row.model << " at " << row.base_url << " with "
                                                 << (row.effort ? row.effort : "no effort");
  }
}

TEST(ReasoningPolicy, MessagesTable) {
  struct Case {
    const char* effort;
    const char* model;
    const char* before;
    const char* after;
  };
  const Case table[] = {
      {"minimal", "claude-opus-5", R"({"max_tokens":8000})",
       R"({"max_tokens":8000,"output_config":{"effort":"low"},"thinking":{"type":"adaptive"}})"},
      {"high", "claude-opus-4-6", R"({"thinking":{"type":"enabled","budget_tokens":9}})",
       R"({"output_config":{"effort":"high"},"thinking":{"budget_tokens":9,"type":"enabled"}})"},
      {"high", "claude-sonnet-4", R"({"max_tokens":8000,"temperature":1})",
       R"({"max_tokens":8000,"thinking":{"budget_tokens":4000,"type":"enabled"}})"},
      {"high", "claude-sonnet-4", R"({"max_tokens":1500,"temperature":1})", R"({"max_tokens":1500,"temperature":1})"},
      {"minimal", "claude-sonnet-4", R"({})", R"({"thinking":{"budget_tokens":1024,"type":"enabled"}})"},
      {"", "claude-sonnet-4", R"({"max_tokens":8000})", R"({"max_tokens":8000})"},
      {"off", "kimi-k2-5", R"({"temperature":1,"top_p":1})", R"({"thinking":{"type":"disabled"}})"},
      {"off", "claude-sonnet-4", R"({"temperature":1})", R"({"temperature":1})"},
      {"max", "deepseek-reasoner", R"({})", R"({"output_config":{"effort":"max"},"thinking":{"type":"enabled"}})"},
      {"high", "kimi-k2-7-code", R"({"top_p":1})", R"({"thinking":{"keep":"all","type":"enabled"}})"},
  };
  for (const Case& row : table) {
    json::object body = parse(row.before).as_object();
    apply_messages_reasoning_policy(responses_body(row.effort), body, row.model);
    EXPECT_EQ(core::write_json(body), row.after) << row.model << " with " << row.effort;
  }
}

TEST(ReasoningPolicy, WholeRoadByUpstreamProtocol) {
  const std::string body =
      R"({"model":"kimi-k2-5","input":"hi","reasoning":{"effort":"xhigh"},"temperature":1,"top_p":1})";
  protocol::ToolMapping mapping;

  ReasoningPolicyInput responses{.body = body, .upstream_protocol = Protocol::responses, .model = "kimi-k2-5"};
  auto same = apply_reasoning_policy(responses, mapping);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, parse(body));

  ReasoningPolicyInput chat{.body = body, .upstream_protocol = Protocol::chat_completions, .base_url = "https://x",
                            .model = "kimi-k2-5"};
  auto converted = apply_reasoning_policy(chat, mapping);
  ASSERT_TRUE(converted.has_value()) << converted.error();
  const json::object& chat_body = converted->as_object();
  EXPECT_FALSE(chat_body.contains("temperature"));
  EXPECT_FALSE(chat_body.contains("top_p"));
  EXPECT_FALSE(chat_body.contains("reasoning_effort"));
  EXPECT_EQ(chat_body.at("thinking"), parse(R"({"type":"enabled"})"));
  EXPECT_TRUE(chat_body.contains("messages"));

  ReasoningPolicyInput messages{
      .body = R"({"messages":[]})",
      .client_spoke_messages = true,
      .upstream_protocol = Protocol::anthropic_messages,
      .model = "claude-opus-5",
      .messages_to_responses = [](const json::value&) -> std::expected<json::value, std::string> {
        return parse(R"({"input":[],"reasoning":{"effort":"minimal"}})");
      },
      .responses_to_messages = [](const json::value& from) -> std::expected<protocol::ConvertedRequest, std::string> {
        EXPECT_EQ(from, parse(R"({"input":[],"reasoning":{"effort":"minimal"}})"));
        return protocol::ConvertedRequest{parse(R"({"max_tokens":8000})"), {}};
      }};
  auto anthropic = apply_reasoning_policy(messages, mapping);
  ASSERT_TRUE(anthropic.has_value()) << anthropic.error();
  EXPECT_EQ(core::write_json(*anthropic),
            R"({"max_tokens":8000,"output_config":{"effort":"low"},"thinking":{"type":"adaptive"}})");

  ReasoningPolicyInput broken{.body = "{", .upstream_protocol = Protocol::responses};
  EXPECT_EQ(apply_reasoning_policy(broken, mapping).error(), msg::kPolicyInvalidRequestJson);
  ReasoningPolicyInput unknown{.body = body, .upstream_protocol = Protocol::gemini};
  EXPECT_EQ(apply_reasoning_policy(unknown, mapping).error(), msg::kPolicyUnknownProtocol);
}

}  // namespace
}  // namespace qv::gateway
