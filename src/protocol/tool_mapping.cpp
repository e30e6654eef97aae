/*
 * Turns Responses tool definitions into Chat function tools and remembers which client tool each
 * upstream name stands for. chat_tools_from_responses walks a definition, going down into
 * namespaces, and fills both halves of a ToolMapping: the list sent upstream and the table of
 * names. upstream_function_name builds the keys of that table from namespace and name, shortening
 * long ones with a hash. flat_tool_name searches the same table from the client's side, so it
 * needs the definitions converted first.
 */
#include "protocol/tool_mapping.hpp"

#include <cstdint>

#include <fmt/core.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "protocol/input_items.hpp"
#include "protocol/messages.hpp"

namespace qv::protocol {
namespace json = boost::json;

namespace {

// With one-byte characters a shortened name takes 46 + 1 + 16 = 63 bytes, which fits this limit.
constexpr std::size_t kMaxFunctionNameBytes = 64;
constexpr std::size_t kKeptCharacters = 46;

// The result goes into the names sent upstream, so changing it renames every shortened tool. The
// product wraps modulo 2^64 by design, and the bytes are read unsigned so that values above 0x7F
// are not sign-extended.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Byte length of the first `count` code points (names come from parsed JSON and are valid UTF-8).
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; seen < count && pos < text.size(); ++seen) {
    // Steps over a lead byte, then over its continuation bytes, so that a character is never cut
    // in half. In "aé" a count of 2 gives 3 bytes.
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return pos;
}

// An object schema without properties, for function tools that declare no parameters.
json::object default_parameters() { return {{"type", "object"}, {"properties", json::object{}}}; }

json::object custom_parameters() {
  return {{"type", "object"},
          {"properties", {{"input", {{"type", "string"}}}}},
          {"required", json::array{"input"}}};
}

json::object tool_search_parameters() {
  return {{"type", "object"},
          {"properties", {{"query", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}},
          {"required", json::array{"query"}}};
}

}  // namespace

std::string upstream_function_name(std::string_view name, std::string_view tool_namespace) {
  // Namespace "mail" and name "send" give "mail__send"; without a namespace the name stands alone.
  std::string full = tool_namespace.empty() ? std::string(name) : fmt::format("{}__{}", tool_namespace, name);
  if (full.size() <= kMaxFunctionNameBytes) return full;
  // The hash covers the full name, so long names that share their first 46 characters still get
  // different endings, barring a hash collision.
  return fmt::format("{}_{:016x}", std::string_view(full).substr(0, prefix_bytes(full, kKeptCharacters)),
                     fnv1a64(full));
}

std::optional<std::string> chat_tools_from_responses(ToolMapping& mapping, const json::value& tool,
                                                     std::string_view tool_namespace) {
  std::string name = core::json_str(tool, "name");
  std::string type = core::json_str(tool, "type");

  if (type == "namespace") {
    for (const json::value& inner : responses_input_items(member_or_null(tool, "tools"))) {
      // Inner tools get this namespace's own name, not the one passed in. A refusal stops the walk
      // but leaves the tools added before it in the mapping.
      if (auto refusal = chat_tools_from_responses(mapping, inner, name)) return refusal;
    }
    return std::nullopt;
  }
  if (type != "function" && type != "custom" && type != "tool_search") {
    return fmt::format("{}{}{}", msg::kBuiltinToolPrefix, type, msg::kBuiltinToolSuffix);
  }
  if (name.empty()) {
    // Only a tool_search definition may come without a name, and it then goes by its type.
    if (type != "tool_search") return std::string(msg::kToolWithoutName);
    name = "tool_search";
  }

  std::string function_name = upstream_function_name(name, tool_namespace);
  // The first definition of an upstream name wins, which keeps the tool list and the table of
  // names in step, one entry each.
  if (mapping.names.contains(function_name)) return std::nullopt;

  json::object function;
  function["name"] = function_name;
  std::string description = core::json_str(tool, "description");
  if (const json::value* parameters = member(tool, "parameters")) {
    function["parameters"] = *parameters;
  } else {
    function["parameters"] = default_parameters();
  }
  if (type == "custom") {
    // The upstream only sees a function with one string argument; the original
    // definition (grammar included) travels in the description for the model to read.
    description = fmt::format("{}\nOriginal tool definition: {}", description, core::write_json(tool));
    function["parameters"] = custom_parameters();
  } else if (type == "tool_search") {
    // Replaces any parameters copied above, so the model is offered the fixed query and limit
    // arguments.
    function["parameters"] = tool_search_parameters();
  }
  function["description"] = description;
  if (const json::value* strict = member(tool, "strict")) function["strict"] = *strict;

  // Stores the name after the tool_search fallback but before namespace and shortening, which is
  // the form flat_tool_name compares with.
  mapping.names.emplace(function_name, json::object{{"type", member_or_null(tool, "type")},
                                                    {"name", name},
                                                    {"namespace", tool_namespace}});
  mapping.tools.push_back(json::object{{"type", "function"}, {"function", std::move(function)}});
  return std::nullopt;
}

std::string flat_tool_name(const ToolMapping& mapping, std::string_view name, std::string_view tool_namespace) {
  // The table is keyed by upstream name, so the way back is a scan. Name and namespace together
  // determine the key, so at most one converted entry matches.
  for (const auto& [function_name, identity] : mapping.names) {
    const json::value* entry_name = identity.if_contains("name");
    if (entry_name == nullptr || !entry_name->is_string() || entry_name->get_string() != name) continue;
    const json::value* entry_namespace = identity.if_contains("namespace");
    std::string_view namespace_text =
        entry_namespace != nullptr && entry_namespace->is_string() ? std::string_view(entry_namespace->get_string())
                                                                   : std::string_view();
    if (namespace_text == tool_namespace) return function_name;
  }
  return std::string(name);
}

}  // namespace qv::protocol
