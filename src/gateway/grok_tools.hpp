#pragma once

// Tools on the way to a Grok subscription. Its Responses endpoint takes plain
// function tools and its own built-in tools, but not the Codex client's custom
// tools, tool namespaces or "additional_tools" input items: those go upstream as
// flat functions, and the answer's calls to them come back under the client's
// own names and kinds.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "protocol/tool_mapping.hpp"

namespace qv::gateway {

// Account ids of Grok subscription accounts begin with this.
inline constexpr std::string_view kGrokAccountPrefix = "grok-";

// Built-in tool types of the Grok service, which pass unchanged.
bool is_grok_builtin_tool(std::string_view type);

// Rewrites "tools", "input" and "tool_choice" of a Responses body for the Grok
// service. Gives the map from each flat function name back to the client's tool
// when any tool was made flat (its presence makes the answer be read whole), no
// map when nothing needs restoring, or the refusal text for a tool it cannot
// send. The body is changed only when the answer is not a refusal.
std::expected<std::optional<protocol::ToolMapping>, std::string> adapt_grok_tools(boost::json::object& body);

// Gives the function calls of a whole Responses answer whose names the map made
// their client-side names, namespaces and kinds back; other items stay as they are.
void restore_grok_tool_calls(boost::json::value& answer, const protocol::ToolMapping& mapping);

}  // namespace qv::gateway
