/*
 * Builds server-sent event text from a finished answer, in one pass and in wire order. The two
 * replay functions append to one output string: the start event shows the answer with its output
 * or content list emptied, then come the items or blocks in turn, then the closing events.
 * Responses events go through a counter that lives for one replay, so their sequence numbers
 * follow the order of the calls and a reordered call renumbers the stream. Messages events carry
 * no number and are framed directly. The input answer is not changed, as edits are made on copies.
 */
#include "protocol/event_replay.hpp"

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "platform/text.hpp"
#include "protocol/input_items.hpp"

namespace qv::protocol {
namespace json = boost::json;

namespace {

// Gives the callers a copy they may overwrite. A value that is not an object yields an empty one,
// because get_object does no check of its own.
json::object object_copy(const json::value& value) {
  return value.is_object() ? value.get_object() : json::object();
}

// Every content part of a message is replayed as output text, whatever its type.
void replay_message_parts(std::uint64_t& counter, std::string& out, const json::value& item, std::size_t output_index) {
  const json::value& item_id = member_or_null(item, "id");
  std::size_t content_index = 0;
  for (const json::value* part : list_elements(member_or_null(item, "content"))) {
    // Builds a fresh object per event, since each one is moved away when it is sent. The capture
    // is by reference, so content_index is read at the time of the call.
    auto indexes = [&] {
      return json::object{{"item_id", item_id}, {"output_index", output_index}, {"content_index", content_index}};
    };
    json::object added = indexes();
    // The part opens with empty text: a client that appends the delta to it then holds the text
    // once, not twice.
    added["part"] = json::object{{"type", "output_text"}, {"text", ""}, {"annotations", json::array()}};
    number_responses_events(counter, out, "response.content_part.added", std::move(added));
    json::object delta = indexes();
    delta["delta"] = member_or_null(*part, "text");
    number_responses_events(counter, out, "response.output_text.delta", std::move(delta));
    json::object text_done = indexes();
    text_done["text"] = member_or_null(*part, "text");
    number_responses_events(counter, out, "response.output_text.done", std::move(text_done));
    json::object part_done = indexes();
    // The closing event carries the original part, with its own type and any further members.
    part_done["part"] = *part;
    number_responses_events(counter, out, "response.content_part.done", std::move(part_done));
    ++content_index;
  }
}

}  // namespace

// The blank line ends the event. Compact JSON escapes line breaks inside strings, so the payload
// stays on a single data line.
std::string sse_event_text(std::string_view type, const json::value& event) {
  std::string text = "event: ";
  text.append(type);
  text += "\ndata: ";
  core::append_json(text, event);
  text += "\n\n";
  return text;
}

void number_responses_events(std::uint64_t& counter, std::string& out, std::string_view type, json::object event) {
  event["type"] = type;
  event["sequence_number"] = counter++;
  out += sse_event_text(type, event);
}

// A response with one message of one part gives nine events: created 0, in_progress 1,
// output_item.added 2, the four part events 3 to 6, output_item.done 7 and the terminal event 8.
std::string responses_sse_events(const json::value& response) {
  std::string out;
  std::uint64_t counter = 0;
  json::object start = object_copy(response);
  start["status"] = "in_progress";
  start["output"] = json::array();
  // This call has to copy `start`, because the next one moves it.
  number_responses_events(counter, out, "response.created", json::object{{"response", start}});
  number_responses_events(counter, out, "response.in_progress", json::object{{"response", std::move(start)}});

  std::size_t output_index = 0;
  for (const json::value* item : list_elements(member_or_null(response, "output"))) {
    json::object added = object_copy(*item);
    added["status"] = "in_progress";
    number_responses_events(counter, out, "response.output_item.added",
                            json::object{{"output_index", output_index}, {"item", std::move(added)}});
    // Items of other types get just the added and done events, without deltas between them.
    std::string type = core::json_str(*item, "type");
    if (type == "message") {
      replay_message_parts(counter, out, *item, output_index);
    } else if (type == "function_call") {
      const json::value& item_id = member_or_null(*item, "id");
      const json::value& arguments = member_or_null(*item, "arguments");
      number_responses_events(counter, out, "response.function_call_arguments.delta",
                              json::object{{"item_id", item_id}, {"output_index", output_index}, {"delta", arguments}});
      number_responses_events(
          counter, out, "response.function_call_arguments.done",
          json::object{{"item_id", item_id}, {"output_index", output_index}, {"arguments", arguments}});
    }
    number_responses_events(counter, out, "response.output_item.done",
                            json::object{{"output_index", output_index}, {"item", *item}});
    ++output_index;
  }
  // The status is matched exactly; a response without one ends as completed. The terminal event
  // carries the whole response, including the output that the start events left out.
  const char* terminal =
      core::json_str(response, "status") == "incomplete" ? "response.incomplete" : "response.completed";
  number_responses_events(counter, out, terminal, json::object{{"response", response}});
  return out;
}

std::string messages_sse_events(const json::value& answer) {
  std::string out;
  json::object start = object_copy(answer);
  start["content"] = json::array();
  // The stop reason is held back until message_delta, after the blocks.
  start["stop_reason"] = nullptr;
  out += sse_event_text("message_start", json::object{{"type", "message_start"}, {"message", std::move(start)}});

  std::size_t index = 0;
  for (const json::value* block : list_elements(member_or_null(answer, "content"))) {
    std::string type = core::json_str(*block, "type");
    // The opened copy has its text or input emptied, because the delta below brings the content.
    // The original block stays intact for that delta.
    json::value opened = *block;
    if (opened.is_object() && type == "text") opened.get_object()["text"] = "";
    if (opened.is_object() && type == "tool_use") opened.get_object()["input"] = json::object();
    out += sse_event_text("content_block_start", json::object{{"type", "content_block_start"},
                                                              {"index", index},
                                                              {"content_block", std::move(opened)}});
    json::object delta;
    if (type == "tool_use") {
      // partial_json is a string holding JSON, so the input is serialized: an input of {"a":1}
      // travels as the seven characters of that text.
      delta = {{"type", "input_json_delta"}, {"partial_json", core::write_json(member_or_null(*block, "input"))}};
    } else {
      delta = {{"type", "text_delta"}, {"text", member_or_null(*block, "text")}};
    }
    out += sse_event_text("content_block_delta",
                          json::object{{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(delta)}});
    out += sse_event_text("content_block_stop", json::object{{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  // Client libraries refuse a null count: unknown counts are 0 on the wire.
  json::object usage;
  if (const json::object* known = member_or_null(answer, "usage").if_object()) usage = *known;
  for (const char* count : {"input_tokens", "output_tokens"}) {
    const json::value* value = usage.if_contains(count);
    // A count that is absent, null or a floating-point number becomes 0, while other usage members
    // stay. For example, input_tokens 12 with output_tokens null is sent as 12 and 0.
    if (value == nullptr || !(value->is_int64() || value->is_uint64())) usage[count] = 0;
  }
  out += sse_event_text(
      "message_delta",
      json::object{{"type", "message_delta"},
                   {"delta", {{"stop_reason", member_or_null(answer, "stop_reason")}, {"stop_sequence", nullptr}}},
                   {"usage", std::move(usage)}});
  out += sse_event_text("message_stop", json::object{{"type", "message_stop"}});
  return out;
}

// A JSON document cannot begin with the letter d or e, so the two prefixes do not collide with
// one. The byte-order mark goes first, so that white space behind it is trimmed too.
bool is_sse_body(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  body = platform::trim_body_space(body);
  return body.starts_with("data:") || body.starts_with("event:");
}

}  // namespace qv::protocol
