/*
 * Feeds upstream bytes through an SSE parser and turns each event into frames for a Chat or Gemini
 * client. While events arrive, the state records which text, reasoning and calls have gone out.
 * The terminal event brings the whole answer, which is compared with that record so that only the
 * missing remainder is sent before the closing frames. Errors close the stream early, and once
 * `ended_` is set the public calls return nothing.
 */
#include "protocol/responses_to_chat_and_gemini_stream.hpp"

#include <utility>

#include <boost/json/array.hpp>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/utf8.hpp"
#include "protocol/responses_to_chat_and_gemini_answer.hpp"
#include "protocol/client_messages.hpp"
#include "protocol/input_items.hpp"
#include "protocol/messages.hpp"

namespace qv::protocol {

namespace json = boost::json;

namespace {

// Bounds in bytes, 32 MiB, what may wait in the parser together with the piece being fed.
constexpr std::size_t kPendingCap = 33554432;

// No finish reason is set in these frames; for Gemini it comes only with the last frame, built in
// finish().
json::value gemini_frame(json::value part) {
  return json::object{{"candidates", json::array{json::object{
                                         {"index", 0},
                                         {"content", json::object{{"role", "model"},
                                                                  {"parts", json::array{std::move(part)}}}}}}}};
}

}  // namespace

std::string sse_data_frame(const json::value& value) {
  std::string frame = "data: ";
  core::append_json(frame, value);
  frame += "\n\n";
  return frame;
}

ClientStreamState::ClientStreamState(Protocol client_protocol)
    : ClientStreamState(client_protocol, core::now_unix_secs()) {}

// The creation time is fixed once per stream, so that all Chat chunks carry the same value.
ClientStreamState::ClientStreamState(Protocol client_protocol, std::uint64_t created_secs)
    : gemini_(client_protocol == Protocol::gemini), created_(created_secs) {}

std::vector<ClientStreamItem> ClientStreamState::feed(std::string_view bytes) {
  std::vector<ClientStreamItem> out;
  if (ended_) return out;
  // The size is checked before the parser takes the bytes, so its buffer cannot grow past the cap.
  // A piece that does not fit is dropped whole and reported as a transport error, not as a frame.
  if (parser_.buffered_bytes() + bytes.size() > kPendingCap) {
    ended_ = true;
    out.emplace_back(std::unexpected(std::string(msg::kClientFrameTooLarge)));
    return out;
  }
  parser_.feed(bytes);
  drain(out);
  return out;
}

std::vector<ClientStreamItem> ClientStreamState::end() {
  std::vector<ClientStreamItem> out;
  if (ended_) return out;
  // Ending the parser comes before the last drain, so that an event it yields only at the end of
  // input is still handled before the stream is judged unfinished.
  parser_.end();
  drain(out);
  if (ended_) return out;
  // `finished_` means that a terminal event was converted; `ended_` means that no more output may
  // follow. A body that closes without a terminal event gets an error frame here.
  if (!finished_) error_frame(json::object{{"message", msg::kClientStreamUnfinished}}, out);
  ended_ = true;
  return out;
}

std::vector<ClientStreamItem> ClientStreamState::fail(std::string_view message) {
  std::vector<ClientStreamItem> out;
  if (ended_) return out;
  ended_ = true;
  out.emplace_back(std::unexpected(std::string(message)));
  return out;
}

void ClientStreamState::drain(std::vector<ClientStreamItem>& out) {
  // The flag is tested again before each event because handling one may send an error frame, after
  // which the remaining buffered events must not be converted.
  while (!ended_) {
    auto payload = parser_.next_event();
    if (!payload) return;
    // A stray invalid byte in one delta must not cost the client the whole event:
    // it is read with U+FFFD in its place. "[DONE]" markers, comments and other
    // text that is no JSON carry nothing.
    auto event = core::parse_json(core::replace_invalid_utf8(*payload));
    if (event) handle(*event, out);
  }
}

void ClientStreamState::handle(const json::value& event, std::vector<ClientStreamItem>& out) {
  const std::string type = core::json_str(event, "type");
  const json::value& response = member_or_null(event, "response");
  // The id and model are remembered because delta events need not repeat them, yet every Chat
  // chunk has to name them. An event carrying neither leaves the earlier values in place.
  if (const json::value& id = member_or_null(response, "id"); id.is_string()) {
    stream_id_ = id.as_string();
  } else if (const json::value& response_id = member_or_null(event, "response_id"); response_id.is_string()) {
    stream_id_ = response_id.as_string();
  }
  if (const json::value& model = member_or_null(response, "model"); model.is_string()) model_ = model;

  // A non-null "error" member counts as a failure whatever the event type. This is tested before
  // the terminal types, so such an event cannot end the stream as a success.
  if (type == "error" || type == "response.failed" || !member_or_null(event, "error").is_null()) {
    error_frame(event, out);
    return;
  }
  if (type == "response.completed" || type == "response.incomplete") {
    // A terminal event that carries no response object holds no answer to end
    // the stream with: the client is told so, as a Messages client is.
    if (!response.is_object()) {
      error_frame(json::object{{"message", msg::kMessagesAnswerUnparsable}}, out);
      return;
    }
    finish(response, out);
    return;
  }
  // Both client shapes need this record: finish() compares it with the final answer to find out
  // what is still owed.
  if (type == "response.output_text.delta") streamed_text_ += core::json_str(event, "delta");
  if (type == "response.reasoning_summary_text.delta") streamed_reasoning_ += core::json_str(event, "delta");
  if (gemini_) {
    handle_gemini(type, event, out);
  } else {
    handle_chat(type, event, out);
  }
}

void ClientStreamState::handle_chat(std::string_view type, const json::value& event,
                                    std::vector<ClientStreamItem>& out) {
  if (type == "response.output_text.delta") {
    out.emplace_back(chat_chunk(json::object{{"content", member_or_null(event, "delta")}}));
  } else if (type == "response.reasoning_summary_text.delta") {
    out.emplace_back(chat_chunk(json::object{{"reasoning_content", member_or_null(event, "delta")}}));
  } else if (type == "response.output_item.added") {
    const json::value& item = member_or_null(event, "item");
    if (core::json_str(item, "type") != "function_call") return;
    const std::string item_id = core::json_str(item, "id");
    // A repeated announcement of the same item was already sent with its index;
    // sending it again would show the client the call twice.
    if (!item_id.empty() && tool_calls_.contains(item_id)) return;
    // The index is taken once per call and reused by all its argument chunks, since that is how a
    // Chat client joins them.
    ToolCall call{next_tool_index_++, core::json_str(item, "call_id"), {}};
    // Marks the call as shown, so that the final answer only completes its arguments and does not
    // send it a second time.
    emitted_calls_.insert(call.call_id);
    json::object tool_call{{"index", call.index},
                           {"id", member_or_null(item, "call_id")},
                           {"type", "function"},
                           {"function", json::object{{"name", member_or_null(item, "name")}, {"arguments", ""}}}};
    // An item without an id still gets its arguments completed at the end.
    // Appended rather than joined with operator+, which g++ 12 at -O2 falsely reports
    // as an overlapping copy (-Wrestrict).
    std::string key = item_id;
    if (key.empty()) {
      // The leading NUL byte keeps these keys apart from ordinary item ids, and the index keeps
      // them apart from each other: the call with index 2 gets a NUL followed by "2".
      key.push_back('\0');
      key += std::to_string(call.index);
    }
    tool_calls_.emplace(std::move(key), std::move(call));
    out.emplace_back(chat_chunk(json::object{{"tool_calls", json::array{std::move(tool_call)}}}));
  } else if (type == "response.function_call_arguments.delta") {
    auto call = tool_calls_.find(core::json_str(event, "item_id"));
    // A delta for an item that was not announced has no index to go out under. Its text is left to
    // the final answer, which send_final_tool_calls() compares with what was sent.
    if (call == tool_calls_.end()) return;
    call->second.arguments += core::json_str(event, "delta");
    out.emplace_back(chat_chunk(json::object{
        {"tool_calls", json::array{json::object{
                           {"index", call->second.index},
                           {"function", json::object{{"arguments", member_or_null(event, "delta")}}}}}}}));
  }
}

void ClientStreamState::handle_gemini(std::string_view type, const json::value& event,
                                      std::vector<ClientStreamItem>& out) {
  if (type == "response.output_text.delta") {
    out.emplace_back(sse_data_frame(gemini_frame(json::object{{"text", member_or_null(event, "delta")}})));
  } else if (type == "response.reasoning_summary_text.delta") {
    out.emplace_back(
        sse_data_frame(gemini_frame(json::object{{"text", member_or_null(event, "delta")}, {"thought", true}})));
  } else if (type == "response.output_item.done") {
    const json::value& item = member_or_null(event, "item");
    if (core::json_str(item, "type") != "function_call") return;
    // A call that was already sent whole must not reach the client twice.
    const std::string call_id = core::json_str(item, "call_id");
    if (!call_id.empty() && emitted_calls_.contains(call_id)) return;
    emitted_calls_.insert(call_id);
    out.emplace_back(sse_data_frame(gemini_frame(gemini_function_call(
        member_or_null(item, "call_id"), member_or_null(item, "name"), member_or_null(item, "arguments")))));
  }
}

// Brings the client from what was streamed to what the final answer holds. With "Hel" streamed and
// "Hello" final, it sends "lo"; equal texts send nothing. With "Help" streamed, the sent text
// cannot be taken back, so the stream ends with an error frame and the result is false.
bool ClientStreamState::reconcile(std::string_view field, std::string& streamed, const std::string& reference,
                                  std::vector<ClientStreamItem>& out) {
  if (reference == streamed) return true;
  if (!reference.starts_with(streamed)) {
    // Kept besides the error frame so that the caller can tell this refusal from other errors
    // through refusal().
    refusal_ = msg::kClientStreamInconsistent;
    error_frame(json::object{{"message", msg::kClientStreamInconsistent}}, out);
    return false;
  }
  std::string rest = reference.substr(streamed.size());
  streamed = reference;
  // The field name is the Chat one for both clients; for Gemini it only decides whether the part
  // is marked as a thought.
  const bool thought = field == "reasoning_content";
  if (gemini_) {
    json::object part{{"text", rest}};
    if (thought) part["thought"] = true;
    out.emplace_back(sse_data_frame(gemini_frame(std::move(part))));
  } else {
    out.emplace_back(chat_chunk(json::object{{field, rest}}));
  }
  return true;
}

// Takes the message in Chat form for both clients and matches its calls with the shown ones by
// call id. Chat may need the rest of a call's arguments, while a Gemini call has already gone out
// whole.
void ClientStreamState::send_final_tool_calls(const json::value& message, std::vector<ClientStreamItem>& out) {
  const json::value& calls = member_or_null(message, "tool_calls");
  if (!calls.is_array()) return;
  for (const json::value& call : calls.as_array()) {
    const std::string call_id = core::json_str(call, "id");
    const json::value& function = member_or_null(call, "function");
    if (emitted_calls_.contains(call_id)) {
      if (gemini_) continue;
      // Arguments that arrived only with the finished item (or only in part)
      // are completed, so that the client runs the call the answer holds.
      for (auto& [item_id, streamed] : tool_calls_) {
        if (streamed.call_id != call_id) continue;
        const std::string arguments = core::json_str(function, "arguments");
        // Only a true continuation is sent: after '{"a"' the final '{"a":1}' adds ':1}' under the
        // same index. Equal arguments add nothing.
        if (arguments.size() > streamed.arguments.size() && arguments.starts_with(streamed.arguments)) {
          std::string rest = arguments.substr(streamed.arguments.size());
          streamed.arguments = arguments;
          out.emplace_back(chat_chunk(json::object{
              {"tool_calls",
               json::array{json::object{{"index", streamed.index},
                                        {"function", json::object{{"arguments", std::move(rest)}}}}}}}));
        }
        break;
      }
      continue;
    }
    emitted_calls_.insert(call_id);
    if (gemini_) {
      out.emplace_back(sse_data_frame(gemini_frame(gemini_function_call(
          member_or_null(call, "id"), member_or_null(function, "name"), member_or_null(function, "arguments")))));
      continue;
    }
    // The call was never announced, so it goes out in one chunk with its id, name and full
    // arguments. The converted answer has no index, so the next free one is added: after calls 0
    // and 1 it is 2.
    json::object tool_call = call.is_object() ? call.as_object() : json::object{};
    tool_call["index"] = next_tool_index_++;
    out.emplace_back(chat_chunk(json::object{{"tool_calls", json::array{std::move(tool_call)}}}));
  }
}

void ClientStreamState::finish(const json::value& response, std::vector<ClientStreamItem>& out) {
  // The Chat form is built even for a Gemini client, because it joins all text and all reasoning
  // into single strings that can be compared with the streamed ones. It always holds one choice
  // with a message, which the at() calls rely on.
  json::value reference = convert_responses_result(response, Protocol::chat_completions, created_);
  const json::value& message = reference.at("choices").at(0).at("message");
  // A failed comparison has already sent an error frame and ended the stream, so no calls or
  // closing frames may follow it.
  if (!reconcile("content", streamed_text_, core::json_str(message, "content"), out)) return;
  if (!reconcile("reasoning_content", streamed_reasoning_, core::json_str(message, "reasoning_content"), out)) return;
  send_final_tool_calls(message, out);

  if (gemini_) {
    json::value answer = convert_responses_result(response, Protocol::gemini);
    // The content has gone out in earlier frames, so the parts are emptied to keep the client from
    // reading it twice. The finish reason and usage remain.
    answer.at("candidates").at(0).at("content").as_object()["parts"] = json::array{};
    out.emplace_back(sse_data_frame(answer));
  } else {
    json::object delta;
    // An answer without any content reaches this point with no chunk sent, so the role must go
    // into the closing chunk.
    if (!role_sent_) delta["role"] = "assistant";
    role_sent_ = true;
    const json::value& finish_reason = reference.at("choices").at(0).at("finish_reason");
    json::object chunk{{"id", member_or_null(response, "id")},
                       {"object", "chat.completion.chunk"},
                       {"created", created_},
                       {"model", member_or_null(response, "model")},
                       {"choices", json::array{json::object{
                                       {"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}}}}};
    out.emplace_back(sse_data_frame(chunk));
    // The same chunk is reused for usage, with no choices, after the one that carries the finish
    // reason. The "[DONE]" marker has to come last, because clients stop reading there.
    chunk["choices"] = json::array{};
    chunk["usage"] = reference.at("usage");
    out.emplace_back(sse_data_frame(chunk));
    out.emplace_back(std::string("data: [DONE]\n\n"));
  }
  // Set only after the closing frames are queued, so end() adds an error frame for every stream
  // that did not get this far.
  finished_ = true;
}

// Chunks that add content are built here, so the first of them carries the role whether it holds
// text, reasoning or a call. The finish reason stays null until finish() writes its own chunk.
std::string ClientStreamState::chat_chunk(json::object delta) {
  // Client libraries take the role from the first chunk of a choice and refuse a
  // stream that never names it.
  if (!role_sent_) delta["role"] = "assistant";
  role_sent_ = true;
  return sse_data_frame(json::object{
      {"id", stream_id_},
      {"object", "chat.completion.chunk"},
      {"created", created_},
      {"model", model_},
      {"choices", json::array{json::object{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", nullptr}}}}});
}

// Both client shapes get the same error form. Ending the stream here is what stops drain() and
// keeps a later end() from adding a second error.
void ClientStreamState::error_frame(json::value error, std::vector<ClientStreamItem>& out) {
  out.emplace_back(sse_data_frame(json::object{{"error", std::move(error)}}));
  ended_ = true;
}

}  // namespace qv::protocol
