/*
 * Rebuilds a complete upstream answer as a Responses answer. The first choice of a chat completion
 * becomes a reasoning item, a message item and one item for each tool call, in that order, with
 * empty parts left out. A Messages answer is first folded into the shape of a chat completion and
 * sent through the same function, so both protocols share one set of item rules. Its usage is then
 * replaced with one computed from the original answer.
 */
#include "protocol/chat_and_messages_to_responses_answer.hpp"

#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "protocol/input_items.hpp"
#include "protocol/protocol.hpp"
#include "protocol/responses_usage.hpp"

namespace qv::protocol {
namespace json = boost::json;

namespace {

// The prefix keeps the reasoning and message ids of one answer apart even when both are made in
// the same millisecond.
std::string clock_id(std::string_view prefix) {
  return std::string(prefix) + std::to_string(core::now_unix_ms());
}

json::object tool_call_item(const json::value& call, const ToolMapping::Names& names) {
  const json::value& function = member_or_null(call, "function");
  std::string function_name = core::json_str(function, "name");
  std::string arguments = core::json_str(function, "arguments");
  auto entry = names.find(function_name);
  // The table is keyed by the name the upstream used. A name that is not in it is treated as a
  // plain function and passed on unchanged.
  const json::object* identity = entry != names.end() ? &entry->second : nullptr;
  bool custom = false;
  if (identity != nullptr) {
    const json::value* type = identity->if_contains("type");
    custom = type != nullptr && type->is_string() && type->get_string() == "custom";
  }

  json::object item;
  item["id"] = "fc_" + core::json_str(call, "id");
  item["type"] = custom ? "custom_tool_call" : "function_call";
  item["status"] = "completed";
  // The upstream's id is kept as it is, because the live converter pairs a streamed call with its
  // final item by this value.
  item["call_id"] = member_or_null(call, "id");
  if (identity != nullptr) {
    const json::value* name = identity->if_contains("name");
    item["name"] = name != nullptr ? *name : json::value();
  } else {
    item["name"] = function_name;
  }
  if (custom) {
    // The upstream saw the custom tool as a function with one "input" string.
    json::value input(arguments);
    if (auto parsed = core::parse_json(arguments); parsed && parsed->is_object()) {
      // Arguments of {"input":"ls"} give the input "ls". Arguments that are no JSON object, or
      // that have no "input", are kept whole as the raw string.
      if (const json::value* inner = parsed->get_object().if_contains("input")) input = *inner;
    }
    item["input"] = std::move(input);
  } else {
    item["arguments"] = arguments;
  }
  if (identity != nullptr) {
    const json::value* tool_namespace = identity->if_contains("namespace");
    if (tool_namespace != nullptr && tool_namespace->is_string() && !tool_namespace->get_string().empty()) {
      item["namespace"] = *tool_namespace;
    }
  }
  return item;
}

}  // namespace

json::value chat_to_responses_response(const json::value& completion, const ToolMapping::Names& names) {
  const json::value& choice = first_element(completion, "choices");
  const json::value& message = member_or_null(choice, "message");
  // Only "length" marks the answer as cut off; another finish reason, or none, counts as
  // completed.
  bool incomplete = core::json_str(choice, "finish_reason") == "length";

  json::array output;
  const json::value* reasoning = member(message, "reasoning_content");
  // The second spelling is tried only when the first is absent. An empty "reasoning_content" does
  // not fall through to it.
  if (reasoning == nullptr) reasoning = member(message, "reasoning");
  if (reasoning != nullptr && reasoning->is_string() && !reasoning->get_string().empty()) {
    output.push_back(json::object{
        {"id", clock_id("rs_")},
        {"type", "reasoning"},
        {"summary", json::array{json::object{{"type", "summary_text"}, {"text", *reasoning}}}}});
  }
  const json::value* content = member(message, "content");
  // Skipping empty text matters for converted Messages answers too: they pass an empty string here
  // when they hold only tool calls.
  if (content != nullptr && content->is_string() && !content->get_string().empty()) {
    output.push_back(json::object{
        {"id", clock_id("msg_")},
        {"type", "message"},
        {"status", "completed"},
        {"role", "assistant"},
        {"content", json::array{json::object{{"type", "output_text"}, {"text", *content}, {"annotations", json::array()}}}}});
  }
  for (const json::value* call : list_elements(member_or_null(message, "tool_calls"))) {
    output.push_back(tool_call_item(*call, names));
  }

  json::object response;
  response["id"] = "resp_" + core::json_str(completion, "id");
  response["object"] = "response";
  response["created_at"] = core::now_unix_secs();
  response["status"] = incomplete ? "incomplete" : "completed";
  response["model"] = member_or_null(completion, "model");
  response["output"] = std::move(output);
  response["usage"] = responses_usage_object(completion, kChatCompletionsName);
  response["error"] = nullptr;
  response["incomplete_details"] = incomplete ? json::value(json::object{{"reason", "max_output_tokens"}}) : json::value();
  return response;
}

json::value messages_to_responses_response(const json::value& answer, const ToolMapping::Names& names) {
  std::string text, thinking;
  json::array tool_calls;
  // Blocks of one kind are joined, so their order relative to other kinds is lost: text, tool
  // call, text becomes one message followed by the call. Block types other than these three are
  // dropped.
  for (const json::value* block : list_elements(member_or_null(answer, "content"))) {
    std::string type = core::json_str(*block, "type");
    if (type == "text") {
      text += core::json_str(*block, "text");
    } else if (type == "thinking") {
      thinking += core::json_str(*block, "thinking");
    } else if (type == "tool_use") {
      // Chat calls carry their arguments as text, so an input of {"a":1} is written out as a JSON
      // string here.
      tool_calls.push_back(json::object{
          {"id", member_or_null(*block, "id")},
          {"type", "function"},
          {"function", {{"name", member_or_null(*block, "name")},
                        {"arguments", core::write_json(member_or_null(*block, "input"))}}}});
    }
  }
  bool cut_off = core::json_str(answer, "stop_reason") == "max_tokens";
  json::value completion = json::object{
      {"id", member_or_null(answer, "id")},
      {"model", member_or_null(answer, "model")},
      {"choices", json::array{json::object{
                      {"message", {{"content", std::move(text)},
                                   {"reasoning_content", std::move(thinking)},
                                   {"tool_calls", std::move(tool_calls)}}},
                      {"finish_reason", cut_off ? "length" : "stop"}}}}};
  json::value response = chat_to_responses_response(completion, names);
  // The completion built above has no usage member, so the value derived from it is overwritten
  // with the counts of the original answer.
  response.get_object()["usage"] = responses_usage_object(answer, "messages");
  return response;
}

}  // namespace qv::protocol
