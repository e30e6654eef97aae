#pragma once

// Responses tool definitions as plain Chat function tools, with the way back from
// each upstream function name to the client's own tool.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::protocol {

struct ToolMapping {
  using Names = std::map<std::string, boost::json::object, std::less<>>;

  // Chat function tools in conversion order: {"type":"function","function":{...}}.
  boost::json::array tools;
  // Upstream function name -> {"type", "name", "namespace"} of the client's tool;
  // iterated in ascending byte order of the names.
  Names names;
};

// Upstream function names are limited to 64 bytes; longer ones keep their first
// 46 characters, "_" and a 64-bit FNV-1a of the full name in 16 hex digits.
std::string upstream_function_name(std::string_view name, std::string_view tool_namespace);

// Adds the function tools of one definition; nothing or a refusal text. A name
// that is already offered is skipped without refusal.
std::optional<std::string> chat_tools_from_responses(ToolMapping& mapping, const boost::json::value& tool,
                                                     std::string_view tool_namespace);

// The upstream function name under which a client tool was offered; the name
// itself when no definition produced it.
std::string flat_tool_name(const ToolMapping& mapping, std::string_view name, std::string_view tool_namespace);

}  // namespace qv::protocol
