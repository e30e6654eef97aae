#pragma once

// A Chat Completions request as Cursor's agent service reads it: the function
// tools that are forwarded, one stored JSON document per conversation message
// with the prompt text, and the protobuf ToolDefinition of a tool.
//
// Every client tool is offered as a tool of the MCP server "qelvask" and every
// call of it as a call of the dynamic tool "CallDynamicTool". Document texts are
// compact and key-ordered: they are stored by digest, so their bytes are exact.

#include <expected>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace qv::protocol {

inline constexpr const char* kCursorToolNamespace = "qelvask";
inline constexpr const char* kCursorDynamicTool = "CallDynamicTool";

// Copies of the request's function tools with a name, in request order; none
// when "tool_choice" is "none".
std::vector<boost::json::value> cursor_function_tools(const boost::json::value& body);

struct CursorConversation {
  std::vector<std::string> documents;
  // The last text a user-side message gave, or "." when none did.
  std::string prompt;
};

// The message documents in conversation order (a system message first when there
// is system text or a tool catalogue), or one refusal text.
std::expected<CursorConversation, std::string> cursor_conversation(const boost::json::value& body,
                                                                   const std::vector<boost::json::value>& tools);

// Ends the open tool round: every pending call without an answer gets an
// interrupted result after those collected, and the results, if any, become one
// tool message. Pending ids and collected results are empty afterwards.
void cursor_tool_results(std::vector<std::string>& documents, std::vector<std::string>& pending_ids,
                         boost::json::array& collected);

// The content texts of the "system" and "developer" messages, in order.
std::vector<std::string> cursor_system_text(const boost::json::value& body);

// A string as it is; for an array, every element's string "text" joined with
// "\n"; anything else the empty text.
std::string cursor_content_text(const boost::json::value& content);

// The encoded ToolDefinition of one forwarded tool.
std::string cursor_tool_definition(const boost::json::value& tool);

}  // namespace qv::protocol
