#include "traces/trace_store.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json/array.hpp>

#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "platform/fs.hpp"
#include "traces/dashboard_pages.hpp"
#include "traces/index_recovery.hpp"
#include "traces/json_access.hpp"
#include "traces/messages.hpp"
#include "traces/statistics.hpp"
#include "traces/trace_writer.hpp"

namespace qv::traces {
namespace {

namespace fs = std::filesystem;

std::string_view text_or_empty(const json::value& record, std::string_view key) {
  return as_string(member(&record, key)).value_or("");
}

}  // namespace

std::uint64_t detail_limit_from_gib(double gib) {
  const double bytes = gib * 1073741824.0;
  if (std::isnan(bytes) || bytes <= 0) return 0;
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

json::value new_trace_index() { return json::object{{"sessions", json::array{}}, {"version", 1}}; }

std::expected<TraceStoreHandle, std::string> open_trace_store(const fs::path& trace_root,
                                                              std::uint64_t detail_limit_bytes, bool auto_cleanup,
                                                              const fs::path& data_root,
                                                              std::string interface_language) {
  auto read = core::read_regular_file(trace_root / kIndexFileName, core::kGuardedTargetCap);

  auto store = std::make_shared<TraceStore>();
  store->data_root = data_root;
  store->trace_root = trace_root;
  store->index = new_trace_index();
  if (!read) {
    // Rebuilt below from the session files; until then, and when another writer
    // holds the folder, nothing is written.
    store->blocking_error = read.error();
  } else if (*read) {
    store->index_digest = core::content_digest(**read);
    auto parsed = core::parse_json(**read);
    if (parsed && as_array(member(&*parsed, "sessions"))) {
      store->index = std::move(*parsed);
    } else {
      // The damaged file stays; writes refuse until it is repaired.
      store->blocking_error = msg::kIndexDamaged;
    }
  }
  store->reference_prices = load_reference_price_cache(data_root);
  store->interface_language = std::move(interface_language);
  store->detail_limit_bytes = detail_limit_bytes;
  store->auto_cleanup = auto_cleanup;
  store->self_ref = store;
  store->page_cache = std::make_shared<DashboardPageCache>();
  store->index_stamp = index_file_stamp(trace_root);
  start_trace_writer(*store);

  std::lock_guard lock(store->mutex);
  if (!store->blocking_error || !read) {
    // Without the lease another writer has the folder: its index is left to it.
    if (auto lease = TemporaryLease::take(*store)) {
      if (auto recovered = recover_trace_index(*store, !read); !recovered) {
        if (!read) store->blocking_error = recovered.error();
      } else if (!read) {
        store->blocking_error.reset();
      }
    }
  }
  // An index without sessions has nothing to recompute.
  if (const json::array* sessions = as_array(member(&store->index.tree(), "sessions")); sessions && !sessions->empty()) {
    rebuild_trace_statistics(*store);
  }
  store->index.hold();
  return store;
}

TraceStore::~TraceStore() { stop_trace_writer(*this); }

IndexFileStamp index_file_stamp(const fs::path& trace_root) {
  auto info = platform::entry_info(trace_root / kIndexFileName);
  if (!info || info->kind == platform::EntryKind::absent) return {};
  return IndexFileStamp{true, info->size, info->device, info->inode};
}

std::expected<void, std::string> check_trace_index_stamp(TraceStore& store) {
  if (store.index_write) {
    if (!index_write_finished(store)) return {};
    if (auto finished = finish_index_write(store); !finished) return finished;
  }
  if (index_file_stamp(store.trace_root) != store.index_stamp) return check_trace_index_unchanged(store);
  return {};
}

std::expected<void, std::string> check_trace_index_unchanged(TraceStore& store) {
  if (auto finished = finish_index_write(store); !finished) return finished;
  auto read = core::read_regular_file(store.trace_root / kIndexFileName, core::kGuardedTargetCap);
  if (!read) return std::unexpected(read.error());
  std::optional<core::ContentDigest> now;
  if (*read) now = core::content_digest(**read);
  if (now != store.index_digest) return std::unexpected(msg::kIndexChangedExternally);
  return {};
}

namespace {

// Writes the index's text but for its held summaries, whose place is the end of
// `out`, and returns the text that follows them; none when the summaries are not
// held, and `out` has the whole text.
std::optional<std::string> append_index_text_around_sessions(std::string& out, const TraceIndex& index) {
  if (!index.held()) {
    core::append_json(out, index.tree(), core::JsonStyle::pretty);
    return std::nullopt;
  }
  // The summaries are written from their texts; the rest of the index around
  // them. Its members are one to a line at depth 1, and a line break never
  // stands inside a written string: this line is the stand-in's alone.
  static constexpr std::string_view kStandIn = "\n  \"sessions\": []";
  const std::size_t from = out.size();
  core::append_json(out, index.without_sessions(), core::JsonStyle::pretty);
  const std::size_t at = out.find(kStandIn, from);
  if (at == std::string::npos) {
    out.resize(from);
    core::append_json(out, index.tree(), core::JsonStyle::pretty);
    return std::nullopt;
  }
  std::string tail = out.substr(at + kStandIn.size());
  out.resize(at + kStandIn.size() - 2);
  return tail;
}

// The text is tens of megabytes for an index of thousands of sessions: grown by
// doubling, it would be copied several times and, while it is, held twice.
// The last one written tells the size within the growth of one batch.
std::size_t index_text_room(const TraceStore& store) {
  return store.index_digest ? store.index_digest->size + store.index_digest->size / 8 + 4096 : 0;
}

}  // namespace

void append_index_text(std::string& out, const TraceIndex& index) {
  std::optional<std::string> tail = append_index_text_around_sessions(out, index);
  if (!tail) return;
  index.append_pretty_sessions(out);
  out += *tail;
}

IndexTextCopy::IndexTextCopy(const TraceStore& store) : room_(index_text_room(store)) {
  if (!store.index.held()) head_.reserve(room_);
  if (std::optional<std::string> tail = append_index_text_around_sessions(head_, store.index)) {
    tail_ = std::move(*tail);
    sessions_ = store.index.copy_held_sessions();
  }
}

std::string IndexTextCopy::text() && {
  if (!sessions_) return std::move(head_);
  std::string bytes;
  bytes.reserve(room_);
  bytes += head_;
  sessions_->append_pretty(bytes);
  bytes += tail_;
  // The copied summaries go before the text is written and synced.
  sessions_.reset();
  return bytes;
}

std::expected<void, std::string> persist_trace_index(TraceStore& store) {
  if (auto finished = finish_index_write(store); !finished) return finished;
  if (!store.writer_lease) return std::unexpected(msg::kMissingLease);
  if (auto verified = verify_trace_writer_lease(*store.writer_lease); !verified) return verified;
  // The guarded replace compares the whole file once more; reading it here as
  // well only pays when its stamp shows a change, and names that change in the
  // index's own words.
  if (auto unchanged = check_trace_index_stamp(store); !unchanged) return unchanged;

  std::string bytes = index_text_to_write(store);
  const fs::path path = store.trace_root / kIndexFileName;
  if (auto written = replace_index_file(store.trace_root, store.index_digest.value_or(core::content_digest("")), bytes);
      !written) {
    return written;
  }
  take_in_written_index(store, core::content_digest(bytes), index_file_stamp(store.trace_root),
                        std::chrono::steady_clock::now());
  store.index_dirty = false;
  // Traces hold whole conversations: the index is the owner's alone.
  return core::restrict_to_current_user(path, false);
}

core::Done replace_index_file(const fs::path& trace_root, const core::ContentDigest& expected, std::string_view bytes,
                              std::optional<std::chrono::system_clock::time_point> copied_at) {
  // A store that opens after a crash looks again only at the session files changed
  // since index.json was: an index written from an earlier copy of itself carries
  // the time of that copy, or the records appended while it was written would be
  // older than the file that lacks them. File times come from a clock that lags by
  // up to a tick; the time goes back by more than one.
  std::optional<std::chrono::system_clock::time_point> modified;
  if (copied_at) modified = *copied_at - std::chrono::milliseconds(100);
  core::Done written = core::replace_file_guarded(trace_root / kIndexFileName, expected, bytes, modified);
  // The stamp check before the text was taken misses a change of the same size
  // made in place; the replace still finds it, by content.
  if (!written && (written.error() == core::msg::kChangedBeforeWrite ||
                   written.error() == core::msg::kChangedBeforeReplace)) {
    return std::unexpected(msg::kIndexChangedExternally);
  }
  return written;
}

std::string index_text_to_write(const TraceStore& store) {
  std::string bytes;
  bytes.reserve(index_text_room(store));
  append_index_text(bytes, store.index);
  return bytes;
}

void take_in_written_index(TraceStore& store, const core::ContentDigest& digest, const IndexFileStamp& stamp,
                           std::chrono::steady_clock::time_point written_at) {
  if (store.folder_bytes) {
    *store.folder_bytes += digest.size;
    *store.folder_bytes -= std::min<std::uint64_t>(*store.folder_bytes, store.index_digest ? store.index_digest->size : 0);
  }
  store.index_digest = digest;
  store.index_stamp = stamp;
  store.index_written_at = written_at;
  store.events.send(kResetEvent);
}

std::expected<void, std::string> summarize_usage(TraceStore& store, const json::value& summary) {
  if (!store.index.is_object()) store.index = new_trace_index();
  json::object& index = store.index.without_sessions().get_object();
  json::value& usage_only = index["usageOnly"];
  if (usage_only.is_null()) usage_only = json::object{};
  if (!usage_only.is_object()) return std::unexpected(msg::kUsageOnlyInvalid);

  json::object folded;
  for (auto key : {"source", "totalTokens", "usageByModel", "cacheHitUsage", "nativeUsage", "dailyUsage",
                   "recentRatePoints", "costViewBasis"}) {
    if (const json::value* value = member(&summary, key)) folded[key] = *value;
  }

  json::object& layout = usage_only.get_object();
  if (!as_array(layout.if_contains("nativeUsage"))) {
    // An older layout: its totals are kept once under "legacy".
    json::object legacy;
    for (auto key : {"totalTokens", "dailyUsage", "recentRatePoints"}) {
      if (const json::value* value = layout.if_contains(key)) legacy[key] = *value;
    }
    json::array legacy_list;
    const json::value* total = legacy.if_contains("totalTokens");
    if (total && (total->is_uint64() || (total->is_int64() && total->get_int64() > 0)) &&
        !(total->is_uint64() && total->get_uint64() == 0)) {
      legacy_list.emplace_back(std::move(legacy));
    }
    layout = json::object{{"legacy", std::move(legacy_list)}, {"nativeUsage", json::array{}}};
  }
  if (!as_array(layout.if_contains("summaries"))) layout["summaries"] = json::array{};
  layout["summaries"].get_array().emplace_back(std::move(folded));
  return {};
}

void forget_summary_positions(TraceStore& store) {
  store.summary_positions.clear();
  store.summary_positions_seen = 0;
  store.summary_positions_last_id.clear();
  store.sessions_by_conversation_key.clear();
}

void note_conversation_key(TraceStore& store, const std::string& session_id, const json::value& key) {
  if (!key.is_string()) return;
  const std::uint64_t hash = lookup_hash(key.get_string());
  auto [first, last] = store.sessions_by_conversation_key.equal_range(hash);
  if (std::none_of(first, last, [&](const auto& entry) { return entry.second == session_id; })) {
    store.sessions_by_conversation_key.emplace(hash, session_id);
  }
}

void forget_session_state(TraceStore& store, const std::string& session_id) {
  store.usage_overlay.erase(session_id);
  store.classification_overlay.erase(session_id);
  store.dirty_sessions.erase(session_id);
  if (store.page_cache) {
    std::lock_guard lock(store.page_cache->mutex);
    std::erase_if(store.page_cache->entries,
                  [&](const auto& entry) { return std::filesystem::path(entry.first).stem() == session_id; });
  }
}

bool is_dirty_session(const TraceStore& store, const json::value& summary) {
  return store.dirty_sessions.contains(std::string(text_or_empty(summary, "id")));
}

void release_trace_writer_lease(TraceStore& store) {
  // What the gateway queued is written, index included, while the lease still holds.
  if (store.writer_lease) (void)drain_trace_queue(store, true);
  store.writer_lease.reset();
}

bool record_order(const json::value& a, const json::value& b) {
  const auto a_started = text_or_empty(a, "startedAt");
  const auto b_started = text_or_empty(b, "startedAt");
  if (a_started != b_started) return a_started < b_started;
  return text_or_empty(a, "id") < text_or_empty(b, "id");
}

std::expected<TemporaryLease, std::string> TemporaryLease::take(TraceStore& store) {
  if (store.writer_lease) return TemporaryLease(nullptr);
  auto lease = acquire_trace_writer_lease(store.trace_root);
  if (!lease) return std::unexpected(lease.error());
  store.writer_lease.emplace(std::move(*lease));
  return TemporaryLease(&store);
}

TemporaryLease::~TemporaryLease() {
  if (store_ != nullptr) store_->writer_lease.reset();
}

}  // namespace qv::traces
