/*
 * Two tests judge a finished answer in the shape its protocol uses. classify_upstream_result looks
 * for an error object, a missing end and broken tool calls, and gives the refusal text.
 * is_answer_complete runs it first, then asks for a stop reason from a narrower list.
 */
#include "protocol/completeness.hpp"

#include <algorithm>
#include <array>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "platform/text.hpp"
#include "protocol/input_items.hpp"
#include "protocol/messages.hpp"

namespace qv::protocol {
namespace json = boost::json;

namespace {

// "content_filter" appears only here: such an answer is not refused, yet is_answer_complete gives
// false for it.
constexpr std::array<std::string_view, 5> kAcceptedChatReasons = {"stop", "tool_calls", "length", "content_filter",
                                                                  "function_call"};
constexpr std::array<std::string_view, 4> kCompleteChatReasons = {"stop", "length", "tool_calls", "function_call"};
constexpr std::array<std::string_view, 4> kCompleteMessagesReasons = {"end_turn", "max_tokens", "tool_use",
                                                                      "stop_sequence"};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& values) {
  return std::find(values.begin(), values.end(), text) != values.end();
}

// Valid JSON is not enough: [1] or "x" parses but is no set of named arguments, so it fails.
bool is_json_object_text(std::string_view text) {
  auto parsed = core::parse_json(text);
  return parsed && parsed->is_object();
}

}  // namespace

// The error test comes first and applies to every protocol; "error": null is not an object and
// passes on to the protocol's own checks.
std::optional<std::string> classify_upstream_result(const json::value& answer, Protocol protocol) {
  const json::value* error = member(answer, "error");
  if (error != nullptr && error->is_object()) return std::string(msg::kUpstreamError);

  if (protocol == Protocol::chat_completions) {
    const json::value& choice = first_element(answer, "choices");
    if (!one_of(core::json_str(choice, "finish_reason"), kAcceptedChatReasons)) {
      return std::string(msg::kAnswerUnfinished);
    }
    for (const json::value* call : list_elements(member_or_null(member_or_null(choice, "message"), "tool_calls"))) {
      const json::value& function = member_or_null(*call, "function");
      if (core::json_str(*call, "id").empty() || core::json_str(function, "name").empty() ||
          !is_json_object_text(core::json_str(function, "arguments"))) {
        return std::string(msg::kChatToolCallBroken);
      }
    }
    return std::nullopt;
  }

  if (protocol == Protocol::anthropic_messages) {
    // Only the presence of a stop reason is tested here. An unlisted one passes and is turned down
    // by is_answer_complete alone.
    const json::value* stop_reason = member(answer, "stop_reason");
    if (stop_reason == nullptr || stop_reason->is_null()) return std::string(msg::kAnswerUnfinished);
    for (const json::value* block : list_elements(member_or_null(answer, "content"))) {
      if (core::json_str(*block, "type") != "tool_use") continue;
      // Unlike the other two protocols, the input is a JSON value already, so its kind is checked
      // without parsing.
      const json::value* input = member(*block, "input");
      if (core::json_str(*block, "id").empty() || core::json_str(*block, "name").empty() || input == nullptr ||
          !input->is_object()) {
        return std::string(msg::kMessagesToolCallBroken);
      }
    }
    return std::nullopt;
  }

  // Responses answers are judged by their function calls only; status and an empty output are left
  // to is_answer_complete.
  for (const json::value* item : list_elements(member_or_null(answer, "output"))) {
    if (core::json_str(*item, "type") != "function_call") continue;
    if (!is_json_object_text(core::json_str(*item, "arguments"))) return std::string(msg::kToolArgumentsIncomplete);
  }
  return std::nullopt;
}

bool is_answer_complete(Protocol protocol, const json::value& answer) {
  // A value here is a refusal text, so having one means not complete.
  if (classify_upstream_result(answer, protocol)) return false;
  if (protocol == Protocol::chat_completions) {
    return one_of(core::json_str(first_element(answer, "choices"), "finish_reason"), kCompleteChatReasons);
  }
  if (protocol == Protocol::anthropic_messages) return one_of(core::json_str(answer, "stop_reason"), kCompleteMessagesReasons);
  const json::value* output = member(answer, "output");
  return core::json_str(answer, "status") == "completed" && output != nullptr && output->is_array() &&
         !output->get_array().empty();
}

// True is only a hint: {"a":{"b":1} ends with a brace and is still cut off.
bool ends_with_closing_brace(std::string_view chunk) { return platform::trim_body_space(chunk).ends_with('}'); }

}  // namespace qv::protocol
