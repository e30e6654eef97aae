#include "traces/session_files.hpp"

#include <fstream>

#include <boost/json/array.hpp>

#include "core/http_headers.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "platform/durable_append.hpp"
#include "platform/text.hpp"
#include "protocol/compaction_requests.hpp"
#include "protocol/first_user_prompt.hpp"
#include "traces/classification.hpp"
#include "traces/content_store.hpp"
#include "traces/cost_snapshot.hpp"
#include "traces/digests.hpp"
#include "traces/record_hooks.hpp"
#include "traces/json_access.hpp"
#include "traces/messages.hpp"
#include "traces/retention.hpp"
#include "traces/statistics.hpp"
#include "traces/usage_aggregates.hpp"

namespace qv::traces {
namespace {

namespace fs = std::filesystem;

std::uint64_t count_or_zero(const json::value* value) { return as_count(value).value_or(0); }

json::object* find_summary(json::value& index, std::string_view id) {
  json::value* sessions = index.is_object() ? index.get_object().if_contains("sessions") : nullptr;
  if (sessions == nullptr || !sessions->is_array()) return nullptr;
  for (auto& session : sessions->get_array()) {
    if (session.is_object() && as_string(member(&session, "id")) == id) return &session.get_object();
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

// The summary of a live event: what the dashboard's list shows of a new record.
json::object live_record_summary(const json::object& record) {
  json::object event;
  for (auto key : {"id", "sessionId", "turn", "startedAt", "completedAt", "durationMs", "source", "auxiliary",
                   "error", "compact"}) {
    if (const json::value* value = record.if_contains(key)) event[key] = *value;
  }
  const json::value root(record);
  event["model"] = value_or_null(at_path(root, {"request", "model"}));
  event["statusCode"] = value_or_null(at_path(root, {"response", "statusCode"}));
  event["totalTokens"] = value_or_null(at_path(root, {"usage", "totalTokens"}));
  event["costUsd"] = value_or_null(at_path(root, {"costSnapshot", "costUsd"}));
  return event;
}

std::string first_chars(std::string_view utf8, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      if (count == limit) return std::string(utf8.substr(0, i));
      ++count;
    }
  }
  return std::string(utf8);
}

std::expected<void, std::string> append_usage_only(TraceStore& store, json::object& record) {
  const std::uint64_t reset_at = count_or_zero(member(&store.index, "usageResetAt"));
  if (reset_at != 0 && record_time_ms(record) <= reset_at) return {};
  record["costSnapshot"] = build_cost_snapshot(store.reference_prices, record);
  json::value summary = json::object{{"source", value_or_null(record.if_contains("source"))},
                                     {"totalTokens", value_or_null(at_path(json::value(record), {"usage", "totalTokens"}))},
                                     {"nativeUsage", json::array{record["costSnapshot"]}},
                                     {"usageByModel", json::object{}}};
  const json::value view(record);
  add_model_usage(summary.get_object()["usageByModel"], view);
  json::value& cache_hits = summary.get_object()["cacheHitUsage"];
  count_known_usage_fields(cache_hits, value_or_null(record.if_contains("usage")));
  // Nothing is written unless the index is: the fold is undone on failure.
  json::value before = store.index;
  if (auto folded = summarize_usage(store, summary); !folded) return folded;
  if (auto persisted = persist_trace_index(store); !persisted) {
    store.index = std::move(before);
    return persisted;
  }
  return {};
}

}  // namespace

std::string session_name_for_key(std::string_view session_key) {
  return "session-" + sha256_hex(session_key).substr(0, 24);
}

TraceSessionGuard open_trace_session(const TraceStoreHandle& store, std::string_view session_key) {
  std::string name = session_name_for_key(session_key);
  {
    std::lock_guard lock(store->mutex);
    ++store->active_sessions[name];
  }
  return TraceSessionGuard(std::move(name), store);
}

TraceSessionGuard::~TraceSessionGuard() {
  if (!store_) return;
  std::lock_guard lock(store_->mutex);
  if (auto found = store_->active_sessions.find(name_); found != store_->active_sessions.end()) {
    if (--found->second == 0) store_->active_sessions.erase(found);
  }
  apply_trace_retention(*store_);
}

bool is_error_record(const json::value& record) {
  const json::value* status = at_path(record, {"response", "statusCode"});
  if (as_string(member(&record, "auxiliary")) == "count" && status && as_count(status) == 404u) return false;
  if (const json::value* error = member(&record, "error"); error && !error->is_null()) return true;
  auto code = as_count(status);
  return code && *code >= 400;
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

std::expected<void, std::string> store_trace_record(TraceStore& store, json::object record,
                                                    std::string_view session_key) {
  auto lease = TemporaryLease::take(store);
  if (!lease) return std::unexpected(lease.error());
  std::expected<void, std::string> result = verify_trace_writer_lease(*store.writer_lease);
  if (result) result = check_trace_index_unchanged(store);
  if (result) result = append_trace_record(store, std::move(record), session_key);
  if (!result && store.gateway_running) store.blocking_error = result.error();
  return result;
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
                                                         std::string_view session_key) {
  std::string name = session_name_for_key(session_key);
  fs::path path = store.trace_root / (name + ".jsonl");
  if (!find_summary(store.index, name)) {
    std::vector<std::string> older;
    if (const json::array* sessions = as_array(member(&store.index, "sessions"))) {
      for (const auto& session : *sessions) {
        const std::string id(as_string(member(&session, "id")).value_or(""));
        auto overlay = store.classification_overlay.find(id);
        const json::object* entry = overlay == store.classification_overlay.end() ? nullptr : &overlay->second;
        if (overlay_or_summary_value(session, entry, "source") != value_or_null(record.if_contains("source"))) continue;
        const json::value key = overlay_or_summary_value(session, entry, "clientConversationKey");
        if (!key.is_string() || key.get_string() != session_key) continue;
        older.push_back(id);
        if (older.size() == 2) break;
      }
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
  const json::value view(record);
  json::value first_prompt = "";
  if (auto input = as_string(at_path(view, {"request", "body", "input"}))) {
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
                      {"firstPrompt", std::move(first_prompt)},
                      {"firstModel", value_or_null(at_path(view, {"request", "model"}))},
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
  if (usage_entry && summary["usageByModel"].is_object()) {
    for (auto& model : summary["usageByModel"].get_object()) {
      if (!model.value().is_object() || as_object(model.value().get_object().if_contains("knownFieldCounts"))) continue;
      const json::value* counts =
          at_path(json::value(*usage_entry), {"usageByModel", model.key(), "knownFieldCounts"});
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
      if (const json::value* value = classification.if_contains(key)) summary[key] = *value;
    }
    if (!summary["auxiliaryCounts"].is_object()) summary["auxiliaryCounts"] = json::object{};
    json::value& counter = summary["auxiliaryCounts"].get_object()[*kind];
    counter = count_or_zero(&counter) + 1;
  } else {
    summary["hidden"] = false;
    const auto prompt = as_string(summary.if_contains("firstPrompt"));
    if (!(summary["hasMainTurn"] == true && prompt && !prompt->empty())) {
      summary["firstPrompt"] = value_or_null(classification.if_contains("firstPrompt"));
    }
    summary["hasMainTurn"] = true;
  }
}

// The session's error count, read from its file once for a summary that lacks it;
// only a main turn of the session itself sets "lastTurnError".
std::expected<void, std::string> count_turn_error(json::object& summary, const json::object& record,
                                                  const json::value& record_view, const fs::path& path) {
  const bool error = is_error_record(record_view);
  std::uint64_t errors = 0;
  if (auto stored = as_count(summary.if_contains("errorCount"))) {
    errors = *stored;
  } else {
    auto counted = count_file_errors(path);
    if (!counted) return std::unexpected(counted.error());
    errors = *counted;
  }
  summary["errorCount"] = errors + (error ? 1 : 0);
  if (value_or_null(record.if_contains("auxiliary")).is_null() && value_or_null(record.if_contains("subagent")).is_null()) {
    summary["lastTurnError"] = error;
  }
  return {};
}

// Numbers the turn in the record and adds it to the session's totals; the turn.
std::uint64_t count_turn(json::object& summary, json::object& record, const json::value& record_view,
                         const std::string& name) {
  const std::uint64_t turn = count_or_zero(summary.if_contains("traceCount")) + 1;
  record["sessionId"] = name;
  record["turn"] = turn;
  summary["traceCount"] = turn;
  summary["updatedAt"] = value_or_null(record.if_contains("completedAt"));
  summary["totalTokens"] =
      count_or_zero(summary.if_contains("totalTokens")) + count_or_zero(at_path(record_view, {"usage", "totalTokens"}));
  summary["totalDurationMs"] =
      count_or_zero(summary.if_contains("totalDurationMs")) + count_or_zero(record.if_contains("durationMs"));
  return turn;
}

// Freezes the record's cost and adds it to the session's usage. A session summed
// under an older cost layout marks the costs it cannot know as incomplete.
void add_turn_cost(json::object& summary, json::object& record, const PriceRules& reference_prices,
                   bool older_cost_layout) {
  record["costSnapshot"] = build_cost_snapshot(reference_prices, record);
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
  const json::value stored_record(record);
  add_model_usage(summary["usageByModel"], stored_record);
  count_known_usage_fields(summary["cacheHitUsage"], value_or_null(record.if_contains("usage")));
  summary["nativeUsage"].get_array().push_back(record["costSnapshot"]);
}

// The record as one line of the session file, its large contents stored apart.
std::expected<void, std::string> write_record_line(const json::object& record, const fs::path& path) {
  if (record.contains("_traceContent")) return std::unexpected(msg::kReservedContentKey);
  json::object line = record;
  if (auto offloaded = offload_record_content(path, line); !offloaded) return std::unexpected(offloaded.error());
  std::string text = core::write_json(json::value(std::move(line)));
  text.push_back('\n');
  if (auto appended = platform::append_durable(path, text); !appended) {
    return std::unexpected(core::io_error_text(appended.error()));
  }
  return {};
}

// A size limit that cannot be kept does not fail the record; the store reports it.
void keep_size_limit(TraceStore& store) {
  if (auto limited = enforce_trace_size_limit(store); !limited) {
    store.retention_notice = std::string(msg::kCleanupIncomplete) + limited.error() + msg::kReapplySettings;
  } else {
    store.retention_notice.reset();
  }
}

// Live viewers hear of a record whose session is still listed.
void announce_record(TraceStore& store, const std::string& name, const json::object& record,
                     const json::object& classification) {
  if (find_summary(store.index, name)) {
    json::object event = live_record_summary(record);
    event["clientFirstPrompt"] = first_chars(as_string(classification.if_contains("firstPrompt")).value_or(""), 1024);
    if (const json::value* title = classification.if_contains("title")) event["generatedTitle"] = *title;
    store.events.send("event: trace\ndata: " + core::write_json(json::value(std::move(event))) + "\n\n");
  }
}

}  // namespace

std::expected<void, std::string> append_trace_record(TraceStore& store, json::object record,
                                                     std::string_view session_key) {
  if (store.blocking_error) return std::unexpected(*store.blocking_error);
  scrub_record_credentials(record);
  protocol::detect_compaction(record);
  const json::object classification = classify_trace_request(json::value(record), protocol::first_user_prompt);
  if (const json::value* auxiliary = classification.if_contains("auxiliary")) record["auxiliary"] = *auxiliary;
  if (store.usage_only_mode || store.detail_limit_bytes == 0) return append_usage_only(store, record);

  auto file = session_file_for(store, record, session_key);
  if (!file) return std::unexpected(file.error());
  const std::string& name = file->name;
  const fs::path& path = file->path;

  // The summary changes on a copy; it enters the index only once the line is written.
  json::object* indexed = find_summary(store.index, name);
  json::object summary = indexed ? *indexed : new_session_summary(record, *file, session_key);
  auto usage_overlay = store.usage_overlay.find(name);
  const json::object* usage_entry = usage_overlay == store.usage_overlay.end() ? nullptr : &usage_overlay->second;
  merge_session_overlays(summary, store, name, usage_entry, record, session_key);
  count_turn_kind(summary, classification);
  const json::value record_view(record);
  if (auto counted = count_turn_error(summary, record, record_view, path); !counted) return counted;
  const std::uint64_t turn = count_turn(summary, record, record_view, name);
  const bool old_cost_layout = as_count(summary.if_contains("costSnapshotVersion")) != std::optional<std::uint64_t>(1);
  add_turn_cost(summary, record, store.reference_prices, turn >= 2 && old_cost_layout);
  if (auto written = write_record_line(record, path); !written) return written;

  // The line is on disk: the summary now counts it.
  if (indexed) {
    *indexed = std::move(summary);
  } else {
    json::value& sessions = store.index.get_object()["sessions"];
    if (!sessions.is_array()) sessions = json::array{};
    sessions.get_array().emplace_back(std::move(summary));
  }

  // A session that the statistics overlay, or whose costs were just marked incomplete, is summed again.
  if (usage_entry || (turn >= 2 && old_cost_layout)) {
    if (store.background_statistics) {
      spawn_statistics_job(store, name);
    } else {
      rebuild_trace_statistics(store);
    }
  }
  if (auto persisted = persist_trace_index(store); !persisted) return persisted;
  keep_size_limit(store);
  announce_record(store, name, record, classification);
  return {};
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
