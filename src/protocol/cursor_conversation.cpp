/*
 * Translates a Chat Completions request into what a Cursor run takes: a list of JSON message
 * documents, the prompt text and encoded tool definitions. cursor_conversation feeds the messages
 * in order to a ConversationBuilder, which pairs tool calls with their results, and then puts the
 * system text and tool catalogue in front. The first invalid message ends the translation with its
 * error text.
 */
#include "protocol/cursor_conversation.hpp"

#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "protocol/cursor_messages.hpp"
#include "protocol/cursor_protobuf.hpp"

namespace qv::protocol {

namespace json = boost::json;
using core::json_str;
using core::member;
using core::member_or_null;

namespace {

constexpr std::string_view kInterruptedResult = "Tool use interrupted without a result.";
// The catalogue tells the model to reach the client's tools through one generic call;
// add_assistant writes earlier calls in that same form, so history and instruction agree.
constexpr std::string_view kCatalogHeader =
    "\n<dynamic_tool_catalog>\nMCP namespace qelvask provides the following tools. Call them only through "
    "CallDynamicTool({\"namespace\":\"qelvask\",\"toolName\":name,\"arguments\":arguments}).\n";
constexpr std::string_view kCatalogFooter = "</dynamic_tool_catalog>";

const json::value& tool_function(const json::value& tool) { return member_or_null(tool, "function"); }

// Cursor's call ids carry a line feed before "fc_"; the client got it back as "__".
std::string cursor_call_id(std::string_view client_id) {
  std::string id;
  id.reserve(client_id.size());
  std::size_t from = 0;
  // Every "__fc_" is restored: "a__fc_b" becomes "a", a line feed and "fc_b". A "__" not followed
  // by "fc_" stays as it is.
  for (std::size_t at = client_id.find("__fc_"); at != std::string_view::npos; at = client_id.find("__fc_", from)) {
    id.append(client_id.substr(from, at - from));
    id.append("\nfc_");
    from = at + 5;
  }
  id.append(client_id.substr(from));
  return id;
}

json::object text_part(std::string_view text) { return json::object{{"text", text}, {"type", "text"}}; }

std::string message_document(json::value content, std::string_view role) {
  return core::write_json(json::object{{"content", std::move(content)}, {"role", role}});
}

std::string lower_hex(std::string_view bytes) {
  // sodium_bin2hex also writes a closing NUL, so two bytes need room for five characters; pop_back
  // then drops the NUL.
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  hex.pop_back();
  return hex;
}

// Takes the URL either as a plain string or from the nested "url". With neither, the empty URL
// fails the "data:" test and gives the same error as a remote image.
std::expected<json::object, std::string> image_part(const json::value& element) {
  std::string_view url;
  if (auto direct = core::as_string(member(element, "image_url"))) {
    url = *direct;
  } else if (auto nested = core::as_string(core::at_path(element, {"image_url", "url"}))) {
    url = *nested;
  }
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kMarker = ";base64,";
  // Remote images are never fetched.
  if (!url.starts_with(kScheme)) return std::unexpected(msg::kCursorImageNotInline);
  std::string_view rest = url.substr(kScheme.size());
  // What stands before the marker is the MIME type, what follows is the data:
  // "data:image/png;base64,AAEC" gives "image/png" and the hex text "000102".
  std::size_t marker = rest.find(kMarker);
  if (marker == std::string_view::npos) return std::unexpected(msg::kCursorImageNotInline);
  auto bytes = core::decode_base64(rest.substr(marker + kMarker.size()));
  if (!bytes) return std::unexpected(msg::kCursorImageEncodingInvalid);
  return json::object{{"image", json::object{{"__type", "Uint8Array"}, {"hex", lower_hex(*bytes)}}},
                      {"mimeType", rest.substr(0, marker)},
                      {"type", "image"}};
}

// Text that parses as JSON is stored under "result" as the parsed value, so "42" becomes the
// number 42, and other text stays a string. "experimental_content" has the exact text in both
// cases.
json::object tool_result(std::string_view call_id, std::string_view text) {
  json::value result(text);
  if (auto parsed = core::parse_json(text)) result = std::move(*parsed);
  return json::object{{"experimental_content", json::array{text_part(text)}},
                      {"result", std::move(result)},
                      {"toolCallId", call_id},
                      {"toolName", kCursorDynamicTool},
                      {"type", "tool-result"}};
}

json::object interrupted_result(std::string_view call_id) {
  return json::object{{"isError", true},
                      {"result", kInterruptedResult},
                      {"toolCallId", call_id},
                      {"toolName", kCursorDynamicTool},
                      {"type", "tool-result"}};
}

// System and developer texts are joined with a blank line between them, then the catalogue follows
// with one entry for each tool. Without tools there is no catalogue, and without either the result
// is empty.
std::string system_text(const json::value& body, const std::vector<json::value>& tools) {
  std::string text;
  bool first = true;
  for (const std::string& part : cursor_system_text(body)) {
    if (!first) text += "\n\n";
    text += part;
    first = false;
  }
  if (tools.empty()) return text;
  text += kCatalogHeader;
  for (const json::value& tool : tools) {
    const json::value& function = tool_function(tool);
    text += json_str(function, "name");
    text += ": ";
    text += json_str(function, "description");
    text += "\narguments schema: ";
    core::append_json(text, member_or_null(function, "parameters"));
    text += '\n';
  }
  text += kCatalogFooter;
  return text;
}

// Keeps two lists between messages: the ids of calls still without a result, and the results that
// have arrived. Both are written out as one tool document as soon as a message other than a tool,
// system or developer one comes, or at the end.
class ConversationBuilder {
 public:
  std::expected<void, std::string> add(const json::value& message) {
    std::string role = json_str(message, "role");
    // Skipped here because system_text gathers these from the whole body, wherever they stand in
    // the conversation.
    if (role == "system" || role == "developer") return {};
    if (role == "tool") {
      add_tool_result(message);
      return {};
    }
    // Must run before the new message is added, so that the results come directly after the
    // assistant document with their calls. It also clears the pending ids, so a result that
    // arrives after the next user message finds no call and is dropped.
    cursor_tool_results(documents_, pending_ids_, collected_);
    if (role == "assistant") return add_assistant(message);
    return add_user_side(message);
  }

  // Uses up the builder, since its documents and prompt are moved out. The flush comes first,
  // because a conversation often ends with tool results that no later message has written out.
  CursorConversation finish(std::string system) && {
    cursor_tool_results(documents_, pending_ids_, collected_);
    CursorConversation conversation;
    if (!system.empty()) conversation.documents.push_back(message_document(json::value(system), "system"));
    std::ranges::move(documents_, std::back_inserter(conversation.documents));
    conversation.prompt = std::move(prompt_);
    return conversation;
  }

 private:
  void add_tool_result(const json::value& message) {
    std::string call_id = cursor_call_id(json_str(message, "tool_call_id"));
    auto pending = std::ranges::find(pending_ids_, call_id);
    // A result for an unknown call, or a second one for a call already answered, is dropped: a
    // call's id leaves the pending list with its first result.
    if (pending == pending_ids_.end()) return;
    pending_ids_.erase(pending);
    collected_.push_back(tool_result(call_id, cursor_content_text(member_or_null(message, "content"))));
  }

  std::expected<void, std::string> add_assistant(const json::value& message) {
    json::array parts;
    std::string text = cursor_content_text(member_or_null(message, "content"));
    if (!text.empty()) parts.push_back(text_part(text));
    if (const json::array* calls = core::as_array(member(message, "tool_calls"))) {
      for (const json::value& call : *calls) {
        const json::value& function = member_or_null(call, "function");
        // Arguments arrive as JSON text and are stored as a value. Text that does not parse fails
        // the whole request.
        auto arguments = core::parse_json(json_str(function, "arguments"));
        if (!arguments) return std::unexpected(msg::kCursorToolArgumentsInvalid);
        std::string call_id = cursor_call_id(json_str(call, "id"));
        // The outer "toolName" is the generic dynamic tool; the client's own tool name and
        // arguments sit inside "args", as the catalogue header describes.
        parts.push_back(json::object{{"args", json::object{{"arguments", std::move(*arguments)},
                                                           {"namespace", kCursorToolNamespace},
                                                           {"toolName", member_or_null(function, "name")}}},
                                     {"toolCallId", call_id},
                                     {"toolName", kCursorDynamicTool},
                                     {"type", "tool-call"}});
        // Moved only after the part above has its copy. From here on the call waits for a result
        // with this id.
        pending_ids_.push_back(std::move(call_id));
      }
    }
    // An assistant message with neither text nor calls leaves no document.
    if (!parts.empty()) documents_.push_back(message_document(std::move(parts), "assistant"));
    return {};
  }

  // Handles every role not taken before it, and writes the document with the role "user" whatever
  // the message said. Content that is neither a string nor an array adds nothing.
  std::expected<void, std::string> add_user_side(const json::value& message) {
    json::array parts;
    const json::value& content = member_or_null(message, "content");
    if (const json::string* text = content.if_string()) {
      prompt_ = *text;
      parts.push_back(text_part(*text));
    } else if (const json::array* elements = content.if_array()) {
      for (const json::value& element : *elements) {
        std::string type = json_str(element, "type");
        if (type == "text") {
          // The last text seen wins: parts "look" and "closer" leave the prompt "closer", while
          // the document keeps both. A message with only an image leaves the earlier prompt in
          // place.
          prompt_ = json_str(element, "text");
          parts.push_back(text_part(prompt_));
        } else if (type == "image_url") {
          auto image = image_part(element);
          if (!image) return std::unexpected(image.error());
          parts.push_back(std::move(*image));
        } else {
          return std::unexpected(msg::kCursorAttachmentUnsupported);
        }
      }
    }
    if (!parts.empty()) documents_.push_back(message_document(std::move(parts), "user"));
    return {};
  }

  std::vector<std::string> documents_;
  // Stands as the prompt when no user-side message has any text part, for example when only images
  // were sent.
  std::string prompt_ = ".";
  std::vector<std::string> pending_ids_;
  json::array collected_;
};

}  // namespace

// A "tool_choice" of "none" gives an empty list, which also keeps the catalogue out of the system
// text. Entries of another type or without a name are left out.
std::vector<json::value> cursor_function_tools(const json::value& body) {
  std::vector<json::value> tools;
  if (auto choice = core::as_string(member(body, "tool_choice")); choice && *choice == "none") return tools;
  const json::array* listed = core::as_array(member(body, "tools"));
  if (listed == nullptr) return tools;
  for (const json::value& tool : *listed) {
    if (json_str(tool, "type") == "function" && !json_str(tool_function(tool), "name").empty()) {
      tools.push_back(tool);
    }
  }
  return tools;
}

std::expected<CursorConversation, std::string> cursor_conversation(const json::value& body,
                                                                   const std::vector<json::value>& tools) {
  const json::array* messages = core::as_array(member(body, "messages"));
  if (messages == nullptr) return std::unexpected(msg::kCursorConversationInvalid);
  ConversationBuilder builder;
  for (const json::value& message : *messages) {
    if (auto added = builder.add(message); !added) return std::unexpected(added.error());
  }
  return std::move(builder).finish(system_text(body, tools));
}

// Gives every call a result before the conversation moves on. With "a" answered and "b" still
// pending, one tool document holds the result of "a" and then an error result for "b". With
// nothing collected or pending, no document is added.
void cursor_tool_results(std::vector<std::string>& documents, std::vector<std::string>& pending_ids,
                         json::array& collected) {
  for (const std::string& call_id : pending_ids) collected.push_back(interrupted_result(call_id));
  pending_ids.clear();
  if (collected.empty()) return;
  documents.push_back(message_document(std::move(collected), "tool"));
  // The array was moved from above; a new one makes it surely empty before the builder uses it
  // again.
  collected = json::array();
}

std::vector<std::string> cursor_system_text(const json::value& body) {
  std::vector<std::string> texts;
  const json::array* messages = core::as_array(member(body, "messages"));
  if (messages == nullptr) return texts;
  for (const json::value& message : *messages) {
    std::string role = json_str(message, "role");
    if (role == "system" || role == "developer") texts.push_back(cursor_content_text(member_or_null(message, "content")));
  }
  return texts;
}

// Joins the text parts with line feeds and passes over elements without a "text" string: "a", an
// image and "b" give "a\nb". Any other kind of content gives an empty string.
std::string cursor_content_text(const json::value& content) {
  if (const json::string* text = content.if_string()) return std::string(*text);
  std::string joined;
  if (const json::array* elements = content.if_array()) {
    bool first = true;
    for (const json::value& element : *elements) {
      auto text = core::as_string(member(element, "text"));
      if (!text) continue;
      if (!first) joined += '\n';
      joined += *text;
      first = false;
    }
  }
  return joined;
}

// Encodes one tool for the catalogue reply. The name is written to fields 1 and 5, and the schema
// goes in twice, as an encoded value in field 3 and as JSON text in field 6, so both must come
// from the same schema.
std::string cursor_tool_definition(const json::value& tool) {
  const json::value& function = tool_function(tool);
  const json::value* parameters = member(function, "parameters");
  // Absent or null parameters become an object schema without properties, so the tool is still
  // described as taking an object.
  json::value schema = parameters != nullptr && !parameters->is_null()
                           ? *parameters
                           : json::value(json::object{{"properties", json::object()}, {"type", "object"}});
  std::string name = json_str(function, "name");
  std::string definition;
  pb_write_bytes_field(definition, 1, name);
  pb_write_bytes_field(definition, 2, json_str(function, "description"));
  pb_write_string_field(definition, 3, pb_write_value(schema));
  pb_write_bytes_field(definition, 4, kCursorToolNamespace);
  pb_write_bytes_field(definition, 5, name);
  pb_write_bytes_field(definition, 6, core::write_json(schema));
  return definition;
}

}  // namespace qv::protocol
