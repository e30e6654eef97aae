/*
 * Converts a request to the protocol its upstream speaks and turns the effort named in the
 * Responses form into the reasoning fields the target model takes. apply_reasoning_policy brings
 * Messages input into Responses form first, converts that for the upstream, then lets the chat or
 * the Messages policy edit the result in place. The chat policy picks a row by base address and
 * model key, while the Messages policy branches on the key alone. A Responses upstream skips both
 * policies; a separate pair of functions at the end covers the one service with rules of its own
 * for that form.
 */
#include "gateway/reasoning_policy.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <optional>

#include <boost/url/parse.hpp>

#include "core/json.hpp"
#include "platform/text.hpp"
#include "protocol/input_items.hpp"

namespace qv::gateway {

namespace json = boost::json;

namespace {

bool contains(std::string_view text, std::string_view fragment) { return text.find(fragment) != std::string_view::npos; }

// A template so that it takes both the provider array and an initializer list. A braced list
// cannot deduce Fragments, which is why contains_any spells the type out.
template <typename Fragments>
bool contains_any_of(std::string_view text, const Fragments& fragments) {
  return std::any_of(std::begin(fragments), std::end(fragments), [&](std::string_view f) { return contains(text, f); });
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> fragments) {
  return contains_any_of(text, fragments);
}

bool begins_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), text) != options.end();
}

// Gives the unchanged effort the Vocabulary signature, so a row can call its vocabulary without a
// null check.
std::string passthrough_effort(std::string_view effort) { return std::string(effort); }

// Host names of the services the table names; the model key never holds a dot,
// so these only ever match the base address.
constexpr std::string_view kAlibabaCloudDomain = "aliyuncs.com";
constexpr std::string_view kDeepSeekApiHost = "api.deepseek.com";
// Entries without a dot can match the model key too, because the searched text holds address and
// key: a "mistral-large" model counts as listed on whatever host it runs.
constexpr std::string_view kListedProviders[] = {
    "gemini",   "googleapis.com", "mistral",    "tencent",     "groq",           "cerebras",  "nvidia",
    "together", "fireworks",      "perplexity", "huggingface", "api.openai.com", "api.x.ai"};

// Names the body field that carries the effort level. With none, no level is sent while reasoning
// is on.
enum class EffortKey { none, reasoning_object, reasoning_effort };
// Names the on/off switch. The first two styles after none write a "thinking" object with a type;
// the last two write a boolean under their own name.
enum class ThinkingStyle { none, thinking_enabled, thinking_adaptive, enable_thinking, reasoning_split };
using Vocabulary = std::string (*)(std::string_view);

struct ChatRow {
  EffortKey key = EffortKey::none;
  Vocabulary vocabulary = passthrough_effort;
  ThinkingStyle thinking = ThinkingStyle::none;
  // When reasoning is turned off, sends the effort "low" in place of "none".
  bool low_when_off = false;
};

constexpr ChatRow effort_row(Vocabulary vocabulary, ThinkingStyle thinking = ThinkingStyle::none,
                             bool low_when_off = false) {
  return {EffortKey::reasoning_effort, vocabulary, thinking, low_when_off};
}

// The vocabulary is only a filler here: with EffortKey::none it is not called.
constexpr ChatRow thinking_row(ThinkingStyle thinking) { return {EffortKey::none, passthrough_effort, thinking, false}; }

// Goes by the start of the key alone, and the first match wins. "Qwen3.8-Max" has the key
// "qwen3-8-max" and gets both an effort and the boolean switch; other qwen keys get just the
// switch.
ChatRow alibaba_row(std::string_view key) {
  if (begins_any(key, {"qwen", "qwq"})) {
    if (model_matches(key, "qwen3-8")) return effort_row(passthrough_effort, ThinkingStyle::enable_thinking);
    return thinking_row(ThinkingStyle::enable_thinking);
  }
  if (key.starts_with("deepseek")) return effort_row(deepseek_effort, ThinkingStyle::enable_thinking);
  if (begins_any(key, {"kimi", "moonshot", "mimo"})) {
    if (is_kimi_k3(key)) return effort_row(kimi_effort, ThinkingStyle::enable_thinking);
    if (is_kimi_k2_7_code(key)) return thinking_row(ThinkingStyle::none);
    if (is_kimi_for_coding(key)) return effort_row(kimi_effort, ThinkingStyle::enable_thinking);
    return thinking_row(ThinkingStyle::enable_thinking);
  }
  if (begins_any(key, {"glm", "chatglm"})) {
    // This row has no thinking switch, so turning reasoning off is expressed as low effort.
    if (model_matches(key, "glm-5-3")) return effort_row(kimi_effort, ThinkingStyle::none, true);
    if (model_matches(key, "glm-5-2")) return effort_row(high_max_effort, ThinkingStyle::enable_thinking);
    return thinking_row(ThinkingStyle::enable_thinking);
  }
  return effort_row(passthrough_effort);
}

// The first match wins, so the order of the tests is part of the table. Services are mostly tested
// before models: a deepseek model reached through openrouter gets the "reasoning" object, not the
// deepseek row further down.
ChatRow chat_row(std::string_view base, std::string_view haystack, std::string_view key) {
  if (contains(haystack, "openrouter")) return {EffortKey::reasoning_object, openrouter_effort, ThinkingStyle::none, false};
  if (contains(haystack, "siliconflow")) {
    if (model_matches(key, "glm-5-3")) return effort_row(kimi_effort);
    if (model_matches(key, "glm-5-2")) return effort_row(high_max_effort);
    return thinking_row(ThinkingStyle::enable_thinking);
  }
  // Has to precede the deepseek test, or a deepseek model on this service would get the "thinking"
  // object instead of the boolean switch.
  if (contains_any(haystack, {"dashscope", "bailian", kAlibabaCloudDomain})) return alibaba_row(key);
  if (contains(haystack, "deepseek")) {
    // Only the service's own API host has its efforts folded, so "medium" becomes "high" there and
    // stays "medium" on other hosts that reach this row.
    return effort_row(contains(base, kDeepSeekApiHost) ? deepseek_effort : passthrough_effort,
                      ThinkingStyle::thinking_enabled);
  }
  // This test and the next must stay above the general minimax one. The next compares the whole
  // key, so "minimax-m2-5" takes an effort while the same name with a suffix falls through to
  // reasoning_split.
  if (model_matches(key, "minimax-m3")) return thinking_row(ThinkingStyle::thinking_adaptive);
  if (key == "minimax-m2-5") return effort_row(passthrough_effort);
  if (contains(haystack, "minimax")) return thinking_row(ThinkingStyle::reasoning_split);
  if (contains(haystack, "stepfun") || model_matches(key, "step-3-5-flash")) {
    return effort_row(contains(haystack, "2603") ? low_high_effort : passthrough_effort);
  }
  // Ends the search for listed providers, so a kimi or qwen model hosted there gets a plain effort
  // and none of the thinking switches chosen below.
  if (contains_any_of(haystack, kListedProviders)) {
    if (model_matches(key, "glm-5-3")) return effort_row(kimi_effort);
    if (model_matches(key, "glm-5-2")) return effort_row(high_max_effort);
    return effort_row(passthrough_effort);
  }
  // The 5-3 and 5-2 tests must come before "glm-5", which matches both keys as well because a
  // hyphen follows it. "glm-5v" needs its own test since "v" is no hyphen.
  if (model_matches(key, "glm-5-3")) return effort_row(kimi_effort, ThinkingStyle::none, true);
  if (model_matches(key, "glm-5-2")) return effort_row(high_max_effort);
  if (model_matches(key, "glm-5") || model_matches(key, "glm-5v") || model_matches(key, "glm-4")) {
    return thinking_row(ThinkingStyle::thinking_enabled);
  }
  if (is_kimi_k3(key)) return effort_row(kimi_effort, ThinkingStyle::none, true);
  if (is_kimi_k2_7_code(key)) return thinking_row(ThinkingStyle::none);
  if (is_kimi_for_coding(key)) return effort_row(kimi_effort, ThinkingStyle::thinking_enabled);
  if (contains_any(haystack, {"kimi", "moonshot", "mimo"})) return thinking_row(ThinkingStyle::thinking_enabled);
  // Stays above the general qwen test, which would match this key too and drop the effort.
  if (model_matches(key, "qwen3-8")) return effort_row(passthrough_effort, ThinkingStyle::enable_thinking);
  if (contains_any(haystack, {"qwen", "dashscope", "bailian"})) return thinking_row(ThinkingStyle::enable_thinking);
  if (model_matches(key, "doubao-seed")) return effort_row(passthrough_effort, ThinkingStyle::thinking_enabled);
  return effort_row(passthrough_effort);
}

// The effort a Responses-form body asks for, when it names one.
std::optional<std::string> requested_effort(const json::value& responses_body) {
  const json::value& effort = core::member_or_null(core::member_or_null(responses_body, "reasoning"), "effort");
  // Without a string effort both policies return before they touch the body.
  if (!effort.is_string()) return std::nullopt;
  return std::string(effort.as_string());
}

// The comparison is exact and case-sensitive; other values, "minimal" among them, count as on.
bool is_off(std::string_view effort) { return is_one_of(effort, {"none", "off", "disabled"}); }

// "medium" and unknown levels get the final 8192. The caller still caps the result by the
// request's max_tokens.
std::uint64_t thinking_budget(std::string_view effort) {
  if (effort == "minimal") return 1024;
  if (effort == "low") return 4096;
  if (effort == "high") return 16384;
  if (effort == "xhigh") return 24576;
  if (effort == "max") return 32000;
  return 8192;
}

}  // namespace

// Keeps what follows the last slash, lowers it and turns each other byte into one hyphen, so
// "org/GLM-5.2" becomes "glm-5-2". Names compared with a key must be written in that form; one
// with a dot would never match.
std::string reasoning_model_key(std::string_view model) {
  if (auto slash = model.rfind('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
  std::string key = platform::lower_ascii(model);
  for (char& c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = '-';
  }
  return key;
}

// Accepts the name itself or the name followed by a hyphen: "glm-5-2" matches "glm-5-2-air" but
// not "glm-5-20". The size test keeps the index inside the key.
bool model_matches(std::string_view key, std::string_view name) {
  return key == name || (key.size() > name.size() && key.starts_with(name) && key[name.size()] == '-');
}

// The two short names must match in full, since a prefix test on "k3" would take in unrelated
// models.
bool is_kimi_k3(std::string_view key) { return model_matches(key, "kimi-k3") || key == "k3" || key == "k3-256k"; }

bool is_kimi_k2_6_or_k2_5(std::string_view key) {
  return model_matches(key, "kimi-k2-6") || model_matches(key, "kimi-k2-5");
}

bool is_kimi_k2_7_code(std::string_view key) {
  return key.starts_with("kimi-k2-7-code") || key.starts_with("kimi-for-coding-highspeed");
}

// Leaves out the highspeed names, which is_kimi_k2_7_code claims, so the two tests never hold for
// the same key.
bool is_kimi_for_coding(std::string_view key) {
  return key.starts_with("kimi-k2-8") || key == "kimi-for-coding" ||
         (key.starts_with("kimi-for-coding-") && !key.starts_with("kimi-for-coding-highspeed"));
}

// Used by the chat policy. The Messages policy removes the sampling parameters branch by branch
// instead, so a new family has to be added in both places.
bool is_sampling_sensitive(std::string_view key) {
  return is_kimi_k3(key) || is_kimi_k2_6_or_k2_5(key) || is_kimi_k2_7_code(key) || is_kimi_for_coding(key);
}

// Unlisted levels, "medium" and "xhigh" included, become "high".
std::string deepseek_effort(std::string_view effort) {
  if (is_one_of(effort, {"minimal", "low"})) return "low";
  if (is_one_of(effort, {"max", "ultra"})) return "max";
  return "high";
}

// Unlisted levels become "max" here, so "xhigh" ends up as "max" where deepseek_effort gives
// "high".
std::string kimi_effort(std::string_view effort) {
  if (is_one_of(effort, {"minimal", "low"})) return "low";
  if (is_one_of(effort, {"medium", "high"})) return "high";
  return "max";
}

std::string high_max_effort(std::string_view effort) { return is_one_of(effort, {"max", "ultra"}) ? "max" : "high"; }

std::string low_high_effort(std::string_view effort) { return is_one_of(effort, {"minimal", "low"}) ? "low" : "high"; }

// "xhigh" is the top level sent, so "max" is lowered to it; other levels pass unchanged.
std::string openrouter_effort(std::string_view effort) {
  return is_one_of(effort, {"max", "xhigh"}) ? "xhigh" : std::string(effort);
}

void remove_sampling_params(json::object& body) {
  body.erase("temperature");
  body.erase("top_p");
}

// Does nothing unless the Responses body names an effort. Otherwise it clears the old effort,
// picks a row, writes the row's switch and then the level.
void apply_chat_reasoning_policy(const json::value& responses_body, json::object& chat_body, std::string_view base_url,
                                 std::string_view model) {
  auto effort = requested_effort(responses_body);
  if (!effort) return;
  // Clears an effort the converter may have set; otherwise it would survive next to rows that send
  // only a switch.
  chat_body.erase("reasoning_effort");
  const std::string key = reasoning_model_key(model);
  // Returns after the erase, so these models get neither an effort nor a switch.
  if (model_matches(key, "qwen3-coder-plus")) return;
  const std::string base = platform::lower_ascii(base_url);
  // The space keeps a fragment from matching across the end of the address and the start of the
  // key.
  const std::string haystack = base + " " + key;
  const ChatRow row = chat_row(base, haystack, key);
  const bool on = !is_off(*effort);

  // Happens whether reasoning is on or off, as it depends on the model alone.
  if (is_sampling_sensitive(key)) remove_sampling_params(chat_body);
  switch (row.thinking) {
    case ThinkingStyle::thinking_enabled:
      chat_body["thinking"] = json::object{{"type", on ? "enabled" : "disabled"}};
      break;
    case ThinkingStyle::thinking_adaptive:
      chat_body["thinking"] = json::object{{"type", on ? "adaptive" : "disabled"}};
      break;
    case ThinkingStyle::enable_thinking:
      chat_body["enable_thinking"] = on;
      break;
    case ThinkingStyle::reasoning_split:
      chat_body["reasoning_split"] = on;
      break;
    case ThinkingStyle::none:
      break;
  }
  if (on) {
    if (row.key == EffortKey::reasoning_object) chat_body["reasoning"] = json::object{{"effort", row.vocabulary(*effort)}};
    if (row.key == EffortKey::reasoning_effort) chat_body["reasoning_effort"] = row.vocabulary(*effort);
  } else if (row.low_when_off) {
    // Must be tested before the key: such a row also has the reasoning_effort key and no switch,
    // so the last branch would send "none".
    chat_body["reasoning_effort"] = "low";
  } else if (row.key == EffortKey::reasoning_object) {
    chat_body["reasoning"] = json::object{{"effort", "none"}};
  } else if (row.key == EffortKey::reasoning_effort && row.thinking == ThinkingStyle::none) {
    // Only for rows without a switch; the others have already said off through their thinking
    // field.
    chat_body["reasoning_effort"] = "none";
  }
}

void apply_messages_reasoning_policy(const json::value& responses_body, json::object& messages_body,
                                     std::string_view model) {
  auto effort = requested_effort(responses_body);
  // An empty effort counts as no effort here.
  if (!effort || effort->empty()) return;
  const std::string key = reasoning_model_key(model);
  if (is_off(*effort)) {
    // Only these families are told explicitly to stop thinking; for other models the body stays as
    // converted.
    if (key.starts_with("deepseek") || is_kimi_k3(key) || is_kimi_k2_6_or_k2_5(key)) {
      messages_body["thinking"] = json::object{{"type", "disabled"}};
      remove_sampling_params(messages_body);
    }
    return;
  }
  const std::string claude_effort = *effort == "minimal" ? "low" : *effort;
  // Searches inside the key rather than at its start, so a vendor prefix does no harm:
  // "anthropic.claude-opus-4-7" has the key "anthropic-claude-opus-4-7" and still matches.
  if (contains_any(key, {"claude-fable-", "claude-opus-4-7", "claude-haiku-4-7", "claude-sonnet-5", "claude-opus-5",
                         "claude-haiku-5"})) {
    messages_body["output_config"] = json::object{{"effort", claude_effort}};
    messages_body["thinking"] = json::object{{"type", "adaptive"}};
  } else if (contains_any(key, {"claude-mythos-5", "claude-sonnet-4-6", "claude-opus-4-6", "claude-haiku-4-6",
                                "claude-opus-4-5", "claude-opus-4-8"})) {
    messages_body["output_config"] = json::object{{"effort", claude_effort}};
  } else if (key.starts_with("deepseek")) {
    messages_body["thinking"] = json::object{{"type", "enabled"}};
    messages_body["output_config"] = json::object{{"effort", deepseek_effort(*effort)}};
  } else if (is_kimi_k3(key)) {
    messages_body["output_config"] = json::object{{"effort", kimi_effort(*effort)}};
    remove_sampling_params(messages_body);
  } else if (is_kimi_k2_7_code(key)) {
    messages_body["thinking"] = json::object{{"type", "enabled"}, {"keep", "all"}};
    remove_sampling_params(messages_body);
  } else if (is_kimi_k2_6_or_k2_5(key)) {
    messages_body["thinking"] = json::object{{"type", "enabled"}};
    remove_sampling_params(messages_body);
  } else if (is_kimi_for_coding(key)) {
    messages_body["thinking"] = json::object{{"type", "enabled"}};
    messages_body["output_config"] = json::object{{"effort", kimi_effort(*effort)}};
    remove_sampling_params(messages_body);
  } else {
    auto max_tokens = core::as_unsigned(messages_body.if_contains("max_tokens"));
    // Leaves at least half of max_tokens for the answer. With "high" and max_tokens 8192 the
    // budget is min(16384, 4096) = 4096; without a max_tokens the cap is 4096.
    const std::uint64_t cap = max_tokens ? *max_tokens / 2 : 4096;
    // With max_tokens 2000 the cap is 1000, so thinking is not requested and the sampling
    // parameters stay.
    if (cap < 1024) return;
    messages_body["thinking"] =
        json::object{{"type", "enabled"}, {"budget_tokens", std::min(thinking_budget(*effort), cap)}};
    remove_sampling_params(messages_body);
  }
}

// Takes body_view first, then body_value, and parses the raw body only when neither is given.
// Errors come back as text, for broken JSON, a failed conversion or a protocol with no converter.
std::expected<json::value, std::string> apply_reasoning_policy(const ReasoningPolicyInput& input,
                                                               protocol::ToolMapping& mapping) {
  // Storage for a body this function made or took over. source points either here or at the
  // caller's view, which is only read.
  json::value owned;
  const json::value* source = input.body_view;
  if (source == nullptr) {
    if (input.body_value) {
      owned = std::move(*input.body_value);
    } else {
      auto parsed = core::parse_json(input.body);
      if (!parsed) return std::unexpected(std::string(msg::kPolicyInvalidRequestJson));
      owned = std::move(*parsed);
    }
    source = &owned;
  }
  if (input.client_spoke_messages) {
    if (!input.messages_to_responses) return std::unexpected(std::string(msg::kPolicyUnknownProtocol));
    auto converted = input.messages_to_responses(*source);
    if (!converted) return std::unexpected(std::move(converted.error()));
    // Assigned only once the conversion is done, because source may point at owned and the
    // converter reads through it.
    owned = std::move(*converted);
    source = &owned;
  }
  const json::value& responses_body = *source;
  if (input.upstream_protocol == protocol::Protocol::responses) {
    // A local body can be handed over, while a borrowed one still belongs to the caller and is
    // copied. In both cases mapping stays untouched.
    if (source == &owned) return owned;
    return responses_body;
  }

  // A placeholder error, replaced by whichever converter runs before it is read.
  std::expected<protocol::ConvertedRequest, std::string> converted = std::unexpected(std::string());
  if (input.upstream_protocol == protocol::Protocol::chat_completions) {
    converted = protocol::responses_to_chat_request(responses_body);
  } else if (input.upstream_protocol == protocol::Protocol::anthropic_messages && input.responses_to_messages) {
    converted = input.responses_to_messages(responses_body);
  } else {
    return std::unexpected(std::string(msg::kPolicyUnknownProtocol));
  }
  if (!converted) return std::unexpected(std::move(converted.error()));
  // Reached only after a successful conversion, so on an error the caller's mapping keeps its old
  // value.
  mapping = std::move(converted->mapping);
  // The converters build objects; anything else is passed on as it is.
  if (!converted->body.is_object()) return std::move(converted->body);
  // Refers into converted, so the policies edit the very body that is moved out at the end.
  json::object& body = converted->body.as_object();
  if (input.upstream_protocol == protocol::Protocol::chat_completions) {
    apply_chat_reasoning_policy(responses_body, body, input.base_url, input.model);
  } else {
    apply_messages_reasoning_policy(responses_body, body, input.model);
  }
  return std::move(converted->body);
}

constexpr std::string_view kArkDomain = "volces.com";

namespace {

// The preset decides without a look at the address. Otherwise the host must be the domain itself
// or end in a dot plus the domain, so a longer name that merely ends in the same letters is
// refused; an address that does not parse gives false.
bool is_volcengine_ark(const UpstreamConnection& connection) {
  if (connection.text("providerPreset") == "volcengine-ark") return true;
  auto url = boost::urls::parse_absolute_uri(connection.base_url());
  if (!url) return false;
  std::string host = platform::lower_ascii(url->host());
  return host == kArkDomain || (host.size() > kArkDomain.size() && host.ends_with(kArkDomain) &&
                                host[host.size() - kArkDomain.size() - 1] == '.');
}

// Ark's reasoning models think unless told otherwise, and read that from
// "thinking" rather than from the reasoning effort a Responses client sends.
void apply_ark_thinking(json::object& body) {
  // A thinking value the client set itself wins; an explicit null is treated as absent.
  if (const json::value* thinking = body.if_contains("thinking"); thinking && !thinking->is_null()) return;
  const json::value* reasoning = body.if_contains("reasoning");
  const json::value* effort = reasoning && reasoning->is_object() ? reasoning->get_object().if_contains("effort")
                                                                   : nullptr;
  if (effort == nullptr || !effort->is_string()) return;
  // Compares the whole key, so only this exact model is left without a thinking field.
  if (reasoning_model_key(core::json_str(body, "model")) == "doubao-seed-character-260628") return;
  std::string_view level = effort->get_string();
  // "minimal" counts as off here, unlike in is_off.
  bool off = level == "none" || level == "off" || level == "disabled" || level == "minimal";
  body["thinking"] = json::object{{"type", off ? "disabled" : "enabled"}};
}

}  // namespace

// Makes the same test as apply_responses_service_rules without needing a body. True does not mean
// a change will follow, since the body may already set thinking or name no effort.
bool responses_service_rules_apply(const UpstreamConnection& connection) { return is_volcengine_ark(connection); }

void apply_responses_service_rules(const UpstreamConnection& connection, json::object& body) {
  if (is_volcengine_ark(connection)) apply_ark_thinking(body);
}

}  // namespace qv::gateway
