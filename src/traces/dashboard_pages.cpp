/*
 * Turns the line-based session logs into JSON pages of trace records. load_page_entry reads a log
 * once and keeps a summary with byte offset and length for each record; the cache holds these
 * lists until length, time or prices differ. build_session_page copies what it needs under the
 * store mutex, releases it, merges the logs of one conversation, numbers the records and cuts out
 * a window. Full records are read again from the log through the stored offset and length. After
 * an append, extend_page_entry_after_append adds the new lines to a cached list, or drops the list
 * if it no longer fits the file.
 */
#include "traces/dashboard_pages.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/url/parse_query.hpp>

#include "core/clock.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/utf8.hpp"
#include "platform/text.hpp"
#include "protocol/first_user_prompt.hpp"
#include "traces/classification.hpp"
#include "traces/content_store.hpp"
#include "traces/cost_snapshot.hpp"
#include "traces/digests.hpp"
#include "traces/messages.hpp"
#include "traces/record_hooks.hpp"
#include "traces/session_files.hpp"
#include "traces/trace_record.hpp"

namespace qv::traces {
namespace json = boost::json;
namespace fs = std::filesystem;
using core::as_string;
using core::at_path;

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::uint64_t kDefaultLimit = 80;
constexpr std::uint64_t kMostLimit = 200;

// Copied into a summary unchanged when present. Later steps depend on some of them: `startedAt`
// and `id` decide the order and the lookup by request, `auxiliary` and `subagent` decide the main
// ordinals, and `sessionId` becomes the physical session id.
constexpr std::array<const char*, 23> kSummaryTopKeys = {
    "id",         "sessionId", "physicalSessionId",     "turn",     "logicalTurn",        "mainOrdinal",
    "startedAt",  "startedAtMs", "completedAt",         "durationMs", "source",           "client",
    "clientConversationKey", "provider", "providerTransition", "auxiliary", "subagent", "subagentInfo",
    "compact",    "routedBy",  "usage",                 "costSnapshot", "error"};

// Copies the named members of one section. If the section is missing, is not an object or has none
// of these members, the summary gets no such key instead of an empty object.
void copy_nested(json::object& summary, const json::object& record, const char* name,
                 std::initializer_list<const char*> keys) {
  const json::object* nested = core::as_object(record.if_contains(name));
  if (nested == nullptr) return;
  json::object copied;
  for (const char* key : keys) {
    if (const json::value* value = nested->if_contains(key)) copied[key] = *value;
  }
  if (!copied.empty()) summary[name] = std::move(copied);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The comparison is made against the maximum minus `b`, which cannot wrap, while testing the sum
  // itself would come too late.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Tells whether pricing needs the complete record. That is so when the snapshot is missing or not
// version 1, when `costComplete` is explicitly false, or when the snapshot needs a price
// correction. An absent `costComplete` does not count as false.
bool needs_full_content(const json::object& record) {
  const json::value* snapshot = record.if_contains("costSnapshot");
  const json::value* version = core::member(snapshot, "version");
  if (!(version != nullptr && core::as_count(version) == std::optional<std::uint64_t>(1))) return true;
  if (const json::value* complete = record.if_contains("costComplete"); complete && complete->is_bool() &&
                                                                         !complete->get_bool()) {
    return true;
  }
  return snapshot != nullptr && needs_price_correction(*snapshot);
}

bool content_version_one(const json::object& record) {
  return core::as_count(core::member(record.if_contains("_traceContent"), "version")) ==
         std::optional<std::uint64_t>(1);
}

// One stored line brought up to date and summarised.
std::expected<PageRecord, std::string> summarize_line(const fs::path& path, std::string_view line,
                                                      std::uint64_t offset, const PriceRules& rules,
                                                      const TraceRecordHooks& hooks) {
  auto parsed = core::parse_json(line);
  if (!parsed) return std::unexpected(parsed.error());
  // Valid JSON that is not an object still yields a record, so it keeps its place in the totals
  // and turn numbers.
  if (!parsed->is_object()) return PageRecord{json::object{{"summaryOnly", true}}, offset, line.size()};
  json::object record = std::move(parsed->get_object());
  // Records without content version 1 are classified again on reading, and the values found
  // replace the stored ones. Keys the classification does not return keep what the line says.
  if (!content_version_one(record)) {
    const json::object classification = classify_trace_request(json::value(record), protocol::first_user_prompt_view);
    for (const char* key : {"auxiliary", "source", "clientConversationKey"}) {
      if (const json::value* value = classification.if_contains(key)) record[key] = *value;
    }
  }
  json::value view(std::move(record));
  // Content is resolved only if the record refers to it and the cost cannot be taken from the
  // snapshot as it stands. For other records the stored line is enough to build the summary.
  if (view.get_object().contains("_traceContent") && needs_full_content(view.get_object())) {
    auto resolved = resolve_trace_content(path, view);
    if (!resolved) return std::unexpected(resolved.error());
    view = std::move(*resolved);
  }
  json::value refreshed = refresh_record_cost_view(rules, std::move(view), hooks);
  json::object summary = refreshed.is_object() ? trace_record_summary(refreshed.get_object()) : json::object{};
  return PageRecord{std::move(summary), offset, line.size()};
}

// When several positions are given, `request_id` wins over `before`, and `before` over `offset`.
// With none of them the page shows the end of the conversation.
struct PageQuery {
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> before;
  std::uint64_t limit = kDefaultLimit;
  bool summary = false;
  std::optional<std::string> request_id;
};

std::optional<std::uint64_t> query_count(const std::string& text) {
  // At most 19 digits are accepted: 9999999999999999999 still fits into 64 bits, whose maximum is
  // 18446744073709551615, so the loop cannot overflow. Signs, spaces and empty text give no value.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::expected<PageQuery, std::string> read_page_query(std::string_view query) {
  PageQuery read;
  if (query.empty()) return read;
  auto params = boost::urls::parse_query(query);
  if (!params) return std::unexpected(params.error().message());
  boost::urls::encoding_opts plus;
  plus.space_as_plus = true;
  // A repeated key overwrites the earlier one, so limit=5&limit=9 reads as 9.
  std::map<std::string, std::string> last;
  for (auto param : *params) last[param.key.decode(plus)] = param.has_value ? param.value.decode(plus) : "";
  // A position that is not a plain number is treated as if it had not been given, not as an error.
  if (auto it = last.find("offset"); it != last.end()) read.offset = query_count(it->second);
  if (auto it = last.find("before"); it != last.end()) read.before = query_count(it->second);
  if (auto it = last.find("limit"); it != last.end()) {
    // A limit of 0 becomes 1 and 500 becomes 200, while unreadable text leaves the default of 80.
    if (auto limit = query_count(it->second)) read.limit = std::clamp<std::uint64_t>(*limit, 1, kMostLimit);
  }
  if (auto it = last.find("summary"); it != last.end()) read.summary = it->second == "1";
  if (auto it = last.find("requestId"); it != last.end()) read.request_id = it->second;
  return read;
}


// The log of one of the conversation's sessions, checked to lie in the root.
std::expected<fs::path, std::string> session_log_path(const json::value& session, const fs::path& root) {
  auto text = as_string(core::member(session, "jsonlPath"));
  if (!text) return std::unexpected(msg::kIndexPathInvalid);
  const fs::path path(*text);
  // The log must lie directly in the root: with the root /data/traces, /data/traces/a.jsonl passes
  // and /data/traces/sub/a.jsonl is refused. The texts are compared first, the resolved folders
  // after that.
  if (path.parent_path() != root) return std::unexpected(msg::kIndexPathOutsideRead);
  std::error_code error;
  const fs::path folder = fs::canonical(path.parent_path(), error);
  if (error) return std::unexpected(core::io_error_text(error.value()));
  const fs::path canonical_root = fs::canonical(root, error);
  if (error) return std::unexpected(core::io_error_text(error.value()));
  if (folder != canonical_root) return std::unexpected(msg::kIndexPathOutsideRead);
  return path;
}

}  // namespace

std::expected<std::shared_ptr<const std::vector<PageRecord>>, std::string> cached_page_records(
    const fs::path& path, const std::optional<SessionStamp>& stamp, const std::string& digest,
    const PriceRules& rules, DashboardPageCache& cache) {
  std::ifstream log(path, std::ios::binary);
  if (!log) return std::unexpected(core::io_error_text(errno));
  auto info = log_file_info(path);
  if (!info) return std::unexpected(info.error());
  // The stamp was taken under the store mutex and fixes how much of the log belongs to this page.
  // Lines appended since then lie behind `expected_length` and are not read; without a stamp the
  // current size is used.
  const std::uint64_t expected_length = stamp ? stamp->length : info->first;
  const LogTime modified = stamp ? stamp->modified : info->second;
  // A log shorter than its stamp was cut or replaced, so the expected bytes are no longer there.
  if (info->first < expected_length) return std::unexpected(msg::kSessionLogChanged);
  const std::string key = path.string();
  {
    // The cache mutex covers the lookup and, further down, the insertion, but not the loading
    // between them. Two requests may therefore load the same log at once; the later insertion
    // replaces the earlier one.
    std::lock_guard lock(cache.mutex);
    auto found = cache.entries.find(key);
    if (found != cache.entries.end() && found->second.length == expected_length &&
        found->second.modified == modified && found->second.price_digest == digest) {
      found->second.last_used_ms = core::now_unix_ms();
      return found->second.records;
    }
  }
  auto built = load_page_entry(path, log, expected_length, modified, digest, rules);
  if (!built) return std::unexpected(built.error());
  // A second owner is taken before the entry is moved away. The caller gets its records even if
  // the entry is too large to be stored.
  auto records = built->records;
  std::lock_guard lock(cache.mutex);
  trim_dashboard_page_cache(cache, key, std::move(*built));
  return records;
}

namespace {

// `record` points into a list owned elsewhere, so that list must outlive this item;
// build_session_page keeps the lists in `held` for this.
struct Ordered {
  const PageRecord* record;
  fs::path log;
  std::string physical_id;
  std::optional<std::uint64_t> main_ordinal;
};

std::string text_of(const json::object& summary, const char* key) {
  return std::string(as_string(summary.if_contains(key)).value_or(""));
}

// A record is main if both keys are absent or null. Any other value, even false, makes it a side
// record.
bool is_main(const json::object& summary) {
  auto missing = [&](const char* key) {
    const json::value* value = summary.if_contains(key);
    return value == nullptr || value->is_null();
  };
  return missing("auxiliary") && missing("subagent");
}

std::expected<json::object, std::string> full_record(const Ordered& item, const PriceRules& rules,
                                                     const TraceRecordHooks& hooks) {
  std::ifstream log(item.log, std::ios::binary);
  if (!log) return std::unexpected(core::io_error_text(errno));
  // Reads exactly the bytes noted when the line was summarised, without scanning the log. A short
  // read means that the file shrank in the meantime.
  std::string line(item.record->length, '\0');
  log.seekg(static_cast<std::streamoff>(item.record->offset));
  log.read(line.data(), static_cast<std::streamsize>(line.size()));
  if (static_cast<std::uint64_t>(log.gcount()) != item.record->length) return std::unexpected(msg::kSessionLogChanged);
  auto parsed = core::parse_json(line);
  if (!parsed) return std::unexpected(parsed.error());
  auto resolved = resolve_trace_content(item.log, *parsed);
  if (!resolved) return std::unexpected(resolved.error());
  json::value refreshed = refresh_record_cost_view(rules, std::move(*resolved), hooks);
  json::object record = refreshed.is_object() ? std::move(refreshed.get_object()) : json::object{};
  // The summary may carry a newer classification than the stored line, so these values are taken
  // from it. Otherwise a record could look main in the full page and auxiliary in the summary
  // page.
  for (const char* key : {"auxiliary", "mainOrdinal"}) {
    if (const json::value* value = item.record->summary.if_contains(key)) record[key] = *value;
  }
  record.erase("summaryOnly");
  return record;
}

json::value value_or(const json::value* value, const std::string& fallback) {
  // The fallback is used only when the key is absent; a stored null is passed on as null.
  return value != nullptr ? *value : json::value(fallback);
}

}  // namespace

json::object trace_record_summary(const json::object& record) {
  json::object summary;
  summary["summaryOnly"] = true;
  for (const char* key : kSummaryTopKeys) {
    if (const json::value* value = record.if_contains(key)) summary[key] = *value;
  }
  // Only these members of the sections are taken. Whatever else a section holds stays out of the
  // cache and of summary pages.
  copy_nested(summary, record, "request", {"model", "apiType", "method", "path", "headers"});
  copy_nested(summary, record, "response", {"statusCode", "statusMessage", "protocolEnded", "bodyEnded"});
  copy_nested(summary, record, "upstream", {"baseUrl", "url"});
  return summary;
}

// Hashes the written form of the rules. Cached summaries contain refreshed costs, so a changed
// rule must change this value and make the old entries miss.
std::string price_digest(const PriceRules& rules) { return sha256_hex(core::write_json(json::value(rules))); }

std::expected<std::pair<std::uint64_t, LogTime>, std::string> log_file_info(const fs::path& path) {
  std::error_code error;
  const std::uint64_t length = fs::file_size(path, error);
  if (error) return std::unexpected(core::io_error_text(error.value()));
  LogTime modified;
  // An unreadable time is no error and leaves `modified` at its default value, while an unreadable
  // size fails the call.
  if (auto time = fs::last_write_time(path, error); !error) modified = time;
  return std::pair{length, modified};
}

std::expected<DashboardPageEntry, std::string> load_page_entry(const fs::path& path, std::istream& log,
                                                               std::uint64_t expected_length, LogTime modified,
                                                               const std::string& digest, const PriceRules& rules) {
  // The stream must stand at the start of the log, because offsets are counted from 0 here and
  // used later to seek in the file.
  const TraceRecordHooks hooks = trace_record_hooks();
  auto records = std::make_shared<std::vector<PageRecord>>();
  std::uint64_t bytes = 0;
  std::uint64_t consumed = 0;
  std::string pending;
  std::array<char, kReadBuffer> buffer;
  auto take_line = [&](std::string_view line, std::uint64_t offset) -> std::expected<void, std::string> {
    // UTF-8 is checked on the whole line, as a character may be split between two buffer reads.
    if (!core::is_valid_utf8(line)) return std::unexpected(std::string(msg::kLogNotUtf8));
    if (platform::is_blank(line)) return {};
    auto summarized = summarize_line(path, line, offset, rules, hooks);
    if (!summarized) return std::unexpected(summarized.error());
    // Measures the summaries as JSON text, which is what the cache limit is compared with, and not
    // the size of the log.
    bytes = saturating_add(bytes, json_text_length(json::value(summarized->summary)));
    records->push_back(std::move(*summarized));
    return {};
  };
  // Offset of the line being collected. The line break counts as part of a line: lines of 10 and
  // 20 bytes start at 0 and 10, and the next one at 30. Blank lines give no record but still move
  // the offset.
  std::uint64_t line_start = 0;
  while (consumed < expected_length) {
    // The last request is cut to what remains, so bytes behind the expected length are not read
    // even if the file has grown.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), expected_length - consumed));
    log.read(buffer.data(), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(log.gcount());
    if (got == 0) break;
    consumed += got;
    for (std::size_t at = 0; at < got; ++at) {
      pending.push_back(buffer[at]);
      if (buffer[at] != '\n') continue;
      if (auto taken = take_line(pending, line_start); !taken) return std::unexpected(taken.error());
      line_start += pending.size();
      pending.clear();
    }
  }
  // The last line may lack its line break and is summarised all the same.
  if (!pending.empty()) {
    if (auto taken = take_line(pending, line_start); !taken) return std::unexpected(taken.error());
  }
  DashboardPageEntry entry;
  entry.last_used_ms = core::now_unix_ms();
  entry.price_digest = digest;
  entry.records = std::move(records);
  entry.length = expected_length;
  entry.bytes = bytes;
  entry.modified = modified;
  return entry;
}

// Both callers hold the cache mutex, which this function does not take itself.
void trim_dashboard_page_cache(DashboardPageCache& cache, const std::string& path, DashboardPageEntry entry) {
  // The old entry for the path goes first, so its bytes do not count against the new one and it
  // does not linger if the new one is too large.
  cache.entries.erase(path);
  if (entry.bytes > kPageCacheBytes) return;
  auto stored_bytes = [&cache] {
    std::uint64_t total = 0;
    for (const auto& [key, stored] : cache.entries) total = saturating_add(total, stored.bytes);
    return total;
  };
  // Makes room for one more entry, dropping the least recently used until count and bytes both
  // fit. The loop ends at the latest with an empty cache, where the new entry fits because its
  // size was checked above.
  while (!cache.entries.empty() &&
         (cache.entries.size() > kPageCacheEntries - 1 || saturating_add(entry.bytes, stored_bytes()) > kPageCacheBytes)) {
    auto oldest = std::min_element(cache.entries.begin(), cache.entries.end(), [](const auto& a, const auto& b) {
      return a.second.last_used_ms < b.second.last_used_ms;
    });
    cache.entries.erase(oldest);
  }
  cache.entries[path] = std::move(entry);
}

std::expected<std::string, std::string> build_session_page(std::string_view id, std::string_view query,
                                                           TraceStore& store, std::unique_lock<std::mutex>& lock) {
  auto read = read_page_query(query);
  if (!read) return std::unexpected(read.error());

  // From here to the unlock, the session list, file stamps, prices, root and cache pointer are
  // copied into locals. The slow work below runs on these copies and does not touch the store
  // again.
  const json::array sessions = list_trace_sessions(store);
  std::map<std::string, SessionStamp> stamps;
  for (const auto& session : sessions) {
    auto path = as_string(core::member(session, "jsonlPath"));
    if (!path) continue;
    // A log whose size cannot be read gets no stamp; cached_page_records then uses the size it
    // finds itself.
    if (auto info = log_file_info(fs::path(*path))) stamps[std::string(*path)] = SessionStamp{info->first, info->second};
  }
  const std::string digest = price_digest(store.reference_prices);
  const fs::path root = store.trace_root;
  const PriceRules rules = store.reference_prices;
  const std::shared_ptr<DashboardPageCache> cache = store.page_cache;
  lock.unlock();

  const json::value* found = nullptr;
  for (const auto& session : sessions) {
    if (as_string(core::member(session, "id")) == std::optional<std::string_view>(id)) {
      found = &session;
      break;
    }
  }
  if (found == nullptr) return std::unexpected(msg::kSessionNotFound);
  std::vector<const json::value*> conversation{found};
  const json::value& key = core::member_or_null(*found, "clientConversationKey");
  // A null or empty key joins nothing. Without this test, unrelated sessions lacking a key would
  // compare equal and be merged into one conversation.
  const bool keyed = !(key.is_null() || (key.is_string() && key.get_string().empty()));
  if (keyed) {
    for (const auto& session : sessions) {
      if (&session == found) continue;
      if (core::member_or_null(session, "clientConversationKey") == key &&
          core::member_or_null(session, "source") == core::member_or_null(*found, "source")) {
        conversation.push_back(&session);
      }
    }
  }

  // Keeps the record lists alive while `ordered` points into them, even if another request pushes
  // them out of the cache.
  std::vector<std::shared_ptr<const std::vector<PageRecord>>> held;
  std::vector<Ordered> ordered;
  for (const json::value* session : conversation) {
    auto path = session_log_path(*session, root);
    if (!path) return std::unexpected(path.error());
    std::optional<SessionStamp> stamp;
    if (auto it = stamps.find(path->string()); it != stamps.end()) stamp = it->second;
    auto records = cached_page_records(*path, stamp, digest, rules, *cache);
    if (!records) return std::unexpected(records.error());
    const std::string physical(as_string(core::member(*session, "id")).value_or(""));
    for (const auto& record : **records) ordered.push_back(Ordered{&record, *path, physical, std::nullopt});
    held.push_back(std::move(*records));
  }
  // Start times are compared as text and equal ones by id; a missing start sorts first. The stable
  // sort leaves full ties in the order of the logs.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Ordered& a, const Ordered& b) {
    const std::string a_start = text_of(a.record->summary, "startedAt");
    const std::string b_start = text_of(b.record->summary, "startedAt");
    if (a_start != b_start) return a_start < b_start;
    return text_of(a.record->summary, "id") < text_of(b.record->summary, "id");
  });
  // Main records are numbered over the whole conversation before the window is cut, so the numbers
  // do not depend on the page. Main, subagent, main gives 1, none, 2.
  std::uint64_t mains = 0;
  for (auto& item : ordered) {
    if (is_main(item.record->summary)) item.main_ordinal = ++mains;
  }

  const std::uint64_t total = ordered.size();
  std::uint64_t limit = read->limit;
  std::vector<std::size_t> window;
  bool downwards = false;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // Searches the merged conversation, so the request may come from a sibling session. The first
  // match makes a page of one record.
  if (read->request_id) {
    limit = 1;
    for (std::size_t at = 0; at < ordered.size(); ++at) {
      if (text_of(ordered[at].record->summary, "id") == *read->request_id) {
        window.push_back(at);
        break;
      }
    }
    if (window.empty()) return std::unexpected(msg::kSessionNotFound);
    start = window.front();
  } else if (read->before) {
    // The window lists the newest records first, so that the size limit below leaves out the
    // oldest. With 100 records, before=60 and limit=20, it runs from index 59 down to 40.
    end = std::min(total, *read->before);
    start = end > limit ? end - limit : 0;
    downwards = true;
    for (std::uint64_t at = end; at > start; --at) window.push_back(at - 1);
  } else if (read->offset) {
    // Both ends are capped at the total: offset=90 with limit=20 and 100 records gives 90 to 99,
    // and an offset behind the end gives an empty page.
    start = std::min(total, *read->offset);
    end = std::min(total, start + limit);
    for (std::uint64_t at = start; at < end; ++at) window.push_back(at);
  } else {
    // The default page is the tail of the conversation: 100 records and a limit of 80 give the
    // indexes 99 down to 20.
    end = total;
    start = end > limit ? end - limit : 0;
    downwards = true;
    for (std::uint64_t at = end; at > start; --at) window.push_back(at - 1);
  }

  const TraceRecordHooks hooks = read->summary ? TraceRecordHooks{} : trace_record_hooks();
  json::array traces;
  std::uint64_t page_bytes = 0;
  for (std::size_t at : window) {
    const Ordered& item = ordered[at];
    json::object record;
    if (read->summary) {
      record = item.record->summary;
    } else {
      auto full = full_record(item, rules, hooks);
      if (!full) return std::unexpected(full.error());
      record = std::move(*full);
    }
    // The record's own session id is kept under this key, because the next line overwrites
    // `sessionId` with the requested id for records from sibling logs too.
    record["physicalSessionId"] = value_or(item.record->summary.if_contains("sessionId"), item.physical_id);
    record["sessionId"] = id;
    // The turn is the position in the merged conversation counted from 1, so index 40 is turn 41
    // on whichever page it appears.
    record["turn"] = static_cast<std::uint64_t>(at + 1);
    if (item.main_ordinal) record["mainOrdinal"] = *item.main_ordinal;
    if (window.size() > 1) {
      page_bytes = saturating_add(page_bytes, json_text_length(json::value(record)));
      // The first record is kept whatever its size, so a page with matches is not empty and paging
      // can move on. The record that crosses the limit is left out along with those behind it.
      if (!traces.empty() && page_bytes > kSessionPageBytes) break;
    }
    traces.push_back(std::move(record));
  }
  std::uint64_t offset = start;
  if (downwards) {
    std::reverse(traces.begin(), traces.end());
    // Computed from what really fitted. If only 12 of the 20 records before 60 fit, the offset is
    // 48, and a request with before=48 continues without a gap.
    offset = end - traces.size();
  }
  // Taken before the array is moved into the page, because `hasMoreAfter` still needs the count.
  const std::uint64_t returned = traces.size();
  json::object page{{"id", id},
                    {"traces", std::move(traces)},
                    {"offset", offset},
                    {"limit", limit},
                    {"total", total},
                    {"hasMoreBefore", offset != 0},
                    {"hasMoreAfter", offset + returned < total}};
  return core::write_json(json::value(std::move(page)));
}

// Avoids reading a whole log again after an append. The caller passes the length and time from
// before the write and the lines exactly as written, line breaks included, since their sizes are
// added up here.
void extend_page_entry_after_append(TraceStore& store, const fs::path& path, std::uint64_t length_before,
                                    LogTime modified_before, const std::vector<std::string>& lines) {
  if (!store.page_cache) return;
  DashboardPageCache& cache = *store.page_cache;
  std::lock_guard lock(cache.mutex);
  const std::string key = path.string();
  auto found = cache.entries.find(key);
  if (found == cache.entries.end()) return;
  // The entry leaves the cache before anything is checked, so each early return below leaves none
  // behind and the next page loads the log afresh.
  DashboardPageEntry entry = std::move(found->second);
  cache.entries.erase(found);
  std::uint64_t added = 0;
  for (const auto& line : lines) added += line.size();
  auto now = log_file_info(path);
  const std::string digest = price_digest(store.reference_prices);
  // The old entry must describe the file just before the append, and the file must have grown by
  // exactly these lines: 1000 bytes plus lines of 120 and 80 must now be 1200. A changed price
  // rule also drops the entry.
  if (!now || now->first != length_before + added || entry.length != length_before ||
      entry.modified != modified_before || entry.price_digest != digest) {
    return;
  }
  // The list is copied because pages being built may still hold pointers into the old one, and
  // growing it could move its elements.
  auto records = std::make_shared<std::vector<PageRecord>>(*entry.records);
  const TraceRecordHooks hooks = trace_record_hooks();
  std::uint64_t offset = length_before;
  for (const auto& line : lines) {
    std::string_view text(line);
    if (!platform::is_blank(text)) {
      auto summarized = summarize_line(path, text, offset, store.reference_prices, hooks);
      if (!summarized) return;
      summarized->length = line.size();
      entry.bytes = saturating_add(entry.bytes, json_text_length(json::value(summarized->summary)));
      records->push_back(std::move(*summarized));
    }
    // Blank lines advance the offset as well, as in load_page_entry, so later records still point
    // at their own bytes.
    offset += line.size();
  }
  entry.records = std::move(records);
  entry.length = now->first;
  entry.modified = now->second;
  entry.last_used_ms = core::now_unix_ms();
  trim_dashboard_page_cache(cache, key, std::move(entry));
}

}  // namespace qv::traces
