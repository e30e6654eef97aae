/*
 * Builds a Messages answer from a whole Responses response. The output items are walked in order:
 * output_text parts become text blocks, both kinds of tool call become tool_use blocks, and other
 * items are passed over. Whether a call was seen, and otherwise the response status, decides the
 * stop reason. The usage is built separately from normalised counts.
 */
#include "protocol/responses_to_messages_answer.hpp"

#include <string_view>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "protocol/input_items.hpp"
#include "protocol/usage_normalization.hpp"

namespace qv::protocol {
namespace json = boost::json;

namespace {

// Null unless the value reads as an unsigned integer, which lets callers tell an unreported count
// from a reported 0.
const json::value* count(const NormalizedUsage& usage, std::string_view key) {
  const json::value* value = usage.if_contains(key);
  return as_unsigned(value) ? value : nullptr;
}

json::value count_or_zero(const NormalizedUsage& usage, std::string_view key) {
  const json::value* value = count(usage, key);
  return value != nullptr ? *value : json::value(0);
}

// Counts the upstream did not report read as 0 on the wire; the trace keeps
// them unknown, since it reads the upstream's own usage.
json::object messages_usage(const json::value& response) {
  NormalizedUsage usage = normalize_usage_default(response, "responses");
  // Messages counts cached input beside input_tokens, not inside it, so the uncached part goes
  // here: 200 uncached and 800 read from cache are sent as 200 and 800, not 1000 and 800.
  json::object out{{"input_tokens", count_or_zero(usage, "inputUncachedTokens")},
                   {"output_tokens", count_or_zero(usage, "outputTokens")},
                   {"cache_read_input_tokens", count_or_zero(usage, "cacheReadTokens")},
                   {"cache_creation_input_tokens", count_or_zero(usage, "cacheCreationTokens")}};
  // One known lifetime is enough to write both, the other as 0. With neither known the breakdown
  // is left out.
  if (count(usage, "cacheCreation5mTokens") != nullptr || count(usage, "cacheCreation1hTokens") != nullptr) {
    out["cache_creation"] = json::object{{"ephemeral_5m_input_tokens", count_or_zero(usage, "cacheCreation5mTokens")},
                                         {"ephemeral_1h_input_tokens", count_or_zero(usage, "cacheCreation1hTokens")}};
  }
  if (const json::value* reasoning = count(usage, "reasoningTokens")) {
    out["output_tokens_details"] = json::object{{"thinking_tokens", *reasoning}};
  }
  return out;
}

}  // namespace

json::value responses_to_messages_response(const json::value& response) {
  json::array content;
  bool tool_use = false;
  for (const json::value* item : list_elements(member_or_null(response, "output"))) {
    std::string type = core::json_str(*item, "type");
    if (type == "message") {
      for (const json::value* part : list_elements(member_or_null(*item, "content"))) {
        if (core::json_str(*part, "type") != "output_text") continue;
        content.push_back(json::object{{"type", "text"}, {"text", member_or_null(*part, "text")}});
      }
    } else if (type == "function_call") {
      // Responses carries arguments as JSON text, Messages as a parsed value. Text that does not
      // parse becomes an empty object, so the conversion still yields an answer.
      auto input = core::parse_json(core::json_str(*item, "arguments"));
      content.push_back(json::object{{"type", "tool_use"},
                                     {"id", member_or_null(*item, "call_id")},
                                     {"name", member_or_null(*item, "name")},
                                     {"input", input ? std::move(*input) : json::value(json::object{})}});
      tool_use = true;
    } else if (type == "custom_tool_call") {
      // The input of a tool_use block is an object, so the custom input is wrapped: ls becomes
      // {"input": "ls"}.
      content.push_back(json::object{{"type", "tool_use"},
                                     {"id", member_or_null(*item, "call_id")},
                                     {"name", member_or_null(*item, "name")},
                                     {"input", json::object{{"input", member_or_null(*item, "input")}}}});
      tool_use = true;
    }
  }

  // A tool call outranks the status: an incomplete response that holds a call still says tool_use.
  // Without a call, incomplete reads as max_tokens whatever the reason for it.
  std::string_view stop_reason = "end_turn";
  if (tool_use) {
    stop_reason = "tool_use";
  } else if (core::json_str(response, "status") == "incomplete") {
    stop_reason = "max_tokens";
  }

  // The id is prefixed, not replaced: resp_1 becomes msg_resp_1.
  return json::object{{"id", "msg_" + core::json_str(response, "id")},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", member_or_null(response, "model")},
                      {"content", std::move(content)},
                      {"stop_reason", stop_reason},
                      {"stop_sequence", nullptr},
                      {"usage", messages_usage(response)}};
}

}  // namespace qv::protocol
