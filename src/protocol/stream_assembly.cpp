/*
 * Rebuilds one whole answer from an upstream's event stream, under one of three rule sets fixed at
 * construction. Bytes pass through the SSE parser, or a whole body is walked in place, and the
 * payloads go to handle(), which parses them and passes them to the apply step of the rule set.
 * Responses streams settle result_ at their terminal event, while Chat and Messages streams gather
 * parts that end() checks and puts together. Once result_ holds an answer or a refusal, later
 * input is ignored. end() moves that result out, so call it once, after the last bytes.
 */
#include "protocol/stream_assembly.hpp"

#include <array>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "protocol/input_items.hpp"
#include "protocol/messages.hpp"

namespace qv::protocol {
namespace json = boost::json;

namespace {

// The bound is inclusive: an item at index 4096 is taken, one at 4097 is refused.
constexpr std::uint64_t kMaxOutputIndex = 4096;

// The kinds of event the Responses rules read (apply_responses).
bool is_responses_rule_event(std::string_view type) {
  // Keep this list in step with apply_responses. A type handled there but missing here would still
  // work in small events, yet be skipped in payloads of kOutlineWorthFrom bytes or more.
  return type == "response.output_item.added" || type == "response.output_item.done" ||
         type == "response.completed" || type == "response.incomplete" || type == "response.failed" ||
         type == "error";
}

// end_chat refuses a stream whose last non-null finish reason is not one of these strings.
constexpr std::array<std::string_view, 5> kAcceptedFinishReasons = {"stop", "tool_calls", "length", "content_filter",
                                                                    "function_call"};

// An index that as_unsigned cannot read counts as 0, so fragments sent without one all land in the
// same tool call or block.
std::uint64_t index_or_zero(const json::value& event) {
  return as_unsigned(member(event, "index")).value_or(0);
}

// Appends a delta member to a block member, both read as text.
void append_text(json::object& block, std::string_view key, const json::value& delta, std::string_view delta_key) {
  // A member that is missing or not a string starts as empty text, so the first delta creates it.
  const json::value* current = block.if_contains(key);
  std::string text = current != nullptr && current->is_string() ? std::string(current->get_string()) : std::string();
  text += core::json_str(delta, delta_key);
  block[key] = std::move(text);
}

}  // namespace

// An empty text takes the first fragment whole. "call_" followed by "7" gives "call_7", and a
// further "call_7" leaves it unchanged.
std::string merge_fragment(std::string_view text, std::string_view fragment) {
  // Some providers repeat the whole id in every fragment, others split it.
  if (fragment == text) return std::string(text);
  std::string merged(text);
  merged.append(fragment);
  return merged;
}

void merge_json(json::value& target, const json::value& patch) {
  // A null patch is not an object either, so it overwrites the old value with null.
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = json::object();
  json::object& object = target.get_object();
  // object[key] inserts a null for a new key, which the recursive call then fills.
  // {"a":{"x":1},"b":2} patched with {"a":{"y":3}} gives {"a":{"x":1,"y":3},"b":2}.
  for (const auto& entry : patch.get_object()) merge_json(object[entry.key()], entry.value());
}

// The id and model set here are fallbacks. Chat chunks overwrite them one by one with non-null
// values, and a Messages message_start replaces the whole object.
UpstreamStreamAssembler::UpstreamStreamAssembler(Protocol protocol, std::string_view model, std::uint64_t seed_ms)
    : rules_(protocol == Protocol::responses          ? Rules::responses
             : protocol == Protocol::chat_completions ? Rules::chat
                                                      : Rules::messages),
      answer_(json::object{{"id", "native_" + std::to_string(seed_ms)}, {"model", model}}) {}

UpstreamStreamAssembler::UpstreamStreamAssembler(Protocol protocol, std::string_view model)
    : UpstreamStreamAssembler(protocol, model, core::now_unix_ms()) {}

void UpstreamStreamAssembler::feed(std::string_view bytes) {
  if (result_) return;
  parser_.feed(bytes);
  drain();
}

void UpstreamStreamAssembler::feed_whole(std::string_view body) {
  for_each_sse_event(body, [this](std::string_view payload) {
    // Returning false stops the walk, so events behind a terminal event or a refusal are not
    // parsed.
    if (result_) return false;
    handle(payload);
    return !result_;
  });
}

std::expected<json::value, std::string> UpstreamStreamAssembler::end() {
  if (!result_) {
    // Flushes a last event that lacks its blank line. After feed_whole the parser has been given
    // nothing, so this step adds nothing.
    parser_.end();
    drain();
  }
  if (result_) return std::move(*result_);
  // seen_ separates a stream without a single JSON event from one that started and broke off, so
  // that the two get different refusal texts.
  if (!seen_) return std::unexpected(std::string(msg::kStreamEmpty));
  // A Responses stream can succeed only through result_, which its terminal event sets, so getting
  // here means that event never came. The other two protocols are judged by what they have
  // gathered.
  switch (rules_) {
    case Rules::responses:
      return std::unexpected(std::string(msg::kResponsesStreamUnfinished));
    case Rules::chat:
      return end_chat();
    case Rules::messages:
      return end_messages();
  }
  return std::unexpected(std::string(msg::kStreamEmpty));
}

void UpstreamStreamAssembler::drain() {
  // The result is tested before each event, so those still queued behind a terminal one stay
  // unread in the parser.
  while (!result_) {
    std::optional<std::string> payload = parser_.next_event();
    if (!payload) return;
    handle(*payload);
  }
}

void UpstreamStreamAssembler::handle(std::string_view payload) {
  // "[DONE]" is no end marker: the protocols' own terminal events decide.
  if (payload.empty() || payload == "[DONE]") return;
  // A large event of a kind the Responses rules pass over (most often a text
  // delta, which the finished items repeat) is only checked, not built.
  if (rules_ == Rules::responses && payload.size() >= core::kOutlineWorthFrom) {
    auto outline = core::outline_json(payload);
    if (!outline) {
      refuse(msg::kSseJsonCorrupt);
      return;
    }
    // When the type member is repeated, the outline is not relied on and the event takes the full
    // parse below.
    if (!outline->type_repeated && !is_responses_rule_event(outline->type)) {
      // A skipped event still counts as seen, so a stream cut off after it is reported as
      // unfinished, not as empty.
      seen_ = true;
      return;
    }
  }
  auto event = core::parse_json(payload);
  if (!event) {
    refuse(msg::kSseJsonCorrupt);
    return;
  }
  switch (rules_) {
    case Rules::responses:
      apply_responses(*event);
      break;
    case Rules::chat:
      apply_chat(*event);
      break;
    case Rules::messages:
      apply_messages(*event);
      break;
  }
  seen_ = true;
}

void UpstreamStreamAssembler::apply_responses(json::value& event) {
  std::string type = core::json_str(event, "type");
  if (type == "response.output_item.added") {
    // An announced index stays in pending_ until its done event arrives. finish_responses refuses
    // the stream if it needs the gathered items while one is still open.
    if (auto index = as_unsigned(member(event, "output_index"))) pending_.insert(*index);
  } else if (type == "response.output_item.done") {
    auto index = as_unsigned(member(event, "output_index"));
    if (!index) return refuse(msg::kResponsesOutputIndexMissing);
    json::value* item = event.is_object() ? event.get_object().if_contains("item") : nullptr;
    if (*index > kMaxOutputIndex || item == nullptr || !item->is_object()) {
      return refuse(msg::kResponsesOutputItemInvalid);
    }
    // A done event needs no earlier added event, and a second one for the same index replaces the
    // first.
    items_[*index] = std::move(*item);
    pending_.erase(*index);
  } else if (type == "response.completed" || type == "response.incomplete") {
    json::value* response = event.is_object() ? event.get_object().if_contains("response") : nullptr;
    json::value none;
    finish_responses(response != nullptr ? *response : none);
  } else if (type == "response.failed" || type == "error") {
    refuse(msg::kResponsesFailed);
  }
}

void UpstreamStreamAssembler::finish_responses(json::value& response) {
  // A terminal event without a response object carries no answer to report.
  if (!response.is_object()) return refuse(msg::kResponsesStreamUnfinished);
  // A filled output list in the terminal event is taken as the answer at once, without looking at
  // the gathered or pending items. Those matter only when the list is missing or empty.
  const json::value* output = response.get_object().if_contains("output");
  if (output != nullptr && output->is_array() && !output->get_array().empty()) {
    result_ = std::move(response);
    return;
  }
  if (!pending_.empty()) return refuse(msg::kResponsesOutputItemUnfinished);
  // With nothing gathered and nothing pending, the response is a valid answer without output and
  // is passed on as it came.
  if (items_.empty()) {
    result_ = std::move(response);
    return;
  }
  json::array ordered;
  std::uint64_t expected_index = 0;
  for (auto& [index, item] : items_) {
    // The map iterates in ascending index order, so the indices must run 0, 1, 2 and so on. With
    // items 0 and 2 the second step compares 2 with 1 and refuses, since an item was lost.
    if (index != expected_index++) return refuse(msg::kResponsesOutputItemGap);
    ordered.push_back(std::move(item));
  }
  items_.clear();
  response.get_object()["output"] = std::move(ordered);
  result_ = std::move(response);
}

void UpstreamStreamAssembler::apply_chat(const json::value& chunk) {
  json::object& answer = answer_.get_object();
  for (std::string_view key : {"model", "id"}) {
    const json::value* value = member(chunk, key);
    if (value != nullptr && !value->is_null()) answer[key] = *value;
  }
  // Usage is merged before the check on choices, because a chunk that carries usage may have an
  // empty choices list and would otherwise return too early.
  const json::value* usage = member(chunk, "usage");
  if (usage != nullptr && !usage->is_null()) merge_json(usage_, *usage);

  const json::value* choices = member(chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return;
  // Only the first choice of a chunk is read; further ones are dropped.
  const json::value& choice = choices->get_array().front();
  const json::value& delta = member_or_null(choice, "delta");
  content_ += core::json_str(delta, "content");
  reasoning_ += core::json_str(delta, "reasoning_content");
  const json::value* finish_reason = member(choice, "finish_reason");
  if (finish_reason != nullptr && !finish_reason->is_null()) finish_reason_ = *finish_reason;

  const json::value& calls = member_or_null(delta, "tool_calls");
  std::vector<const json::value*> elements = list_elements(calls);
  if (calls.is_string()) elements.push_back(&calls);
  for (const json::value* element : elements) {
    // The index ties the fragments of one call together across chunks; the map creates the call on
    // first sight and keeps the calls in index order.
    ToolCall& call = tool_calls_[index_or_zero(*element)];
    // Only the id may be repeated whole from chunk to chunk. Name and arguments are plainly
    // appended below, since two equal fragments in a row can both be part of the text.
    call.id = merge_fragment(call.id, core::json_str(*element, "id"));
    const json::value& function = member_or_null(*element, "function");
    call.name += core::json_str(function, "name");
    call.arguments += core::json_str(function, "arguments");
  }
}

std::expected<json::value, std::string> UpstreamStreamAssembler::end_chat() {
  bool accepted = false;
  if (finish_reason_ && finish_reason_->is_string()) {
    for (std::string_view reason : kAcceptedFinishReasons) accepted = accepted || finish_reason_->get_string() == reason;
  }
  if (!accepted) return std::unexpected(std::string(msg::kChatStreamUnfinished));

  json::array calls;
  for (const auto& [index, call] : tool_calls_) {
    // Arguments can be checked only now, since a single fragment is seldom valid JSON. One broken
    // call refuses the whole answer.
    if (call.id.empty() || call.name.empty() || !core::parse_json(call.arguments)) {
      return std::unexpected(std::string(msg::kChatToolCallBroken));
    }
    calls.push_back(json::object{{"id", call.id},
                                 {"type", "function"},
                                 {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
  }
  json::value answer = answer_;
  json::object& object = answer.get_object();
  object["choices"] = json::array{json::object{{"message", {{"role", "assistant"},
                                                            {"content", content_},
                                                            {"reasoning_content", reasoning_},
                                                            {"tool_calls", std::move(calls)}}},
                                               {"finish_reason", *finish_reason_}}};
  // usage_ is still null when no chunk reported any usage.
  object["usage"] = usage_;
  return answer;
}

void UpstreamStreamAssembler::apply_messages(const json::value& event) {
  std::string type = core::json_str(event, "type");
  if (type == "message_start") {
    answer_ = member_or_null(event, "message");
    // The counts are copied out of the message because later message_delta events update usage_,
    // and end_messages writes that back over the original member.
    usage_ = member_or_null(answer_, "usage");
  } else if (type == "content_block_start") {
    blocks_[index_or_zero(event)] = member_or_null(event, "content_block");
  } else if (type == "content_block_delta") {
    auto [position, created] = blocks_.try_emplace(index_or_zero(event));
    json::value& block = position->second;
    // A delta whose block was never started opens a text block, so its text is kept.
    if (created) block = json::object{{"type", "text"}, {"text", ""}};
    if (!block.is_object()) block = json::object();
    const json::value& delta = member_or_null(event, "delta");
    std::string delta_type = core::json_str(delta, "type");
    if (delta_type == "text_delta") {
      append_text(block.get_object(), "text", delta, "text");
    } else if (delta_type == "thinking_delta") {
      append_text(block.get_object(), "thinking", delta, "thinking");
    } else if (delta_type == "input_json_delta") {
      // The JSON pieces gather under a temporary partial_json member of the block; end_messages
      // parses them and removes it.
      append_text(block.get_object(), "partial_json", delta, "partial_json");
    }
  } else if (type == "message_delta") {
    const json::value* stop_reason = member(member_or_null(event, "delta"), "stop_reason");
    // Each message_delta sets the stop reason anew: one without the member clears an earlier
    // value, and the stream then counts as unfinished.
    stop_reason_ = stop_reason != nullptr ? std::optional<json::value>(*stop_reason) : std::nullopt;
    if (!usage_.is_object()) usage_ = json::object();
    const json::value* usage = member(event, "usage");
    if (usage != nullptr && usage->is_object()) {
      // Counts missing from the delta keep their message_start values:
      // {"input_tokens":10,"output_tokens":1} updated with {"output_tokens":25} gives 10 and 25.
      for (const auto& entry : usage->get_object()) merge_json(usage_.get_object()[entry.key()], entry.value());
    }
  } else if (type == "message_stop") {
    stopped_ = true;
  } else if (type == "error") {
    refuse(msg::kMessagesFailed);
  }
}

std::expected<json::value, std::string> UpstreamStreamAssembler::end_messages() {
  // Both signs are needed: a message_stop event and a stop reason that is not null.
  if (!stopped_ || !stop_reason_ || stop_reason_->is_null()) {
    return std::unexpected(std::string(msg::kMessagesStreamUnfinished));
  }
  json::array content;
  // Blocks come out in ascending index order; unlike Responses items, their indices may have gaps.
  for (const auto& [index, start] : blocks_) {
    json::value block = start;
    if (block.is_object()) {
      json::object& object = block.get_object();
      const json::value* partial = object.if_contains("partial_json");
      if (partial != nullptr && partial->is_string()) {
        // A tool without parameters may stream only empty fragments; its start
        // event already gave the input.
        if (!trim_unicode_space(partial->get_string()).empty()) {
          auto input = core::parse_json(partial->get_string());
          if (!input) return std::unexpected(std::string(msg::kToolArgumentsIncomplete));
          // The fragments {"a" and :1} join to {"a":1}, which replaces the input of the start
          // event. Adding a member can move the object's storage, so partial must not be read
          // after this line.
          object["input"] = std::move(*input);
        }
        object.erase("partial_json");
      }
    }
    content.push_back(std::move(block));
  }
  json::value answer = answer_.is_object() ? answer_ : json::value(json::object());
  json::object& object = answer.get_object();
  object["content"] = std::move(content);
  object["stop_reason"] = *stop_reason_;
  object["usage"] = usage_;
  return answer;
}

std::expected<json::value, std::string> assemble_upstream_stream(std::string_view body, Protocol protocol,
                                                                 std::string_view model) {
  UpstreamStreamAssembler assembler(protocol, model);
  assembler.feed_whole(body);
  return assembler.end();
}

}  // namespace qv::protocol
