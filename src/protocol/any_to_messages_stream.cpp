/*
 * Converts upstream bytes into Anthropic Messages events while they arrive. feed() puts a chunk in
 * the body buffer, handle_event() finds the text in each complete event, and send_text() forwards
 * it and adds it to streamed_text_. end() runs close(), which rebuilds the whole answer, brings it
 * into Messages form by way of the Responses form, and sends what the client has not had yet. The
 * started flags and streamed_text_ tell close() where the live part stopped. Once close() or
 * fail_with() has set ended_, feed(), end() and fail() return no frames.
 */
#include "protocol/any_to_messages_stream.hpp"

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/utf8.hpp"
#include "protocol/chat_and_messages_to_responses_answer.hpp"
#include "protocol/completeness.hpp"
#include "protocol/input_items.hpp"
#include "protocol/messages.hpp"
#include "protocol/responses_to_messages_answer.hpp"
#include "protocol/stream_assembly.hpp"

namespace qv::protocol {
namespace json = boost::json;

namespace {

// Messages client libraries reject a usage object whose token counts are not
// integers, so the two counts every client reads are always present.
json::value client_usage(const json::value& usage) {
  // A usage that is null or no object starts from an empty object and so ends as two zero counts.
  // Other members of a real usage object are kept.
  json::object out = usage.is_object() ? usage.get_object() : json::object();
  for (const char* key : {"input_tokens", "output_tokens"}) {
    if (!as_unsigned(out.if_contains(key))) out[key] = 0;
  }
  return out;
}

}  // namespace

std::vector<std::string> message_text_blocks(const json::value& answer) {
  std::vector<std::string> texts;
  const json::value* content = member(answer, "content");
  if (content == nullptr || !content->is_array()) return texts;
  for (const json::value& block : content->get_array()) {
    const json::value* text = member(block, "text");
    if (core::json_str(block, "type") == "text" && text != nullptr && text->is_string()) {
      texts.emplace_back(text->get_string());
    }
  }
  return texts;
}

// The blocks are copies, so close() can blank the input of each one and move it into an event
// while the answer kept for the sink stays whole.
std::vector<json::value> tool_use_blocks(const json::value& answer) {
  std::vector<json::value> blocks;
  const json::value* content = member(answer, "content");
  if (content == nullptr || !content->is_array()) return blocks;
  for (const json::value& block : content->get_array()) {
    if (core::json_str(block, "type") == "tool_use") blocks.push_back(block);
  }
  return blocks;
}

LiveMessagesConverter::LiveMessagesConverter(LiveMessagesSetup setup)
    : body_(setup.event_stream),
      protocol_(setup.protocol == Protocol::chat_completions || setup.protocol == Protocol::responses
                    ? setup.protocol
                    : Protocol::anthropic_messages),
      model_(std::move(setup.model)),
      tool_names_(std::move(setup.tool_names)),
      sink_(std::move(setup.sink)),
      clock_(setup.clock ? std::move(setup.clock) : std::function<std::uint64_t()>(core::now_unix_ms)) {}

// This converter's frames go out through here alone, which keeps emitted_, handed to the sink at
// the end, complete and in order.
void LiveMessagesConverter::send(Frames& out, std::string_view type, json::value data) {
  out.push_back(write_sse_frame(type, data, emitted_));
}

Frames LiveMessagesConverter::fail(LiveStreamStop reason) {
  Frames out;
  if (ended_) return out;
  fail_with(reason == LiveStreamStop::gateway_stopped ? msg::kGatewayStopped : msg::kMessagesUpstreamBroken, out);
  return out;
}

void LiveMessagesConverter::fail_with(std::string_view message, Frames& out) {
  send(out, "error",
       json::object{{"type", "error"}, {"error", {{"type", msg::kLiveMessagesErrorType}, {"message", message}}}});
  // The loop in feed() tests this flag before it asks the body for another event, so the body
  // released below is not read again and events still waiting in it are dropped.
  ended_ = true;
  // Released unfinished: the trace records an unfinished exchange.
  sink_.reset();
  body_.release();
}

Frames LiveMessagesConverter::feed(std::string_view chunk) {
  Frames out;
  if (ended_ || chunk.empty()) return out;
  if (!body_.append(chunk)) {
    fail_with(msg::kMessagesResponseTooLarge, out);
    return out;
  }
  // The sink sees a chunk only after the buffer has accepted it, so the chunk that breaks the size
  // limit is not recorded.
  if (sink_) sink_->upstream_chunk(chunk);
  // One chunk may complete no event or several. The payload is a string of its own, so it stays
  // valid when handle_event() fails and releases the body.
  for (std::optional<std::string> payload; !ended_ && (payload = body_.next_event());) handle_event(*payload, out);
  return out;
}

void LiveMessagesConverter::handle_event(std::string_view payload, Frames& out) {
  // The encoding is checked before parsing because a payload that does not parse is skipped
  // quietly, while bad bytes have to end the stream.
  if (!core::is_valid_utf8(payload)) return fail_with(msg::kMessagesSseNotUtf8, out);
  // "[DONE]", keep-alives and anything else that is no JSON carry nothing to
  // forward; the final re-assembly judges them.
  auto event = core::parse_json(payload);
  if (!event) return;
  const json::value* error = member(*event, "error");
  std::string type = core::json_str(*event, "type");
  // An error object counts as a failure whatever the event's type is; a chunk that merely carries
  // "error": null goes on.
  if (type == "error" || (error != nullptr && error->is_object())) return fail_with(msg::kMessagesUpstreamError, out);

  const json::value* text = nullptr;
  // Each protocol keeps its text at a different path. For example,
  // {"choices":[{"delta":{"content":"Hi"}}]} yields "Hi" for Chat Completions. For reasoning and
  // tool call events the pointer stays null and nothing is sent live.
  if (protocol_ == Protocol::chat_completions) {
    text = member(member_or_null(first_element(*event, "choices"), "delta"), "content");
  } else if (protocol_ == Protocol::responses) {
    if (type == "response.output_text.delta") text = member(*event, "delta");
  } else if (type == "content_block_delta") {
    const json::value& delta = member_or_null(*event, "delta");
    if (core::json_str(delta, "type") == "text_delta") text = member(delta, "text");
  }
  if (text != nullptr && text->is_string() && !text->get_string().empty()) send_text(text->get_string(), out);
}

void LiveMessagesConverter::send_text(std::string_view text, Frames& out) {
  if (!message_started_) {
    message_started_ = true;
    // The counts open at zero because the real ones are known only after re-assembly;
    // "message_delta" brings them.
    send(out, "message_start",
         json::object{{"type", "message_start"},
                      {"message", {{"id", "msg_stream_" + std::to_string(clock_())},
                                   {"type", "message"},
                                   {"role", "assistant"},
                                   {"model", model_},
                                   {"content", json::array()},
                                   {"stop_reason", nullptr},
                                   {"stop_sequence", nullptr},
                                   {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}}}});
  }
  if (!text_block_started_) {
    text_block_started_ = true;
    send(out, "content_block_start",
         json::object{{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  }
  // This must hold exactly the text the deltas carried, because close() checks the final text
  // against it and cuts the remainder by its length.
  streamed_text_.append(text);
  send(out, "content_block_delta",
       json::object{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

Frames LiveMessagesConverter::end() {
  Frames out;
  if (ended_) return out;
  close(out);
  return out;
}

void LiveMessagesConverter::close(Frames& out) {
  auto read = body_.answer(protocol_, model_);
  if (!read) return fail_with(msg::kMessagesAnswerUnparsable, out);
  json::value upstream = std::move(*read);
  if (auto refusal = classify_upstream_result(upstream, protocol_)) return fail_with(*refusal, out);

  // For a Responses upstream this is a copy, so upstream itself stays intact for the sink in all
  // three cases.
  json::value response = protocol_ == Protocol::chat_completions     ? chat_to_responses_response(upstream, tool_names_)
                         : protocol_ == Protocol::anthropic_messages ? messages_to_responses_response(upstream, tool_names_)
                                                             : upstream;
  json::value answer = responses_to_messages_response(response);
  if (answer.is_object()) answer.get_object()["usage"] = client_usage(member_or_null(answer, "usage"));

  std::string final_text;
  for (const std::string& text : message_text_blocks(answer)) final_text += text;
  // The client sees all text as one block, so the blocks are joined before comparing. With "Hel"
  // streamed, a final "Hello" passes and leaves "lo" to send, while "Help!" streamed against
  // "Hello" fails, since sent text cannot be taken back.
  if (!final_text.starts_with(streamed_text_)) return fail_with(msg::kMessagesFinalTextDiffers, out);

  if (!message_started_) {
    message_started_ = true;
    // Nothing was streamed, so the opening message can carry the answer's own fields. Content and
    // stop reason are blanked because the events that follow deliver them.
    json::value opening = answer;
    if (opening.is_object()) {
      opening.get_object()["content"] = json::array();
      opening.get_object()["stop_reason"] = nullptr;
    }
    send(out, "message_start", json::object{{"type", "message_start"}, {"message", std::move(opening)}});
  }

  std::size_t index = 0;
  // A block opened live is sure to be closed here: send_text() gets only non-empty text, and the
  // prefix check then makes final_text non-empty too. Tool blocks start at index 1 after text, or
  // at 0 without it.
  if (!final_text.empty()) {
    if (!text_block_started_) {
      text_block_started_ = true;
      send(out, "content_block_start",
           json::object{
               {"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    }
    if (streamed_text_.size() < final_text.size()) {
      send(out, "content_block_delta",
           json::object{{"type", "content_block_delta"},
                        {"index", 0},
                        {"delta", {{"type", "text_delta"}, {"text", final_text.substr(streamed_text_.size())}}}});
    }
    send(out, "content_block_stop", json::object{{"type", "content_block_stop"}, {"index", 0}});
    index = 1;
  }

  for (json::value& block : tool_use_blocks(answer)) {
    const json::value* input = member(block, "input");
    // The input is written out before the next line empties it in the block. An input of {"a":1}
    // goes out as one delta holding that JSON as a string, after a start event with an empty
    // object.
    std::string partial_json = input != nullptr ? core::write_json(*input) : "null";
    block.get_object()["input"] = json::object();
    send(out, "content_block_start",
         json::object{{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}});
    send(out, "content_block_delta",
         json::object{{"type", "content_block_delta"},
                      {"index", index},
                      {"delta", {{"type", "input_json_delta"}, {"partial_json", partial_json}}}});
    send(out, "content_block_stop", json::object{{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }

  send(out, "message_delta",
       json::object{{"type", "message_delta"},
                    {"delta", {{"stop_reason", member_or_null(answer, "stop_reason")}, {"stop_sequence", nullptr}}},
                    {"usage", member_or_null(answer, "usage")}});
  send(out, "message_stop", json::object{{"type", "message_stop"}});
  ended_ = true;
  if (sink_) {
    // This comes last because it moves the answers away and because emitted_ must already contain
    // "message_stop". Calling finish() before the release is what sets a finished exchange apart
    // from one dropped by fail_with().
    sink_->finish(LiveConversionResult{std::move(upstream), std::move(answer), emitted_, std::nullopt});
    sink_.reset();
  }
}

}  // namespace qv::protocol
