#include "traces/session_files.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/array.hpp>

#include "core/http_headers.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "platform/durable_append.hpp"
#include "platform/fs.hpp"
#include "platform/peer_owner.hpp"
#include "platform/text.hpp"
#include "protocol/compaction_requests.hpp"
#include "protocol/first_user_prompt.hpp"
#include "traces/classification.hpp"
#include "traces/content_store.hpp"
#include "traces/cost_snapshot.hpp"
#include "traces/dashboard_pages.hpp"
#include "traces/digests.hpp"
#include "traces/record_hooks.hpp"
#include "traces/response_capture.hpp"
#include "traces/json_access.hpp"
#include "traces/messages.hpp"
#include "traces/retention.hpp"
#include "traces/statistics.hpp"
#include "traces/trace_writer.hpp"
#include "traces/transformed_flag.hpp"
#include "traces/usage_aggregates.hpp"

namespace qv::traces {
namespace {

namespace fs = std::filesystem;

std::uint64_t count_or_zero(const json::value* value) { return as_count(value).value_or(0); }

const json::value* usage_total_tokens(const json::object& record) {
  return member(record.if_contains("usage"), "totalTokens");
}

// The few members of a record that its usage aggregates read, so that the
// record's bodies are not copied to sum them.
json::value usage_view(const json::object& record) {
  json::object request;
  if (const json::object* original = as_object(record.if_contains("request"))) {
    for (const char* key : {"model", "apiType"}) {
      if (const json::value* value = original->if_contains(key)) request[key] = *value;
    }
  }
  json::object view;
  if (record.contains("request")) view["request"] = std::move(request);
  for (const char* key : {"usage", "costSnapshot"}) {
    if (const json::value* value = record.if_contains(key)) view[key] = *value;
  }
  return view;
}

// The record is read through a value that holds it for the moment, not through a
// copy: it carries the whole request and answer bodies.
json::object classify_record(json::object& record) {
  json::value holder(std::move(record));
  // Every reader of the prompt the writer keeps cuts it to a summary's length: a
  // long one is not copied whole beside the record while the batch is written.
  json::object classification = classify_trace_request(holder, protocol::first_user_prompt_view, kSummaryTextChars);
  record = std::move(holder.get_object());
  return classification;
}

// Index "sessions" as the writer reads it: a list of trees, or the summaries held
// as text, of which only those a batch changes are opened.
class IndexedSessions {
 public:
  explicit IndexedSessions(TraceStore& store) : index_(store.index) {
    if (index_.held()) return;
    json::value* sessions =
        index_.is_object() ? index_.without_sessions().get_object().if_contains("sessions") : nullptr;
    list_ = sessions != nullptr && sessions->is_array() ? &sessions->get_array() : nullptr;
  }
  bool exists() const { return list_ != nullptr || index_.held(); }
  std::size_t size() const { return list_ ? list_->size() : index_.held_count(); }
  const json::value& read(std::size_t at) {
    if (list_) return (*list_)[at];
    const json::value& entry = index_.read(at, scratch_);
    scratch_at_ = &entry == &scratch_ ? std::optional<std::size_t>(at) : std::nullopt;
    return entry;
  }
  // A summary just read to find it is opened from what that read parsed.
  json::value& open(std::size_t at) {
    if (list_) return (*list_)[at];
    if (scratch_at_ != at) return index_.open(at);
    scratch_at_.reset();
    return index_.open(at, std::move(scratch_));
  }

 private:
  TraceIndex& index_;
  json::array* list_ = nullptr;
  json::value scratch_;
  std::optional<std::size_t> scratch_at_;  // whose summary `scratch_` holds
};

// The conversation key a session goes by: its overlay's, else its summary's.
json::value conversation_key_of(const TraceStore& store, const std::string& id, const json::value& summary) {
  auto overlay = store.classification_overlay.find(id);
  const json::object* entry = overlay == store.classification_overlay.end() ? nullptr : &overlay->second;
  return overlay_or_summary_value(summary, entry, "clientConversationKey");
}

// Brings the position cache up to the end of the list. The entries appended since
// it last looked are all it reads, unless the list no longer holds what it saw.
void catch_up_summary_positions(TraceStore& store, IndexedSessions& list) {
  std::size_t from = store.summary_positions_seen;
  if (from > list.size() ||
      (from > 0 && as_string(member(&list.read(from - 1), "id")).value_or("") != store.summary_positions_last_id)) {
    forget_summary_positions(store);
    from = 0;
  }
  for (std::size_t at = from; at < list.size(); ++at) {
    ++store.summaries_scanned;
    const json::value& entry = list.read(at);
    auto session_id = as_string(member(&entry, "id"));
    if (!session_id || !entry.is_object()) continue;
    const std::string id(*session_id);
    // Of two entries under one id, the first counts: the lookup takes the lowest position.
    store.summary_positions.emplace(lookup_hash(id), at);
    note_conversation_key(store, id, conversation_key_of(store, id, entry));
  }
  store.summary_positions_seen = list.size();
  store.summary_positions_last_id =
      list.size() == 0 ? std::string() : std::string(as_string(member(&list.read(list.size() - 1), "id")).value_or(""));
}

// Where the position cache lists the session id: the lowest position filed under
// its hash whose entry still holds that id. `stale` tells that a position filed
// there holds another id or none: the list changed under the cache, or two ids
// share a hash, which a cache read afresh tells apart.
std::optional<std::size_t> listed_position(TraceStore& store, IndexedSessions& list, std::uint64_t hash,
                                           std::string_view id, bool& stale) {
  std::optional<std::size_t> lowest;
  auto [first, last] = store.summary_positions.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    const std::size_t at = it->second;
    if (lowest && at > *lowest) continue;
    const json::value* entry = at < list.size() ? &list.read(at) : nullptr;
    if (entry != nullptr && entry->is_object() && as_string(member(entry, "id")) == id) {
      lowest = at;
    } else {
      stale = true;
    }
  }
  return lowest;
}

// The summary of a session id through the store's position cache. A position that
// no longer holds the id means the list changed under the cache: it is read afresh.
json::object* find_indexed_summary(TraceStore& store, std::string_view id) {
  IndexedSessions list(store);
  if (!list.exists()) return nullptr;
  const std::uint64_t hash = lookup_hash(id);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) forget_summary_positions(store);
    bool stale = false;
    auto found = listed_position(store, list, hash, id, stale);
    if (!found && !stale) {
      catch_up_summary_positions(store, list);
      found = listed_position(store, list, hash, id, stale);
    }
    if (found) return &list.open(*found).get_object();
    if (!stale) return nullptr;
  }
  return nullptr;
}

std::uint64_t record_time_ms(const json::object& record) {
  if (auto ms = as_count(record.if_contains("startedAtMs"))) return *ms;
  if (auto text = as_string(record.if_contains("startedAt"))) {
    if (auto ms = parse_rfc3339_ms(*text); ms && *ms > 0) return static_cast<std::uint64_t>(*ms);
  }
  return 0;
}

// Counts the error records already in an older session file whose summary lacks "errorCount".
std::expected<std::uint64_t, std::string> count_file_errors(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(core::io_error_text(errno));
  std::uint64_t count = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (platform::is_blank(line)) continue;
    auto parsed = core::parse_json(line);
    if (!parsed) return std::unexpected(parsed.error());
    auto resolved = resolve_trace_content(path, *parsed);
    if (!resolved) return std::unexpected(resolved.error());
    if (is_error_record(*resolved)) ++count;
  }
  if (in.bad()) return std::unexpected(core::io_error_text(errno));
  return count;
}

// Passed as an object, the record would be copied whole, bodies and all, into a
// temporary value; moved in and back out it is not copied at all.
void set_cost_snapshot(const TraceStore& store, json::object& record) {
  json::value whole(std::move(record));
  json::object snapshot = build_cost_snapshot(store.reference_prices, whole);
  record = std::move(whole.get_object());
  record["costSnapshot"] = std::move(snapshot);
}

// Folds the record's usage into index "usageOnly"; index.json follows with the batch.
std::expected<void, std::string> append_usage_only(TraceStore& store, json::object& record) {
  const std::uint64_t reset_at = count_or_zero(member(&store.index.without_sessions(), "usageResetAt"));
  if (reset_at != 0 && record_time_ms(record) <= reset_at) return {};
  set_cost_snapshot(store, record);
  json::value summary = json::object{{"source", value_or_null(record.if_contains("source"))},
                                     {"totalTokens", value_or_null(usage_total_tokens(record))},
                                     {"nativeUsage", json::array{record["costSnapshot"]}},
                                     {"usageByModel", json::object{}}};
  add_model_usage(summary.get_object()["usageByModel"], usage_view(record));
  json::value& cache_hits = summary.get_object()["cacheHitUsage"];
  count_known_usage_fields(cache_hits, value_or_null(record.if_contains("usage")));
  if (auto folded = summarize_usage(store, summary); !folded) return folded;
  store.index_dirty = true;
  return {};
}

// The bodies of a record that are written as its client body is.
struct BodiesAlike {
  bool sent = false;        // "upstream"."requestBody"
  bool normalized = false;  // "normalizedRequest"
};

BodiesAlike bodies_as_received(json::object& record);
void settle_transformed(json::object& record, bool sent_alike);
bool record_says(json::object& record, const char* key);
bool response_raw_written_as_upstream(json::object& record);
void redact_staged_credentials(json::object& record, BodiesAlike alike);

// The fields a record's line gets from its session, by the batch that writes it.
constexpr std::string_view kSessionLineKeys[] = {"sessionId", "turn", "costSnapshot", "_traceContent"};

// `"key":value`, as the line's text holds the member.
std::string written_member(std::string_view key, const json::value& value) {
  std::string text = core::write_json(json::value(json::string(key)));
  text.push_back(':');
  core::append_json(text, value);
  return text;
}

}  // namespace

json::value bounded_summary_text(json::value text) {
  if (text.is_string() && text.get_string().size() > kSummaryTextChars) {
    const std::string_view whole = text.get_string();
    std::string cut(core::utf8_prefix(whole, kSummaryTextChars));
    if (cut.size() < whole.size()) text = std::move(cut);
  }
  return text;
}

std::string session_name_for_key(std::string_view session_key) {
  return "session-" + sha256_hex(session_key).substr(0, 24);
}

TraceSessionGuard open_trace_session(const TraceStoreHandle& store, std::string_view session_key) {
  std::string name = session_name_for_key(session_key);
  {
    std::lock_guard lock(store->answer_path_mutex);
    ++store->active_sessions[name];
  }
  return TraceSessionGuard(std::move(name), store);
}

TraceSessionGuard::~TraceSessionGuard() {
  if (!store_) return;
  {
    std::lock_guard lock(store_->answer_path_mutex);
    if (auto found = store_->active_sessions.find(name_); found != store_->active_sessions.end()) {
      if (--found->second == 0) store_->active_sessions.erase(found);
    }
  }
  // The end of a request runs on a network thread: the retention waits for the writer.
  if (store_->writer) {
    request_trace_retention(*store_);
  } else {
    std::lock_guard lock(store_->mutex);
    request_trace_retention(*store_);
  }
}

bool is_error_record(const json::object& record) {
  const json::value* status = member(record.if_contains("response"), "statusCode");
  if (as_string(record.if_contains("auxiliary")) == "count" && status && as_count(status) == 404u) return false;
  if (const json::value* error = record.if_contains("error"); error && !error->is_null()) return true;
  auto code = as_count(status);
  return code && *code >= 400;
}

bool is_error_record(const json::value& record) { return record.is_object() && is_error_record(record.get_object()); }

void stage_trace_record(PendingRecord& pending) {
  StagedRecord staged;
  json::object& record = pending.record;
  // Taken first: the events are read out of the upstream body without a second copy of it beside them.
  const bool said_raw_as_upstream = record_says(record, kRecordResponseRawAsUpstreamKey);
  // Before the redaction, which covers the events as it covers the body they are read from.
  settle_captured_events(record);
  // Most roads send the client's body on as it came, and a request that needed no
  // conversion is normalised to itself: such a body is searched for credentials
  // and written once, for every place that holds it.
  const BodiesAlike alike = bodies_as_received(record);
  // Before the redaction, which could make two different bodies read the same.
  settle_transformed(record, alike.sent);
  redact_staged_credentials(record, alike);
  scrub_record_credentials(record);
  protocol::detect_compaction(record);
  staged.classification = classify_record(record);
  if (const json::value* auxiliary = staged.classification.if_contains("auxiliary")) record["auxiliary"] = *auxiliary;
  const bool raw_as_upstream = said_raw_as_upstream && response_raw_written_as_upstream(record);
  if (record.contains("_traceContent")) {
    staged.failure = std::string(msg::kReservedContentKey);
  } else {
    if (auto line = take_record_line(record, staged.refs, staged.blocks, alike.sent, alike.normalized,
                                     raw_as_upstream)) {
      // The batch gives every line its session's fields, in place of any the record carried.
      std::erase_if(*line, [](const WrittenMember& member) {
        return std::find(std::begin(kSessionLineKeys), std::end(kSessionLineKeys), member.first) !=
               std::end(kSessionLineKeys);
      });
      staged.written_members = std::move(*line);
    } else {
      staged.failure = line.error();
    }
  }
  pending.staged = std::move(staged);
}

std::size_t json_text_length(const json::value& value) { return core::write_json(value).size(); }

json::value overlay_or_summary_value(const json::value& summary, const json::object* overlay, std::string_view key) {
  if (overlay) {
    if (const json::value* value = overlay->if_contains(key)) return *value;
  }
  return value_or_null(member(&summary, key));
}

std::expected<fs::path, std::string> find_session_file(const TraceStore& store, std::string_view id) {
  const json::array sessions = list_trace_sessions(store);
  const json::value* found = nullptr;
  for (const auto& session : sessions) {
    if (as_string(member(&session, "id")) == id) {
      found = &session;
      break;
    }
  }
  if (!found) return std::unexpected(msg::kSessionNotFound);
  auto text = as_string(member(found, "jsonlPath"));
  if (!text) return std::unexpected(msg::kIndexPathInvalid);
  const fs::path path(*text);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || path.parent_path() != store.trace_root) {
    return std::unexpected(msg::kSessionFileGone);
  }
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  const fs::path root = fs::canonical(store.trace_root, ec);
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  if (canonical.parent_path() != root) return std::unexpected(msg::kIndexPathOutside);
  return canonical;
}

namespace {

struct SessionFile {
  std::string name;
  fs::path path;
};

// The session file of the key. When the key has no session of its own name yet, a
// session already recorded for the same source and key is continued, provided it
// is the only one.
std::expected<SessionFile, std::string> session_file_for(TraceStore& store, const json::object& record,
                                                         std::string_view session_key,
                                                         const std::function<bool(const std::string&)>& in_batch) {
  std::string name = session_name_for_key(session_key);
  fs::path path = store.trace_root / (name + ".jsonl");
  if (!in_batch(name) && !find_indexed_summary(store, name)) {
    // Only the sessions once seen under this key are looked at (the lookup above
    // brought that list up to date), not the whole index.
    std::vector<std::string> older;
    std::vector<std::string> candidates;
    auto [first, last] = store.sessions_by_conversation_key.equal_range(lookup_hash(session_key));
    for (auto it = first; it != last; ++it) candidates.push_back(it->second);
    for (const std::string& id : candidates) {
      ++store.summaries_scanned;
      const json::object* found = find_indexed_summary(store, id);
      if (found == nullptr || std::find(older.begin(), older.end(), id) != older.end()) continue;
      auto overlay = store.classification_overlay.find(id);
      const json::object* entry = overlay == store.classification_overlay.end() ? nullptr : &overlay->second;
      auto field = [&](std::string_view wanted) {
        const json::value* value = entry != nullptr ? entry->if_contains(wanted) : nullptr;
        return value != nullptr ? *value : value_or_null(found->if_contains(wanted));
      };
      if (field("source") != value_or_null(record.if_contains("source"))) continue;
      const json::value key = field("clientConversationKey");
      if (!key.is_string() || key.get_string() != session_key) continue;
      older.push_back(id);
      if (older.size() == 2) break;
    }
    if (older.size() == 1) {
      auto found = find_session_file(store, older.front());
      if (!found) return std::unexpected(found.error());
      path = *found;
      name = older.front();
    }
  }
  return SessionFile{std::move(name), std::move(path)};
}

json::object new_session_summary(const json::object& record, const SessionFile& file, std::string_view session_key) {
  const json::value* request = record.if_contains("request");
  json::value first_prompt = "";
  if (auto input = as_string(member(member(request, "body"), "input"))) {
    first_prompt = *input;
  } else if (auto prompt = as_string(record.if_contains("clientFirstPrompt"))) {
    first_prompt = *prompt;
  }
  return json::object{{"id", file.name},
                      {"jsonlPath", file.path.string()},
                      {"source", value_or_null(record.if_contains("source"))},
                      {"clientConversationKey", session_key},
                      {"startedAt", value_or_null(record.if_contains("startedAt"))},
                      {"updatedAt", value_or_null(record.if_contains("completedAt"))},
                      {"firstPrompt", bounded_summary_text(std::move(first_prompt))},
                      {"firstModel", value_or_null(member(request, "model"))},
                      {"traceCount", 0},
                      {"totalTokens", 0},
                      {"totalDurationMs", 0},
                      {"usageByModel", json::object{}},
                      {"usageNormalizationVersion", kUsageNormalizationVersion},
                      {"nativeUsage", json::array{}}};
}

// What the store's overlays hold for the session and the summary lacks, then the
// record's source and conversation key.
void merge_session_overlays(json::object& summary, const TraceStore& store, const std::string& name,
                            const json::object* usage_entry, const json::object& record,
                            std::string_view session_key) {
  if (!summary["cacheHitUsage"].is_object()) {
    const json::value* overlay_hits = usage_entry ? usage_entry->if_contains("cacheHitUsage") : nullptr;
    summary["cacheHitUsage"] =
        overlay_hits && overlay_hits->is_object()
            ? *overlay_hits
            : json::value(json::object{{"inputTokens", 0},
                                       {"cacheReadTokens", 0},
                                       {"knownRequests", 0},
                                       {"excludedRequests", count_or_zero(summary.if_contains("traceCount"))}});
  }
  const json::value* overlay_models = usage_entry ? usage_entry->if_contains("usageByModel") : nullptr;
  if (overlay_models && summary["usageByModel"].is_object()) {
    for (auto& model : summary["usageByModel"].get_object()) {
      if (!model.value().is_object() || as_object(model.value().get_object().if_contains("knownFieldCounts"))) continue;
      // Looked up in the overlay itself: a path into a copy of it would point
      // into freed memory once the copy is gone.
      const json::value* counts = at_path(*overlay_models, {model.key(), "knownFieldCounts"});
      if (as_object(counts)) model.value().get_object()["knownFieldCounts"] = *counts;
    }
  }
  if (auto overlay = store.classification_overlay.find(name); overlay != store.classification_overlay.end()) {
    for (const auto& entry : overlay->second) summary[entry.key()] = entry.value();
  }
  summary["source"] = value_or_null(record.if_contains("source"));
  summary["clientConversationKey"] = session_key;
  if (!summary["nativeUsage"].is_array()) {
    const json::value* native = usage_entry ? usage_entry->if_contains("nativeUsage") : nullptr;
    summary["nativeUsage"] = native && native->is_array() ? *native : json::value(json::array{});
  }
}

// An auxiliary turn (a title or a utility request) is counted, and hides a session
// that has no main turn; a main turn shows the session under its prompt.
void count_turn_kind(json::object& summary, const json::object& classification) {
  summary["captureClassificationVersion"] = kCaptureClassificationVersion;
  if (auto kind = as_string(classification.if_contains("auxiliary"))) {
    if (summary["hasMainTurn"] != true) {
      summary["hidden"] = true;
      summary["firstPrompt"] = "";
    }
    for (auto key : {"title", "titlePromptHash"}) {
      if (const json::value* value = classification.if_contains(key)) summary[key] = bounded_summary_text(*value);
    }
    if (!summary["auxiliaryCounts"].is_object()) summary["auxiliaryCounts"] = json::object{};
    json::value& counter = summary["auxiliaryCounts"].get_object()[*kind];
    counter = count_or_zero(&counter) + 1;
  } else {
    summary["hidden"] = false;
    const auto prompt = as_string(summary.if_contains("firstPrompt"));
    if (!(summary["hasMainTurn"] == true && prompt && !prompt->empty())) {
      summary["firstPrompt"] = bounded_summary_text(value_or_null(classification.if_contains("firstPrompt")));
    }
    summary["hasMainTurn"] = true;
  }
}

// The session's error count before the record: the summary's, or, for a summary
// that lacks it, counted from its file once.
std::expected<std::uint64_t, std::string> errors_before(const json::object& summary, const fs::path& path) {
  if (auto stored = as_count(summary.if_contains("errorCount"))) return *stored;
  return count_file_errors(path);
}

// Only a main turn of the session itself sets "lastTurnError".
void count_turn_error(json::object& summary, const json::object& record, std::uint64_t errors) {
  const bool error = is_error_record(record);
  summary["errorCount"] = errors + (error ? 1 : 0);
  if (value_or_null(record.if_contains("auxiliary")).is_null() && value_or_null(record.if_contains("subagent")).is_null()) {
    summary["lastTurnError"] = error;
  }
}

// Numbers the turn in the record and adds it to the session's totals; the turn.
std::uint64_t count_turn(json::object& summary, json::object& record, const std::string& name) {
  const std::uint64_t turn = count_or_zero(summary.if_contains("traceCount")) + 1;
  record["sessionId"] = name;
  record["turn"] = turn;
  summary["traceCount"] = turn;
  summary["updatedAt"] = value_or_null(record.if_contains("completedAt"));
  summary["totalTokens"] =
      count_or_zero(summary.if_contains("totalTokens")) + count_or_zero(usage_total_tokens(record));
  summary["totalDurationMs"] =
      count_or_zero(summary.if_contains("totalDurationMs")) + count_or_zero(record.if_contains("durationMs"));
  return turn;
}

// Adds the record's frozen cost to the session's usage. A session summed under an
// older cost layout marks the costs it cannot know as incomplete.
void add_turn_cost(json::object& summary, const json::object& record, bool older_cost_layout) {
  if (older_cost_layout) {
    if (summary["usageByModel"].is_object()) {
      for (auto& model : summary["usageByModel"].get_object()) {
        if (model.value().is_object() && !model.value().get_object().contains("capturedCost")) {
          model.value().get_object()["capturedCost"] = json::object{{"complete", false}, {"cost", nullptr}};
        }
      }
    }
  } else {
    summary["costSnapshotVersion"] = kCostSnapshotVersion;
  }
  add_model_usage(summary["usageByModel"], usage_view(record));
  count_known_usage_fields(summary["cacheHitUsage"], value_or_null(record.if_contains("usage")));
  summary["nativeUsage"].get_array().push_back(value_or_null(record.if_contains("costSnapshot")));
}

// The record's line: its members as staged, joined with the fields the batch gave
// the record, in the key order the whole object would be written in.
std::expected<std::string, std::string> finish_record_line(StagedRecord& staged, const json::object& record,
                                                           ContentBlocks& blocks) {
  if (staged.failure) return std::unexpected(*staged.failure);
  std::vector<std::pair<std::string, std::string>> added;
  for (const char* key : {"sessionId", "turn", "costSnapshot"}) {
    if (const json::value* value = record.if_contains(key)) added.emplace_back(key, written_member(key, *value));
  }
  if (!staged.refs.empty()) {
    json::value content = json::object{{"refs", std::move(staged.refs)}, {"version", 1}};
    added.emplace_back("_traceContent", written_member("_traceContent", content));
  }
  blocks.merge(staged.blocks);
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(added.begin(), added.end(), by_key);
  std::vector<std::pair<std::string, std::string>> members;
  members.reserve(staged.written_members.size() + added.size());
  std::merge(std::make_move_iterator(staged.written_members.begin()),
             std::make_move_iterator(staged.written_members.end()), std::make_move_iterator(added.begin()),
             std::make_move_iterator(added.end()), std::back_inserter(members), by_key);
  staged.written_members.clear();
  std::size_t length = 3;
  for (const auto& member : members) length += member.second.size() + 1;
  std::string text;
  text.reserve(length);
  text.push_back('{');
  for (const auto& member : members) {
    if (text.size() > 1) text.push_back(',');
    text += member.second;
  }
  text += "}\n";
  return text;
}

// A size limit that cannot be kept does not fail the record; the store reports it.
void keep_size_limit(TraceStore& store, bool index_later) {
  if (auto limited = enforce_trace_size_limit(store, index_later); !limited) {
    store.retention_notice = std::string(msg::kCleanupIncomplete) + limited.error() + msg::kReapplySettings;
  } else {
    store.retention_notice.reset();
  }
}

// Live viewers hear of a record whose session is still listed.
void announce_record(TraceStore& store, const std::string& name, const json::object& record,
                     const json::object& classification) {
  // Nobody watches the traces most of the time: the event is not even built.
  if (store.events.receivers() > 0 && find_indexed_summary(store, name)) {
    json::object event = trace_record_summary(record);
    event["clientFirstPrompt"] = std::string(core::utf8_prefix(as_string(classification.if_contains("firstPrompt")).value_or(""), 1024));
    if (const json::value* title = classification.if_contains("title")) event["generatedTitle"] = *title;
    store.events.send("event: trace\ndata: " + core::write_json(json::value(std::move(event))) + "\n\n");
  }
}

}  // namespace

namespace {

// An indexed summary as it stood before the batch, without its list of cost
// snapshots, which the batch only appends to: taking a summary back costs the
// same however long its session is.
struct SummaryBackup {
  json::object rest;
  std::optional<std::size_t> native_length;
  json::value native_value;
};

SummaryBackup back_up_summary(const json::object& summary) {
  SummaryBackup backup;
  for (const auto& entry : summary) {
    if (entry.key() == "nativeUsage") continue;
    backup.rest.emplace(entry.key(), entry.value());
  }
  if (const json::value* native = summary.if_contains("nativeUsage")) {
    if (native->is_array()) {
      backup.native_length = native->get_array().size();
    } else {
      backup.native_value = *native;
    }
  }
  return backup;
}

void restore_summary(json::object& summary, SummaryBackup backup) {
  json::value native = nullptr;
  if (json::value* current = summary.if_contains("nativeUsage")) native = std::move(*current);
  const bool had_native = backup.native_length.has_value() || !backup.native_value.is_null();
  summary = std::move(backup.rest);
  if (backup.native_length && native.is_array()) {
    native.get_array().resize(*backup.native_length);
    summary["nativeUsage"] = std::move(native);
  } else if (had_native) {
    summary["nativeUsage"] = std::move(backup.native_value);
  }
}

// What a batch does to one session: its lines and blocks, written together.
struct SessionWork {
  SessionFile file;
  json::object* indexed = nullptr;  // the index's own summary, changed in place
  json::object fresh;               // the summary of a session this batch starts
  std::optional<SummaryBackup> backup;
  ContentBlocks blocks;
  std::vector<std::string> lines;  // one a record, joined when written
  std::vector<std::size_t> members;  // positions in the batch
  // The log as it stood before this batch's lines were appended.
  std::uint64_t length_before = 0;
  LogTime modified_before;
  std::optional<platform::FileIdentity> made_log;  // the log, empty, named by this batch
  std::optional<UnfinishedStore> unfinished_store;  // a new store's file, named by this batch
  json::object& summary() { return indexed ? *indexed : fresh; }
};

struct PreparedRecord {
  std::string name;  // empty: usage only
  json::object record;
  json::object classification;
  bool statistics = false;
};

// "usageOnly" as it stood, so that a fold whose index cannot be written is taken back.
struct UsageOnlyMark {
  std::optional<std::size_t> summaries;
  std::optional<json::value> whole;
};

UsageOnlyMark mark_usage_only(const TraceStore& store) {
  UsageOnlyMark mark;
  const json::value* usage = member(&store.index.without_sessions(), "usageOnly");
  const json::array* summaries = as_array(member(usage, "summaries"));
  if (usage && usage->is_object() && as_array(member(usage, "nativeUsage")) && summaries) {
    mark.summaries = summaries->size();
  } else {
    mark.whole = usage ? *usage : json::value(nullptr);
  }
  return mark;
}

void restore_usage_only(TraceStore& store, const UsageOnlyMark& mark) {
  if (!store.index.is_object()) return;
  json::object& index = store.index.without_sessions().get_object();
  if (mark.summaries) {
    json::value* usage = index.if_contains("usageOnly");
    json::value* summaries = usage && usage->is_object() ? usage->get_object().if_contains("summaries") : nullptr;
    if (summaries && summaries->is_array()) {
      summaries->get_array().resize(std::min(summaries->get_array().size(), *mark.summaries));
    }
  } else if (mark.whole->is_null()) {
    index.erase("usageOnly");
  } else {
    index["usageOnly"] = *mark.whole;
  }
}

// Everything of a record's append that happens in memory: classification, the
// session's summary and the line. Nothing is written here.
std::expected<void, std::string> prepare_record(TraceStore& store, PendingRecord& pending, std::size_t position,
                                                std::map<std::string, SessionWork>& sessions,
                                                std::vector<std::string>& order, PreparedRecord& prepared) {
  if (store.blocking_error) return std::unexpected(*store.blocking_error);
  if (!pending.staged) stage_trace_record(pending);
  StagedRecord& staged = *pending.staged;
  json::object record = std::move(pending.record);
  json::object classification = std::move(staged.classification);
  if (store.usage_only_mode || store.detail_limit_bytes == 0) return append_usage_only(store, record);

  auto in_batch = [&sessions](const std::string& name) { return sessions.contains(name); };
  auto file = session_file_for(store, record, pending.session_key, in_batch);
  if (!file) return std::unexpected(file.error());
  const std::string name = file->name;
  auto [found, created] = sessions.try_emplace(name);
  SessionWork& work = found->second;
  if (created) {
    order.push_back(name);
    work.indexed = find_indexed_summary(store, name);
    if (work.indexed) {
      work.backup = back_up_summary(*work.indexed);
    } else {
      work.fresh = new_session_summary(record, *file, pending.session_key);
    }
    work.file = std::move(*file);
  }
  json::object& summary = work.summary();

  auto errors = errors_before(summary, work.file.path);
  if (!errors) return std::unexpected(errors.error());
  const std::uint64_t turn = count_or_zero(summary.if_contains("traceCount")) + 1;
  record["sessionId"] = name;
  record["turn"] = turn;
  set_cost_snapshot(store, record);
  auto line = finish_record_line(staged, record, work.blocks);
  if (!line) return std::unexpected(line.error());

  auto usage_overlay = store.usage_overlay.find(name);
  const json::object* usage_entry = usage_overlay == store.usage_overlay.end() ? nullptr : &usage_overlay->second;
  merge_session_overlays(summary, store, name, usage_entry, record, pending.session_key);
  // The summary now goes by the request's key, whatever it carried before.
  if (work.indexed) note_conversation_key(store, name, summary["clientConversationKey"]);
  count_turn_kind(summary, classification);
  count_turn_error(summary, record, *errors);
  count_turn(summary, record, name);
  const bool old_cost_layout = as_count(summary.if_contains("costSnapshotVersion")) != std::optional<std::uint64_t>(1);
  add_turn_cost(summary, record, turn >= 2 && old_cost_layout);

  work.lines.push_back(std::move(*line));
  work.members.push_back(position);
  prepared.name = name;
  prepared.record = std::move(record);
  prepared.classification = std::move(classification);
  // A session that the statistics overlay, or whose costs were just marked incomplete, is summed again.
  prepared.statistics = usage_entry != nullptr || (turn >= 2 && old_cost_layout);
  return {};
}

// What the dashboard's cached summaries of the session's log were built for; a
// log not there yet is given its name, empty, and `created` is set, and the file
// its new store will be written in is named too.
void prepare_log(SessionWork& work, bool& created) {
  if (auto before = log_file_info(work.file.path)) {
    work.length_before = before->first;
    work.modified_before = before->second;
    return;
  }
  work.length_before = 0;
  work.modified_before.reset();
  created = true;
  // A failure here is met again, and reported, by the session's append.
  if (auto made = platform::create_exclusive(work.file.path, 0600)) {
    if (auto identity = platform::identity_of(made->get())) work.made_log = *identity;
  }
  if (!work.blocks.empty()) work.unfinished_store = make_unfinished_store(work.file.path);
}

// The session's blocks in one transaction, then its lines with one flush (its
// log prepared by prepare_log). `created` tells that a file got its name here,
// which a folder sync makes durable.
std::expected<std::uint64_t, std::string> write_session(SessionWork& work, bool& created) {
  // A session whose first lines failed leaves no empty log behind.
  auto fail = [&work](std::string error) -> std::expected<std::uint64_t, std::string> {
    if (work.made_log) platform::remove_if_same_file(work.file.path, *work.made_log);
    return std::unexpected(std::move(error));
  };
  auto stored = store_content_blocks(work.file.path, work.blocks, false, &work.unfinished_store);
  if (work.unfinished_store) {
    // Not taken: the store was there already, or it failed before its file was needed.
    drop_unfinished_store(work.file.path, *work.unfinished_store);
    work.unfinished_store.reset();
  }
  if (!stored) return fail(stored.error());
  created = created || stored->created;
  // Most sessions get one line per batch: it is written as it is, not copied.
  std::string joined;
  if (work.lines.size() > 1) {
    std::size_t length = 0;
    for (const auto& line : work.lines) length += line.size();
    joined.reserve(length);
    for (const auto& line : work.lines) joined += line;
  }
  const std::string& text = work.lines.size() == 1 ? work.lines.front() : joined;
  if (auto appended = platform::append_durable(work.file.path, text); !appended) {
    return fail(core::io_error_text(appended.error()));
  }
  return text.size() + stored->added_bytes;
}

// Each session's files are their own, and most of writing them is waiting for
// the disk to sync: the sessions of a batch are written side by side. The names
// of the files they created, one or two a session when clients send no key, are
// made durable by one sync of their folder for the whole batch, before any of
// them counts as stored.
std::vector<std::expected<std::uint64_t, std::string>> write_sessions(TraceWriterQueue* writer,
                                                                      std::map<std::string, SessionWork>& sessions,
                                                                      const std::vector<std::string>& order) {
  std::vector<std::expected<std::uint64_t, std::string>> results(order.size(), std::uint64_t{0});
  std::vector<char> created(order.size(), 0);
  // New logs, and the files of their new stores, are named here, one after
  // another. The kernel makes a folder's names one at a time whatever the threads;
  // made by the file writers side by side, every other writer spun on the folder's
  // lock in the kernel meanwhile (a tenth of the program's CPU under load when
  // clients send no key). A store's rename into place is still theirs: it must
  // follow its write.
  for (std::size_t at = 0; at < order.size(); ++at) {
    SessionWork& work = sessions.at(order[at]);
    if (work.members.empty()) continue;
    bool made = false;
    try {
      prepare_log(work, made);
    } catch (const std::exception& error) {
      results[at] = std::unexpected(std::string(error.what()));
    }
    created[at] = made;
  }
  files_side_by_side(writer, order.size(), [&sessions, &order, &results, &created](std::size_t at) {
    SessionWork& work = sessions.at(order[at]);  // the map itself is only read here
    if (work.members.empty() || !results[at]) return;
    try {
      bool made = created[at] != 0;
      results[at] = write_session(work, made);
      created[at] = made;
    } catch (const std::exception& error) {
      results[at] = std::unexpected(std::string(error.what()));
    }
  });
  std::vector<fs::path> folders;
  for (std::size_t at = 0; at < order.size(); ++at) {
    if (!created[at]) continue;
    fs::path folder = sessions.at(order[at]).file.path.parent_path();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }
  for (const fs::path& folder : folders) {
    auto synced = platform::sync_folder(folder);
    if (synced) continue;
    for (std::size_t at = 0; at < order.size(); ++at) {
      if (created[at] && results[at] && sessions.at(order[at]).file.path.parent_path() == folder) {
        results[at] = std::unexpected(core::io_error_text(synced.error()));
      }
    }
  }
  return results;
}

}  // namespace

void set_blocking_error(TraceStore& store, std::string error, std::string_view failure) {
  // The text tells a shortage that the failing call met; the probe one that a
  // call reported in its own words (a database that "cannot be opened"); and a
  // record refused because of a standing shortage failed for the same reason.
  const bool shortage = store.descriptor_shortage_error == failure || platform::is_descriptor_shortage(failure) ||
                        platform::descriptors_exhausted();
  store.blocking_error = std::move(error);
  store.descriptor_shortage_error.reset();
  if (shortage) store.descriptor_shortage_error = store.blocking_error;
}

void block_trace_writes(TraceStore& store, const std::string& error) {
  if (!store.gateway_running || store.blocking_error) return;
  set_blocking_error(store, error, error);
}

bool writes_blocked(TraceStore& store) {
  if (!store.blocking_error) return false;
  if (store.descriptor_shortage_error != store.blocking_error || platform::descriptors_exhausted()) return true;
  store.blocking_error.reset();
  store.descriptor_shortage_error.reset();
  return false;
}

namespace {

std::mutex batch_write_hook_mutex;
std::function<void()> batch_write_hook;  // tests only

void run_batch_write_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(batch_write_hook_mutex);
    hook = batch_write_hook;
  }
  if (hook) hook();
}

// The records' bodies are in their sessions' lines and blocks now, and writing and
// syncing the files is most of a batch's time: each record keeps only what its
// announcement reads, the rest is freed on a helper, and the room the records took
// goes back to the clients while the disk works. A disk that stalls then holds
// back only what waits in the queue, not the batch's bodies as well.
void let_go_of_written_records(TraceWriterQueue& writer, const std::map<std::string, SessionWork>& sessions,
                               std::vector<PreparedRecord>& prepared) {
  std::vector<json::object> bodies;
  for (PreparedRecord& record : prepared) {
    if (record.name.empty()) continue;
    json::object summary = trace_record_summary(record.record);
    bodies.push_back(std::move(record.record));
    record.record = std::move(summary);
  }
  if (writer.stagers && !bodies.empty()) {
    boost::asio::post(*writer.stagers, [bodies = std::move(bodies)]() mutable { bodies.clear(); });
  }
  std::size_t held = 0;
  for (const auto& [name, work] : sessions) {
    for (const std::string& line : work.lines) held += line.size();
    for (const auto& [hash, block] : work.blocks) held += hash.size() + block.text.size();
  }
  shrink_batch_room(writer, held);
}

}  // namespace

void set_batch_write_hook_for_test(std::function<void()> hook) {
  std::lock_guard lock(batch_write_hook_mutex);
  batch_write_hook = std::move(hook);
}

std::vector<TraceOutcome> append_trace_batch(TraceStore& store, std::deque<PendingRecord>& batch) {
  std::vector<TraceOutcome> outcomes(batch.size());
  auto fail_all = [&outcomes](const std::string& message) {
    for (auto& outcome : outcomes) outcome = std::unexpected(message);
    return outcomes;
  };
  if (batch.empty()) return outcomes;
  if (writes_blocked(store)) return fail_all(*store.blocking_error);
  auto lease = TemporaryLease::take(store);
  if (!lease) return fail_all(lease.error());
  // Without the gateway's lease the store writes its index with every batch, as
  // the lease ends with it; the gateway's lease lets it wait.
  const bool temporary = lease->temporary();
  TraceOutcome checked = verify_trace_writer_lease(*store.writer_lease);
  if (checked) checked = temporary ? check_trace_index_unchanged(store) : check_trace_index_stamp(store);
  if (!checked) {
    block_trace_writes(store, checked.error());
    return fail_all(checked.error());
  }

  const UsageOnlyMark usage_mark = mark_usage_only(store);
  // The summaries this batch opened are kept as text again when it ends.
  struct CloseOpened {
    TraceIndex& index;
    ~CloseOpened() { index.close_open(); }
  } close_opened{store.index};
  std::map<std::string, SessionWork> sessions;
  std::vector<std::string> order;
  std::vector<PreparedRecord> prepared(batch.size());
  for (std::size_t at = 0; at < batch.size(); ++at) {
    outcomes[at] = prepare_record(store, batch[at], at, sessions, order, prepared[at]);
    if (!outcomes[at]) block_trace_writes(store, outcomes[at].error());
  }

  // The writer thread lets go of the store while the files are written and synced,
  // so that the gateway's threads, which take the store for every exchange, never
  // wait on the disk. The sessions stay marked active meanwhile, so no deletion or
  // retention touches their files, and no other batch starts before this one ends.
  std::vector<std::expected<std::uint64_t, std::string>> results;
  if (store.writer && store.writer->draining_thread == std::this_thread::get_id()) {
    {
      std::lock_guard answer_path(store.answer_path_mutex);
      for (const std::string& name : order) ++store.active_sessions[name];
    }
    store.batch_in_flight = true;
    store.mutex.unlock();
    let_go_of_written_records(*store.writer, sessions, prepared);
    run_batch_write_hook();
    results = write_sessions(store.writer.get(), sessions, order);
    store.mutex.lock();
    store.batch_in_flight = false;
    store.batch_done.notify_all();
    {
      std::lock_guard answer_path(store.answer_path_mutex);
      for (const std::string& name : order) {
        auto active = store.active_sessions.find(name);
        if (active != store.active_sessions.end() && --active->second == 0) store.active_sessions.erase(active);
      }
    }
    // The index may have been rearranged meanwhile: find each summary again.
    for (const std::string& name : order) {
      SessionWork& work = sessions.at(name);
      if (work.indexed) work.indexed = find_indexed_summary(store, name);
    }
  } else {
    results = write_sessions(store.writer.get(), sessions, order);
  }

  for (std::size_t at_session = 0; at_session < order.size(); ++at_session) {
    const std::string& name = order[at_session];
    SessionWork& work = sessions.at(name);
    if (work.members.empty()) continue;
    auto& written = results[at_session];
    if (!written) {
      if (work.indexed && work.backup) restore_summary(*work.indexed, std::move(*work.backup));
      for (std::size_t member : work.members) {
        outcomes[member] = std::unexpected(written.error());
        prepared[member].name.clear();
        prepared[member].record.clear();
      }
      block_trace_writes(store, written.error());
      continue;
    }
    if (store.folder_bytes) *store.folder_bytes += *written;
    extend_page_entry_after_append(store, work.file.path, work.length_before, work.modified_before,
                                   work.lines);
    if (!work.indexed && store.index.held()) {
      store.index.append(std::move(work.fresh));
    } else if (!work.indexed) {
      json::value& list = store.index.get_object()["sessions"];
      if (!list.is_array()) list = json::array{};
      // Kept as a copy: built up key by key, the summary's tables and texts hold
      // room to grow, about a sixth of its size, and a session of one request
      // never uses it; the copy is sized to what it holds.
      list.get_array().emplace_back(json::object(work.fresh));
    }
    store.index_dirty = true;
  }

  for (std::size_t at = 0; at < batch.size(); ++at) {
    if (outcomes[at] && prepared[at].statistics) {
      if (store.background_statistics) {
        spawn_statistics_job(store, prepared[at].name);
      } else {
        rebuild_trace_statistics(store);
      }
    }
  }
  if (temporary && store.index_dirty) {
    if (auto persisted = persist_trace_index(store); !persisted) {
      restore_usage_only(store, usage_mark);
      for (auto& outcome : outcomes) {
        if (outcome) outcome = std::unexpected(persisted.error());
      }
      block_trace_writes(store, persisted.error());
      return outcomes;
    }
  }
  keep_size_limit(store, !temporary);
  for (std::size_t at = 0; at < batch.size(); ++at) {
    if (outcomes[at] && !prepared[at].name.empty()) {
      announce_record(store, prepared[at].name, prepared[at].record, prepared[at].classification);
    }
    // The record, bodies and all, is freed with the batch, once the store is let
    // go: the gateway's threads take the store for every exchange.
    batch[at].record = std::move(prepared[at].record);
  }
  return outcomes;
}

json::object start_session_summary(const json::object& record, const std::string& name, const fs::path& path) {
  const std::string key(as_string(record.if_contains("clientConversationKey")).value_or(""));
  return new_session_summary(record, SessionFile{name, path}, key);
}

void replay_trace_record(TraceStore& store, json::object& summary, const std::string& name, json::object record) {
  const std::string key(as_string(record.if_contains("clientConversationKey")).value_or(""));
  const json::object classification = classify_record(record);
  if (!record.contains("costSnapshot")) set_cost_snapshot(store, record);
  const std::uint64_t turn = count_or_zero(summary.if_contains("traceCount")) + 1;
  merge_session_overlays(summary, store, name, nullptr, record, key);
  count_turn_kind(summary, classification);
  count_turn_error(summary, record, count_or_zero(summary.if_contains("errorCount")));
  count_turn(summary, record, name);
  const bool old_cost_layout = as_count(summary.if_contains("costSnapshotVersion")) != std::optional<std::uint64_t>(1);
  add_turn_cost(summary, record, turn >= 2 && old_cost_layout);
}

std::expected<void, std::string> append_trace_record(TraceStore& store, json::object record,
                                                     std::string_view session_key) {
  std::deque<PendingRecord> batch;
  batch.push_back(PendingRecord{std::move(record), std::string(session_key), 0, {}});
  return append_trace_batch(store, batch).front();
}

std::expected<void, std::string> store_trace_record(TraceStore& store, json::object record,
                                                    std::string_view session_key) {
  std::optional<TraceOutcome> own;
  enqueue_locked(store, PendingRecord{std::move(record), std::string(session_key), 0,
                                      [&own](const TraceOutcome& outcome) { own = outcome; }});
  (void)drain_trace_queue(store, false);
  return own.value_or(TraceOutcome{});
}

std::string redact_query_credentials(std::string_view url) {
  std::string out;
  // User information of an absolute address ("scheme://user:pass@host").
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    const auto authority_start = scheme + 3;
    const auto authority_end = rest.find_first_of("/?#", authority_start);
    const auto authority = rest.substr(authority_start, authority_end == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : authority_end - authority_start);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(rest.substr(0, authority_start));
      out.append("[redacted]");
      rest = rest.substr(authority_start + at);
    }
  }
  const auto query = rest.find('?');
  if (query == std::string_view::npos) return out.append(rest);
  out.append(rest.substr(0, query + 1));
  std::string_view params = rest.substr(query + 1);
  std::string_view fragment;
  if (auto hash = params.find('#'); hash != std::string_view::npos) {
    fragment = params.substr(hash);
    params = params.substr(0, hash);
  }
  bool first = true;
  while (true) {
    const auto amp = params.find('&');
    const std::string_view param = params.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && core::is_credential_query_name(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1)).append("[redacted]");
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    params = params.substr(amp + 1);
  }
  return out.append(fragment);
}

namespace {

// The credentials worth looking for: one that contains another is found by that
// one ("Bearer " + a key contains the key), and one known twice (the working
// connection's key is also a saved connection's) once, so a text without any
// credential, which is nearly every text, is scanned once for each of the rest only.
std::vector<std::string> searched_secrets(const std::vector<std::string>& secrets) {
  std::vector<std::string> searched;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    const bool covered = std::any_of(secrets.begin(), secrets.end(), [&](const std::string& other) {
      return other.size() < secret.size() && !other.empty() && secret.find(other) != std::string::npos;
    });
    if (!covered && std::find(searched.begin(), searched.end(), secret) == searched.end()) searched.push_back(secret);
  }
  return searched;
}

// Whether a text holds any of a set of credentials. Every text of every record is
// checked against the same few credentials, so what the search needs of them is
// prepared once per set and kept. The text is gone through once for all of them,
// sixteen positions at a time: a position where a credential's first and last
// bytes both stand is compared whole, which in prose or code is rare.
class SecretSearch {
 public:
  explicit SecretSearch(const std::vector<std::string>& secrets) : secrets_(secrets), searched_(searched_secrets(secrets)) {
    for (const std::string& secret : searched_) {
      shortest_ = std::min(shortest_, secret.size());
      longest_ = std::max(longest_, secret.size());
#if defined(__SSE2__)
      probes_.push_back({_mm_set1_epi8(secret.front()), _mm_set1_epi8(secret.back()), &secret});
#endif
    }
  }
  SecretSearch(const SecretSearch&) = delete;
  SecretSearch& operator=(const SecretSearch&) = delete;

  const std::vector<std::string>& secrets() const { return secrets_; }

  bool any_in(std::string_view text) const {
    if (searched_.empty() || text.size() < shortest_) return false;
#if defined(__SSE2__)
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t at = 0;
    // Sixteen positions at a time while every credential's last byte is still inside the text.
    for (; at + 15 + longest_ <= size; at += 16) {
      const __m128i firsts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
      for (const Probe& probe : probes_) {
        if (probe_holds(probe, data, at, firsts, 0)) return true;
      }
    }
    // The positions left, for each credential on its own: rounds of sixteen while
    // its last byte stays inside the text, then one more ending at its last
    // position, or one by one in a text too short for that.
    for (const Probe& probe : probes_) {
      const std::size_t length = probe.secret->size();
      std::size_t from = at;
      for (; from + 15 + length <= size; from += 16) {
        if (probe_holds(probe, data, from, _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from)), 0)) {
          return true;
        }
      }
      if (from + length > size) continue;
      if (size >= length + 15) {
        const std::size_t last_round = size - length - 15;  // before `from`, by 15 at most
        const __m128i firsts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + last_round));
        if (probe_holds(probe, data, last_round, firsts, static_cast<unsigned>(from - last_round))) return true;
      } else if (holds_from(data, size, from, *probe.secret)) {
        return true;
      }
    }
    return false;
#else
    return std::any_of(searched_.begin(), searched_.end(),
                       [&](const std::string& secret) { return holds_from(text.data(), text.size(), 0, secret); });
#endif
  }

 private:
  static bool holds_from(const char* data, std::size_t size, std::size_t at, const std::string& secret) {
    for (; at + secret.size() <= size; ++at) {
      if (data[at] == secret.front() && std::string_view(data + at, secret.size()) == secret) return true;
    }
    return false;
  }

#if defined(__SSE2__)
  struct Probe {
    __m128i first;  // the credential's first byte in every lane
    __m128i last;   // and its last
    const std::string* secret;
  };

  // Whether the credential starts at one of the sixteen positions from `at` but the
  // first `skipped`; `firsts` holds the bytes there.
  static bool probe_holds(const Probe& probe, const char* data, std::size_t at, __m128i firsts, unsigned skipped) {
    const std::string& secret = *probe.secret;
    const __m128i lasts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + secret.size() - 1));
    const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(firsts, probe.first), _mm_cmpeq_epi8(lasts, probe.last));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(both)) >> skipped << skipped;
    for (; mask != 0; mask &= mask - 1) {
      if (std::memcmp(data + at + std::countr_zero(mask), secret.data(), secret.size()) == 0) return true;
    }
    return false;
  }

  std::vector<Probe> probes_;
#endif
  std::vector<std::string> secrets_;
  // The probes point into these texts, which never move once built.
  std::vector<std::string> searched_;  // none empty
  std::size_t shortest_ = std::numeric_limits<std::size_t>::max();
  std::size_t longest_ = 0;
};

// The search for the set of credentials this thread met last; the gateway's
// records carry the same few, so it is nearly always the one wanted.
const SecretSearch& secret_search_for(const std::vector<std::string>& secrets) {
  thread_local std::unique_ptr<SecretSearch> kept;
  if (!kept || kept->secrets() != secrets) kept = std::make_unique<SecretSearch>(secrets);
  return *kept;
}

// Whether any text held a credential (and was changed).
bool redact_secrets(json::value& value, const std::vector<std::string>& secrets, const SecretSearch& search) {
  if (json::string* text = value.if_string()) {
    if (!search.any_in(*text)) return false;
    std::string out(text->data(), text->size());
    for (const auto& secret : secrets) {
      std::string replaced;
      std::size_t from = 0;
      for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, from)) {
        replaced.append(out, from, at - from).append(kRedactedText);
        from = at + secret.size();
      }
      replaced.append(out, from, std::string::npos);
      out = std::move(replaced);
    }
    *text = out;
    return true;
  }
  bool changed = false;
  if (json::array* list = value.if_array()) {
    for (auto& element : *list) changed = redact_secrets(element, secrets, search) || changed;
  } else if (json::object* object = value.if_object()) {
    for (auto& entry : *object) changed = redact_secrets(entry.value(), secrets, search) || changed;
  }
  return changed;
}

// The credentials worth replacing, the longest first.
std::vector<std::string> replaced_secrets(std::vector<std::string> secrets) {
  // Very short texts would redact ordinary words; no credential is that short.
  std::erase_if(secrets, [](const std::string& secret) { return secret.size() < kMinRedactedLength; });
  // The longest first, so that a credential containing another is replaced whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return secrets;
}

json::value* sent_body_of(json::object& record) {
  json::value* upstream = record.if_contains("upstream");
  json::object* object = upstream != nullptr ? upstream->if_object() : nullptr;
  return object != nullptr ? object->if_contains("requestBody") : nullptr;
}

json::value* client_body_of(json::object& record) {
  json::value* request = record.if_contains("request");
  json::object* object = request != nullptr ? request->if_object() : nullptr;
  return object != nullptr ? object->if_contains("body") : nullptr;
}

// Whether two values are written as the same text: the same kinds, texts and
// numbers (bit for bit: 0.0 and -0.0 are equal values written apart), whatever
// the order of their members.
bool written_alike(const json::value& a, const json::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::null: return true;
    case json::kind::bool_: return a.get_bool() == b.get_bool();
    case json::kind::int64: return a.get_int64() == b.get_int64();
    case json::kind::uint64: return a.get_uint64() == b.get_uint64();
    case json::kind::double_:
      return std::bit_cast<std::uint64_t>(a.get_double()) == std::bit_cast<std::uint64_t>(b.get_double());
    case json::kind::string: return a.get_string() == b.get_string();
    case json::kind::array: {
      const json::array& x = a.get_array();
      const json::array& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!written_alike(x[i], y[i])) return false;
      }
      return true;
    }
    case json::kind::object: {
      const json::object& x = a.get_object();
      const json::object& y = b.get_object();
      if (x.size() != y.size()) return false;
      // A copy keeps its members in order: each is looked up only when it does not.
      auto other = y.begin();
      for (const auto& member : x) {
        const json::value* match = other->key() == member.key() ? &other->value() : y.if_contains(member.key());
        if (match == nullptr || !written_alike(member.value(), *match)) return false;
        ++other;
      }
      return true;
    }
  }
  return false;
}

json::value* normalized_body_of(json::object& record) { return record.if_contains("normalizedRequest"); }

// Whether the record says, under `key`, that a body of it is the client's; the
// word is taken out of the record.
bool record_says(json::object& record, const char* key) {
  auto said = record.find(key);
  if (said == record.end()) return false;
  const bool says = said->value() == true;
  record.erase(said);
  return says;
}

// Which of the record's other bodies are written as its client body is. Takes
// the record's word for the body sent upstream and the normalised one when it
// gives it: those places are then null, and the line is given the client's body.
BodiesAlike bodies_as_received(json::object& record) {
  const bool sent_as_client = record_says(record, kRecordSentAsClientKey);
  const bool normalized_as_client = record_says(record, kRecordNormalizedAsClientKey);
  const json::value* client = client_body_of(record);
  if (client == nullptr || client->is_null()) return {};
  const json::value* sent = sent_body_of(record);
  const json::value* normalized = normalized_body_of(record);
  return {.sent = sent != nullptr && (sent_as_client || written_alike(*client, *sent)),
          .normalized = normalized != nullptr && (normalized_as_client || written_alike(*client, *normalized))};
}

// Whether the line can give "response"."rawBody", which the record left null for
// the upstream's body, that body's block; a body too short for a block of its own
// is copied into the place instead.
bool response_raw_written_as_upstream(json::object& record) {
  const json::value* upstream = member(record.if_contains("upstream"), "rawBody");
  const json::string* text = upstream != nullptr ? upstream->if_string() : nullptr;
  if (text != nullptr && text->size() >= kMinBlockBytes) return true;
  json::value* response = record.if_contains("response");
  if (response != nullptr && response->is_object()) {
    response->get_object()["rawBody"] = upstream != nullptr ? *upstream : json::value(nullptr);
  }
  return false;
}

void settle_transformed(json::object& record, bool sent_alike) {
  json::value* changes = record.if_contains("contextChanges");
  json::value* transformed = changes != nullptr && changes->is_object() ? changes->get_object().if_contains("transformed")
                                                                       : nullptr;
  if (transformed == nullptr || as_string(transformed) != kUnsettledTransformed) return;
  if (sent_alike) {
    *transformed = false;
    return;
  }
  const json::value& client = value_or_null(member(record.if_contains("request"), "body"));
  const json::value& sent = value_or_null(member(record.if_contains("upstream"), "requestBody"));
  *transformed = sent != client;
}

std::vector<std::string> take_carried_credentials(json::object& record) {
  std::vector<std::string> secrets;
  auto carried = record.find(kRecordCredentialsKey);
  if (carried == record.end()) return secrets;
  if (const json::array* list = carried->value().if_array()) {
    for (const auto& entry : *list) {
      if (entry.is_string()) secrets.emplace_back(entry.get_string());
    }
  }
  record.erase(carried);
  return secrets;
}

// The record's carried credentials redacted. A body written as the client's is,
// text for text, holds a credential only where the client's does: when the
// client's holds none, it is not searched again. Each text is redacted once at
// most, as a second pass could find a credential inside "[redacted]" itself.
void redact_staged_credentials(json::object& record, BodiesAlike alike) {
  const bool carried = record.contains(kRecordCredentialsKey);
  const std::vector<std::string> secrets = replaced_secrets(take_carried_credentials(record));
  if (!carried || secrets.empty()) return;
  const SecretSearch& search = secret_search_for(secrets);
  using Place = json::value* (*)(json::object&);
  std::vector<Place> places;  // the client body's first, then those written as it is
  if (alike.sent || alike.normalized) places.push_back(client_body_of);
  if (alike.sent) places.push_back(sent_body_of);
  if (alike.normalized) places.push_back(normalized_body_of);
  // Bodies alike are in their places, as bodies_as_received found them.
  std::vector<json::value> bodies;
  for (Place place : places) {
    json::value* body = place(record);
    bodies.push_back(std::move(*body));
    *body = nullptr;
  }
  if (!bodies.empty() && redact_secrets(bodies.front(), secrets, search)) {
    for (std::size_t at = 1; at < bodies.size(); ++at) redact_secrets(bodies[at], secrets, search);
  }
  // The rest of the record, without the bodies taken out; moving it keeps their places where they were.
  json::value whole(std::move(record));
  redact_secrets(whole, secrets, search);
  record = std::move(whole.get_object());
  for (std::size_t at = 0; at < bodies.size(); ++at) *places[at](record) = std::move(bodies[at]);
}

}  // namespace

void redact_known_credentials(json::value& value, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return;
  redact_secrets(value, secrets, secret_search_for(secrets));
}

void settle_transformed(json::object& record) { settle_transformed(record, false); }

void redact_record_credentials(json::object& record) { redact_staged_credentials(record, {}); }

void redact_credentials(json::value& value, std::vector<std::string> secrets) {
  redact_known_credentials(value, replaced_secrets(std::move(secrets)));
}

void scrub_record_credentials(json::object& record) {
  auto scrub_headers = [](json::value* headers) {
    if (headers == nullptr || !headers->is_object()) return;
    json::object& object = headers->get_object();
    for (auto it = object.begin(); it != object.end();) {
      it = core::is_credential_header(it->key()) ? object.erase(it) : std::next(it);
    }
  };
  auto scrub_url = [](json::value* url) {
    if (url != nullptr && url->is_string()) *url = redact_query_credentials(url->get_string());
  };
  for (auto part : {"request", "upstream", "response", "attemptResponse"}) {
    json::value* section = record.if_contains(part);
    if (section == nullptr || !section->is_object()) continue;
    json::object& object = section->get_object();
    scrub_headers(object.if_contains("headers"));
    scrub_url(object.if_contains("url"));
    scrub_url(object.if_contains("baseUrl"));
    scrub_url(object.if_contains("path"));
  }
}

}  // namespace qv::traces
