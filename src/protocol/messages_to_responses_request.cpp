/*
 * Rewrites a Messages request body as a Responses body. Each message goes through one
 * InputBuilder, which gathers texts and images as pending parts and closes them into a message
 * item when a tool block or the end of the message comes. The first refusal stops the conversion
 * and becomes the error result. The other settings are then mapped one by one. Objects and arrays
 * are built in the caller's storage, because Boost.JSON moves between containers cheaply only when
 * both use the same storage and copies otherwise.
 */
#include "protocol/messages_to_responses_request.hpp"

#include <optional>
#include <string_view>

#include <fmt/core.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "protocol/input_items.hpp"
#include "protocol/messages.hpp"

namespace qv::protocol {
namespace json = boost::json;

namespace {

// Messages images name their bytes by source; Responses takes one URL, with
// inline bytes as a data URL.
std::string image_url(const json::value& block) {
  // A base64 source with media type "image/png" and data "AAAA" gives
  // "data:image/png;base64,AAAA"; a source of any other type gives its "url" member.
  const json::value& source = member_or_null(block, "source");
  if (core::json_str(source, "type") == "base64") {
    return fmt::format("data:{};base64,{}", core::json_str(source, "media_type"), core::json_str(source, "data"));
  }
  return core::json_str(source, "url");
}

json::object image_part(const json::value& block, const json::storage_ptr& sp) {
  return json::object({{"type", "input_image"}, {"image_url", image_url(block)}}, sp);
}

// A string result stays a string and any other content becomes a list of parts. The item built
// from this output has no error flag, so a failed call is marked in the text: "no file" becomes
// "Error: no file".
std::expected<json::value, std::string> tool_result_output(const json::value& block, const json::storage_ptr& sp) {
  const json::value& content = member_or_null(block, "content");
  const bool error = core::is_true(member(block, "is_error"));
  if (content.is_string()) {
    if (!error) return json::value(content, sp);
    std::string text(content.get_string());
    return json::value("Error: " + text, sp);
  }
  json::array parts(sp);
  // A list has no single text to prefix, so the mark becomes a part of its own, ahead of the
  // others. It is present even when the content is empty.
  if (error) parts.push_back(json::object({{"type", "input_text"}, {"text", "Error:"}}, sp));
  for (const json::value& item : responses_input_items(content)) {
    std::string type = core::json_str(item, "type");
    if (type == "text") {
      parts.push_back(json::object({{"type", "input_text"}, {"text", member_or_null(item, "text")}}, sp));
    } else if (type == "image") {
      parts.push_back(image_part(item, sp));
    } else {
      // One part of another type refuses the whole result, so that no content is dropped
      // unnoticed.
      return std::unexpected(std::string(msg::kToolResultUnconvertible));
    }
  }
  return json::value(std::move(parts));
}

// Collects the input items of a conversation. Call add_message once for each message, in order,
// then finish once, which moves the items out. Between messages pending_ is empty, since each
// successful add_message ends with a flush. After a refusal the pending parts remain, so the
// builder must not be used further.
class InputBuilder {
 public:
  explicit InputBuilder(json::storage_ptr sp) : sp_(sp), pending_(sp), items_(sp) {}

  std::optional<std::string> add_message(const json::value& message) {
    role_ = core::json_str(message, "role");
    // Only the assistant's text counts as output; every other role gets input_text, while the role
    // itself is passed on unchanged.
    text_type_ = role_ == "assistant" ? "output_text" : "input_text";
    const json::value& content = member_or_null(message, "content");
    // Handled apart because the item view would wrap the string as a role and content pair without
    // a block type, which add_block does not accept.
    if (content.is_string()) {
      pending_.push_back(json::object({{"type", text_type_}, {"text", content}}, sp_));
      flush();
      return std::nullopt;
    }
    for (const json::value& block : responses_input_items(content)) {
      if (auto refusal = add_block(block)) return refusal;
    }
    flush();
    return std::nullopt;
  }

  json::array finish() { return std::move(items_); }

 private:
  std::optional<std::string> add_block(const json::value& block) {
    std::string type = core::json_str(block, "type");
    if (type == "text") {
      pending_.push_back(json::object({{"type", text_type_}, {"text", member_or_null(block, "text")}}, sp_));
    } else if (type == "image") {
      pending_.push_back(image_part(block, sp_));
    } else if (type == "tool_use") {
      // Closes the text gathered so far, which keeps the order of blocks: text, tool_use, text
      // become a message, a function_call and a second message.
      flush();
      // Responses carries arguments as JSON text, not as an object, so an input of {"a":1} is
      // written out as a string.
      items_.push_back(json::object({{"type", "function_call"},
                                     {"call_id", member_or_null(block, "id")},
                                     {"name", member_or_null(block, "name")},
                                     {"arguments", core::write_json(member_or_null(block, "input"))}},
                                    sp_));
    } else if (type == "tool_result") {
      flush();
      auto output = tool_result_output(block, sp_);
      // Ends the whole conversion; the caller passes this text on as its error.
      if (!output) return std::move(output.error());
      items_.push_back(json::object({{"type", "function_call_output"},
                                     {"call_id", member_or_null(block, "tool_use_id")},
                                     {"output", std::move(*output)}},
                                    sp_));
    } else if (type == "thinking") {
      // Placed at once, ahead of text still pending, so that reasoning precedes
      // the answer it led to. The signature stays behind: only the service that
      // issued it can check it.
      items_.push_back(json::object(
          {{"type", "reasoning"},
           {"summary", json::array(sp_)},
           {"content", json::array({json::object({{"type", "reasoning_text"}, {"text", member_or_null(block, "thinking")}},
                                                 sp_)},
                                   sp_)}},
          sp_));
    } else if (type != "redacted_thinking") {
      // A redacted_thinking block is left out without a refusal, while any other unknown type is
      // refused by name.
      return fmt::format("{}{}{}", msg::kMessagesContentUnsupportedPrefix, type, msg::kMessagesContentUnsupportedSuffix);
    }
    return std::nullopt;
  }

  void flush() {
    // Without this check a message made up only of tool results would leave an empty message item
    // behind them.
    if (pending_.empty()) return;
    items_.push_back(json::object({{"type", "message"}, {"role", role_}, {"content", std::move(pending_)}}, sp_));
    // Gives the next parts a fresh list in the same storage, whatever state the move left behind.
    pending_ = json::array(sp_);
  }

  json::storage_ptr sp_;
  std::string role_;
  // Refers only to string literals, so the view cannot outlive its text.
  std::string_view text_type_;
  json::array pending_;
  json::array items_;
};

// The order of the tests sets the precedence: disabled thinking wins over an explicit effort, and
// an explicit effort wins over the thinking type and its budget. With none of them given, the
// caller leaves "reasoning" out.
std::optional<std::string> reasoning_effort(const json::value& body) {
  const json::value& thinking = member_or_null(body, "thinking");
  std::string type = core::json_str(thinking, "type");
  if (type == "disabled") return "none";
  const json::value& effort = member_or_null(member_or_null(body, "output_config"), "effort");
  if (effort.is_string()) return std::string(effort.get_string());
  if (type == "adaptive") return "medium";
  if (type == "enabled") {
    // A missing budget counts as 0 and so gives "low". At the borders, 4096 gives "low", 4097 and
    // 16384 give "medium", and 16385 gives "high".
    std::uint64_t budget = as_unsigned(member(thinking, "budget_tokens")).value_or(0);
    if (budget < 4097) return "low";
    if (budget < 16385) return "medium";
    return "high";
  }
  return std::nullopt;
}

// The word for a forced call differs: "any" becomes "required". A named tool becomes an object
// with its name, and an unknown type falls back to "auto".
json::value tool_choice(const json::value& choice, const json::storage_ptr& sp) {
  std::string type = core::json_str(choice, "type");
  if (type == "any") return json::value("required", sp);
  if (type == "tool") return json::object({{"type", "function"}, {"name", member_or_null(choice, "name")}}, sp);
  if (type == "none") return json::value("none", sp);
  return json::value("auto", sp);
}

}  // namespace

std::expected<json::value, std::string> messages_to_responses_request(const json::value& body,
                                                                     json::storage_ptr sp) {
  InputBuilder builder(sp);
  for (const json::value& message : responses_input_items(member_or_null(body, "messages"))) {
    if (auto refusal = builder.add_message(message)) return std::unexpected(std::move(*refusal));
  }

  json::object out(sp);
  out["model"] = member_or_null(body, "model");
  out["input"] = builder.finish();
  out["instructions"] = content_text(member_or_null(body, "system"));
  // Stays in the body as null when the client sent no limit, unlike the sampling settings below,
  // which are copied only when present.
  out["max_output_tokens"] = member_or_null(body, "max_tokens");
  out["stream"] = core::is_true(member(body, "stream"));
  if (auto effort = reasoning_effort(body)) out["reasoning"] = json::object({{"effort", std::move(*effort)}}, sp);

  json::array tools(sp);
  for (const json::value& tool : responses_input_items(member_or_null(body, "tools"))) {
    tools.push_back(json::object({{"type", "function"},
                                  {"name", member_or_null(tool, "name")},
                                  {"description", member_or_null(tool, "description")},
                                  {"parameters", member_or_null(tool, "input_schema")}},
                                 sp));
  }
  // Without tools the key is left out instead of being sent as an empty list.
  if (!tools.empty()) out["tools"] = std::move(tools);

  if (const json::value* choice = member(body, "tool_choice")) {
    out["tool_choice"] = tool_choice(*choice, sp);
    const json::value& disable_parallel = member_or_null(*choice, "disable_parallel_tool_use");
    // The flag has the opposite sense in Responses, so true becomes parallel_tool_calls false.
    // Without a boolean, or when the choice forbids tools, the key is not set.
    if (core::json_str(*choice, "type") != "none" && disable_parallel.is_bool()) {
      out["parallel_tool_calls"] = !disable_parallel.get_bool();
    }
  }

  for (std::string_view key : {"temperature", "top_p"}) {
    if (const json::value* value = member(body, key)) out[key] = *value;
  }
  if (const json::value* stop = member(body, "stop_sequences")) out["stop"] = *stop;
  return json::value(std::move(out));
}

}  // namespace qv::protocol
