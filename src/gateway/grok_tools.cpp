/*
 * Rewrites a Responses request so that its client tools become flat functions, and turns the calls
 * in the answer back into what the client declared. adapt_grok_tools first collects and converts
 * the tools, which may refuse the request, and only then changes the body. The mapping it returns
 * links flat names to the original tools and must be kept until restore_grok_tool_calls has the
 * answer, since the original names and kinds come from it.
 */
#include "gateway/grok_tools.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/json/array.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "gateway/messages.hpp"
#include "protocol/input_items.hpp"

namespace qv::gateway {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 10> kGrokBuiltinTools = {
    "web_search", "x_search",         "image_generation", "collections_search", "file_search",
    "code_execution", "code_interpreter", "mcp",          "shell",              "tool_search"};

bool has_type(const json::value& item, std::string_view type) { return core::json_str(item, "type") == type; }

bool holds_additional_tools(const json::value* input) {
  if (input == nullptr || !input->is_array()) return false;
  return std::ranges::any_of(input->get_array(),
                             [](const json::value& item) { return has_type(item, "additional_tools"); });
}

// The flat name of a call or choice that names a client tool, by its name and namespace.
std::string flat_name_of(const protocol::ToolMapping& mapping, const json::value& named) {
  return protocol::flat_tool_name(mapping, core::json_str(named, "name"), core::json_str(named, "namespace"));
}

// A call of the history as the flat function the service was offered.
void flatten_call(const protocol::ToolMapping& mapping, json::object& call) {
  // The copy keeps the original name, namespace, type and input readable while the call itself is
  // overwritten.
  const json::value item = call;
  call["name"] = flat_name_of(mapping, item);
  call.erase("namespace");
  if (!has_type(item, "custom_tool_call")) return;
  call["type"] = "function_call";
  // Functions take JSON text as arguments, so a custom input of ls becomes {"input":"ls"};
  // restore_grok_tool_calls unwraps the same shape.
  call["arguments"] = core::write_json(json::object{{"input", core::member_or_null(item, "input")}});
  call.erase("input");
}

json::array flattened_input(const protocol::ToolMapping& mapping, const json::array& input) {
  json::array out;
  out.reserve(input.size());
  for (const json::value& original : input) {
    // These items are left out because adapt_grok_tools moves their tools into the body's tool
    // list.
    if (has_type(original, "additional_tools")) continue;
    json::value item = original;
    if (json::object* object = item.if_object()) {
      const std::string type = core::json_str(original, "type");
      if (type == "function_call" || type == "custom_tool_call") {
        flatten_call(mapping, *object);
      } else if (type == "custom_tool_call_output") {
        (*object)["type"] = "function_call_output";
      } else if (type == "reasoning") {
        // Only a null "content" is removed; reasoning that carries content passes unchanged.
        if (const json::value* content = object->if_contains("content"); content && content->is_null()) {
          object->erase("content");
        }
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

bool is_grok_builtin_tool(std::string_view type) {
  return std::ranges::find(kGrokBuiltinTools, type) != kGrokBuiltinTools.end();
}

std::expected<std::optional<protocol::ToolMapping>, std::string> adapt_grok_tools(json::object& body) {
  const json::value* tools = body.if_contains("tools");
  const json::value* input = body.if_contains("input");
  // An absent, null or empty tool list counts as offering nothing. If the input adds no tools
  // either, the body is left exactly as it came.
  const bool offers_tools = tools != nullptr && tools->is_array() && !tools->get_array().empty();
  const bool adds_tools = holds_additional_tools(input);
  if (!offers_tools && !adds_tools) return std::nullopt;

  protocol::ToolMapping mapping;
  json::array kept;
  if (tools != nullptr) {
    for (const json::value* tool : protocol::list_elements(*tools)) {
      const std::string type = core::json_str(*tool, "type");
      if (type == "function" || type == "custom" || type == "namespace") {
        // Converted tools gather in the mapping, while built-in ones are kept aside unchanged. A
        // refusal returns before any change to the body.
        if (auto refusal = protocol::chat_tools_from_responses(mapping, *tool, "")) return std::unexpected(*refusal);
      } else if (is_grok_builtin_tool(type)) {
        kept.push_back(*tool);
      } else {
        return std::unexpected(std::string(msg::kGrokToolTypeUnsupported) + type);
      }
    }
  }
  if (adds_tools) {
    for (const json::value& item : input->get_array()) {
      if (!has_type(item, "additional_tools")) continue;
      // Tools added through the input all go to the conversion, without the built-in check applied
      // to the main list.
      for (const json::value* tool : protocol::list_elements(core::member_or_null(item, "tools"))) {
        if (auto refusal = protocol::chat_tools_from_responses(mapping, *tool, "")) return std::unexpected(*refusal);
      }
    }
  }

  // Nothing can be refused from here on: the body is rewritten in place. The
  // members are looked up again after each change, which may move them.
  std::optional<json::array> flat_input;
  // This runs after all tools are mapped, because the calls of the history take their flat names
  // from the mapping. It also has to come before the body's tools are assigned: inserting a member
  // can move the others and leave the input pointer dangling.
  if (input != nullptr && input->is_array()) flat_input = flattened_input(mapping, input->get_array());
  // A list that was present is replaced even if nothing was converted; an absent or null one is
  // created only when the input contributed tools.
  if ((tools != nullptr && !tools->is_null()) || !mapping.tools.empty()) {
    json::array flat;
    flat.reserve(mapping.tools.size() + kept.size());
    for (const json::value& converted : mapping.tools) {
      // The converted form nests the definition under "function". Its members are lifted to the
      // top level and "type" is put beside them: {"function":{"name":"f"}} becomes
      // {"name":"f","type":"function"}.
      json::object function = core::member_or_null(converted, "function").as_object();
      function["type"] = "function";
      flat.push_back(std::move(function));
    }
    for (json::value& builtin : kept) flat.push_back(std::move(builtin));
    body["tools"] = std::move(flat);
  }
  if (flat_input) body["input"] = std::move(*flat_input);
  // A tool_choice given as a string, or as an object of another type, stays as it is. One that
  // names a client tool must use the flat name under which that tool is now offered.
  if (json::value* choice = body.if_contains("tool_choice"); choice != nullptr && choice->is_object()) {
    if (has_type(*choice, "function") || has_type(*choice, "custom")) {
      *choice = json::object{{"type", "function"}, {"name", flat_name_of(mapping, *choice)}};
    }
  }
  // No mapping means there are no names to restore, not that the body is unchanged: with built-in
  // tools alone the list was still rebuilt.
  if (mapping.names.empty()) return std::nullopt;
  return mapping;
}

void restore_grok_tool_calls(json::value& answer, const protocol::ToolMapping& mapping) {
  json::value* output = answer.is_object() ? answer.get_object().if_contains("output") : nullptr;
  if (output == nullptr || !output->is_array()) return;
  for (json::value& item : output->get_array()) {
    json::object* call = item.if_object();
    if (call == nullptr || !has_type(item, "function_call")) continue;
    // The lookup goes by flat name. A call whose name is not in the mapping is passed on
    // untouched.
    auto found = mapping.names.find(core::json_str(item, "name"));
    if (found == mapping.names.end()) continue;
    const json::value tool = found->second;
    (*call)["name"] = core::json_str(tool, "name");
    if (std::string tool_namespace = core::json_str(tool, "namespace"); !tool_namespace.empty()) {
      (*call)["namespace"] = std::move(tool_namespace);
    }
    // For an ordinary function, restoring the name and namespace is enough and its arguments stay
    // as they are.
    if (!has_type(tool, "custom")) continue;
    // A custom tool takes one free-form text; the service was asked for it as {"input": text}.
    json::value arguments = core::member_or_null(item, "arguments");
    // The raw arguments are the fallback. The text {"input":"ls"} yields ls, while text that is
    // not a JSON object, or has no "input", reaches the client whole.
    json::value tool_input = arguments;
    if (arguments.is_string()) {
      auto parsed = core::parse_json(arguments.get_string());
      if (parsed && parsed->is_object()) {
        if (const json::value* inner = parsed->get_object().if_contains("input")) tool_input = *inner;
      }
    }
    (*call)["type"] = "custom_tool_call";
    (*call)["input"] = std::move(tool_input);
    call->erase("arguments");
  }
}

}  // namespace qv::gateway
