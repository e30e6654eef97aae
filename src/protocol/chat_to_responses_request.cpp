/*
 * Rewrites a Chat Completions request body as a Responses body, or gives one refusal text at the
 * first thing that cannot be carried over. The messages become a flat item list under "input",
 * built message by message by append_chat_message_items, while the other members are copied and
 * then renamed, reshaped or erased. The same checks are also offered piecewise, without building a
 * body: one message at a time, and everything besides the messages. Both ways must refuse with the
 * same texts, so a changed rule has to be changed in both.
 */
#include "protocol/chat_to_responses_request.hpp"

#include <optional>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/json_access.hpp"
#include "protocol/client_messages.hpp"
#include "protocol/input_items.hpp"

namespace qv::protocol {

namespace json = boost::json;

namespace {

using Refusal = std::unexpected<std::string>;

// Compares the stored number kind as well as the value: 1 passes as a signed or unsigned integer,
// while 1.0, which Boost.JSON holds as a double, and "1" do not.
bool is_integer_one(const json::value& value) {
  return (value.is_int64() && value.as_int64() == 1) || (value.is_uint64() && value.as_uint64() == 1);
}

// Text parts take their type from the speaker: "output_text" for an assistant, "input_text" for
// every other role. One part of another type refuses the whole list, so no content is dropped
// silently.
std::expected<json::array, std::string> responses_parts(const json::array& parts, bool assistant) {
  json::array out;
  for (const json::value& part : parts) {
    const std::string type = core::json_str(part, "type");
    if (type == "text") {
      out.push_back(json::object{{"type", assistant ? "output_text" : "input_text"},
                                 {"text", member_or_null(part, "text")}});
    } else if (type == "image_url") {
      const json::value& image = member_or_null(part, "image_url");
      // The nested image object is flattened: {"image_url": {"url": U}} becomes {"image_url": U,
      // "detail": "auto"}, and a detail the client gave replaces "auto".
      const json::value* detail = member(image, "detail");
      out.push_back(json::object{{"type", "input_image"},
                                 {"image_url", member_or_null(image, "url")},
                                 {"detail", detail != nullptr ? *detail : json::value("auto")}});
    } else {
      return Refusal(msg::kChatPartUnsupported);
    }
  }
  return out;
}

// Appends the items of one system, developer, user or assistant message.
std::optional<std::string> append_message_items(json::array& items, const json::value& message,
                                                const std::string& role) {
  // One message can yield several items, in the order reasoning, content, tool calls. An assistant
  // message with reasoning, null content and two calls gives three items: one "reasoning" and two
  // "function_call".
  const json::value& reasoning = member_or_null(message, "reasoning_content");
  if (reasoning.is_string() && !reasoning.as_string().empty()) {
    items.push_back(json::object{
        {"type", "reasoning"},
        {"summary", json::array{json::object{{"type", "summary_text"}, {"text", reasoning}}}}});
  }
  // Null content adds no item, which is usual for an assistant message that only calls tools. An
  // empty string still adds a message item.
  const json::value& content = member_or_null(message, "content");
  if (content.is_string()) {
    items.push_back(json::object{{"role", role}, {"content", content}});
  } else if (content.is_array()) {
    auto parts = responses_parts(content.as_array(), role == "assistant");
    if (!parts) return parts.error();
    items.push_back(json::object{{"role", role}, {"content", std::move(*parts)}});
  } else if (!content.is_null()) {
    return std::string(msg::kInvalidMessageContent);
  }
  // Calls become items of their own beside the message, linked to their later results by
  // "call_id". A "tool_calls" that is not an array is passed over without a refusal.
  const json::value& calls = member_or_null(message, "tool_calls");
  if (!calls.is_array()) return std::nullopt;
  for (const json::value& call : calls.as_array()) {
    if (core::json_str(call, "type") != "function") return std::string(msg::kFunctionToolsOnly);
    const json::value& function = member_or_null(call, "function");
    items.push_back(json::object{{"type", "function_call"},
                                 {"call_id", member_or_null(call, "id")},
                                 {"name", member_or_null(function, "name")},
                                 {"arguments", member_or_null(function, "arguments")}});
  }
  return std::nullopt;
}

// Lifts the members of "function" to the top level: {"type": "function", "function": {"name":
// "f"}} becomes {"name": "f", "type": "function"}. A null definition leaves just the type.
std::expected<json::array, std::string> responses_tools(const json::array& tools) {
  json::array out;
  for (const json::value& tool : tools) {
    if (core::json_str(tool, "type") != "function") return Refusal(msg::kFunctionToolsOnly);
    const json::value& function = member_or_null(tool, "function");
    json::object converted;
    if (function.is_object()) {
      converted = function.as_object();
    } else if (!function.is_null()) {
      return Refusal(msg::kInvalidToolDefinition);
    }
    // Set after the copy, so that a "type" inside the definition cannot replace it.
    converted["type"] = "function";
    out.push_back(std::move(converted));
  }
  return out;
}

// An empty object passes, as does "include_usage" with whatever value; one other key refuses the
// request.
std::optional<std::string> stream_options_refusal(const json::value& body) {
  if (const json::value* options = member(body, "stream_options")) {
    if (!options->is_object()) return std::string(msg::kStreamOptionsUnsupported);
    for (const auto& option : options->as_object()) {
      if (option.key() != "include_usage") return std::string(msg::kStreamOptionsUnsupported);
    }
  }
  return std::nullopt;
}

}  // namespace

// On a refusal, items may already hold what the message yielded before the failing part, such as
// its reasoning, so the caller must discard the list or cut it back.
std::optional<std::string> append_chat_message_items(json::array& items, const json::value& message) {
  const std::string role = core::json_str(message, "role");
  if (role == "tool") {
    items.push_back(json::object{{"type", "function_call_output"},
                                 {"call_id", member_or_null(message, "tool_call_id")},
                                 {"output", member_or_null(message, "content")}});
    return std::nullopt;
  }
  if (role == "system" || role == "developer" || role == "user" || role == "assistant") {
    return append_message_items(items, message, role);
  }
  return std::string(msg::kRoleUnsupportedPrefix) + role + msg::kRoleUnsupportedSuffix;
}

// Runs the checks in the order of chat_to_responses_request and repeats the conditions of
// responses_tools without building the converted list. Because messages are not looked at one by
// one, a request with both a bad message and a bad tool gets the tool's refusal here but the
// message's refusal there.
std::optional<std::string> chat_request_refusal_besides_messages(const json::value& body) {
  if (const json::value* n = member(body, "n"); n != nullptr && !is_integer_one(*n)) {
    return std::string(msg::kOneAnswerOnly);
  }
  const json::value* messages = member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return std::string(msg::kMessagesNotArray);
  if (const json::value* tools = member(body, "tools"); tools != nullptr && tools->is_array()) {
    for (const json::value& tool : tools->as_array()) {
      if (core::json_str(tool, "type") != "function") return std::string(msg::kFunctionToolsOnly);
      const json::value& function = member_or_null(tool, "function");
      if (!function.is_object() && !function.is_null()) return std::string(msg::kInvalidToolDefinition);
    }
  }
  return stream_options_refusal(body);
}

std::expected<json::value, std::string> chat_to_responses_request(const json::value& body) {
  if (const json::value* n = member(body, "n"); n != nullptr && !is_integer_one(*n)) {
    return Refusal(msg::kOneAnswerOnly);
  }
  const json::value* messages = member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return Refusal(msg::kMessagesNotArray);

  json::array items;
  for (const json::value& message : messages->as_array()) {
    if (auto refusal = append_chat_message_items(items, message)) return Refusal(std::move(*refusal));
  }

  // The body without its messages, which were turned into items above: their
  // place is copied empty and then erased, so the members keep the order a
  // whole copy would leave them in, without copying the conversation once more.
  json::object out;
  out.reserve(body.as_object().size());
  for (const auto& member : body.as_object()) {
    out.emplace(member.key(), member.key() == "messages" ? json::value(nullptr) : member.value());
  }
  // Boost.JSON's erase moves the last member into the gap: model, messages, tools, user becomes
  // model, user, tools. Leaving "messages" out of the copy would give another order.
  out.erase("messages");
  out["input"] = std::move(items);

  if (const json::value* tools = member(body, "tools"); tools != nullptr && tools->is_array()) {
    auto converted = responses_tools(tools->as_array());
    if (!converted) return Refusal(std::move(converted.error()));
    out["tools"] = std::move(*converted);
  }
  // Only the object form is reshaped, from {"function": {"name": "f"}} to {"type": "function",
  // "name": "f"}. A string such as "auto" stays as copied.
  if (const json::value* choice = member(body, "tool_choice"); choice != nullptr && choice->is_object()) {
    out["tool_choice"] =
        json::object{{"type", "function"}, {"name", member_or_null(member_or_null(*choice, "function"), "name")}};
  }
  // "max_completion_tokens" wins over the older "max_tokens": with 100 and 50 given, the limit is
  // 100. Either one overwrites a "max_output_tokens" copied from the body.
  if (const json::value* limit = member(body, "max_completion_tokens")) {
    out["max_output_tokens"] = *limit;
  } else if (const json::value* legacy = member(body, "max_tokens")) {
    out["max_output_tokens"] = *legacy;
  }
  if (const json::value* effort = member(body, "reasoning_effort")) {
    out["reasoning"] = json::object{{"effort", *effort}};
  }
  // The values were read from body, not from out, so nothing is lost here. "n" can go because it
  // was absent or 1.
  for (const char* key : {"max_tokens", "max_completion_tokens", "reasoning_effort", "n"}) out.erase(key);

  // Checked before it is erased, so an option that would be lost refuses the request instead.
  if (member(body, "stream_options") != nullptr) {
    if (auto refusal = stream_options_refusal(body)) return Refusal(std::move(*refusal));
    out.erase("stream_options");
  }
  return json::value(std::move(out));
}

}  // namespace qv::protocol
