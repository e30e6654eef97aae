/*
 * Turns the frames of a Cursor agent run into client replies and one final chat.completion.
 * chunk() buffers bytes, takes out whole frames and hands each data frame to data_frame, which
 * passes its fields on to the handlers for text and usage, exec requests and blob requests. The
 * handlers add replies to the CursorStep passed along, and collect text, reasoning and tool calls
 * in the stream object. finish_now and fail set the outcome and finished_, after which tick,
 * chunk, end and broken give an empty step. A handler that returns false has already put the
 * outcome into the step.
 */
#include "protocol/cursor_answer.hpp"

#include <sodium.h>

#include <utility>

#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/random_id.hpp"
#include "protocol/cursor_client.hpp"
#include "protocol/cursor_conversation.hpp"
#include "protocol/cursor_error.hpp"
#include "protocol/cursor_messages.hpp"
#include "protocol/cursor_protobuf.hpp"

namespace qv::protocol {

namespace json = boost::json;

namespace {

constexpr std::string_view kToolPrefix = "qelvask-";

// The raw payload of the first field numbered `number`, when there is one. Ids
// and keys are compared and echoed as these bytes: the text reading would
// replace bytes that are not UTF-8.
const std::string* first_payload(const PbMessage& message, std::uint64_t number) {
  for (const PbField& field : message) {
    if (field.number == number) return &field.payload;
  }
  return nullptr;
}

// The request's id and key go back in fields 1 and 15, and the content goes in the field whose
// number is the kind of request answered, such as 10 or 36. The whole is wrapped in field 2 of the
// client message.
std::string exec_reply(std::uint64_t id, std::string_view key, std::uint64_t kind, std::string&& content) {
  std::string reply;
  pb_write_varint_field(reply, 1, id);
  pb_write_bytes_field(reply, 15, key);
  pb_write_string_field(reply, kind, std::move(content));
  std::string message;
  pb_write_string_field(message, 2, std::move(reply));
  return message;
}

std::string context_reply(std::uint64_t id, std::string_view key) {
  std::string environment;
  pb_write_string_field(environment, 4, cursor_client_info());
  std::string inner;
  pb_write_string_field(inner, 1, std::move(environment));
  std::string outer;
  pb_write_string_field(outer, 1, std::move(inner));
  return exec_reply(id, key, 10, std::move(outer));
}

// Field 5 is written once for each tool, so an empty list still gives a valid server entry, only
// without tools.
std::string catalogue_reply(std::uint64_t id, std::string_view key, const std::vector<json::value>& tools) {
  std::string server;
  pb_write_bytes_field(server, 1, kCursorToolNamespace);
  pb_write_bytes_field(server, 2, kCursorToolNamespace);
  pb_write_bytes_field(server, 7, "connected");
  for (const json::value& tool : tools) pb_write_string_field(server, 5, cursor_tool_definition(tool));
  std::string inner;
  pb_write_string_field(inner, 1, std::move(server));
  std::string outer;
  pb_write_string_field(outer, 1, std::move(inner));
  return exec_reply(id, key, 36, std::move(outer));
}

// Refusals and closes travel in field 5 of the client message, not in field 2 as answers do;
// inside it, field 2 is the refusal and field 1 the close.
std::string exec_refusal(std::uint64_t id) {
  std::string refusal;
  pb_write_varint_field(refusal, 1, id);
  pb_write_bytes_field(refusal, 2, "not available");
  std::string control;
  pb_write_string_field(control, 2, std::move(refusal));
  std::string message;
  pb_write_string_field(message, 5, std::move(control));
  return message;
}

std::string exec_close(std::uint64_t id) {
  std::string inner;
  pb_write_varint_field(inner, 1, id);
  std::string close;
  pb_write_string_field(close, 1, std::move(inner));
  std::string control;
  pb_write_string_field(control, 1, std::move(close));
  std::string message;
  pb_write_string_field(message, 5, std::move(control));
  return message;
}

std::string blob_reply(std::uint64_t id, std::uint64_t kind, std::string&& content) {
  std::string reply;
  pb_write_varint_field(reply, 1, id);
  pb_write_string_field(reply, kind, std::move(content));
  std::string message;
  pb_write_string_field(message, 3, std::move(reply));
  return message;
}

std::string blob_found(std::uint64_t id, std::string_view bytes) {
  std::string found;
  pb_write_bytes_field(found, 1, bytes);
  return blob_reply(id, 2, std::move(found));
}

// Found and missing blobs both answer under kind 2. The inner field tells them apart: 1 holds the
// bytes, 2 the error.
std::string blob_missing(std::uint64_t id) {
  std::string error;
  pb_write_bytes_field(error, 1, "blob not found");
  std::string missing;
  pb_write_string_field(missing, 2, std::move(error));
  return blob_reply(id, 2, std::move(missing));
}

// The cached, cache-write and reasoning counts are given as details and not added to the total:
// input 100, output 20 and cached 80 give a total of 120.
json::value turn_end_usage(const PbMessage& turn_end) {
  const std::uint64_t input = pb_find_varint_field(turn_end, 1);
  const std::uint64_t output = pb_find_varint_field(turn_end, 2);
  return json::object{
      {"completion_tokens", output},
      {"completion_tokens_details", json::object{{"reasoning_tokens", pb_find_varint_field(turn_end, 5)}}},
      {"prompt_tokens", input},
      {"prompt_tokens_details", json::object{{"cache_write_tokens", pb_find_varint_field(turn_end, 4)},
                                             {"cached_tokens", pb_find_varint_field(turn_end, 3)}}},
      {"total_tokens", input + output}};
}

// Makes the id a single line for the client: "call_1\nfc_2" becomes "call_1__fc_2". cursor_call_id
// in cursor_conversation.cpp turns "__fc_" back when the client's next request names the call, so
// the two must change together.
std::string replace_line_feeds(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c == '\n') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Storing the same bytes twice gives the same digest and leaves one entry.
std::string cursor_blob_store(CursorBlobStore& store, std::string_view bytes) {
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  store.blobs.insert_or_assign(digest, std::string(bytes));
  return digest;
}

std::string cursor_heartbeat_message() {
  std::string message;
  pb_write_bytes_field(message, 7, "");
  return message;
}

// The blob store is held by reference and must outlive the stream. Usage starts as zeros, which is
// what the answer reports when no turn end arrives.
CursorAnswerStream::CursorAnswerStream(const CursorBlobStore& blobs, std::vector<json::value> tools,
                                       json::value request_model)
    : blobs_(blobs),
      tools_(std::move(tools)),
      request_model_(std::move(request_model)),
      usage_(json::object{{"completion_tokens", 0}, {"prompt_tokens", 0}, {"total_tokens", 0}}) {}

// Replies already in the step are kept; only the outcome is set.
CursorStep CursorAnswerStream::fail(CursorStep step, std::string text) {
  finished_ = true;
  step.outcome = std::unexpected(std::move(text));
  return step;
}

// Builds the answer from what was collected. It needs a turn end or at least one call, and also
// some text or a call: a turn that gave only reasoning is reported as incomplete.
CursorStep CursorAnswerStream::finish_now(CursorStep step) {
  finished_ = true;
  const bool has_calls = !tool_calls_.empty();
  if (!(turn_ended_ || has_calls) || (text_.empty() && !has_calls)) {
    step.outcome = std::unexpected(std::string(msg::kCursorAnswerIncomplete));
    return step;
  }
  json::object message{{"content", text_}, {"role", "assistant"}};
  if (!reasoning_.empty()) message["reasoning_content"] = reasoning_;
  if (has_calls) message["tool_calls"] = tool_calls_;
  // A call decides the finish reason even when there is text too; the text is still sent as
  // content.
  json::object choice{{"finish_reason", has_calls ? "tool_calls" : "stop"}, {"index", 0}, {"message", std::move(message)}};
  step.outcome = json::value(json::object{{"choices", json::array{std::move(choice)}},
                                          {"id", "chatcmpl-" + core::new_uuid_v4()},
                                          {"model", request_model_},
                                          {"object", "chat.completion"},
                                          {"usage", usage_}});
  return step;
}

CursorStep CursorAnswerStream::tick() {
  CursorStep step;
  if (finished_) return step;
  step.replies.push_back(cursor_heartbeat_message());
  return step;
}

CursorStep CursorAnswerStream::broken() {
  if (finished_) return {};
  return fail({}, msg::kCursorStreamBroken);
}

CursorStep CursorAnswerStream::end() {
  if (finished_) return {};
  // Calls the service announced and never sent make the answer a fragment, not a turn.
  if (announced_calls_outstanding()) return fail({}, msg::kCursorAnswerInterrupted);
  // Calls alone are enough to end well without a turn end, since the check above has ruled out
  // that announced ones are still to come.
  if (turn_ended_ || !tool_calls_.empty()) return finish_now({});
  return fail({}, msg::kCursorAnswerInterrupted);
}

// Bytes may stop in the middle of a frame or carry several frames. Every frame completed by this
// chunk is handled in order, and the loop stops at the first one that ends the exchange.
CursorStep CursorAnswerStream::chunk(std::string_view bytes) {
  CursorStep step;
  if (finished_) return step;
  if (auto appended = append_connect_chunk(buffer_, bytes); !appended) return fail(std::move(step), appended.error());
  while (!finished_) {
    auto frame = take_connect_frame(buffer_);
    if (!frame) return fail(std::move(step), frame.error());
    // No whole frame is left; the remainder stays in buffer_ until the next chunk.
    if (!*frame) break;
    if ((*frame)->end_of_stream()) {
      auto document = core::parse_json((*frame)->payload);
      if (!document) return fail(std::move(step), msg::kCursorEndFrameInvalid);
      // An error object in the closing frame takes precedence over everything collected so far,
      // and its outcome is an error document, not a failure text.
      if (const json::value* error = core::member(*document, "error"); error && error->is_object()) {
        finished_ = true;
        step.outcome = cursor_connect_error(200, *document);
        return step;
      }
      if (announced_calls_outstanding()) return fail(std::move(step), msg::kCursorAnswerInterrupted);
      // A closing frame without an error stands for the turn end, so an answer whose turn end
      // update never came can still succeed.
      turn_ended_ = true;
      return finish_now(std::move(step));
    }
    if (!data_frame((*frame)->payload, step)) return step;
    // Tested after each data frame that leaves the exchange open, so the total can pass the limit
    // by what one frame added before the run fails.
    if (collected_size() > kCursorAnswerLimit) return fail(std::move(step), msg::kCursorAnswerTooLarge);
  }
  return step;
}

std::size_t CursorAnswerStream::collected_size() const { return text_.size() + reasoning_.size() + tool_calls_size_; }

bool CursorAnswerStream::data_frame(std::string_view payload, CursorStep& step) {
  auto message = pb_parse_fields(payload);
  if (!message) {
    step = fail(std::move(step), message.error());
    return false;
  }
  // One frame may hold several of these fields. The first handler to end the exchange stops the
  // loop, so nothing after it adds replies.
  for (const PbField& field : *message) {
    bool going = true;
    if (field.number == 1) going = interaction_update(field.payload, step);
    if (field.number == 2) going = exec_request(field.payload, step);
    if (field.number == 4) going = blob_request(field.payload, step);
    if (!going) return false;
  }
  return true;
}

bool CursorAnswerStream::interaction_update(std::string_view payload, CursorStep& step) {
  auto update = pb_parse_fields(payload);
  if (!update) {
    step = fail(std::move(step), update.error());
    return false;
  }
  for (const PbField& field : *update) {
    // Each field is parsed as a message before its number is looked at, so a malformed payload
    // fails the run even under a number that is otherwise ignored.
    auto content = pb_parse_fields(field.payload);
    if (!content) {
      step = fail(std::move(step), content.error());
      return false;
    }
    switch (field.number) {
      case 1:
        text_ += pb_find_bytes_field(*content, 1);
        break;
      case 4:
        reasoning_ += pb_find_bytes_field(*content, 1);
        break;
      case 14:
        // Usage is stored before finish_now can run, because finish_now copies it into the answer.
        usage_ = turn_end_usage(*content);
        turn_ended_ = true;
        // A turn end ahead of the calls it announced is not the end of the answer.
        if (announced_calls_outstanding()) break;
        // Calls collected without an announced count keep the exchange open here, as more may
        // follow. A later announcement, the closing frame or the body's end then finishes it.
        if (tool_calls_.empty()) {
          step = finish_now(std::move(step));
          return false;
        }
        break;
      case 27:
        // The announcement may come after the calls, so completeness is tested at once. A count of
        // 0 is neither outstanding nor complete and changes nothing.
        expected_calls_ = pb_find_varint_field(*content, 1);
        if (announced_calls_complete()) {
          turn_ended_ = true;
          step = finish_now(std::move(step));
          return false;
        }
        break;
      default:
        break;
    }
  }
  return true;
}

// Answers the environment and tool catalogue requests directly, collects tool calls, and refuses a
// request that holds none of the three known fields.
bool CursorAnswerStream::exec_request(std::string_view payload, CursorStep& step) {
  auto request = pb_parse_fields(payload);
  if (!request) {
    step = fail(std::move(step), request.error());
    return false;
  }
  const std::uint64_t id = pb_find_varint_field(*request, 1);
  const std::string* key_bytes = first_payload(*request, 15);
  const std::string_view key = key_bytes ? std::string_view(*key_bytes) : std::string_view();
  bool answered = false;
  bool tool_call = false;
  for (const PbField& field : *request) {
    if (field.number == 10) {
      step.replies.push_back(context_reply(id, key));
      answered = true;
    } else if (field.number == 11) {
      if (auto collected = collect_tool_call(field.payload); !collected) {
        step = fail(std::move(step), collected.error());
        return false;
      }
      answered = true;
      tool_call = true;
    } else if (field.number == 36) {
      step.replies.push_back(catalogue_reply(id, key, tools_));
      answered = true;
    }
  }
  if (!answered) step.replies.push_back(exec_refusal(id));
  // An answered or refused request is closed at once. A tool call gets neither a reply nor a
  // close, because its result is not known within this run.
  if (!tool_call) step.replies.push_back(exec_close(id));
  // With two calls announced, the first one leaves the exchange open and the second finishes it
  // here, without waiting for a turn end.
  if (announced_calls_complete()) {
    turn_ended_ = true;
    step = finish_now(std::move(step));
    return false;
  }
  return true;
}

bool CursorAnswerStream::blob_request(std::string_view payload, CursorStep& step) {
  auto request = pb_parse_fields(payload);
  if (!request) {
    step = fail(std::move(step), request.error());
    return false;
  }
  const std::uint64_t id = pb_find_varint_field(*request, 1);
  for (const PbField& field : *request) {
    if (field.number == 2) {
      auto get = pb_parse_fields(field.payload);
      if (!get) {
        step = fail(std::move(step), get.error());
        return false;
      }
      const std::string* blob_id = first_payload(*get, 1);
      // A request without an id is treated like an unknown id: the service gets "blob not found"
      // and the run goes on.
      auto found = blob_id ? blobs_.blobs.find(*blob_id) : blobs_.blobs.end();
      step.replies.push_back(found != blobs_.blobs.end() ? blob_found(id, found->second) : blob_missing(id));
    } else if (field.number == 3) {
      // What the service stores is its own business: acknowledged, not kept.
      step.replies.push_back(blob_reply(id, 3, std::string()));
    }
  }
  return true;
}

// Turns one call into the Chat tool_calls form and appends it. An error makes exec_request fail
// the whole run, and nothing is appended then.
std::expected<void, std::string> CursorAnswerStream::collect_tool_call(std::string_view payload) {
  auto call = pb_parse_fields(payload);
  if (!call) return std::unexpected(call.error());
  std::string name = pb_find_bytes_field(*call, 5);
  if (name.empty()) {
    name = pb_find_bytes_field(*call, 1);
    // The fallback name may carry the prefix more than once: "qelvask-qelvask-read" becomes
    // "read". A name taken from field 5 is left as it is.
    std::string_view rest = name;
    while (rest.starts_with(kToolPrefix)) rest.remove_prefix(kToolPrefix.size());
    name = std::string(rest);
  }
  // The client can only run tools it offered, so a call to any other name is an error and is not
  // passed on.
  bool offered = false;
  for (const json::value& tool : tools_) {
    if (core::json_str(core::member_or_null(tool, "function"), "name") == name) {
      offered = true;
      break;
    }
  }
  if (!offered) return std::unexpected(std::string(msg::kCursorUnknownToolCall));

  // Each field 2 is one argument, a key with an encoded value. A missing value becomes null, and a
  // repeated key keeps the last value.
  json::object arguments;
  for (const PbField& field : *call) {
    if (field.number != 2) continue;
    auto entry = pb_parse_fields(field.payload);
    if (!entry) return std::unexpected(entry.error());
    std::string key = pb_find_bytes_field(*entry, 1);
    json::value value = nullptr;
    if (const std::string* encoded = first_payload(*entry, 2)) {
      auto read = pb_read_value(*encoded, 0);
      if (!read) return std::unexpected(read.error());
      value = std::move(*read);
    }
    arguments[key] = std::move(value);
  }
  std::string id = replace_line_feeds(pb_find_bytes_field(*call, 3));
  // The client must name the call when it returns the result, so a call without an id gets a fresh
  // one.
  if (id.empty()) id = "call_" + core::new_uuid_v4();
  json::value tool_call = json::object{
      {"function", json::object{{"arguments", core::write_json(arguments)}, {"name", name}}},
      {"id", std::move(id)},
      {"type", "function"}};
  // Measured before the move below empties tool_call; collected_size() counts these bytes towards
  // the limit.
  tool_calls_size_ += core::write_json(tool_call).size();
  tool_calls_.push_back(std::move(tool_call));
  return {};
}

}  // namespace qv::protocol
