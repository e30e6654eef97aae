/*
 * Converts Chat Completions or Anthropic Messages events into Responses events while they arrive.
 * feed() takes complete events from the body buffer, and handle_chat() or handle_messages() turns
 * them into text, reasoning and tool call deltas, with state_ keeping the items opened so far and
 * the text sent for them. end() runs close(), which rebuilds the whole answer, pairs the streamed
 * items with the final ones, sends what is still missing and finishes with a terminal event.
 * start(), feed(), end() and fail() each open the response first if that has not happened. A
 * failure or a mismatch ends the stream with "response.failed".
 */
#include "protocol/chat_and_messages_to_responses_stream.hpp"

#include <vector>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/utf8.hpp"
#include "protocol/chat_and_messages_to_responses_answer.hpp"
#include "protocol/completeness.hpp"
#include "protocol/input_items.hpp"
#include "protocol/messages.hpp"
#include "protocol/stream_assembly.hpp"

namespace qv::protocol {
namespace json = boost::json;

namespace {

// A missing or unusable index counts as 0, so calls that all lack one share the same number.
std::uint64_t index_or_zero(const json::value& value) {
  return as_unsigned(member(value, "index")).value_or(0);
}

void append_frames(Frames& out, Frames more) {
  for (std::string& frame : more) out.push_back(std::move(frame));
}

// Text and reasoning are paired by kind alone. Another key means a tool call, which is paired by
// call_id, so a call is found even if its position in the final answer differs; without a call_id
// on both sides there is no match.
bool matches(const StreamedItem& streamed, const json::value& final_item) {
  std::string type = core::json_str(final_item, "type");
  if (streamed.key == "text") return type == "message";
  if (streamed.key == "reasoning") return type == "reasoning";
  const json::value* call_id = member(final_item, "call_id");
  const json::value* streamed_call_id = streamed.item.if_contains("call_id");
  return call_id != nullptr && streamed_call_id != nullptr && *call_id == *streamed_call_id;
}

}  // namespace

LiveResponsesConverter::LiveResponsesConverter(LiveResponsesSetup setup)
    : body_(setup.event_stream),
      chat_(setup.protocol == Protocol::chat_completions),
      model_(setup.model.is_string() ? std::string(setup.model.get_string()) : std::string()),
      tool_names_(std::move(setup.tool_names)),
      sink_(std::move(setup.sink)) {
  // The id comes from the trace record because the upstream's own id is not known when the
  // response opens. close() writes the same id into the final response, so the client sees one id
  // throughout.
  state_.id = "resp_" + setup.trace_record_id;
  start_response_ = json::object{{"id", state_.id},
                                 {"object", "response"},
                                 {"model", setup.model},
                                 {"status", "in_progress"},
                                 {"output", json::array()},
                                 {"error", nullptr}};
}

// state_ and emitted_ are passed here and to the delta helpers alike, so events from both paths
// belong to one sequence and one record.
void LiveResponsesConverter::send(Frames& out, std::string_view type, json::object data) {
  out.push_back(responses_event(state_, type, std::move(data), emitted_));
}

void LiveResponsesConverter::ensure_started(Frames& out) {
  if (started_) return;
  started_ = true;
  send(out, "response.created", json::object{{"response", start_response_}});
  send(out, "response.in_progress", json::object{{"response", start_response_}});
}

Frames LiveResponsesConverter::start() {
  Frames out;
  ensure_started(out);
  return out;
}

Frames LiveResponsesConverter::fail(LiveStreamStop reason) {
  Frames out;
  ensure_started(out);
  // The check can follow ensure_started() because ended_ is set only after the response was
  // opened; on an ended stream the call above adds nothing.
  if (ended_) return out;
  if (reason == LiveStreamStop::gateway_stopped) {
    fail_with(msg::kFailGatewayStopped, msg::kGatewayStopped, out);
  } else {
    fail_with(msg::kFailUpstreamStreamError, msg::kUpstreamStreamBroken, out);
  }
  return out;
}

void LiveResponsesConverter::fail_with(const char* code, std::string_view message, Frames& out) {
  send(out, "response.failed",
       json::object{{"response", {{"id", state_.id},
                                  {"status", "failed"},
                                  {"error", {{"type", code}, {"message", message}}}}}});
  // The loop in feed() tests this flag before it asks for another event, so nothing follows
  // "response.failed" and the released body is not read again.
  ended_ = true;
  // Released unfinished: the trace records an unfinished exchange.
  sink_.reset();
  body_.release();
}

Frames LiveResponsesConverter::feed(std::string_view chunk) {
  Frames out;
  ensure_started(out);
  // An empty chunk still opens the response through the call above, but it does not reach the
  // buffer or the sink.
  if (ended_ || chunk.empty()) return out;
  if (!body_.append(chunk)) {
    fail_with(msg::kFailResponseTooLarge, msg::kResponseTooLarge, out);
    return out;
  }
  // Recorded only after the buffer has accepted the chunk, so the one that exceeds the limit is
  // left out.
  if (sink_) sink_->upstream_chunk(chunk);
  for (std::optional<std::string> payload; !ended_ && (payload = body_.next_event());) handle_event(*payload, out);
  return out;
}

void LiveResponsesConverter::handle_event(std::string_view payload, Frames& out) {
  // Checked before parsing, because text that does not parse is passed over without a word, while
  // invalid bytes must fail the stream.
  if (!core::is_valid_utf8(payload)) return fail_with(msg::kFailInvalidStream, msg::kStreamEncodingInvalid, out);
  // "[DONE]", keep-alives and anything else that is no JSON carry nothing to forward;
  // the final re-assembly judges them.
  auto event = core::parse_json(payload);
  if (!event) return;
  const json::value* error = member(*event, "error");
  if (core::json_str(*event, "type") == "error" || (error != nullptr && error->is_object())) {
    return fail_with(msg::kFailUpstreamError, msg::kUpstreamError, out);
  }
  if (chat_) {
    handle_chat(*event, out);
  } else {
    handle_messages(*event, out);
  }
}

void LiveResponsesConverter::handle_chat(const json::value& chunk, Frames& out) {
  // Only the first choice is forwarded, the same one chat_to_responses_response() reads, so that
  // streamed and final items can be paired.
  const json::value& delta = member_or_null(first_element(chunk, "choices"), "delta");
  auto append = [&out](Frames frames) { append_frames(out, std::move(frames)); };
  const json::value* content = member(delta, "content");
  if (content != nullptr && content->is_string()) {
    append(text_delta_events(state_, false, content->get_string(), emitted_));
  }
  const json::value* reasoning = member(delta, "reasoning_content");
  if (reasoning != nullptr && reasoning->is_string()) {
    append(text_delta_events(state_, true, reasoning->get_string(), emitted_));
  }
  const json::value* calls = member(delta, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return;
  for (const json::value& call : calls->get_array()) {
    const json::value& function = member_or_null(call, "function");
    // Pieces of one call share an index. The id and name usually come with the first piece and
    // later ones bring only argument text, so the index is what joins them.
    append(tool_call_delta_events(state_, index_or_zero(call), core::json_str(call, "id"),
                                  core::json_str(function, "name"), core::json_str(function, "arguments"),
                                  tool_names_, emitted_));
  }
}

void LiveResponsesConverter::handle_messages(const json::value& event, Frames& out) {
  auto append = [&out](Frames frames) { append_frames(out, std::move(frames)); };
  std::string type = core::json_str(event, "type");
  if (type == "content_block_delta") {
    const json::value& delta = member_or_null(event, "delta");
    std::string delta_type = core::json_str(delta, "type");
    if (delta_type == "text_delta") {
      append(text_delta_events(state_, false, core::json_str(delta, "text"), emitted_));
    } else if (delta_type == "thinking_delta") {
      append(text_delta_events(state_, true, core::json_str(delta, "thinking"), emitted_));
    } else if (delta_type == "input_json_delta") {
      // These deltas name no tool. The event's index links them to the call opened by the earlier
      // "content_block_start", hence the empty id and name.
      append(tool_call_delta_events(state_, index_or_zero(event), "", "", core::json_str(delta, "partial_json"),
                                    tool_names_, emitted_));
    }
  } else if (type == "content_block_start") {
    const json::value& block = member_or_null(event, "content_block");
    // Text and thinking blocks need nothing here; their items are produced from the deltas that
    // follow.
    if (core::json_str(block, "type") != "tool_use") return;
    const json::value& input = member_or_null(block, "input");
    // A tool block normally starts with an empty input object and sends the real one in pieces.
    // Writing that out would put "{}" in front of the pieces, and {}{"a":1} is not valid JSON, so
    // an empty object counts as no text.
    std::string first_arguments =
        input.is_object() && !input.get_object().empty() ? core::write_json(input) : std::string();
    append(tool_call_delta_events(state_, index_or_zero(event), core::json_str(block, "id"),
                                  core::json_str(block, "name"), first_arguments, tool_names_, emitted_));
  }
}

Frames LiveResponsesConverter::end() {
  Frames out;
  ensure_started(out);
  if (ended_) return out;
  close(out);
  return out;
}

void LiveResponsesConverter::close(Frames& out) {
  const Protocol protocol = chat_ ? Protocol::chat_completions : Protocol::anthropic_messages;
  auto read = body_.answer(protocol, model_);
  // The response fails here even if its text has already gone out, because the final items are
  // needed to close what was streamed.
  if (!read) return fail_with(msg::kFailIncompleteStream, read.error(), out);
  json::value upstream = std::move(*read);
  if (auto refusal = classify_upstream_result(upstream, protocol)) {
    return fail_with(msg::kFailInvalidResponse, *refusal, out);
  }

  json::value response = chat_ ? chat_to_responses_response(upstream, tool_names_)
                               : messages_to_responses_response(upstream, tool_names_);
  json::object& response_object = response.get_object();
  response_object["id"] = state_.id;
  std::vector<json::value> finals;
  if (const json::value* output = response_object.if_contains("output"); output != nullptr && output->is_array()) {
    // The items are copied out because "output" is replaced further down by the list the client
    // was shown.
    finals.assign(output->get_array().begin(), output->get_array().end());
  }
  // A final item can be claimed once only, so two streamed items of the same kind cannot both
  // close against it.
  std::vector<bool> matched(finals.size(), false);

  // Streamed items are closed in the order they were opened, and the rest follow. With text and
  // call A streamed, and a final answer of reasoning, message, call A and call B, the client gets
  // text at output index 0, call A at 1, reasoning at 2 and call B at 3.
  for (const StreamedItem& streamed : state_.items) {
    std::size_t position = 0;
    while (position < finals.size() && (matched[position] || !matches(streamed, finals[position]))) ++position;
    if (position == finals.size()) return fail_with(msg::kFailInconsistentStream, msg::kStreamedItemMissing, out);
    matched[position] = true;
    // On false the failure event is already in out, so returning is enough. The item is passed by
    // value, which leaves finals unchanged.
    if (!close_streamed_item(streamed, finals[position].get_object(), out)) return;
  }
  for (std::size_t position = 0; position < finals.size(); ++position) {
    if (!matched[position]) send_unstreamed_item(finals[position], out);
  }

  // The response now lists the items in the order and with the ids the client saw, not as the
  // converter returned them. This must come before the turn is published and the terminal event is
  // built.
  response_object["output"] = completed_;
  std::optional<std::string> warning;
  // The turn is handed over before the terminal event is produced, so the client cannot learn of
  // the end first. The warning is kept for the sink's final result.
  if (sink_) warning = sink_->publish_turn(response);
  const char* terminal =
      core::json_str(response, "status") == "completed" ? "response.completed" : "response.incomplete";
  send(out, terminal, json::object{{"response", response}});
  ended_ = true;
  if (sink_) {
    // The values are moved away here, so this has to follow the terminal event, which needs the
    // response and has to be part of emitted_.
    sink_->finish(LiveConversionResult{std::move(upstream), std::move(response), emitted_, std::move(warning)});
    sink_.reset();
  }
}

bool LiveResponsesConverter::close_streamed_item(const StreamedItem& streamed, json::object item, Frames& out) {
  json::value item_id = streamed.item.at("id");
  // The client already knows the item by its streamed id, so that id replaces the one made during
  // re-assembly.
  item["id"] = item_id;
  // The number of closed items serves as the index. It matches the index announced when the item
  // opened only because close() walks the items in opening order.
  std::size_t output_index = completed_.size();
  std::string type = core::json_str(item, "type");
  const std::string& sent = streamed.streamed_text;

  if (type == "function_call") {
    std::string arguments = core::json_str(item, "arguments");
    // What was streamed may be a prefix: the last event may have arrived without
    // its closing blank line, or a tool without parameters streamed nothing.
    if (!arguments.starts_with(sent)) {
      // Differing text is accepted if it means the same. {"a":1,"b":2} streamed against a final
      // {"b":2,"a":1} is no prefix, yet the two objects compare equal because member order does
      // not count. Streamed text that is cut short does not parse and fails the response.
      auto streamed_value = core::parse_json(sent);
      if (!streamed_value) {
        fail_with(msg::kFailInconsistentStream, msg::kStreamedArgumentsDiffer, out);
        return false;
      }
      auto final_value = core::parse_json(arguments);
      if (!final_value) {
        fail_with(msg::kFailInconsistentStream, msg::kFinalArgumentsInvalid, out);
        return false;
      }
      if (!streamed_value->is_object() || *streamed_value != *final_value) {
        fail_with(msg::kFailInconsistentStream, msg::kStreamedArgumentsDiffer, out);
        return false;
      }
      // The same arguments in another key order: the client keeps the text it saw.
      item["arguments"] = sent;
    }
  }

  // For tool calls the part found here is not used; their text comes from "arguments".
  const char* part_key = streamed.key == "reasoning" ? "summary" : "content";
  json::value first_part = first_element(item, part_key);
  std::string final_text = streamed.key == "text" || streamed.key == "reasoning" ? core::json_str(first_part, "text")
                                                                                  : core::json_str(item, "arguments");
  // Arguments replaced above pass with nothing left over. A custom tool item has no "arguments",
  // so its final text is empty and it passes only if no text was recorded as streamed.
  if (!final_text.starts_with(sent)) {
    fail_with(msg::kFailInconsistentStream, msg::kStreamedTextDiffers, out);
    return false;
  }
  // With "Hel" sent and a final text of "Hello", this leaves "lo" for one last delta.
  std::string rest = final_text.substr(sent.size());

  if (streamed.key == "text" || streamed.key == "reasoning") {
    bool reasoning = streamed.key == "reasoning";
    // Text and reasoning share this builder, so both index names are present. They are 0 because a
    // streamed item has a single part.
    auto indexes = [&] {
      return json::object{
          {"item_id", item_id}, {"output_index", output_index}, {"content_index", 0}, {"summary_index", 0}};
    };
    if (!rest.empty()) {
      json::object delta = indexes();
      delta["delta"] = rest;
      send(out, reasoning ? "response.reasoning_summary_text.delta" : "response.output_text.delta", std::move(delta));
    }
    json::object text_done = indexes();
    text_done["text"] = final_text;
    send(out, reasoning ? "response.reasoning_summary_text.done" : "response.output_text.done", std::move(text_done));
    json::object part_done = indexes();
    part_done["part"] = first_part;
    send(out, reasoning ? "response.reasoning_summary_part.done" : "response.content_part.done",
         std::move(part_done));
  } else {
    bool custom = type == "custom_tool_call";
    if (custom) {
      // The whole input goes out as one delta, since it can be taken from its JSON wrapper only
      // when the arguments are complete.
      send(out, "response.custom_tool_call_input.delta",
           json::object{{"item_id", item_id}, {"output_index", output_index}, {"delta", member_or_null(item, "input")}});
    } else if (!rest.empty()) {
      send(out, "response.function_call_arguments.delta",
           json::object{{"item_id", item_id}, {"output_index", output_index}, {"delta", rest}});
    }
    // Both members are sent for either kind of call; the one the item does not have is null.
    send(out, custom ? "response.custom_tool_call_input.done" : "response.function_call_arguments.done",
         json::object{{"item_id", item_id},
                      {"output_index", output_index},
                      {"arguments", member_or_null(item, "arguments")},
                      {"input", member_or_null(item, "input")}});
  }
  send(out, "response.output_item.done", json::object{{"output_index", output_index}, {"item", item}});
  // Adding the item also moves the output index on, so this has to come after the last event that
  // uses output_index.
  completed_.push_back(std::move(item));
  return true;
}

// Plays the full life of an item the client has not seen: added, its content, done. It covers
// whatever the stream never announced, so the client can handle such items like streamed ones.
void LiveResponsesConverter::send_unstreamed_item(const json::value& item, Frames& out) {
  std::size_t output_index = completed_.size();
  std::string type = core::json_str(item, "type");
  const json::value& item_id = member_or_null(item, "id");
  // The announced copy is emptied because the events below deliver the content; a client that adds
  // up deltas would otherwise count it twice.
  json::value added = item;
  if (added.is_object()) {
    json::object& object = added.get_object();
    object["status"] = "in_progress";
    if (type == "message") object["content"] = json::array();
    if (type == "reasoning") object["summary"] = json::array();
    if (type == "function_call") object["arguments"] = "";
    if (type == "custom_tool_call") object["input"] = "";
  }
  send(out, "response.output_item.added", json::object{{"output_index", output_index}, {"item", std::move(added)}});

  if (type == "message" || type == "reasoning") {
    bool reasoning = type == "reasoning";
    std::size_t part_index = 0;
    // Here the part index does count up, because the list is sent part by part. An item with an
    // empty list gets only its added and done events.
    for (const json::value* part : list_elements(member_or_null(item, reasoning ? "summary" : "content"))) {
      auto indexes = [&] {
        return json::object{{"item_id", item_id},
                            {"output_index", output_index},
                            {"content_index", part_index},
                            {"summary_index", part_index}};
      };
      // The part is announced with blank text and its other members intact, then filled by one
      // delta with the full text.
      json::value empty_part = *part;
      if (empty_part.is_object()) empty_part.get_object()["text"] = "";
      json::object added_part = indexes();
      added_part["part"] = std::move(empty_part);
      send(out, reasoning ? "response.reasoning_summary_part.added" : "response.content_part.added",
           std::move(added_part));
      json::object delta = indexes();
      delta["delta"] = member_or_null(*part, "text");
      send(out, reasoning ? "response.reasoning_summary_text.delta" : "response.output_text.delta", std::move(delta));
      json::object text_done = indexes();
      text_done["text"] = member_or_null(*part, "text");
      send(out, reasoning ? "response.reasoning_summary_text.done" : "response.output_text.done",
           std::move(text_done));
      json::object part_done = indexes();
      part_done["part"] = *part;
      send(out, reasoning ? "response.reasoning_summary_part.done" : "response.content_part.done",
           std::move(part_done));
      ++part_index;
    }
  } else if (type == "function_call" || type == "custom_tool_call") {
    bool custom = type == "custom_tool_call";
    // Unlike in close_streamed_item(), the done event carries just the member that belongs to this
    // kind of call.
    const char* member_key = custom ? "input" : "arguments";
    const json::value& value = member_or_null(item, member_key);
    send(out, custom ? "response.custom_tool_call_input.delta" : "response.function_call_arguments.delta",
         json::object{{"item_id", item_id}, {"output_index", output_index}, {"delta", value}});
    send(out, custom ? "response.custom_tool_call_input.done" : "response.function_call_arguments.done",
         json::object{{"item_id", item_id}, {"output_index", output_index}, {member_key, value}});
  }
  send(out, "response.output_item.done", json::object{{"output_index", output_index}, {"item", item}});
  // The item keeps the id from re-assembly, as the client has been told no other, and joins the
  // list that becomes the final "output".
  completed_.push_back(item);
}

}  // namespace qv::protocol
