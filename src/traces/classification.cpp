/*
 * Decides what a recorded request was, a main turn, a title request or a helper request, and links
 * title sessions to the conversations they name. Classification reads the request's metadata and
 * first prompt and produces fields, among them a hash of the prompt that a title request quotes.
 * The listing functions lay the store's overlays over the index's sessions and match that hash
 * against the other sessions' first prompts. A link is made only when exactly one session fits by
 * prompt, source and start time. list_trace_sessions works on copies, while listed_conversations
 * applies the same rules to the index in place, so a change to one must be made in the other.
 */
#include "traces/classification.hpp"

#include <atomic>
#include <unordered_map>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "platform/text.hpp"
#include "traces/digests.hpp"
#include "traces/json_access.hpp"
#include "traces/trace_store.hpp"

namespace qv::traces {
namespace {

// Counts the sessions copied by the two listing functions that return JSON. Relaxed order is
// enough because no other data depends on the number.
std::atomic<std::uint64_t> summaries_copied{0};

// Counts code points by skipping UTF-8 continuation bytes, whose top bits are 10. The two bytes C3
// A9 count as one: C3 masked gives C0 and is counted, A9 masked gives 80 and is not. The input is
// taken to be valid UTF-8.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  for (char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

std::optional<std::string_view> header(const json::value& record, std::string_view name) {
  return as_string(at_path(record, {"request", "headers", name}));
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string text;
  for (auto part : parts) text += part;
  return text;
}

// The answer text of a title request, from any of the three answer shapes.
std::string title_answer_text(const json::value& record) {
  const json::value& answer = value_or_null(at_path(record, {"response", "body"}));
  std::string text;
  // The shapes are tried in turn: "output", then the first choice's message, then "content". An
  // empty "output" text moves on to the next shape, but a string found in the first choice is
  // returned even when it is empty.
  if (const json::value* output = member(&answer, "output")) text = joined(next_output_text_part(*output));
  if (!text.empty()) return text;
  const json::array* choices = as_array(member(&answer, "choices"));
  if (choices && !choices->empty()) {
    if (auto content = as_string(at_path((*choices)[0], {"message", "content"}))) return std::string(*content);
  }
  return joined(next_content_text_part(member(&answer, "content")));
}

// Each answer shape has its own sign of a regular end. An answer cut off by a length limit, such
// as one with finish_reason "length", does not count as completed.
bool answer_completed(const json::value& record) {
  const json::value* body = at_path(record, {"response", "body"});
  if (as_string(member(body, "status")) == "completed" || as_string(member(body, "stop_reason")) == "end_turn") {
    return true;
  }
  const json::array* choices = as_array(member(body, "choices"));
  return choices && !choices->empty() && as_string(member(&(*choices)[0], "finish_reason")) == "stop";
}

// The statistics overlays' fields (usage, then classification over it) written
// over an index session's copy, as the session list shows it.
void apply_statistics_overlays(const TraceStore& store, json::value& session) {
  if (!session.is_object()) return;
  const std::string id(as_string(member(&session, "id")).value_or(""));
  // The order decides who wins: classification is written second and replaces a field that usage
  // has also set.
  for (const auto* overlay : {&store.usage_overlay, &store.classification_overlay}) {
    auto found = overlay->find(id);
    if (found == overlay->end()) continue;
    for (const auto& entry : found->second) session.get_object()[entry.key()] = entry.value();
  }
}

// A session's field as the session list shows it: the statistics overlays'
// (classification over usage) over the index's own.
class ListedFields {
 public:
  // Keeps pointers into the store and the summary and copies nothing, so neither may change or go
  // away while this object is in use. With both overlays empty the id lookup is skipped.
  ListedFields(const TraceStore& store, const json::value& summary) : summary_(&summary) {
    if (!summary.is_object() || (store.usage_overlay.empty() && store.classification_overlay.empty())) return;
    const std::string id(as_string(member(&summary, "id")).value_or(""));
    if (auto found = store.classification_overlay.find(id); found != store.classification_overlay.end()) {
      classification_ = &found->second;
    }
    if (auto found = store.usage_overlay.find(id); found != store.usage_overlay.end()) usage_ = &found->second;
  }
  // For a session that already has the overlays written into it, as in list_trace_sessions;
  // applying them again is not needed.
  explicit ListedFields(const json::value& listed) : summary_(&listed) {}

  // The first overlay that has the key wins even if its value is null, so an overlay can blank out
  // a field of the index.
  const json::value* operator()(std::string_view key) const {
    for (const json::object* overlay : {classification_, usage_}) {
      if (overlay == nullptr) continue;
      if (const json::value* value = overlay->if_contains(key)) return value;
    }
    return member(summary_, key);
  }

 private:
  const json::value* summary_;
  const json::object* classification_ = nullptr;
  const json::object* usage_ = nullptr;
};

// The prompt a host session offers a title session, "" when it offers none.
std::string_view host_prompt(const ListedFields& host) {
  // A hidden session is never a host. Classification marks title and helper requests as hidden,
  // which keeps them from being linked to one another.
  const json::value* hidden = host("hidden");
  if (hidden && *hidden == true) return {};
  return platform::trim_space(as_string(host("firstPrompt")).value_or(""));
}

// Source and time of a host whose prompt already matched the title's hash.
bool host_fits_title(const ListedFields& host, const ListedFields& title) {
  // A source missing on both sides compares as null with null and passes; one missing on a single
  // side does not.
  if (value_or_null(host("source")) != value_or_null(title("source"))) return false;
  auto host_started = as_string(host("startedAt"));
  auto title_started = as_string(title("startedAt"));
  if (!host_started || !title_started) return false;
  auto host_ms = parse_rfc3339_ms(*host_started);
  auto title_ms = parse_rfc3339_ms(*title_started);
  if (!host_ms || !title_ms) return false;
  // The distance is taken without sign because the host may have started before or after its title
  // request. A gap of exactly the window still fits.
  const std::int64_t gap = *host_ms > *title_ms ? *host_ms - *title_ms : *title_ms - *host_ms;
  return gap <= kTitleHostWindowMs;
}

bool qualifies_as_host(const json::value& host, const json::value& title) {
  const ListedFields host_fields(host);
  const ListedFields title_fields(title);
  const std::string_view prompt = host_prompt(host_fields);
  auto hash = as_string(title_fields("titlePromptHash"));
  // The hash is of the trimmed prompt, and add_title hashes the trimmed quote, so both sides must
  // keep the same trimming or no title would find its host.
  if (prompt.empty() || !hash || sha256_hex(prompt) != *hash) return false;
  return host_fits_title(host_fields, title_fields);
}

// Turn metadata, from the header or the body's client metadata; null when absent.
json::value turn_metadata(const json::value& record) {
  json::value metadata = nullptr;
  // The body's copy is read only when the header is absent. A header that is present but does not
  // parse leaves the metadata null, without trying the body.
  auto metadata_text = header(record, "x-codex-turn-metadata");
  if (!metadata_text) {
    metadata_text = as_string(at_path(record, {"request", "body", "client_metadata", "x-codex-turn-metadata"}));
  }
  if (metadata_text) {
    if (auto parsed = core::parse_json(*metadata_text)) metadata = std::move(*parsed);
  }
  return metadata;
}

// The request's first user prompt, else the one the client gave the record; read
// where it lies in the record or in `joined`. A prompt can be as long as the body.
std::string_view request_prompt(const json::value& record, const FirstUserPrompt& first_user_prompt,
                                std::string& joined) {
  // Static because the callback may return a view into the value it is given, and a temporary
  // would be gone by the time that view is read. It also lets the conditional below pass the body
  // by reference without copying it.
  static const json::value kNull;
  const json::value* body = at_path(record, {"request", "body"});
  std::string_view prompt = first_user_prompt ? first_user_prompt(body ? *body : kNull, joined) : std::string_view();
  // A prompt of nothing but white space counts as missing and gives way to the client's own.
  if (platform::trim_space(prompt).empty()) prompt = as_string(member(&record, "clientFirstPrompt")).value_or("");
  return prompt;
}

// The user prompt that a title request quotes.
std::optional<std::string_view> quoted_user_prompt(std::string_view prompt) {
  // For "User prompt:\nFix the build\n" the result is "Fix the build". A marker with nothing after
  // it gives an empty view, which differs from no marker: request_kind still sees a quote, while
  // add_title makes no hash of it.
  constexpr std::string_view kMarker = "User prompt:\n";
  if (auto at = prompt.find(kMarker); at != std::string_view::npos) {
    return platform::trim_space(prompt.substr(at + kMarker.size()));
  }
  return std::nullopt;
}

enum class RequestKind { main, title, utility };

RequestKind request_kind(const json::value& record, const json::value& metadata, std::string_view prompt,
                         const std::optional<std::string_view>& title_prompt) {
  const auto thread_source = as_string(member(&metadata, "thread_source"));
  const auto turn_trigger = as_string(member(&metadata, "turn_trigger"));
  // The client's own label is believed first. The test of the request's form comes next and needs
  // all three signs together: a "title" property in the answer schema, a quoted prompt and the
  // fixed phrase. One sign alone could occur in an ordinary turn, which would then be hidden.
  if (thread_source == "thread_title" || turn_trigger == "thread_title") return RequestKind::title;
  if (as_object(at_path(record, {"request", "body", "text", "format", "schema", "properties", "title"})) &&
      title_prompt && prompt.find("short title for a task") != std::string_view::npos) {
    return RequestKind::title;
  }
  if (thread_source == "composer_predictions" || turn_trigger == "composer_predictions") return RequestKind::utility;
  return RequestKind::main;
}

// The desktop client's record of a command-line thread belongs to the command-line client.
void move_command_line_thread(json::object& classification, const json::value& record, const json::value& metadata) {
  const std::string_view originator = header(record, "originator").value_or("");
  // The user agent is consulted only when the originator is missing or empty; an originator that
  // names another client settles the matter.
  const bool cli = originator == "codex_exec" || originator == "codex-tui" || originator == "codex_cli_rs" ||
                   (originator.empty() && starts_with_any(header(record, "user-agent").value_or(""),
                                                          {"codex_exec/", "codex-tui/", "codex_cli_rs/"}));
  std::string thread(as_string(member(&metadata, "thread_id")).value_or(header(record, "thread-id").value_or("")));
  bool conflicting = false;
  // Ids that are absent are ignored, but one that differs from the chosen thread id stops the
  // move. With thread "t1" and no conflict, the key "codex-vscode:t1" becomes "codex-cli:t1"; a
  // record with any other key stays with the desktop client.
  for (auto other : {as_string(member(&metadata, "session_id")), header(record, "thread-id"), header(record, "session-id")}) {
    if (other && *other != thread) conflicting = true;
  }
  if (!conflicting && !thread.empty() && cli &&
      as_string(member(&record, "clientConversationKey")) == "codex-vscode:" + thread) {
    classification["source"] = "codex-cli";
    classification["clientConversationKey"] = "codex-cli:" + thread;
  }
}

// The title a title request produced, and the prompt it belongs to.
void add_title(json::object& classification, const json::value& record,
               const std::optional<std::string_view>& title_prompt) {
  // The hash is stored even when the answer failed, so the session can still be linked to its host
  // without offering a title.
  if (title_prompt && !title_prompt->empty()) classification["titlePromptHash"] = sha256_hex(*title_prompt);
  const json::value* error = member(&record, "error");
  if (answer_completed(record) && (error == nullptr || error->is_null())) {
    // The answer must itself be JSON, such as {"title": "Fix login"}; plain text gives no title. A
    // title over the limit is dropped and not shortened.
    if (auto answer = core::parse_json(title_answer_text(record))) {
      const std::string_view title = platform::trim_space(as_string(member(&*answer, "title")).value_or(""));
      if (!title.empty() && scalar_count(title) <= kMaxTitleChars) classification["title"] = title;
    }
  }
}

}  // namespace

// The views point into `parts`, so they last only as long as that value is alive and unchanged.
// Parts without a string "text" are skipped and the order is kept.
std::vector<std::string_view> next_part_text(const json::value& parts) {
  std::vector<std::string_view> texts;
  if (const json::array* items = as_array(&parts)) {
    for (const auto& part : *items) {
      if (auto text = as_string(member(&part, "text"))) texts.push_back(*text);
    }
  }
  return texts;
}

std::vector<std::string_view> next_content_text_part(const json::value* content) {
  if (content == nullptr) return {};
  return next_part_text(*content);
}

// Gathers the text of all assistant items in order. Items with another role or none, such as tool
// calls, add nothing.
std::vector<std::string_view> next_assistant_item_text(const json::value& output) {
  std::vector<std::string_view> texts;
  if (const json::array* items = as_array(&output)) {
    for (const auto& item : *items) {
      if (as_string(member(&item, "role")) != "assistant") continue;
      for (auto text : next_content_text_part(member(&item, "content"))) texts.push_back(text);
    }
  }
  return texts;
}

std::vector<std::string_view> next_output_text_part(const json::value& output) {
  return next_assistant_item_text(output);
}

json::object classify_trace_request(const json::value& record, const FirstUserPrompt& first_user_prompt,
                                    std::optional<std::size_t> prompt_chars) {
  const json::value metadata = turn_metadata(record);
  // Must live as long as `prompt` and `title_prompt`, which may be views into it.
  std::string joined;
  const std::string_view prompt = request_prompt(record, first_user_prompt, joined);
  const std::optional<std::string_view> title_prompt = quoted_user_prompt(prompt);
  const RequestKind kind = request_kind(record, metadata, prompt, title_prompt);

  json::object classification;
  if (kind != RequestKind::main) {
    // An empty prompt also keeps the session from being taken as a host, since host_prompt then
    // offers nothing to hash.
    classification["firstPrompt"] = "";
  } else if (prompt_chars) {
    // The limit cuts only the stored text; the kind and the quoted prompt were worked out from the
    // whole prompt above.
    classification["firstPrompt"] = core::utf8_prefix(prompt, *prompt_chars);
  } else {
    classification["firstPrompt"] = prompt;
  }
  classification["hasMainTurn"] = kind == RequestKind::main;
  classification["captureClassificationVersion"] = kCaptureClassificationVersion;
  if (as_string(member(&record, "source")) == "codex-vscode") move_command_line_thread(classification, record, metadata);
  if (kind != RequestKind::main) {
    classification["auxiliary"] = kind == RequestKind::title ? "title" : "utility";
    classification["hidden"] = true;
  }
  if (kind == RequestKind::title) add_title(classification, record, title_prompt);
  return classification;
}

// Starts at `from`, so a caller finds the next match by passing the last index plus one, as
// list_trace_sessions does to collect them all.
std::optional<std::size_t> find_title_host(const json::array& sessions, std::size_t from, const json::value& title) {
  for (std::size_t i = from; i < sessions.size(); ++i) {
    if (qualifies_as_host(sessions[i], title)) return i;
  }
  return std::nullopt;
}

std::uint64_t trace_summaries_copied() { return summaries_copied.load(std::memory_order_relaxed); }

json::array list_trace_sessions(const TraceStore& store) {
  json::array sessions;
  if (json::value indexed = store.index.copy_sessions(); indexed.is_array()) sessions = std::move(indexed.get_array());
  summaries_copied.fetch_add(sessions.size(), std::memory_order_relaxed);

  // Done for all sessions before any linking, because the hash, prompt, source and time compared
  // below may come from an overlay.
  for (auto& session : sessions) apply_statistics_overlays(store, session);

  for (std::size_t t = 0; t < sessions.size(); ++t) {
    if (!as_string(member(&sessions[t], "titlePromptHash"))) continue;
    std::vector<std::size_t> hosts;
    for (auto h = find_title_host(sessions, 0, sessions[t]); h; h = find_title_host(sessions, *h + 1, sessions[t])) {
      hosts.push_back(*h);
    }
    // Two sessions opened with the same prompt within the window cannot be told apart, so the
    // title session keeps its own key and no host is renamed.
    if (hosts.size() != 1) continue;
    json::object& title = sessions[t].get_object();
    json::object& host = sessions[hosts.front()].get_object();
    // The title session ends with the same key as its host: if the host has none, its own is
    // removed. The id below is treated alike, so no stale link stays behind.
    if (const json::value* key = host.if_contains("clientConversationKey")) {
      title["clientConversationKey"] = *key;
    } else {
      title.erase("clientConversationKey");
    }
    if (const json::value* id = host.if_contains("id")) {
      title["titleHostSessionId"] = *id;
    } else {
      title.erase("titleHostSessionId");
    }
    if (const json::value* text = title.if_contains("title"); text && text->is_string()) host["title"] = *text;
  }
  return sessions;
}

std::vector<ListedConversation> listed_conversations(const TraceStore& store) {
  std::vector<ListedConversation> listed;
  // Reads the index's own tree and copies no session, so the copy counter does not move.
  const json::array* sessions = as_array(member(&store.index.tree(), "sessions"));
  if (!sessions) return listed;
  std::vector<ListedFields> fields;
  fields.reserve(sessions->size());
  listed.reserve(sessions->size());
  for (const auto& summary : *sessions) {
    const ListedFields& session = fields.emplace_back(store, summary);
    listed.push_back({as_string(session("id")).value_or(""), session("clientConversationKey"), session("source")});
  }
  // A title session takes its single host's key, as the list links them, and in
  // the list's order: a host the list linked before lends the key it was given.
  // The hosts' prompts are hashed once, and only when some session is a title.
  std::optional<std::unordered_multimap<std::string, std::size_t>> hosts_by_hash;
  for (std::size_t t = 0; t < fields.size(); ++t) {
    auto hash = as_string(fields[t]("titlePromptHash"));
    if (!hash) continue;
    // Built on the first title session found. Later ones look up their hash here, which avoids
    // hashing every prompt again for each title.
    if (!hosts_by_hash) {
      hosts_by_hash.emplace();
      for (std::size_t h = 0; h < fields.size(); ++h) {
        const std::string_view prompt = host_prompt(fields[h]);
        if (!prompt.empty()) hosts_by_hash->emplace(sha256_hex(prompt), h);
      }
    }
    std::optional<std::size_t> host;
    std::size_t found = 0;
    auto [first, last] = hosts_by_hash->equal_range(std::string(*hash));
    // Entries in this range already agree on the prompt, so only source and start time remain to
    // be checked. Counting goes on past the first fit because a second one rules the link out.
    for (auto it = first; it != last; ++it) {
      if (!host_fits_title(fields[it->second], fields[t])) continue;
      ++found;
      host = it->second;
    }
    if (found == 1) listed[t].conversation_key = listed[*host].conversation_key;
  }
  return listed;
}

// Gives one session with its overlays but without title linking, which needs the whole list to
// know that a host is the only one.
json::value listed_trace_session(const TraceStore& store, const json::value& summary) {
  json::value session = summary;
  summaries_copied.fetch_add(1, std::memory_order_relaxed);
  apply_statistics_overlays(store, session);
  return session;
}

}  // namespace qv::traces
