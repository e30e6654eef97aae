/*
 * Checks how a requested reasoning effort is turned into the fields that a given upstream and
 * model understand. The tests climb in three steps: the helpers that normalize model names and map
 * effort words, then the two policies that edit a converted body in place, then
 * apply_reasoning_policy, which parses, converts and applies them in one call. The policies take
 * two bodies: the Responses form, from which the effort is read, and the converted one, which is
 * changed. Results are mostly compared as written JSON text, so the keys in an expected string
 * must stand in the sorted order that the writer produces.
 */
#include "gateway/reasoning_policy.hpp"

#include <set>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace qv::gateway {
namespace {

using protocol::Protocol;

namespace json = boost::json;

// On bad text this records a failure and returns null, so the message names the text before later
// code trips over a value that is not an object.
json::value parse(std::string_view text) {
  auto parsed = core::parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::value();
}

// Builds the source body with just the part under test. A null pointer means that no reasoning
// object exists, which differs from an effort of "none" or an empty string.
json::value responses_body(const char* effort) {
  if (effort == nullptr) return json::object{{"model", "m"}};
  return json::object{{"reasoning", json::object{{"effort", effort}}}};
}

TEST(ReasoningPolicy, ModelKeysAndFamilies) {
  // The key is what follows the last slash, in lower case, with dots, underscores and @ turned
  // into hyphens: "a/b/GLM_5.3@x" becomes "glm-5-3-x". The matching helpers below are given names
  // already in this form.
  EXPECT_EQ(reasoning_model_key("vendor/Kimi-K2.5"), "kimi-k2-5");
  EXPECT_EQ(reasoning_model_key("a/b/GLM_5.3@x"), "glm-5-3-x");
  EXPECT_TRUE(model_matches("glm-5-3", "glm-5-3"));
  EXPECT_TRUE(model_matches("glm-5-3-air", "glm-5-3"));
  // A match is the whole name or the name followed by a hyphen. A plain prefix test would wrongly
  // take glm-5-30 for glm-5-3.
  EXPECT_FALSE(model_matches("glm-5-30", "glm-5-3"));
  EXPECT_TRUE(is_kimi_k3("k3-256k"));
  // The context size suffix matters here: 256k is accepted and 128k is not, so the hyphen rule
  // alone doesn't decide.
  EXPECT_FALSE(is_kimi_k3("k3-128k"));
  // The highspeed name counts as the k2.7 code model. Names that extend it are kept out of the
  // kimi-for-coding family, while other suffixes such as -preview stay in.
  EXPECT_TRUE(is_kimi_k2_7_code("kimi-for-coding-highspeed"));
  EXPECT_FALSE(is_kimi_for_coding("kimi-for-coding-highspeed-2"));
  EXPECT_TRUE(is_kimi_for_coding("kimi-for-coding-preview"));
  EXPECT_TRUE(is_sampling_sensitive("kimi-k2-5"));
  // Each vocabulary folds the words it lacks into a neighbour: "max" becomes "xhigh" in one and
  // "xhigh" becomes "max" in another. Swapping two of these helpers would send a word the upstream
  // may not know.
  EXPECT_EQ(openrouter_effort("max"), "xhigh");
  EXPECT_EQ(openrouter_effort("medium"), "medium");
  EXPECT_EQ(kimi_effort("xhigh"), "max");
  EXPECT_EQ(deepseek_effort("medium"), "high");
  EXPECT_EQ(low_high_effort("minimal"), "low");
  EXPECT_EQ(high_max_effort("ultra"), "max");
}

// Chat Completions: every row of the policy's table, each with an effort its
// vocabulary maps in its own way and with reasoning off ("none"). The converted
// body before is always {"reasoning_effort":"x","temperature":1,"top_p":1}; row 0
// holds what happens before the table is consulted.
TEST(ReasoningPolicy, ChatCompletionsTable) {
  struct Case {
    // Number of the policy row that the case exercises. It appears in failure messages and feeds
    // the coverage check after the loop, and several cases may share one.
    int row;
    const char* base_url;
    const char* model;
    const char* effort;  // nullptr: the body names no effort
    const char* on;      // the body after, with `effort`
    // For a case without an effort this is the result of a second identical run, so it must equal
    // the field above.
    const char* off;     // the body after, with effort "none"
  };
  // An "x" that survives in a result shows that the policy left the effort field alone.
  constexpr const char* kSampled = R"({"reasoning_effort":"x","temperature":1,"top_p":1})";
  // The effort field is removed and the sampling fields stay: the outcome for a model that gets no
  // reasoning control, such as qwen3-coder-plus.
  constexpr const char* kUntouched = R"({"temperature":1,"top_p":1})";
  // For upstreams that take "none" as an effort word, so switching off is sent explicitly and not
  // by leaving the field out.
  constexpr const char* kEffortNone = R"({"reasoning_effort":"none","temperature":1,"top_p":1})";
  constexpr const char* kDashScope = "https://dashscope.aliyuncs.com/compatible-mode/v1";
  constexpr const char* kSiliconFlow = "https://api.siliconflow.cn/v1";
  constexpr const char* kMiniMax = "https://api.minimax.io/v1";
  constexpr const char* kPlain = "https://llm.example/v1";
  // The host is weighed along with the model, so one model can land in different rows. GLM-5.3
  // with effort off gives "low" on DashScope (row 12) and on an unknown host (row 24), but "none"
  // on Groq (row 21). Sampling fields vanish for the sampling-sensitive Kimi models, as in rows 8
  // to 10 and 27 to 29, yet stay for moonshot-v1-128k in row 11. In row 16 "minimal" becomes "low"
  // for deepseek-chat but passes unchanged for the model "m" behind a proxy.
  const Case table[] = {
      {0, kPlain, "kimi-k2-5", nullptr, kSampled, kSampled},
      {0, kPlain, "qwen3-coder-plus", "high", kUntouched, kUntouched},
      {1, "https://openrouter.ai/api/v1", "openai/gpt-5", "max",
       R"({"reasoning":{"effort":"xhigh"},"temperature":1,"top_p":1})",
       R"({"reasoning":{"effort":"none"},"temperature":1,"top_p":1})"},
      {2, kSiliconFlow, "zai-org/GLM-5.3", "xhigh", R"({"reasoning_effort":"max","temperature":1,"top_p":1})",
       kEffortNone},
      {3, kSiliconFlow, "zai-org/GLM-5.2", "low", R"({"reasoning_effort":"high","temperature":1,"top_p":1})",
       kEffortNone},
      {4, kSiliconFlow, "deepseek-ai/DeepSeek-V3", "high", R"({"enable_thinking":true,"temperature":1,"top_p":1})",
       R"({"enable_thinking":false,"temperature":1,"top_p":1})"},
      {5, kDashScope, "qwen3-8", "medium",
       R"({"enable_thinking":true,"reasoning_effort":"medium","temperature":1,"top_p":1})",
       R"({"enable_thinking":false,"temperature":1,"top_p":1})"},
      {6, kDashScope, "qwen3-max", "high", R"({"enable_thinking":true,"temperature":1,"top_p":1})",
       R"({"enable_thinking":false,"temperature":1,"top_p":1})"},
      {6, "https://bailian.example/v1", "qwq-plus", "high", R"({"enable_thinking":true,"temperature":1,"top_p":1})",
       R"({"enable_thinking":false,"temperature":1,"top_p":1})"},
      {7, kDashScope, "deepseek-v3.2", "xhigh",
       R"({"enable_thinking":true,"reasoning_effort":"high","temperature":1,"top_p":1})",
       R"({"enable_thinking":false,"temperature":1,"top_p":1})"},
      {8, kDashScope, "kimi-k3", "xhigh", R"({"enable_thinking":true,"reasoning_effort":"max"})",
       R"({"enable_thinking":false})"},
      {9, kDashScope, "kimi-k2.7-code", "high", "{}", "{}"},
      {10, kDashScope, "kimi-for-coding", "xhigh", R"({"enable_thinking":true,"reasoning_effort":"max"})",
       R"({"enable_thinking":false})"},
      {11, kDashScope, "moonshot-v1-128k", "high", R"({"enable_thinking":true,"temperature":1,"top_p":1})",
       R"({"enable_thinking":false,"temperature":1,"top_p":1})"},
      {12, kDashScope, "glm-5.3", "xhigh", R"({"reasoning_effort":"max","temperature":1,"top_p":1})",
       R"({"reasoning_effort":"low","temperature":1,"top_p":1})"},
      {13, kDashScope, "glm-5.2", "low",
       R"({"enable_thinking":true,"reasoning_effort":"high","temperature":1,"top_p":1})",
       R"({"enable_thinking":false,"temperature":1,"top_p":1})"},
      {14, kDashScope, "chatglm-4", "high", R"({"enable_thinking":true,"temperature":1,"top_p":1})",
       R"({"enable_thinking":false,"temperature":1,"top_p":1})"},
      {15, "https://coding.aliyuncs.com/v1", "llama-4", "medium",
       R"({"reasoning_effort":"medium","temperature":1,"top_p":1})", kEffortNone},
      {16, "https://api.deepseek.com/v1", "deepseek-chat", "minimal",
       R"({"reasoning_effort":"low","temperature":1,"thinking":{"type":"enabled"},"top_p":1})",
       R"({"temperature":1,"thinking":{"type":"disabled"},"top_p":1})"},
      {16, "https://proxy.example/deepseek", "m", "minimal",
       R"({"reasoning_effort":"minimal","temperature":1,"thinking":{"type":"enabled"},"top_p":1})",
       R"({"temperature":1,"thinking":{"type":"disabled"},"top_p":1})"},
      {17, kPlain, "minimax-m3", "high", R"({"temperature":1,"thinking":{"type":"adaptive"},"top_p":1})",
       R"({"temperature":1,"thinking":{"type":"disabled"},"top_p":1})"},
      {18, kMiniMax, "MiniMax-M2.5", "medium", R"({"reasoning_effort":"medium","temperature":1,"top_p":1})",
       kEffortNone},
      {19, kMiniMax, "MiniMax-M2", "high", R"({"reasoning_split":true,"temperature":1,"top_p":1})",
       R"({"reasoning_split":false,"temperature":1,"top_p":1})"},
      {20, "https://api.stepfun.com/v1", "step-3", "medium",
       R"({"reasoning_effort":"medium","temperature":1,"top_p":1})", kEffortNone},
      {20, kPlain, "step-3.5-flash-2603", "medium", R"({"reasoning_effort":"high","temperature":1,"top_p":1})",
       kEffortNone},
      {21, "https://api.groq.com/openai/v1", "glm-5.3", "xhigh",
       R"({"reasoning_effort":"max","temperature":1,"top_p":1})", kEffortNone},
      {22, "https://api.together.xyz/v1", "glm-5.2", "low", R"({"reasoning_effort":"high","temperature":1,"top_p":1})",
       kEffortNone},
      {23, "https://api.openai.com/v1", "gpt-5", "minimal",
       R"({"reasoning_effort":"minimal","temperature":1,"top_p":1})", kEffortNone},
      {23, "https://generativelanguage.googleapis.com/v1beta/openai", "m", "minimal",
       R"({"reasoning_effort":"minimal","temperature":1,"top_p":1})", kEffortNone},
      {23, "https://api.x.ai/v1", "grok-4", "minimal", R"({"reasoning_effort":"minimal","temperature":1,"top_p":1})",
       kEffortNone},
      {24, kPlain, "vendor/GLM-5.3", "xhigh", R"({"reasoning_effort":"max","temperature":1,"top_p":1})",
       R"({"reasoning_effort":"low","temperature":1,"top_p":1})"},
      {25, kPlain, "glm-5.2", "low", R"({"reasoning_effort":"high","temperature":1,"top_p":1})", kEffortNone},
      {26, kPlain, "glm-5", "high", R"({"temperature":1,"thinking":{"type":"enabled"},"top_p":1})",
       R"({"temperature":1,"thinking":{"type":"disabled"},"top_p":1})"},
      {26, kPlain, "glm-5v-turbo", "high", R"({"temperature":1,"thinking":{"type":"enabled"},"top_p":1})",
       R"({"temperature":1,"thinking":{"type":"disabled"},"top_p":1})"},
      {26, kPlain, "glm-4.6", "high", R"({"temperature":1,"thinking":{"type":"enabled"},"top_p":1})",
       R"({"temperature":1,"thinking":{"type":"disabled"},"top_p":1})"},
      {27, kPlain, "k3", "xhigh", R"({"reasoning_effort":"max"})", R"({"reasoning_effort":"low"})"},
      {28, kPlain, "kimi-k2.7-code", "high", "{}", "{}"},
      {29, kPlain, "kimi-for-coding", "xhigh", R"({"reasoning_effort":"max","thinking":{"type":"enabled"}})",
       R"({"thinking":{"type":"disabled"}})"},
      {30, "https://api.moonshot.cn/v1", "m1", "high", R"({"temperature":1,"thinking":{"type":"enabled"},"top_p":1})",
       R"({"temperature":1,"thinking":{"type":"disabled"},"top_p":1})"},
      {30, kPlain, "kimi-k2-5", "high", R"({"thinking":{"type":"enabled"}})", R"({"thinking":{"type":"disabled"}})"},
      {31, kPlain, "qwen3-8", "medium",
       R"({"enable_thinking":true,"reasoning_effort":"medium","temperature":1,"top_p":1})",
       R"({"enable_thinking":false,"temperature":1,"top_p":1})"},
      {32, kPlain, "qwen3-max", "high", R"({"enable_thinking":true,"temperature":1,"top_p":1})",
       R"({"enable_thinking":false,"temperature":1,"top_p":1})"},
      {33, "https://ark.example/api/v3", "doubao-seed-1-6", "medium",
       R"({"reasoning_effort":"medium","temperature":1,"thinking":{"type":"enabled"},"top_p":1})",
       R"({"temperature":1,"thinking":{"type":"disabled"},"top_p":1})"},
      {34, kPlain, "llama-4", "medium", R"({"reasoning_effort":"medium","temperature":1,"top_p":1})", kEffortNone},
  };
  std::set<int> covered;
  for (const Case& c : table) {
    covered.insert(c.row);
    for (bool on : {true, false}) {
      // The off pass sends "none", except where the case has no effort; there both passes leave
      // the reasoning object out.
      const char* effort = on ? c.effort : (c.effort ? "none" : nullptr);
      // Parsed anew for each pass, because the policy edits the body in place and the first pass
      // would otherwise leak into the second.
      json::object body = parse(kSampled).as_object();
      apply_chat_reasoning_policy(responses_body(effort), body, c.base_url, c.model);
      EXPECT_EQ(core::write_json(body), on ? c.on : c.off)
          << "row " << c.row << ": " << c.model << " at " << c.base_url << " with " << (effort ? effort : "no effort");
    }
  }
  // Guards against a row losing its last case. The upper bound is written by hand, so a new policy
  // row needs both a case and a higher bound here.
  for (int row = 0; row <= 34; ++row) EXPECT_TRUE(covered.contains(row)) << "row " << row << " has no case";
}

// The Messages policy takes no base URL, so the model name and the effort decide alone.
TEST(ReasoningPolicy, MessagesTable) {
  struct Case {
    const char* effort;
    const char* model;
    const char* before;
    const char* after;
  };
  // Newer Claude models get an effort word with adaptive thinking, and a thinking object already
  // in the body is kept, as with the budget of 9. claude-sonnet-4 gets a token budget: 4000 under
  // a max_tokens of 8000, and 1024 for "minimal" without a limit. With a limit of 1500 no thinking
  // is added and the temperature stays, whereas enabling thinking removes it. "off" writes a
  // disabled object for Kimi but leaves the claude-sonnet-4 body as it was.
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
    // The body is parsed first and then changed in place, so the text compared below is the
    // policy's result and not a returned value.
    json::object body = parse(row.before).as_object();
    apply_messages_reasoning_policy(responses_body(row.effort), body, row.model);
    EXPECT_EQ(core::write_json(body), row.after) << row.model << " with " << row.effort;
  }
}

TEST(ReasoningPolicy, WholeRoadByUpstreamProtocol) {
  const std::string body =
      R"({"model":"kimi-k2-5","input":"hi","reasoning":{"effort":"xhigh"},"temperature":1,"top_p":1})";
  // One mapping is passed to each call below, whatever the protocol, including the calls that
  // fail.
  protocol::ToolMapping mapping;

  // When the upstream speaks Responses too, nothing is converted and no policy applies. The effort
  // "xhigh" and the sampling fields come back exactly as sent, even for a Kimi model.
  ReasoningPolicyInput responses{.body = body, .upstream_protocol = Protocol::responses, .model = "kimi-k2-5"};
  auto same = apply_reasoning_policy(responses, mapping);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, parse(body));

  ReasoningPolicyInput chat{.body = body, .upstream_protocol = Protocol::chat_completions, .base_url = "https://x",
                            .model = "kimi-k2-5"};
  // Here conversion and policy both run. The presence of "messages" proves the conversion, and the
  // thinking object together with the missing sampling fields proves that the Kimi rule ran after
  // it.
  auto converted = apply_reasoning_policy(chat, mapping);
  ASSERT_TRUE(converted.has_value()) << converted.error();
  const json::object& chat_body = converted->as_object();
  EXPECT_FALSE(chat_body.contains("temperature"));
  EXPECT_FALSE(chat_body.contains("top_p"));
  EXPECT_FALSE(chat_body.contains("reasoning_effort"));
  EXPECT_EQ(chat_body.at("thinking"), parse(R"({"type":"enabled"})"));
  EXPECT_TRUE(chat_body.contains("messages"));
  // The same body handed over as a value instead of text.
  json::value value = parse(body);
  ReasoningPolicyInput chat_value = chat;
  // The text is cleared so that the value is the only source left. It is handed over by pointer,
  // so it has to outlive the call.
  chat_value.body = {};
  chat_value.body_value = &value;
  auto from_value = apply_reasoning_policy(chat_value, mapping);
  ASSERT_TRUE(from_value.has_value()) << from_value.error();
  EXPECT_EQ(core::write_json(*from_value), core::write_json(*converted));

  // A Messages client with a Messages upstream still goes through the Responses form and back,
  // because that is where the policy reads the effort. The two converters are passed in as
  // functions, which lets the test fix what each one returns.
  ReasoningPolicyInput messages{
      .body = R"({"messages":[]})",
      .client_spoke_messages = true,
      .upstream_protocol = Protocol::anthropic_messages,
      .model = "claude-opus-5",
      .messages_to_responses = [](const json::value&) -> std::expected<json::value, std::string> {
        // The effort occurs only in this intermediate form; neither the client's body nor the
        // final conversion contains it. The "low" expected at the end can therefore only come from
        // "minimal" read here.
        return parse(R"({"input":[],"reasoning":{"effort":"minimal"}})");
      },
      .responses_to_messages = [](const json::value& from) -> std::expected<protocol::ConvertedRequest, std::string> {
        // Checks that the second converter receives the first one's result unaltered, so the
        // policy must not touch the intermediate body before this point.
        EXPECT_EQ(from, parse(R"({"input":[],"reasoning":{"effort":"minimal"}})"));
        return protocol::ConvertedRequest{parse(R"({"max_tokens":8000})"), {}};
      }};
  auto anthropic = apply_reasoning_policy(messages, mapping);
  ASSERT_TRUE(anthropic.has_value()) << anthropic.error();
  EXPECT_EQ(core::write_json(*anthropic),
            R"({"max_tokens":8000,"output_config":{"effort":"low"},"thinking":{"type":"adaptive"}})");

  // Text that doesn't parse is refused even for a Responses upstream, where the body would
  // otherwise pass through unchanged.
  ReasoningPolicyInput broken{.body = "{", .upstream_protocol = Protocol::responses};
  EXPECT_EQ(apply_reasoning_policy(broken, mapping).error(), msg::kPolicyInvalidRequestJson);
  // The body is valid here, so the error can only come from the protocol, which has no policy.
  ReasoningPolicyInput unknown{.body = body, .upstream_protocol = Protocol::gemini};
  EXPECT_EQ(apply_reasoning_policy(unknown, mapping).error(), msg::kPolicyUnknownProtocol);
}

}  // namespace
}  // namespace qv::gateway
