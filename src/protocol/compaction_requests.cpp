/*
 * Recognizes requests that compact a conversation and notes in the trace record how it is done:
 * "gateway-summary", "upstream" or "client-summary" under "contextChanges"."compactionMode".
 * mark_compaction applies what its caller knows first, then leaves the rest to detect_compaction,
 * which judges by the recorded request's path and body and leaves a record already marked as
 * compact alone.
 */
#include "protocol/compaction_requests.hpp"

#include <optional>
#include <string>

#include "core/json_access.hpp"
#include "platform/text.hpp"

namespace qv::protocol {

namespace json = boost::json;

namespace {

// The content of a message as one text, when it is all text.
std::optional<std::string> all_text_content(const json::value& content) {
  if (content.is_string()) return std::string(content.as_string());
  if (!content.is_array()) return std::nullopt;
  std::string joined;
  bool first = true;
  // Parts "a" and "b" give "a\nb", and an empty array gives an empty text. A single part of
  // another type, such as an image, means there is no text at all.
  for (const auto& part : content.as_array()) {
    std::string type = core::json_str(part, "type");
    const json::value* text = core::member(part, "text");
    if ((type != "text" && type != "input_text") || !text || !text->is_string()) return std::nullopt;
    if (!first) joined += "\n";
    joined += text->as_string();
    first = false;
  }
  return joined;
}

bool is_compact_path(std::string_view path) {
  // The query is cut before the slashes: "/v1/responses/compact/?x=1" becomes
  // "/v1/responses/compact".
  path = path.substr(0, path.find('?'));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.ends_with("/responses/compact");
}

void set_mode(json::object& record, std::string_view mode) {
  record["compact"] = true;
  json::value& changes = record["contextChanges"];
  // Indexing creates a missing "contextChanges" as null, which becomes an object here. An existing
  // object keeps its other members; a value of another type is left as it is, without a mode.
  if (changes.is_null()) changes = json::object();
  if (changes.is_object()) changes.as_object()["compactionMode"] = mode;
}

}  // namespace

bool is_compaction_prompt(std::string_view text) {
  // Only the opening words count, whatever their ASCII case or leading white space, so
  // instructions may follow them.
  std::string lowered = platform::lower_ascii(platform::trim_space_start(text));
  return lowered.starts_with("you are performing a context checkpoint compaction.") ||
         lowered.starts_with("your task is to create a detailed summary of the conversation so far");
}

bool ends_with_compaction_trigger(const json::value* body) {
  if (!body) return false;
  const json::value* input = core::member(*body, "input");
  if (!input || !input->is_array() || input->as_array().empty()) return false;
  return core::json_str(input->as_array().back(), "type") == "compaction_trigger";
}

bool asks_for_client_summary(const json::value& body) {
  const json::value& input = core::member_or_null(body, "input");
  if (input.is_string()) return is_compaction_prompt(input.as_string());
  // "messages" is consulted when "input" is neither a string nor an array. Only the last entry is
  // judged, so an old prompt further up the history does not mark a later request.
  const json::value& list = input.is_array() ? input : core::member_or_null(body, "messages");
  if (!list.is_array() || list.as_array().empty()) return false;
  const json::value& last = list.as_array().back();
  if (core::json_str(last, "role") != "user") return false;
  auto text = all_text_content(core::member_or_null(last, "content"));
  return text && is_compaction_prompt(*text);
}

void detect_compaction(json::object& record) {
  if (core::is_true(record.if_contains("compact"))) return;
  const json::value& request = core::value_or_null(record.if_contains("request"));
  const json::value& body = core::member_or_null(request, "body");
  // Tested before the prompt text, so a request that matches both ways is recorded as "upstream".
  if (is_compact_path(core::json_str(request, "path")) || ends_with_compaction_trigger(&body)) {
    set_mode(record, "upstream");
    return;
  }
  if (asks_for_client_summary(body)) set_mode(record, "client-summary");
}

void mark_compaction(json::object& record, bool compacted_locally, std::string_view path) {
  if (compacted_locally)
    set_mode(record, "gateway-summary");
  else if (path.ends_with("/responses/compact"))
    set_mode(record, "upstream");
  // Does nothing when a mode was set above, since "compact" is then true.
  detect_compaction(record);
}

}  // namespace qv::protocol
