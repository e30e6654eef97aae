/*
 * Translates a Gemini request into a Chat Completions request and hands that to the Chat converter
 * for the last step to Responses. Messages are built first, the system text ahead of the history,
 * then settings, tools, tool mode and thinking options are added. Helpers report a feature they
 * cannot carry over as a refusal text, and the first refusal ends the conversion, so a half-built
 * request is not returned. Calls and their results are matched through a ledger that lives for one
 * walk over the history.
 */
#include "protocol/gemini_to_responses_request.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "platform/text.hpp"
#include "protocol/chat_to_responses_request.hpp"
#include "protocol/client_messages.hpp"
#include "protocol/input_items.hpp"

namespace qv::protocol {

namespace json = boost::json;

namespace {

using Refusal = std::unexpected<std::string>;

// Walks the schema recursively and lower-cases string values under "type", so "OBJECT" holding a
// property of type "INTEGER" becomes "object" and "integer". Strings under other keys, such as
// enum values, keep their case.
json::value normalize_schema(const json::value& schema) {
  if (schema.is_array()) {
    json::array out;
    for (const json::value& element : schema.as_array()) out.push_back(normalize_schema(element));
    return out;
  }
  if (!schema.is_object()) return schema;
  json::object out;
  for (const auto& entry : schema.as_object()) {
    const json::value& value = entry.value();
    if (entry.key() != "type") {
      out[entry.key()] = normalize_schema(value);
    } else if (value.is_string()) {
      out[entry.key()] = platform::lower_ascii(value.as_string());
    } else if (value.is_object()) {
      // A "type" keyword is never an object: this is a property or definition
      // that happens to be named "type", and its schema needs the same care.
      out[entry.key()] = normalize_schema(value);
    } else {
      out[entry.key()] = value;
    }
  }
  return out;
}

// Gemini history need not carry call ids; Chat history must, so responses are
// paired with the calls of their name that are still open.
struct CallLedger {
  // Open call ids by function name, oldest first. An answered id is removed but its name stays, so
  // a name that is found can have an empty list.
  std::map<std::string, std::vector<std::string>, std::less<>> pending;
  // Counts calls with their own id too, so a generated number is the call's position in the whole
  // history.
  std::uint64_t count = 0;
};

// What one Gemini content yields. Tool results are kept apart because in Chat each one is a
// message of its own, not a part of the message around it.
struct ContentOutcome {
  json::array parts, tool_calls, tool_messages;
};

// Returns nothing on success and the refusal text otherwise. The first kind that matches, in the
// order tested here, decides how the part is read. On success it has added to `outcome` and, for
// calls and results, changed the ledger, so parts must be converted in history order.
std::optional<std::string> convert_part(const json::value& part, CallLedger& ledger, ContentOutcome& outcome) {
  if (const json::value* text = member(part, "text"); text != nullptr && text->is_string()) {
    outcome.parts.push_back(json::object{{"type", "text"}, {"text", *text}});
  } else if (const json::value* inline_data = member(part, "inlineData");
             inline_data != nullptr && inline_data->is_object()) {
    const std::string mime = core::json_str(*inline_data, "mimeType");
    // Inline data is accepted for images alone and becomes a data URL, for example one starting
    // with "data:image/png;base64,".
    if (!mime.starts_with("image/")) return std::string(msg::kGeminiMediaUnsupported);
    outcome.parts.push_back(json::object{
        {"type", "image_url"},
        {"image_url", json::object{{"url", "data:" + mime + ";base64," + core::json_str(*inline_data, "data")}}}});
  } else if (const json::value* call = member(part, "functionCall"); call != nullptr && call->is_object()) {
    ++ledger.count;
    const json::value& own_id = member_or_null(*call, "id");
    // If the first call brings the id "a" and the second has none, the second is named
    // "gemini-call-2".
    std::string id = own_id.is_string() ? std::string(own_id.as_string()) : "gemini-call-" + std::to_string(ledger.count);
    ledger.pending[core::json_str(*call, "name")].push_back(id);
    // Chat carries arguments as a string of JSON, so the args object is serialized here; the
    // response of a tool result is treated the same way below.
    outcome.tool_calls.push_back(
        json::object{{"id", id},
                     {"type", "function"},
                     {"function", json::object{{"name", member_or_null(*call, "name")},
                                               {"arguments", core::write_json(member_or_null(*call, "args"))}}}});
  } else if (const json::value* response = member(part, "functionResponse");
             response != nullptr && response->is_object()) {
    // A result is looked up by name first, so an id that belongs to a call of another function
    // does not match.
    auto open = ledger.pending.find(core::json_str(*response, "name"));
    if (open == ledger.pending.end()) return std::string(msg::kGeminiResultWithoutCall);
    std::vector<std::string>& ids = open->second;
    std::string id;
    if (const json::value& given = member_or_null(*response, "id"); given.is_string()) {
      // A given id may answer any open call of this name, not just the oldest.
      auto match = std::find(ids.begin(), ids.end(), std::string_view(given.as_string()));
      if (match == ids.end()) return std::string(msg::kGeminiResultMismatch);
      // The id is moved out before erase, which destroys the element and invalidates the iterator.
      id = std::move(*match);
      ids.erase(match);
    } else {
      // Without an id, results take the open calls in order. With "gemini-call-1" and
      // "gemini-call-2" open, the first result gets 1, the second gets 2, and a third is refused.
      if (ids.empty()) return std::string(msg::kGeminiResultWithoutCall);
      id = std::move(ids.front());
      ids.erase(ids.begin());
    }
    outcome.tool_messages.push_back(json::object{
        {"role", "tool"}, {"tool_call_id", id}, {"content", core::write_json(member_or_null(*response, "response"))}});
  } else {
    return std::string(msg::kGeminiPartUnsupported);
  }
  // Reached for the accepted kinds alike. The outcome has no place for a signature, so the part is
  // refused rather than sent on without it; the caller then drops what was already converted.
  if (member(part, "thoughtSignature") != nullptr) return std::string(msg::kGeminiThoughtSignature);
  return std::nullopt;
}

std::optional<std::string> append_contents(json::array& messages, const json::array& contents) {
  // Declared outside the loop, because a result usually stands in a later content than its call. A
  // result that comes before its call is refused.
  CallLedger ledger;
  for (const json::value& content : contents) {
    const json::value& parts = member_or_null(content, "parts");
    if (!parts.is_array()) return std::string(msg::kGeminiInvalidParts);
    ContentOutcome outcome;
    for (const json::value& part : parts.as_array()) {
      if (auto refusal = convert_part(part, ledger, outcome)) return refusal;
    }
    // A content made up of tool results alone adds no message of its own, just the tool messages
    // below.
    if (!outcome.parts.empty() || !outcome.tool_calls.empty()) {
      // "model" becomes "assistant"; any other role, or none, is read as "user".
      json::object message{{"role", core::json_str(content, "role") == "model" ? "assistant" : "user"},
                           {"content", std::move(outcome.parts)}};
      if (!outcome.tool_calls.empty()) message["tool_calls"] = std::move(outcome.tool_calls);
      messages.push_back(std::move(message));
    }
    for (json::value& tool_message : outcome.tool_messages) messages.push_back(std::move(tool_message));
  }
  return std::nullopt;
}

// A missing or non-array "tools" gives an empty list, not a refusal. A tool entry without a
// functionDeclarations array is refused, and one entry with several declarations yields several
// Chat tools.
std::expected<json::array, std::string> function_tools(const json::value& tools) {
  json::array out;
  if (!tools.is_array()) return out;
  for (const json::value& tool : tools.as_array()) {
    const json::value& declarations = member_or_null(tool, "functionDeclarations");
    if (!declarations.is_array()) return Refusal(msg::kGeminiBuiltinTool);
    for (const json::value& declaration : declarations.as_array()) {
      // "parameters" wins if both schema keys are present. A function with neither gets an object
      // schema without properties, so that the Chat tool still has a schema.
      const json::value* schema = member(declaration, "parameters");
      if (schema == nullptr) schema = member(declaration, "parametersJsonSchema");
      json::value parameters = schema != nullptr
                                   ? normalize_gemini_schema(*schema)
                                   : json::value(json::object{{"type", "object"}, {"properties", json::object{}}});
      out.push_back(json::object{{"type", "function"},
                                 {"function", json::object{{"name", member_or_null(declaration, "name")},
                                                           {"description", member_or_null(declaration, "description")},
                                                           {"parameters", std::move(parameters)}}}});
    }
  }
  return out;
}

}  // namespace

json::value normalize_gemini_schema(const json::value& schema) { return normalize_schema(schema); }

std::expected<json::value, std::string> gemini_to_responses_request(const json::value& body, std::string_view model,
                                                                    bool stream) {
  json::array messages;
  const json::value& system_parts = member_or_null(member_or_null(body, "systemInstruction"), "parts");
  if (system_parts.is_array()) {
    std::string text;
    bool first = true;
    for (const json::value& part : system_parts.as_array()) {
      const json::value& part_text = member_or_null(part, "text");
      // One part without a string text refuses the whole request, so no piece of the system
      // instruction is lost silently.
      if (!part_text.is_string()) return Refusal(msg::kGeminiSystemUnsupported);
      if (!first) text += '\n';
      text.append(part_text.as_string());
      first = false;
    }
    messages.push_back(json::object{{"role", "system"}, {"content", std::move(text)}});
  }
  const json::value& contents = member_or_null(body, "contents");
  if (!contents.is_array()) return Refusal(msg::kGeminiContentsNotArray);
  if (auto refusal = append_contents(messages, contents.as_array())) return Refusal(std::move(*refusal));

  json::object chat{{"model", model}, {"messages", std::move(messages)}, {"stream", stream}};
  const json::value& config = member_or_null(body, "generationConfig");
  static constexpr std::pair<const char*, const char*> kSettings[] = {{"temperature", "temperature"},
                                                                       {"topP", "top_p"},
                                                                       {"maxOutputTokens", "max_tokens"},
                                                                       {"stopSequences", "stop"},
                                                                       {"candidateCount", "n"}};
  // Values are copied unchecked under their Chat names, so maxOutputTokens 256 becomes max_tokens
  // 256. Absent settings stay absent instead of being sent as null.
  for (const auto& [gemini_key, chat_key] : kSettings) {
    if (const json::value* setting = member(config, gemini_key)) chat[chat_key] = *setting;
  }

  auto tools = function_tools(member_or_null(body, "tools"));
  if (!tools) return Refusal(std::move(tools.error()));
  // An empty list is left out, so the Chat request has no "tools" key at all.
  if (!tools->empty()) chat["tools"] = std::move(*tools);

  const json::value& mode =
      member_or_null(member_or_null(member_or_null(body, "toolConfig"), "functionCallingConfig"), "mode");
  // Without a string mode, tool_choice stays unset. The comparison is case-sensitive, and an
  // unknown mode is refused instead of being taken for AUTO.
  if (mode.is_string()) {
    if (mode.as_string() == "NONE") {
      chat["tool_choice"] = "none";
    } else if (mode.as_string() == "ANY") {
      chat["tool_choice"] = "required";
    } else if (mode.as_string() == "AUTO") {
      chat["tool_choice"] = "auto";
    } else {
      return Refusal(msg::kGeminiToolModeUnsupported);
    }
  }

  const json::value& thinking = member_or_null(config, "thinkingConfig");
  if (const json::value& level = member_or_null(thinking, "thinkingLevel"); level.is_string()) {
    // Gemini levels may come in capitals: "HIGH" is sent as "high".
    chat["reasoning_effort"] = platform::lower_ascii(level.as_string());
  }
  const json::value& budget = member_or_null(thinking, "thinkingBudget");
  // Boost.JSON may hold a non-negative integer as signed or unsigned, so both are tested. Budgets
  // of 0 and 1024 count as fixed and are refused, while -1 passes and is not forwarded.
  const bool fixed_budget = budget.is_uint64() || (budget.is_int64() && budget.as_int64() >= 0);
  // For the two response settings, presence alone is enough to refuse; their values are not read.
  if (fixed_budget || member(config, "responseSchema") != nullptr || member(config, "responseMimeType") != nullptr) {
    return Refusal(msg::kGeminiAdvancedParameter);
  }
  return chat_to_responses_request(chat);
}

}  // namespace qv::protocol
