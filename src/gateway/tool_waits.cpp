#include "gateway/tool_waits.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "gateway/continuation_store.hpp"
#include "protocol/chat_and_messages_to_responses_answer.hpp"
#include "protocol/chat_to_responses_request.hpp"
#include "protocol/completeness.hpp"
#include "protocol/input_items.hpp"
#include "protocol/stream_assembly.hpp"

namespace qv::gateway {

namespace json = boost::json;
using protocol::Protocol;

namespace {

bool is_call_type(std::string_view type) { return type == "function_call" || type == "custom_tool_call"; }

bool is_output_type(std::string_view type) {
  return type == "function_call_output" || type == "custom_tool_call_output";
}

bool same_credential(const ToolWait& entry, const ToolWait& prototype) {
  return entry.credential == prototype.credential || (entry.scoped && prototype.scoped);
}

// The overflow marker stands for waits that could not be tracked; once the last
// tracked wait is gone they cannot be told apart from settled ones, and a stop
// must not be refused forever by calls nobody can settle.
void clear_overflow_when_emptied(RequestActivity& activity, std::size_t removed) {
  if (removed > 0 && activity.waits.empty()) activity.overflow = false;
}

// Removes the waits that have nothing left to wait for.
void drop_settled(RequestActivity& activity) {
  std::size_t removed = std::erase_if(
      activity.waits, [](const auto& entry) { return !entry.second.unresolved && entry.second.pending_calls.empty(); });
  clear_overflow_when_emptied(activity, removed);
}

std::optional<json::value> assemble(std::string_view raw, Protocol client_protocol) {
  auto answer = protocol::assemble_upstream_stream(raw, client_protocol, "");
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

const json::value& first_candidate(const json::value& value) {
  const json::value& candidates = core::member_or_null(value, "candidates");
  static const json::value none;
  if (!candidates.is_array() || candidates.as_array().empty()) return none;
  return candidates.as_array().front();
}

std::vector<json::value> gemini_function_calls(const json::value& value) {
  std::vector<json::value> calls;
  const json::value& parts =
      core::member_or_null(core::member_or_null(first_candidate(value), "content"), "parts");
  if (!parts.is_array()) return calls;
  for (const auto& part : parts.as_array()) {
    const json::value* call = core::member(part, "functionCall");
    if (call && call->is_object()) calls.push_back(*call);
  }
  return calls;
}

bool output_shows_call(const json::value& response) {
  const json::value& output = core::member_or_null(response, "output");
  if (!output.is_array()) return false;
  return std::any_of(output.as_array().begin(), output.as_array().end(),
                     [](const json::value& item) { return is_call_type(core::json_str(item, "type")); });
}

bool event_shows_call(const json::value& event) {
  std::string type = core::json_str(event, "type");
  if ((type == "response.output_item.added" || type == "response.output_item.done") &&
      is_call_type(core::json_str(core::member_or_null(event, "item"), "type")))
    return true;
  if (type == "content_block_start" &&
      core::json_str(core::member_or_null(event, "content_block"), "type") == "tool_use")
    return true;
  const json::value& choices = core::member_or_null(event, "choices");
  if (choices.is_array() && !choices.as_array().empty()) {
    const json::value& calls =
        core::member_or_null(core::member_or_null(choices.as_array().front(), "delta"), "tool_calls");
    if (calls.is_array() && !calls.as_array().empty()) return true;
  }
  if (type == "response.function_call_arguments.delta" || type == "response.custom_tool_call_input.delta") return true;
  if (type == "content_block_delta" &&
      core::json_str(core::member_or_null(event, "delta"), "type") == "input_json_delta")
    return true;
  return output_shows_call(core::member_or_null(event, "response"));
}

bool body_shows_call(const json::value& body) {
  if (output_shows_call(body)) return true;
  const json::value& content = core::member_or_null(body, "content");
  if (content.is_array() && std::any_of(content.as_array().begin(), content.as_array().end(),
                                        [](const auto& block) { return core::json_str(block, "type") == "tool_use"; }))
    return true;
  const json::value& choices = core::member_or_null(body, "choices");
  if (choices.is_array() && !choices.as_array().empty()) {
    const json::value& calls =
        core::member_or_null(core::member_or_null(choices.as_array().front(), "message"), "tool_calls");
    if (calls.is_array() && !calls.as_array().empty()) return true;
  }
  return !gemini_function_calls(body).empty();
}

json::value gemini_call_item(const json::value& call) {
  return json::object{{"type", "function_call"},
                      {"call_id", core::member_or_null(call, "id")},
                      {"name", core::member_or_null(call, "name")},
                      {"arguments", core::write_json(core::member_or_null(call, "args"))}};
}

enum class Ending { not_final, abnormal, normal };

// The answer in Responses form when it ended normally.
std::pair<Ending, json::value> responses_form(const ToolWaitTracker& tracker, const json::value& answer,
                                              const std::vector<json::value>& gemini_calls) {
  const Protocol client_protocol = tracker.client_protocol();
  if (client_protocol == Protocol::anthropic_messages) {
    if (protocol::classify_upstream_result(answer, Protocol::anthropic_messages) ||
        core::json_str(answer, "stop_reason") == "max_tokens")
      return {Ending::abnormal, nullptr};
    return {Ending::normal, protocol::messages_to_responses_response(answer, {})};
  }
  if (client_protocol == Protocol::chat_completions) {
    const json::value& choices = core::member_or_null(answer, "choices");
    std::string reason;
    if (choices.is_array() && !choices.as_array().empty())
      reason = core::json_str(choices.as_array().front(), "finish_reason");
    if (protocol::classify_upstream_result(answer, Protocol::chat_completions) || reason == "length" ||
        reason == "content_filter")
      return {Ending::abnormal, nullptr};
    return {Ending::normal, protocol::chat_to_responses_response(answer, {})};
  }
  if (client_protocol == Protocol::gemini) {
    const json::value* reason = core::member(first_candidate(answer), "finishReason");
    if (!reason || reason->is_null()) return {Ending::not_final, nullptr};
    if (!reason->is_string() || (reason->as_string() != "STOP" && reason->as_string() != "stop"))
      return {Ending::abnormal, nullptr};
    json::array output;
    for (const auto& call : gemini_calls) output.push_back(gemini_call_item(call));
    for (const auto& call : gemini_function_calls(answer)) output.push_back(gemini_call_item(call));
    return {Ending::normal,
            json::object{{"id", core::member_or_null(answer, "responseId")}, {"output", std::move(output)}}};
  }
  if (core::json_str(answer, "status") != "completed") return {Ending::abnormal, nullptr};
  return {Ending::normal, answer};
}

}  // namespace

std::optional<json::value> canonical_tool_call(const json::value& item) {
  std::string type = core::json_str(item, "type");
  if (!is_call_type(type)) return std::nullopt;
  std::string call_id = core::json_str(item, "call_id");
  std::string name = core::json_str(item, "name");
  if (call_id.empty() || name.empty()) return std::nullopt;
  json::value payload;
  if (type == "function_call") {
    const json::value* arguments = core::member(item, "arguments");
    if (!arguments || !arguments->is_string()) return std::nullopt;
    auto parsed = core::parse_json(arguments->as_string());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    payload = std::move(*parsed);
  } else {
    const json::value* input = core::member(item, "input");
    if (!input) return std::nullopt;
    payload = *input;
  }
  return json::value(json::object{{"type", type},
                                  {"call_id", call_id},
                                  {"name", name},
                                  {"namespace", core::member_or_null(item, "namespace")},
                                  {"arguments", std::move(payload)}});
}

namespace {

// The compact text of normalize_item(item) and the normalized item's type, written
// straight from the item: a resent history holds the whole conversation, and
// copying it first would double the work of every request.
// Below this a text's growth costs little; above it, the reserve saves a copy.
constexpr std::size_t kReserveTextsFrom = 64 * 1024;

// The normal form of a role item: its texts as text parts, its other parts as
// they are, members in byte order.
std::string role_item_text(const json::value& role, const json::value& content) {
  std::string out;
  // Room for the texts at once: a long text grown into by doubling would be held
  // twice while it is copied, in up to twice its size.
  std::size_t texts = 64;
  if (content.is_string()) texts += content.get_string().size();
  if (content.is_array()) {
    for (const auto& part : content.get_array()) {
      if (const json::value* text = core::member(part, "text"); text && text->is_string()) {
        texts += text->get_string().size() + 32;
      }
    }
  }
  if (texts > kReserveTextsFrom) out.reserve(texts + texts / 8);
  // Members in byte order, as write_json puts them: "content" before "role", "text" before "type".
  out += R"({"content":[)";
  bool first = true;
  auto text_part = [&](const json::value& text) {
    out += R"({"text":)";
    core::append_json(out, text);
    out += R"(,"type":"text"})";
  };
  if (content.is_string()) {
    text_part(content);
  } else if (content.is_array()) {
    for (const auto& part : content.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      std::string part_type = core::json_str(part, "type");
      if (part_type == "input_text" || part_type == "output_text" || part_type == "text") {
        text_part(core::member_or_null(part, "text"));
      } else {
        core::append_json(out, part);
      }
    }
  }
  out += R"(],"role":)";
  core::append_json(out, role);
  out.push_back('}');
  return out;
}

std::string normalized_text(const json::value& item, std::string& type) {
  std::string out;
  if (auto call = canonical_tool_call(item)) {
    type = core::json_str(*call, "type");
    core::append_json(out, *call);
    return out;
  }
  const json::value* role = core::member(item, "role");
  if (role && role->is_string()) {
    type.clear();
    return role_item_text(*role, core::member_or_null(item, "content"));
  }
  type = core::json_str(item, "type");
  if (item.is_object()) {
    core::append_json_without(out, item.get_object(), {"id", "status"});
  } else {
    core::append_json(out, item);
  }
  return out;
}

// Whether two values are the same down to their form: kinds, the bits of numbers,
// member order and the bytes of strings. The normalized text of an item is a
// function of exactly these, so identical items have the same text.
bool identical(const json::value& a, const json::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::null:
      return true;
    case json::kind::bool_:
      return a.get_bool() == b.get_bool();
    case json::kind::int64:
      return a.get_int64() == b.get_int64();
    case json::kind::uint64:
      return a.get_uint64() == b.get_uint64();
    case json::kind::double_:
      return std::bit_cast<std::uint64_t>(a.get_double()) == std::bit_cast<std::uint64_t>(b.get_double());
    case json::kind::string:
      return a.get_string() == b.get_string();
    case json::kind::array: {
      const json::array& left = a.get_array();
      const json::array& right = b.get_array();
      if (left.size() != right.size()) return false;
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (!identical(left[i], right[i])) return false;
      }
      return true;
    }
    case json::kind::object: {
      const json::object& left = a.get_object();
      const json::object& right = b.get_object();
      if (left.size() != right.size()) return false;
      for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
        if (l->key() != r->key() || !identical(l->value(), r->value())) return false;
      }
      return true;
    }
  }
  return false;
}

// The least an item counts for among what is remembered, nearer what its entry
// holds in memory (its steps' digest states) than a short item's text. Every item
// is remembered: writing one out and hashing it again costs ten times finding it,
// whatever its length, and a resent history of 91 items of one kilobyte or less
// was written out and hashed again whole with every request, on the network thread.
constexpr std::size_t kRememberedItemMin = 1024;
constexpr std::size_t kRememberedBytesMax = 16 * 1024 * 1024;
// Steps remembered after one prefix. Sessions that share their opening (the same
// instructions) branch there, and a client without a session key sends one new
// last item after the same history with every request: without a bound a lookup
// after that prefix compared the item with every one remembered before, more work
// with every request.
constexpr std::size_t kRememberedStepsPerPrefix = 16;

// The running hash after a history item, remembered by the digest of everything
// before it and the item itself. A conversation resends its whole history with
// every request and only its newest items are new: an item met again after the
// same prefix is neither written out nor hashed again. A step is given only for
// an item identical to the remembered one, so it is the state hashing would give.
class RememberedSteps {
 public:
  struct Step {
    core::Sha256 state;
    HistoryDigest digest;     // of the state
    std::string type;         // the normalized item's type
    std::string text_digest;  // of the normalized text, for a tool call
    std::string call_id;      // for a tool call or a call's output
    bool output = false;      // a call's output that has its "output"
  };
  // The steps of what one remembered value stands for: a Responses item is one
  // item, a Chat message the items its conversion gives (one to a few). Only the
  // last step's state is kept: hashing goes on from there.
  using Steps = std::vector<Step>;
  // Where a remembered value came from; a Chat message and a Responses item
  // of the same text are not the same items.
  enum class Source : std::uint8_t { responses_item, chat_message };

  // Shared, not copied: a resent history finds most of its items here, and a copy
  // of each item's steps (a digest context and its texts) under the lock cost a
  // fingerprint more than the lookups themselves. Forgetting the entry meanwhile
  // leaves the finder's steps alone.
  std::shared_ptr<const Steps> find(Source source, const HistoryDigest& prefix, const json::value& item) {
    std::lock_guard lock(mutex_);
    auto [first, last] = by_prefix_.equal_range(prefix);
    for (auto found = first; found != last; ++found) {
      comparisons_.fetch_add(1, std::memory_order_relaxed);
      if (found->second->source != source || !identical(found->second->item, item)) continue;
      found->second->used = ++clock_;
      entries_.splice(entries_.begin(), entries_, found->second);
      return found->second->steps;
    }
    return nullptr;
  }

  void remember(Source source, const HistoryDigest& prefix, const json::value& item, std::size_t size,
                const Steps& steps) {
    if (size > kRememberedBytesMax / 4) return;
    std::lock_guard lock(mutex_);
    // The least recently used step after this prefix makes room for the new one.
    auto [first, last] = by_prefix_.equal_range(prefix);
    std::size_t count = 0;
    auto least = last;
    for (auto found = first; found != last; ++found, ++count) {
      if (least == last || found->second->used < least->second->used) least = found;
    }
    if (count >= kRememberedStepsPerPrefix) forget(least);
    // Copied into the default storage: the item may live in a request's arena,
    // which a remembered copy would otherwise keep alive.
    entries_.push_front(
        Entry{source, prefix, json::value(item, json::storage_ptr()), size, std::make_shared<const Steps>(steps), ++clock_});
    by_prefix_.emplace(prefix, entries_.begin());
    bytes_ += size;
    while (bytes_ > kRememberedBytesMax) {
      auto oldest = std::prev(entries_.end());
      auto [from, to] = by_prefix_.equal_range(oldest->prefix);
      auto found = std::find_if(from, to, [&oldest](const auto& step) { return step.second == oldest; });
      if (found != to) {
        forget(found);
      } else {
        bytes_ -= oldest->size;
        entries_.erase(oldest);
      }
    }
  }

  std::uint64_t comparisons() const { return comparisons_.load(std::memory_order_relaxed); }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  void forget_all() {
    std::list<Entry> forgotten;  // freed outside the lock
    std::lock_guard lock(mutex_);
    forgotten.swap(entries_);
    Index().swap(by_prefix_);
    bytes_ = 0;
  }

 private:
  struct Entry {
    Source source = Source::responses_item;
    HistoryDigest prefix;
    json::value item;
    std::size_t size = 0;  // of the normalized texts
    std::shared_ptr<const Steps> steps;
    std::uint64_t used = 0;  // when last remembered or found
  };
  // A digest's first characters are as good a hash as any of its text.
  struct PrefixHash {
    std::size_t operator()(const HistoryDigest& digest) const {
      return std::hash<std::string_view>{}(std::string_view(digest.hex.data(), 16));
    }
  };
  using Index = std::unordered_multimap<HistoryDigest, std::list<Entry>::iterator, PrefixHash>;

  void forget(Index::iterator found) {
    auto entry = found->second;
    by_prefix_.erase(found);
    bytes_ -= entry->size;
    entries_.erase(entry);
  }
  std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  Index by_prefix_;
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0;
  std::atomic<std::uint64_t> comparisons_{0};
};

RememberedSteps& remembered_steps() {
  // Never destroyed: a request may still be fingerprinted while the process ends.
  static RememberedSteps* steps = new RememberedSteps;
  return *steps;
}

}  // namespace

std::uint64_t remembered_step_comparisons() { return remembered_steps().comparisons(); }

std::size_t remembered_step_count() { return remembered_steps().count(); }

void forget_remembered_steps() { remembered_steps().forget_all(); }

namespace {

using Step = RememberedSteps::Step;

HistoryDigest digest_of(const core::Sha256& hash) {
  HistoryDigest digest;
  hash.hex_into(digest.hex);
  return digest;
}

// Hashes one normalized item into the running state: its length, then its text.
Step hash_text(core::Sha256& hash, Step step, const std::string& text, const json::value& item,
               std::size_t& text_size) {
  char length[8];
  std::uint64_t size = text.size();
  for (int i = 7; i >= 0; --i) {
    length[i] = static_cast<char>(size & 0xff);
    size >>= 8;
  }
  hash.update(std::string_view(length, sizeof length));
  hash.update(text);
  hash.hex_into(step.digest.hex);
  // A role item's normalized form has no type; any other keeps the item's own
  // type, call id and output.
  if (is_call_type(step.type)) {
    step.text_digest = core::sha256_hex(text);
    step.call_id = core::json_str(item, "call_id");
  } else if (is_output_type(step.type) && core::member(item, "output")) {
    step.output = true;
    step.call_id = core::json_str(item, "call_id");
  }
  text_size += text.size();
  return step;
}

Step hash_item(core::Sha256& hash, const json::value& item, std::size_t& text_size) {
  Step step;
  std::string text = normalized_text(item, step.type);
  return hash_text(hash, std::move(step), text, item, text_size);
}

// A step hashed now is taken over; a remembered one is shared, and only its texts are copied.
template <typename S>
void note_step(HistoryFingerprint& fingerprint, S&& step) {
  const std::size_t index = fingerprint.prefixes.size() - 1;
  if (is_call_type(step.type)) {
    fingerprint.calls.push_back({index, std::forward<S>(step).call_id, std::forward<S>(step).text_digest});
  } else if (step.output) {
    fingerprint.outputs.push_back({index, std::forward<S>(step).call_id});
  }
  fingerprint.prefixes.push_back(std::forward<S>(step).digest);
}

// What an item counts for among what is remembered.
std::size_t remembered_size(std::size_t size) { return std::max(size, kRememberedItemMin); }

// The fingerprint of a history that is not read: too long, or not convertible.
HistoryFingerprint unread_history() {
  HistoryFingerprint fingerprint;
  fingerprint.prefixes.push_back(digest_of(core::Sha256()));
  fingerprint.complete = false;
  return fingerprint;
}

}  // namespace

HistoryFingerprint history_fingerprint(const json::value& input) {
  HistoryFingerprint fingerprint;
  // A text too long to be remembered is the one user item it stands for, hashed
  // from where it lies: made into that item first, it would be copied whole.
  if (input.is_string() && input.get_string().size() > kRememberedBytesMax / 4) {
    core::Sha256 hash;
    fingerprint.prefixes.push_back(digest_of(hash));
    std::size_t size = 0;
    const std::string text = role_item_text(json::value("user"), input);
    note_step(fingerprint, hash_text(hash, Step{}, text, input, size));
    return fingerprint;
  }
  std::vector<const json::value*> items;
  // A text input becomes one message item; a list is read where it lies.
  const std::vector<json::value> made = input.is_array() ? std::vector<json::value>{} : input_items(input);
  auto take = [&items](const json::value& item) {
    if (core::json_str(item, "type") != "reasoning") items.push_back(&item);
  };
  if (input.is_array()) {
    for (const auto& item : input.get_array()) take(item);
  } else {
    for (const auto& item : made) take(item);
  }
  if (items.size() > kMaxFingerprintedItems) return unread_history();
  core::Sha256 hash;
  fingerprint.prefixes.reserve(items.size() + 1);
  fingerprint.prefixes.push_back(digest_of(hash));
  RememberedSteps& remembered = remembered_steps();
  constexpr auto kSource = RememberedSteps::Source::responses_item;
  // Hashing goes on from the last item found remembered, whose state is taken
  // only when an item after it is hashed: most of a resent history is found.
  std::shared_ptr<const RememberedSteps::Steps> resume_from;
  for (const json::value* item : items) {
    if (auto steps = remembered.find(kSource, fingerprint.prefixes.back(), *item)) {
      note_step(fingerprint, steps->back());
      resume_from = std::move(steps);
      continue;
    }
    if (resume_from) hash = std::exchange(resume_from, nullptr)->back().state;
    std::size_t size = 0;
    RememberedSteps::Steps steps{hash_item(hash, *item, size)};
    steps.back().state = hash;
    remembered.remember(kSource, fingerprint.prefixes.back(), *item, remembered_size(size), steps);
    note_step(fingerprint, std::move(steps.back()));
  }
  return fingerprint;
}

HistoryFingerprint chat_history_fingerprint(const json::value& body) {
  // What the whole conversion refuses has no history to read.
  if (protocol::chat_request_refusal_besides_messages(body)) return unread_history();
  const json::array& messages = body.get_object().at("messages").get_array();
  // The items the conversion gives, reasoning left out, counted before any is written.
  std::size_t count = 0;
  for (const json::value& message : messages) {
    if (core::json_str(message, "role") == "tool") {
      ++count;
      continue;
    }
    const json::value& content = core::member_or_null(message, "content");
    if (content.is_string() || content.is_array()) ++count;
    const json::value& calls = core::member_or_null(message, "tool_calls");
    if (calls.is_array()) count += calls.get_array().size();
  }
  if (count > kMaxFingerprintedItems) return unread_history();

  HistoryFingerprint fingerprint;
  core::Sha256 hash;
  fingerprint.prefixes.reserve(count + 1);
  fingerprint.prefixes.push_back(digest_of(hash));
  RememberedSteps& remembered = remembered_steps();
  constexpr auto kSource = RememberedSteps::Source::chat_message;
  json::array items;
  // As in history_fingerprint: the state of the last message found is taken once
  // a message after it is hashed.
  std::shared_ptr<const RememberedSteps::Steps> resume_from;
  for (const json::value& message : messages) {
    if (auto steps = remembered.find(kSource, fingerprint.prefixes.back(), message)) {
      for (const Step& step : *steps) note_step(fingerprint, step);
      resume_from = std::move(steps);
      continue;
    }
    if (resume_from) hash = std::exchange(resume_from, nullptr)->back().state;
    items.clear();
    if (protocol::append_chat_message_items(items, message)) return unread_history();
    const HistoryDigest prefix = fingerprint.prefixes.back();
    RememberedSteps::Steps steps;
    std::size_t size = 0;
    for (const json::value& item : items) {
      if (core::json_str(item, "type") == "reasoning") continue;
      steps.push_back(hash_item(hash, item, size));
    }
    if (!steps.empty()) {
      steps.back().state = hash;
      remembered.remember(kSource, prefix, message, remembered_size(size), steps);
    }
    for (Step& step : steps) note_step(fingerprint, std::move(step));
  }
  return fingerprint;
}

ToolWaitTracker::ToolWaitTracker(std::shared_ptr<RequestActivity> activity, std::uint64_t sequence, ToolWait prototype,
                                 Protocol client_protocol)
    : activity_(std::move(activity)),
      sequence_(sequence),
      prototype_(std::move(prototype)),
      client_protocol_(client_protocol) {}

ToolWaitTracker::~ToolWaitTracker() {
  if (registered_ && !finished_) drop_placeholder();
}

void ToolWaitTracker::drop_placeholder() {
  if (!activity_) return;
  std::lock_guard lock(activity_->mutex);
  auto found = activity_->waits.find(sequence_);
  if (found == activity_->waits.end() || !found->second.unresolved) return;
  activity_->waits.erase(found);
  clear_overflow_when_emptied(*activity_, 1);
}

void insert_tool_wait(RequestActivity& activity, std::uint64_t key, const ToolWait& prototype) {
  if (activity.waits.size() < kMaxToolWaits || activity.waits.contains(key)) {
    ToolWait placeholder = prototype;
    placeholder.unresolved = true;
    activity.waits[key] = std::move(placeholder);
  } else {
    activity.overflow = true;
  }
}

std::shared_ptr<ToolWaitTracker> settle_tool_waits(const std::shared_ptr<RequestActivity>& activity,
                                                   std::uint64_t sequence, const UpstreamConnection& connection,
                                                   std::string_view client_id, std::string_view session_key,
                                                   const json::value& input, Protocol client_protocol) {
  HistoryFingerprint fingerprint = history_fingerprint(input);
  if (input.is_null()) fingerprint.complete = false;
  return settle_tool_waits(activity, sequence, connection, client_id, session_key, fingerprint, client_protocol);
}

std::shared_ptr<ToolWaitTracker> settle_tool_waits(const std::shared_ptr<RequestActivity>& activity,
                                                   std::uint64_t sequence, const UpstreamConnection& connection,
                                                   std::string_view client_id, std::string_view session_key,
                                                   const HistoryFingerprint& fingerprint, Protocol client_protocol) {
  ToolWait prototype;
  prototype.conversation = core::sha256_hex(std::string(client_id) + "\n" + std::string(session_key));
  prototype.credential = seal_owner(connection);
  prototype.history_hash = std::string(fingerprint.prefixes.back().text());
  prototype.history_length = fingerprint.prefixes.size() - 1;
  prototype.scoped = !session_key.empty();
  auto tracker = std::make_shared<ToolWaitTracker>(activity, sequence, prototype, client_protocol);
  if (!fingerprint.complete) {
    tracker->history_unfingerprinted_ = true;
    return tracker;
  }

  std::map<std::string, std::vector<const HistoryFingerprint::Call*>, std::less<>> calls_by_id;
  for (const auto& call : fingerprint.calls) calls_by_id[call.call_id].push_back(&call);
  std::map<std::string, std::size_t, std::less<>> last_output;
  for (const auto& output : fingerprint.outputs) {
    auto& index = last_output[output.call_id];
    index = std::max(index, output.index);
  }

  if (!activity) return tracker;
  std::lock_guard lock(activity->mutex);
  std::map<std::string, std::uint64_t> digest_count;
  std::vector<std::pair<std::uint64_t, std::string>> answered;
  for (const auto& [key, entry] : activity->waits) {
    if (key == sequence || entry.unresolved) continue;
    if (entry.conversation != prototype.conversation || !same_credential(entry, prototype)) continue;
    if (entry.history_length >= fingerprint.prefixes.size() ||
        fingerprint.prefixes[entry.history_length].text() != entry.history_hash)
      continue;
    for (const auto& pending : entry.pending_calls) {
      auto calls = calls_by_id.find(pending.call_id);
      if (calls == calls_by_id.end()) continue;
      const HistoryFingerprint::Call* match = nullptr;
      std::size_t later = 0;
      for (const auto* call : calls->second) {
        if (call->index >= entry.history_length) {
          ++later;
          match = call;
        }
      }
      if (later != 1 || match->digest != pending.digest) continue;
      auto output = last_output.find(pending.call_id);
      if (output == last_output.end() || output->second <= match->index) continue;
      ++digest_count[pending.digest];
      answered.emplace_back(key, pending.digest);
    }
  }
  for (const auto& [key, digest] : answered) {
    if (digest_count[digest] != 1) continue;
    std::erase_if(activity->waits[key].pending_calls, [&](const PendingCall& call) { return call.digest == digest; });
  }
  drop_settled(*activity);
  return tracker;
}

void settle_responses_tool_waits(ToolWaitTracker& tracker, const json::value& body) {
  if (tracker.client_protocol_ != Protocol::responses) return;
  std::string model = core::json_str(body, "model");
  if (model.empty()) return;
  tracker.prototype_.model_hash = core::sha256_hex(model);
  std::string previous = core::json_str(body, "previous_response_id");
  if (previous.empty()) return;
  HistoryFingerprint fingerprint = history_fingerprint(core::member_or_null(body, "input"));
  if (!fingerprint.complete || !tracker.activity_) return;
  const std::string response_hash = core::sha256_hex(previous);
  const ToolWait& prototype = tracker.prototype_;

  std::lock_guard lock(tracker.activity_->mutex);
  auto& waits = tracker.activity_->waits;
  ToolWait* match = nullptr;
  std::size_t matches = 0;
  for (auto& [key, entry] : waits) {
    if (entry.unresolved || entry.conversation != prototype.conversation || entry.credential != prototype.credential ||
        entry.model_hash != prototype.model_hash || entry.response_hash != response_hash)
      continue;
    ++matches;
    match = &entry;
  }
  if (matches != 1) return;
  auto occurrences = [](const auto& list, const std::string& id) {
    return std::count_if(list.begin(), list.end(), [&](const auto& element) { return element.call_id == id; });
  };
  std::vector<PendingCall> kept;
  for (const auto& call : match->pending_calls) {
    if (occurrences(match->pending_calls, call.call_id) == 1 && occurrences(fingerprint.outputs, call.call_id) == 1)
      continue;
    kept.push_back(call);
  }
  match->pending_calls = std::move(kept);
  drop_settled(*tracker.activity_);
}

void register_tool_wait(ToolWaitTracker& tracker) {
  if (tracker.registered_) return;
  tracker.registered_ = true;
  if (!tracker.activity_) return;
  std::lock_guard lock(tracker.activity_->mutex);
  insert_tool_wait(*tracker.activity_, tracker.sequence_, tracker.prototype_);
}

void finish_tool_wait_detection(ToolWaitTracker& tracker, const json::value& answer) {
  if (tracker.finished_) return;
  auto [ending, response] = responses_form(tracker, answer, tracker.gemini_calls_);
  if (ending == Ending::not_final) return;

  std::vector<PendingCall> pending;
  if (ending == Ending::normal) {
    for (const auto* item : protocol::list_elements(core::member_or_null(response, "output"))) {
      if (!is_call_type(core::json_str(*item, "type"))) continue;
      // A call without an id or with unreadable arguments cannot be answered by
      // the client's next request, so it is not waited for.
      auto canonical = canonical_tool_call(*item);
      if (!canonical) continue;
      pending.push_back({core::json_str(*canonical, "call_id"), core::sha256_hex(core::write_json(*canonical))});
    }
  }

  if (tracker.history_unfingerprinted_ && !pending.empty()) {
    register_tool_wait(tracker);
    tracker.finished_ = true;
    return;
  }
  std::string id = core::json_str(response, "id");
  if (!id.empty()) tracker.prototype_.response_hash = core::sha256_hex(id);

  tracker.finished_ = true;
  if (!tracker.activity_) return;
  std::lock_guard lock(tracker.activity_->mutex);
  RequestActivity& activity = *tracker.activity_;
  std::size_t removed = activity.waits.erase(tracker.sequence_);
  if (pending.empty()) {
    // An answer that stopped early, was cut off or holds no call the client can
    // answer leaves nothing to wait for.
    clear_overflow_when_emptied(activity, removed);
    return;
  }
  if (activity.waits.size() >= kMaxToolWaits || pending.size() > kMaxPendingCallsPerWait ||
      count_waiting_tools(activity.waits, activity.overflow) + pending.size() > kMaxOpenToolCalls) {
    activity.overflow = true;
    return;
  }
  ToolWait wait = tracker.prototype_;
  wait.unresolved = false;
  wait.pending_calls = std::move(pending);
  activity.waits[tracker.sequence_] = std::move(wait);
}

void observe_tool_wait_event(ToolWaitTracker& tracker, const json::value& event,
                             std::optional<std::string_view> raw_text, const json::value* assembled) {
  if (tracker.finished_) return;
  if (event_shows_call(event)) register_tool_wait(tracker);
  const Protocol client_protocol = tracker.client_protocol_;
  std::string type = core::json_str(event, "type");
  if (client_protocol == Protocol::gemini) {
    auto calls = gemini_function_calls(event);
    if (!calls.empty()) register_tool_wait(tracker);
    for (auto& call : calls) tracker.gemini_calls_.push_back(std::move(call));
    json::value rest = event;
    if (rest.is_object()) {
      json::value* candidates = rest.as_object().if_contains("candidates");
      if (candidates && candidates->is_array() && !candidates->as_array().empty() &&
          candidates->as_array().front().is_object())
        candidates->as_array().front().as_object().erase("content");
    }
    finish_tool_wait_detection(tracker, rest);
    return;
  }
  if (client_protocol == Protocol::responses) {
    // A stream that ends incomplete or failed ends the answer as well.
    if (type != "response.completed" && type != "response.incomplete" && type != "response.failed") return;
    if (raw_text && type == "response.completed") {
      if (assembled != nullptr) {
        finish_tool_wait_detection(tracker, *assembled);
      } else if (auto answer = assemble(*raw_text, Protocol::responses)) {
        finish_tool_wait_detection(tracker, *answer);
      }
      return;
    }
    finish_tool_wait_detection(tracker, core::member_or_null(event, "response"));
    return;
  }
  bool final_event = false;
  if (client_protocol == Protocol::anthropic_messages) {
    final_event = type == "message_stop";
  } else if (client_protocol == Protocol::chat_completions) {
    const json::value& choices = core::member_or_null(event, "choices");
    final_event = choices.is_array() && !choices.as_array().empty() &&
                  !core::member_or_null(choices.as_array().front(), "finish_reason").is_null();
  }
  if (!final_event || !raw_text) return;
  if (auto answer = assemble(*raw_text, client_protocol)) finish_tool_wait_detection(tracker, *answer);
}

void observe_tool_wait_body(ToolWaitTracker& tracker, std::string_view body, bool truncated) {
  if (tracker.finished_) return;
  if (truncated) {
    // Nothing in a cut-off capture can be read back as a call to wait for.
    tracker.finished_ = true;
    if (tracker.registered_) tracker.drop_placeholder();
    return;
  }
  auto parsed = core::parse_json(body);
  if (!parsed) return;
  if (body_shows_call(*parsed)) register_tool_wait(tracker);
  finish_tool_wait_detection(tracker, *parsed);
}

namespace {

class RelayedToolWaits final : public traces::ToolWaitTracker {
 public:
  explicit RelayedToolWaits(std::shared_ptr<gateway::ToolWaitTracker> tracker) : tracker_(std::move(tracker)) {}
  void register_waits() override { register_tool_wait(*tracker_); }
  void observe_event(const json::value& event, std::string_view client_body) override {
    if (event.is_object()) observe_tool_wait_event(*tracker_, event, client_body);
  }
  void observe_event_with_answer(const json::value& event, std::string_view client_body,
                                 const json::value& answer) override {
    if (event.is_object()) observe_tool_wait_event(*tracker_, event, client_body, &answer);
  }
  void observe_body(std::string_view client_body, bool truncated) override {
    observe_tool_wait_body(*tracker_, client_body, truncated);
  }
  bool done() const override { return tracker_->finished(); }
  // A Responses stream's event is read for the calls it shows and for the end of
  // the answer (observe_tool_wait_event); any other, such as a long text delta,
  // is passed over. Other protocols read every event.
  bool passes_over(const core::JsonOutline& event) const override {
    if (tracker_->client_protocol() != Protocol::responses || event.type_repeated) return false;
    if (event.has_key("choices") || event.has_key("response")) return false;
    static constexpr std::string_view kRead[] = {"response.output_item.added",
                                                 "response.output_item.done",
                                                 "response.function_call_arguments.delta",
                                                 "response.custom_tool_call_input.delta",
                                                 "content_block_start",
                                                 "content_block_delta",
                                                 "response.completed",
                                                 "response.incomplete",
                                                 "response.failed"};
    return std::ranges::find(kRead, event.type) == std::end(kRead);
  }

 private:
  std::shared_ptr<gateway::ToolWaitTracker> tracker_;
};

}  // namespace

std::shared_ptr<traces::ToolWaitTracker> relay_tool_waits(std::shared_ptr<ToolWaitTracker> tracker) {
  if (!tracker) return nullptr;
  return std::make_shared<RelayedToolWaits>(std::move(tracker));
}

}  // namespace qv::gateway
