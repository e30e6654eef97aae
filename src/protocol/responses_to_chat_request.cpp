/*
 * Turns a Responses request body into a Chat Completions body together with the tool mapping used
 * to build it. Tools are gathered first, because the mapping they fill is handed to flat_tool_name
 * later, for past calls and for the tool choice. The input items then go in order through
 * ChatRequestBuilder, which holds back tool calls and reasoning until it knows which assistant
 * message takes them. Its finish() comes last and puts the joined system texts in front. A refusal
 * text from any step ends the conversion.
 */
#include "protocol/responses_to_chat_request.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "protocol/input_items.hpp"
#include "protocol/local_checkpoint.hpp"
#include "protocol/messages.hpp"

namespace qv::protocol {
namespace json = boost::json;

namespace {

// Keys that Chat Completions takes under the same name and meaning.
constexpr std::string_view kCopiedKeys[] = {
    "temperature", "top_p", "stream", "max_tokens", "max_completion_tokens", "frequency_penalty", "logit_bias",
    "logprobs", "metadata", "n", "parallel_tool_calls", "presence_penalty", "response_format", "seed",
    "service_tier", "stop", "stream_options", "top_logprobs", "user"};

// A string member read in place; "" when it is missing or not a string.
std::string_view text_member(const json::value& value, std::string_view key) {
  const json::value* found = member(value, key);
  if (found == nullptr || !found->is_string()) return {};
  const json::string& text = found->get_string();
  // The view borrows the value's own storage, so it must not outlive the value or a change to it.
  return {text.data(), text.size()};
}

// A conversation is most of a request, and each of its items becomes a few small
// objects here: they are made at their final size with their members put in
// place, since growing an object rehashes it and an initializer list looks each
// key up again before copying its value in.
json::object object_of(std::size_t capacity) {
  json::object object;
  object.reserve(capacity);
  return object;
}

// Responses gives the URL as a direct member of the part, while Chat nests it: {"image_url": "u"}
// becomes {"type": "image_url", "image_url": {"url": "u", "detail": "auto"}}. A detail named by
// the client is kept.
json::object image_part(const json::value& part) {
  json::object image_url = object_of(2);
  image_url.emplace("url", member_or_null(part, "image_url"));
  const json::value* detail = member(part, "detail");
  image_url.emplace("detail", detail != nullptr ? *detail : json::value("auto"));
  json::object out = object_of(2);
  out.emplace("type", "image_url");
  out.emplace("image_url", std::move(image_url));
  return out;
}

bool is_text_part(std::string_view type) { return type == "input_text" || type == "output_text" || type == "text"; }

// One part that Chat cannot take refuses the whole request, so that the model is not asked about a
// message with a piece silently gone.
std::expected<json::array, std::string> chat_parts(const json::value& content) {
  const InputItems items = responses_input_items(content);
  json::array parts;
  parts.reserve(items.size());
  for (const json::value& part : items) {
    const std::string_view type = text_member(part, "type");
    if (is_text_part(type)) {
      json::object text_part = object_of(2);
      text_part.emplace("type", "text");
      text_part.emplace("text", member_or_null(part, "text"));
      parts.emplace_back(std::move(text_part));
    } else if (type == "input_image") {
      parts.emplace_back(image_part(part));
    } else if (type == "input_file") {
      return std::unexpected(std::string(msg::kFileInputUnsupported));
    } else {
      // A part with no string type also ends here, with nothing between the prefix and the suffix.
      return std::unexpected(fmt::format("{}{}{}", msg::kContentUnsupportedPrefix, type, msg::kContentUnsupportedSuffix));
    }
  }
  return parts;
}

// A string put in as it is (copied once, into the object's own storage), any
// other value as its compact JSON text.
void emplace_value_text(json::object& object, std::string_view key, const json::value& value) {
  if (const json::string* text = value.if_string()) {
    object.emplace(key, json::string_view(text->data(), text->size()));
  } else {
    object.emplace(key, value_text(value));
  }
}

// Builds the message list from items given in conversation order. Calls and reasoning wait in the
// pending members: reasoning, call, call, output becomes one assistant message with two tool_calls
// and the reasoning, then one tool message. finish() moves the list out, so it is the last call
// made on a builder.
class ChatRequestBuilder {
 public:
  explicit ChatRequestBuilder(ToolMapping& mapping, std::size_t items) : mapping_(mapping) {
    // Room for about one message per item and for the system message that finish() inserts.
    messages_.reserve(items + 1);
  }

  std::optional<std::string> add_item(const json::value& item) {
    const std::string_view type = text_member(item, "type");
    // collect_tools has already read these. Returning before the flush keeps such an item from
    // splitting a run of calls.
    if (type == "additional_tools") return std::nullopt;
    if (type == "function_call" || type == "custom_tool_call") {
      add_tool_call(item, type);
      return std::nullopt;
    }
    // Reasoning does not flush, so calls on both sides of it still share one message. The summary
    // is used only when the content gives no text, and the texts of several items are joined
    // without a separator.
    if (type == "reasoning") {
      std::string text = content_text(member_or_null(item, "content"));
      if (text.empty()) text = content_text(member_or_null(item, "summary"));
      pending_reasoning_ += text;
      return std::nullopt;
    }
    // Any other item ends the run of calls. The flush has to come before an output is added, since
    // Chat wants the assistant message with the calls ahead of the tool messages that answer them.
    flush_tool_calls();
    if (type == "function_call_output" || type == "custom_tool_call_output") return add_tool_output(item);
    if (type == "compaction") {
      // Other services' compactions are opaque to a Chat upstream.
      auto checkpoint = local_checkpoint_message(core::json_str(item, "encrypted_content"));
      if (!checkpoint) return std::string(msg::kForeignCompaction);
      messages_.push_back(std::move(*checkpoint));
      return std::nullopt;
    }
    return add_message(item);
  }

  // The message list with the single system message in front.
  json::array finish() {
    // Calls at the very end of the input have had no later item to flush them.
    flush_tool_calls();
    if (system_texts_.empty()) return std::move(messages_);
    // System and developer texts from anywhere in the conversation meet here in the order they
    // were added: "A" and "B" give "A", a blank line, "B".
    std::string system;
    for (std::size_t i = 0; i < system_texts_.size(); ++i) {
      if (i > 0) system += "\n\n";
      system += system_texts_[i];
    }
    json::object message = object_of(2);
    message.emplace("role", "system");
    message.emplace("content", std::move(system));
    messages_.insert(messages_.begin(), std::move(message));
    return std::move(messages_);
  }

  void add_system_text(std::string text) { system_texts_.push_back(std::move(text)); }

 private:
  void add_tool_call(const json::value& item, std::string_view type) {
    std::string name = flat_tool_name(mapping_, text_member(item, "name"), text_member(item, "namespace"));
    json::object function = object_of(2);
    function.emplace("name", std::move(name));
    if (type == "custom_tool_call") {
      // A custom tool's input need not be JSON, but Chat arguments are JSON text, so it is
      // wrapped: the input ls becomes {"input":"ls"}.
      function.emplace("arguments", core::write_json(json::object{{"input", member_or_null(item, "input")}}));
    } else {
      emplace_value_text(function, "arguments", member_or_null(item, "arguments"));
    }
    json::object call = object_of(3);
    call.emplace("id", member_or_null(item, "call_id"));
    call.emplace("type", "function");
    call.emplace("function", std::move(function));
    pending_calls_.emplace_back(std::move(call));
  }

  // Output that is not an array becomes the tool message's content directly. An array is split
  // into joined text and images, and a part of any other type refuses the request.
  std::optional<std::string> add_tool_output(const json::value& item) {
    const json::value& output = member_or_null(item, "output");
    json::object tool_message = object_of(3);
    tool_message.emplace("role", "tool");
    tool_message.emplace("tool_call_id", member_or_null(item, "call_id"));
    if (!output.is_array()) {
      emplace_value_text(tool_message, "content", output);
      messages_.emplace_back(std::move(tool_message));
      return std::nullopt;
    }
    std::string text;
    bool first = true;
    json::array images;
    for (const json::value& part : output.get_array()) {
      const std::string_view type = text_member(part, "type");
      if (is_text_part(type)) {
        // The flag, not text.empty(), decides on the separator, so an empty first part still
        // counts: "" and "b" give a newline and then "b".
        if (!first) text += '\n';
        text += text_member(part, "text");
        first = false;
      } else if (type == "input_image") {
        images.push_back(image_part(part));
      } else {
        return std::string(msg::kToolResultUnconvertible);
      }
    }
    // With images alone the text is empty, but the message is still sent so that the call has its
    // answer.
    tool_message.emplace("content", std::move(text));
    messages_.emplace_back(std::move(tool_message));
    // Chat tool messages carry text only; images follow as the user's own message.
    if (!images.empty()) {
      json::object message = object_of(2);
      message.emplace("role", "user");
      message.emplace("content", std::move(images));
      messages_.emplace_back(std::move(message));
    }
    return std::nullopt;
  }

  std::optional<std::string> add_message(const json::value& item) {
    const std::string_view role = text_member(item, "role");
    const json::value& content = member_or_null(item, "content");
    if (role == "developer" || role == "system") {
      // Chat gets one system message, so these texts are set aside for finish() instead of taking
      // a place in the list.
      system_texts_.push_back(content_text(content));
      return std::nullopt;
    }
    const bool assistant = role == "assistant";
    // An assistant message has room for a third member, reasoning_content. Any role other than
    // assistant, even a missing one, is sent as user.
    json::object message = object_of(assistant ? 3 : 2);
    message.emplace("role", assistant ? "assistant" : "user");
    if (content.is_string()) {
      message.emplace("content", content);
    } else {
      auto parts = chat_parts(content);
      if (!parts) return std::move(parts.error());
      message.emplace("content", std::move(*parts));
    }
    // add_item has flushed the pending calls by now, and they take the reasoning with them; it
    // lands here only when no calls were waiting.
    if (assistant) attach_reasoning(message);
    messages_.emplace_back(std::move(message));
    return std::nullopt;
  }

  void flush_tool_calls() {
    if (pending_calls_.empty()) return;
    json::object message = object_of(4);
    message.emplace("role", "assistant");
    message.emplace("content", nullptr);
    message.emplace("tool_calls", std::move(pending_calls_));
    // The next run of calls starts from a fresh array, whatever the move left behind.
    pending_calls_ = json::array();
    attach_reasoning(message);
    messages_.emplace_back(std::move(message));
  }

  void attach_reasoning(json::object& message) {
    if (pending_reasoning_.empty()) return;
    message["reasoning_content"] = std::move(pending_reasoning_);
    // A moved-from string has unspecified content; clearing it keeps the same reasoning from being
    // attached to a later message.
    pending_reasoning_.clear();
  }

  // Borrowed from the request being built, which must outlive the builder.
  ToolMapping& mapping_;
  std::vector<std::string> system_texts_;
  // Calls of the current run, not yet in messages_.
  json::array pending_calls_;
  // Reasoning waiting for the next assistant message or run of calls.
  std::string pending_reasoning_;
  json::array messages_;
};

// Runs over the whole input before any item is converted, so a call may stand earlier than the
// additional_tools item that brings its tool. The first refusal stops it.
std::optional<std::string> collect_tools(const json::value& body, const InputItems& input,
                                         ToolMapping& mapping) {
  for (const json::value& tool : responses_input_items(member_or_null(body, "tools"))) {
    if (auto refusal = chat_tools_from_responses(mapping, tool, "")) return refusal;
  }
  for (const json::value& item : input) {
    if (core::json_str(item, "type") != "additional_tools") continue;
    for (const json::value& tool : responses_input_items(member_or_null(item, "tools"))) {
      if (auto refusal = chat_tools_from_responses(mapping, tool, "")) return refusal;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<ConvertedRequest, std::string> responses_to_chat_request(const json::value& body) {
  ConvertedRequest result;
  ToolMapping& mapping = result.mapping;
  const InputItems input(member_or_null(body, "input"));
  if (auto refusal = collect_tools(body, input, mapping)) return std::unexpected(std::move(*refusal));

  ChatRequestBuilder builder(mapping, input.size());
  std::string instructions = content_text(member_or_null(body, "instructions"));
  // Added before any item, so the instructions lead the system message.
  if (!instructions.empty()) builder.add_system_text(std::move(instructions));
  for (const json::value& item : input) {
    if (auto refusal = builder.add_item(item)) return std::unexpected(std::move(*refusal));
  }

  json::object out;
  out["model"] = member_or_null(body, "model");
  out["messages"] = builder.finish();
  // Written before the copied keys, so a max_tokens in the body wins: max_output_tokens 500 with
  // max_tokens 300 sends 300.
  if (const json::value* max_output = member(body, "max_output_tokens")) out["max_tokens"] = *max_output;
  for (std::string_view key : kCopiedKeys) {
    if (const json::value* value = member(body, key)) out[key] = *value;
  }
  if (const json::value* effort = member(member_or_null(body, "reasoning"), "effort")) {
    out["reasoning_effort"] = *effort;
  }

  if (!mapping.tools.empty()) {
    // Copied, not moved, because the mapping leaves with the result and must still hold its tools.
    out["tools"] = mapping.tools;
    const json::value* choice = member(body, "tool_choice");
    // A null choice means "the default", which Chat expresses by leaving the key out.
    if (choice != nullptr && !choice->is_null()) {
      if (choice->is_string()) {
        out["tool_choice"] = *choice;
      } else {
        // The chosen tool goes through the same naming as the calls, so that the choice and the
        // history agree on its name.
        std::string name = flat_tool_name(mapping, core::json_str(*choice, "name"), core::json_str(*choice, "namespace"));
        out["tool_choice"] = json::object{{"type", "function"}, {"function", {{"name", std::move(name)}}}};
      }
    }
  } else {
    // The copy loop may have put this key in, and it has no meaning without tools. A tool_choice
    // is not sent either.
    out.erase("parallel_tool_calls");
  }

  if (core::is_true(out.if_contains("stream"))) {
    // A streamed Chat answer reports usage only when asked. Other options of the client are kept,
    // but include_usage is set even over its false, and a value that is not an object is replaced.
    json::value& options = out["stream_options"];
    if (!options.is_object()) options = json::object();
    options.get_object()["include_usage"] = true;
  }

  result.body = std::move(out);
  return result;
}

}  // namespace qv::protocol
