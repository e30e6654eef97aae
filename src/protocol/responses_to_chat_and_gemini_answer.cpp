/*
 * Converts a finished Responses answer into a Chat completion or a Gemini answer. One walker
 * visits the output items in order and hands text, reasoning and function calls to callbacks, and
 * each client shape supplies its own callbacks to collect them. Missing or oddly typed members
 * become null, empty text or zero instead of stopping the conversion. Status and usage are then
 * mapped separately for each shape.
 */
#include "protocol/responses_to_chat_and_gemini_answer.hpp"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "protocol/input_items.hpp"

namespace qv::protocol {

namespace json = boost::json;

namespace {

// Arguments that are not a string are parsed as empty text, which is no JSON, so they end as null
// just like malformed text.
json::value parsed_arguments(const json::value& arguments) {
  auto parsed = core::parse_json(arguments.is_string() ? std::string_view(arguments.as_string()) : "");
  return parsed ? std::move(*parsed) : json::value();
}

json::value chat_usage(const json::value& usage) {
  return json::object{{"prompt_tokens", member_or_null(usage, "input_tokens")},
                      {"completion_tokens", member_or_null(usage, "output_tokens")},
                      {"total_tokens", member_or_null(usage, "total_tokens")},
                      {"prompt_tokens_details", member_or_null(usage, "input_tokens_details")},
                      {"completion_tokens_details", member_or_null(usage, "output_tokens_details")}};
}

// Responses counts reasoning inside the output tokens, while Gemini reports the two apart. With
// 120 output and 20 reasoning tokens, the candidates count is 100 and the thoughts count 20.
json::value gemini_usage(const json::value& usage) {
  auto output = as_unsigned(member(usage, "output_tokens"));
  auto reasoning = as_unsigned(core::at_path(usage, {"output_tokens_details", "reasoning_tokens"}));
  std::uint64_t candidates = 0;
  // The comparison guards the unsigned subtraction: 10 output and 20 reasoning tokens give 0
  // instead of wrapping to a huge number. Without an output count the result stays 0.
  if (output) candidates = reasoning ? (*output > *reasoning ? *output - *reasoning : 0) : *output;
  return json::object{
      {"promptTokenCount", member_or_null(usage, "input_tokens")},
      {"candidatesTokenCount", candidates},
      {"thoughtsTokenCount", reasoning.value_or(0)},
      {"totalTokenCount", member_or_null(usage, "total_tokens")},
      {"cachedContentTokenCount", member_or_null(member_or_null(usage, "input_tokens_details"), "cached_tokens")}};
}

// Walks what a Responses answer says, in order: the "output_text" parts of its
// messages, the summary entries of its reasoning and its function calls. Both
// client shapes are built from these alone.
template <typename OnText, typename OnReasoning, typename OnCall>
void for_each_answer_part(const json::value& response, OnText on_text, OnReasoning on_reasoning, OnCall on_call) {
  const json::value& output = member_or_null(response, "output");
  // An answer without an output array calls no callback, so the client still gets a well-formed
  // answer with no content.
  if (!output.is_array()) return;
  for (const json::value& item : output.as_array()) {
    const std::string type = core::json_str(item, "type");
    if (type == "message") {
      const json::value& content = member_or_null(item, "content");
      if (!content.is_array()) continue;
      for (const json::value& part : content.as_array()) {
        // Message parts of other types are passed over, and so are output items of types not named
        // here; neither client shape shows them.
        if (core::json_str(part, "type") == "output_text") on_text(part);
      }
    } else if (type == "reasoning") {
      const json::value& summary = member_or_null(item, "summary");
      if (!summary.is_array()) continue;
      for (const json::value& entry : summary.as_array()) on_reasoning(entry);
    } else if (type == "function_call") {
      on_call(item);
    }
  }
}

json::value chat_completion(const json::value& response, std::uint64_t created_secs) {
  std::string text, reasoning;
  json::array tool_calls;
  // Chat has one content string and one reasoning string, so the pieces are joined without a
  // separator and their order relative to each other and to the calls is lost. Two text parts
  // "Hel" and "lo" become "Hello".
  for_each_answer_part(
      response, [&](const json::value& part) { text += core::json_str(part, "text"); },
      [&](const json::value& entry) { reasoning += core::json_str(entry, "text"); },
      [&](const json::value& item) {
        tool_calls.push_back(json::object{{"id", member_or_null(item, "call_id")},
                                          {"type", "function"},
                                          {"function", json::object{{"name", member_or_null(item, "name")},
                                                                    {"arguments", member_or_null(item, "arguments")}}}});
      });
  // This is read before tool_calls is moved into the message, because the finish reason below
  // still depends on it.
  const bool calls = !tool_calls.empty();
  json::object message{{"role", "assistant"}};
  // Content is null only when calls stand in for the text. An answer with neither text nor calls
  // keeps an empty string.
  message["content"] = text.empty() && calls ? json::value() : json::value(text);
  if (calls) message["tool_calls"] = std::move(tool_calls);
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  // Calls take precedence over the status: an incomplete answer that holds a call reports
  // "tool_calls", and one without calls reports "length".
  const char* finish = calls ? "tool_calls" : core::json_str(response, "status") == "incomplete" ? "length" : "stop";
  const json::value& usage = member_or_null(response, "usage");
  return json::object{
      {"id", member_or_null(response, "id")},
      {"object", "chat.completion"},
      {"created", created_secs},
      {"model", member_or_null(response, "model")},
      {"choices", json::array{json::object{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}}},
      {"usage", usage.is_object() ? chat_usage(usage) : json::value()}};
}

json::value gemini_answer(const json::value& response) {
  json::array parts;
  // Each piece becomes a part of its own, so unlike the Chat form this keeps the order of the
  // output, with reasoning marked by "thought".
  for_each_answer_part(
      response, [&](const json::value& part) { parts.push_back(json::object{{"text", member_or_null(part, "text")}}); },
      [&](const json::value& entry) {
        parts.push_back(json::object{{"text", member_or_null(entry, "text")}, {"thought", true}});
      },
      [&](const json::value& item) {
        parts.push_back(gemini_function_call(member_or_null(item, "call_id"), member_or_null(item, "name"),
                                             member_or_null(item, "arguments")));
      });
  // Only the status decides the finish reason here; function calls do not change it.
  const bool incomplete = core::json_str(response, "status") == "incomplete";
  const json::value& usage = member_or_null(response, "usage");
  return json::object{{"responseId", member_or_null(response, "id")},
                      {"modelVersion", member_or_null(response, "model")},
                      {"candidates", json::array{json::object{
                                         {"index", 0},
                                         {"content", json::object{{"role", "model"}, {"parts", std::move(parts)}}},
                                         {"finishReason", incomplete ? "MAX_TOKENS" : "STOP"}}}},
                      {"usageMetadata", usage.is_object() ? gemini_usage(usage) : json::value()}};
}

}  // namespace

// This stands outside the unnamed namespace because the stream converter builds its call parts
// with it too.
json::value gemini_function_call(const json::value& id, const json::value& name, const json::value& arguments) {
  return json::object{{"functionCall", json::object{{"id", id}, {"name", name}, {"args", parsed_arguments(arguments)}}}};
}

// Every protocol other than Gemini gets the Chat form. The creation time is used by that form
// alone.
json::value convert_responses_result(const json::value& response, Protocol client_protocol,
                                     std::uint64_t created_secs) {
  return client_protocol == Protocol::gemini ? gemini_answer(response) : chat_completion(response, created_secs);
}

json::value convert_responses_result(const json::value& response, Protocol client_protocol) {
  return convert_responses_result(response, client_protocol, core::now_unix_secs());
}

}  // namespace qv::protocol
