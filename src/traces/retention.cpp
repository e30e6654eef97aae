#include "traces/retention.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "core/io_error.hpp"
#include "platform/fs.hpp"
#include "traces/classification.hpp"
#include "traces/content_store.hpp"
#include "traces/json_access.hpp"
#include "traces/messages.hpp"
#include "traces/statistics.hpp"

namespace qv::traces {
namespace {

namespace fs = std::filesystem;

std::string_view id_of(const json::value& summary) { return as_string(member(&summary, "id")).value_or(""); }

std::string_view updated_at_key(const json::value& summary) {
  return as_string(member(&summary, "updatedAt")).value_or("");
}

bool same_conversation(const json::value& a, const json::value& b) {
  auto key = as_string(member(&a, "clientConversationKey"));
  if (!key || key->empty()) return false;
  return as_string(member(&b, "clientConversationKey")) == key &&
         value_or_null(member(&a, "source")) == value_or_null(member(&b, "source"));
}

// The session file must lie directly in the trace root; a missing file is no error.
std::expected<fs::path, std::string> checked_session_path(const TraceStore& store, const json::value& summary) {
  auto text = as_string(member(&summary, "jsonlPath"));
  if (!text) return std::unexpected(msg::kIndexPathInvalid);
  fs::path path(*text);
  if (path.parent_path() != store.trace_root) return std::unexpected(msg::kIndexPathOutside);
  return path;
}

std::expected<void, std::string> check_readable(const fs::path& path) {
  auto info = platform::entry_info(path);
  if (!info) return std::unexpected(core::io_error_text(info.error()));
  if (info->kind == platform::EntryKind::absent) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(core::io_error_text(errno ? errno : EACCES));
  return {};
}

// Removes the session's log and content store. The running folder total loses
// what they held, measured before they go; when a removal fails part way the
// folder holds what no total knows, and it is counted again when next needed.
std::expected<void, std::string> remove_session_file(TraceStore& store, const fs::path& path) {
  const std::uint64_t held = regular_file_bytes(path) + content_store_files_size(path);
  std::error_code ec;
  fs::remove(path, ec);
  auto removed = ec ? std::unexpected(core::io_error_text(ec.value())) : remove_content_store_files(path);
  if (!removed) {
    store.folder_bytes.reset();
    return removed;
  }
  if (store.folder_bytes) *store.folder_bytes -= std::min(*store.folder_bytes, held);
  return {};
}

void remove_from_index(TraceStore& store, const std::vector<std::string>& ids) {
  json::value* sessions = store.index.is_object() ? store.index.get_object().if_contains("sessions") : nullptr;
  if (sessions == nullptr || !sessions->is_array()) return;
  json::array& list = sessions->get_array();
  forget_summary_positions(store);
  for (auto it = list.begin(); it != list.end();) {
    const std::string id(id_of(*it));
    bool selected = false;
    for (const auto& wanted : ids) selected = selected || wanted == id;
    it = selected ? list.erase(it) : std::next(it);
  }
}

// same_conversation over the keys a held index keeps of each summary.
bool same_conversation(const SummaryKeys& a, const SummaryKeys& b) {
  auto key = as_string(&a.conversation_key);
  if (!key || key->empty()) return false;
  return as_string(&b.conversation_key) == key && a.source == b.source;
}

bool same_listed_conversation(const ListedConversation& a, const ListedConversation& b) {
  auto key = as_string(a.conversation_key);
  if (!key || key->empty()) return false;
  return as_string(b.conversation_key) == key && value_or_null(a.source) == value_or_null(b.source);
}

// A held summary's field as the session list shows it: the statistics overlays'
// (classification over usage) over the summary's own.
const json::value* listed_field(const TraceStore& store, const SummaryKeys& keys, std::string_view name,
                                const json::value& own) {
  if (keys.object) {
    for (const auto* overlay : {&store.classification_overlay, &store.usage_overlay}) {
      auto found = overlay->find(keys.id);
      if (found == overlay->end()) continue;
      if (const json::value* value = found->second.if_contains(name)) return value;
    }
  }
  return &own;
}

// The sessions whose statistics overlay gives them a conversation key or a source
// of their own; none when an overlay gives an id or a title, which only the whole
// list can place.
std::optional<std::vector<std::string>> overlay_conversations(const TraceStore& store) {
  std::vector<std::string> ids;
  for (const auto* overlay : {&store.classification_overlay, &store.usage_overlay}) {
    for (const auto& [id, fields] : *overlay) {
      if (fields.contains("id") || fields.contains("titlePromptHash")) return std::nullopt;
      if (fields.contains("clientConversationKey") || fields.contains("source")) ids.push_back(id);
    }
  }
  return ids;
}

// The positions of the conversation of session `id` as listed_conversations would
// select them, read from the keys a held index keeps: a removal then reads only the
// summaries it removes. None when the list links title sessions to conversations,
// which takes the whole list; empty when no session has that id.
std::optional<std::vector<std::size_t>> held_conversation(const TraceStore& store, std::string_view id) {
  const TraceIndex& index = store.index;
  if (id.empty() || index.any_titled()) return std::nullopt;
  auto overlaid = overlay_conversations(store);
  if (!overlaid) return std::nullopt;
  std::vector<std::size_t> selected = index.positions_of(id);
  if (selected.empty()) return selected;
  const SummaryKeys target = index.keys(selected.front());
  auto key = as_string(listed_field(store, target, "clientConversationKey", target.conversation_key));
  if (!key || key->empty()) return selected;
  const json::value& source = value_or_null(listed_field(store, target, "source", target.source));
  std::vector<std::size_t> candidates = index.positions_in_conversation(*key);
  for (const auto& other : *overlaid) std::ranges::copy(index.positions_of(other), std::back_inserter(candidates));
  for (std::size_t at : candidates) {
    const SummaryKeys keys = index.keys(at);
    if (as_string(listed_field(store, keys, "clientConversationKey", keys.conversation_key)) == key &&
        value_or_null(listed_field(store, keys, "source", keys.source)) == source) {
      selected.push_back(at);
    }
  }
  std::ranges::sort(selected);
  selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
  return selected;
}

// The writer finds summaries by their remembered positions; those after removed
// ones move up. Found again from nothing, they would cost reading every summary.
void shift_summary_positions(TraceStore& store, const std::vector<std::size_t>& removed) {
  const auto removed_before = [&](std::size_t at) {
    return static_cast<std::size_t>(std::ranges::lower_bound(removed, at) - removed.begin());
  };
  for (auto it = store.summary_positions.begin(); it != store.summary_positions.end();) {
    if (std::ranges::binary_search(removed, it->second)) {
      it = store.summary_positions.erase(it);
    } else {
      it->second -= removed_before(it->second);
      ++it;
    }
  }
  const std::size_t seen = store.summary_positions_seen - removed_before(store.summary_positions_seen);
  if (seen > store.index.held_count()) {
    forget_summary_positions(store);
    return;
  }
  store.summary_positions_seen = seen;
  store.summary_positions_last_id = seen == 0 ? std::string() : store.index.keys(seen - 1).id;
}

// What a removal changes in the index, kept so that the index can be put back as
// it was when index.json cannot be written: the removed entries and the length of
// the folded usage list, not a copy of the index.
class IndexRemoval {
 public:
  explicit IndexRemoval(TraceStore& store) : store_(store) {
    const json::value* usage = member(&store.index.without_sessions(), "usageOnly");
    const json::array* summaries = as_array(member(usage, "summaries"));
    if (summaries && as_array(member(usage, "nativeUsage"))) {
      summaries_before_ = summaries->size();
    } else if (usage) {
      // An older layout is rewritten by the first fold: kept whole, once.
      usage_before_ = *usage;
    }
  }

  // Takes the entries at `positions` (ascending) out of index "sessions".
  void take(json::array& sessions, const std::vector<std::size_t>& positions) {
    forget_summary_positions(store_);
    for (auto at = positions.rbegin(); at != positions.rend(); ++at) {
      taken_.emplace_back(*at, std::move(sessions[*at]));
      sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(*at));
    }
  }

  // The same from a held index, which stays held.
  void take(TraceIndex& index, const std::vector<std::size_t>& positions) {
    held_taken_ = index.take(positions);
    shift_summary_positions(store_, positions);
  }

  void undo() {
    // "usageOnly" is read and put back without taking the summaries back as trees.
    json::object& index = store_.index.without_sessions().get_object();
    if (summaries_before_) {
      json::array& summaries = index["usageOnly"].get_object()["summaries"].get_array();
      summaries.resize(std::min(summaries.size(), *summaries_before_));
    } else if (usage_before_) {
      index["usageOnly"] = std::move(*usage_before_);
    } else {
      index.erase("usageOnly");
    }
    if (!held_taken_.empty()) store_.index.put_back(std::move(held_taken_));
    if (!taken_.empty()) {
      json::array& sessions = index["sessions"].get_array();
      for (auto entry = taken_.rbegin(); entry != taken_.rend(); ++entry) {
        sessions.insert(sessions.begin() + static_cast<std::ptrdiff_t>(entry->first), std::move(entry->second));
      }
    }
    forget_summary_positions(store_);
  }

 private:
  TraceStore& store_;
  std::optional<std::size_t> summaries_before_;
  std::optional<json::value> usage_before_;
  // Taken last to first: put back first to last.
  std::vector<std::pair<std::size_t, json::value>> taken_;
  TraceIndex::Taken held_taken_;
};

bool is_session_stem(std::string_view stem) {
  constexpr std::string_view kPrefix = "session-";
  if (!stem.starts_with(kPrefix) || stem.size() != kPrefix.size() + 24) return false;
  for (char c : stem.substr(kPrefix.size())) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Lease, verification and index test around one retention step, which learns
// whether it runs under the gateway's lease. There the index is tested as each
// batch of appends tests it, by the file's identity and size, and read whole only
// when they changed: a folder kept at its limit runs this after every request.
std::expected<void, std::string> with_checked_lease(TraceStore& store,
                                                    const std::function<std::expected<void, std::string>(bool)>& step) {
  auto lease = TemporaryLease::take(store);
  if (!lease) return std::unexpected(lease.error());
  const bool gateway_lease = !lease->temporary();
  auto checked = verify_trace_writer_lease(*store.writer_lease);
  if (checked) checked = gateway_lease ? check_trace_index_stamp(store) : check_trace_index_unchanged(store);
  if (!checked) {
    if (store.gateway_running) store.blocking_error = checked.error();
    return checked;
  }
  return step(gateway_lease);
}

// The oldest session that no request is answering and whose conversation none is
// answering; the first listed of those equally old. None when there is none to remove.
std::optional<std::string> oldest_idle_session(const TraceStore& store) {
  const json::array* sessions = as_array(member(&store.index.tree(), "sessions"));
  if (!sessions || sessions->empty()) return {};
  // The sessions being answered are few: gathered once, they keep the choice one
  // walk over the sessions, however many the folder holds.
  std::vector<const json::value*> answering;
  if (!store.active_sessions.empty()) {
    for (const auto& summary : *sessions) {
      const std::string_view id = id_of(summary);
      if (std::ranges::any_of(store.active_sessions, [&](const auto& active) { return active.first == id; })) {
        answering.push_back(&summary);
      }
    }
  }
  const auto deletable = [&](const json::value& summary) {
    return std::ranges::none_of(answering, [&](const json::value* other) {
      return id_of(*other) == id_of(summary) || same_conversation(summary, *other);
    });
  };
  const json::value* chosen = nullptr;
  for (const auto& summary : *sessions) {
    if (chosen && updated_at_key(summary) >= updated_at_key(*chosen)) continue;
    if (deletable(summary)) chosen = &summary;
  }
  if (!chosen) return std::nullopt;
  auto id = as_string(member(chosen, "id"));
  if (!id) return std::nullopt;
  return std::string(*id);
}

// The same choice from the keys a held index keeps: the summaries visited are the
// answered conversations' and the oldest, however many the folder holds.
std::optional<std::string> oldest_idle_held_session(const TraceStore& store) {
  const TraceIndex& index = store.index;
  if (index.held_count() == 0) return std::nullopt;
  std::vector<SummaryKeys> answering;
  for (const auto& active : store.active_sessions) {
    for (std::size_t at : index.positions_of(active.first)) answering.push_back(index.keys(at));
  }
  auto chosen = index.oldest([&](const SummaryKeys& keys) {
    return std::ranges::none_of(
        answering, [&](const SummaryKeys& other) { return other.id == keys.id || same_conversation(keys, other); });
  });
  if (!chosen) return std::nullopt;
  SummaryKeys keys = index.keys(*chosen);
  if (!keys.id_is_string) return std::nullopt;
  return std::move(keys.id);
}

// delete_trace_sessions, with index.json left to the writer when `index_later`.
std::expected<bool, std::string> remove_conversation(TraceStore& store, std::string_view id, bool discard_usage,
                                                     bool index_later);

std::atomic<std::uint64_t> root_entries_counted{0};

}  // namespace

std::uint64_t trace_root_entries_counted() { return root_entries_counted.load(std::memory_order_relaxed); }

std::uint64_t trace_root_size(const fs::path& trace_root) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(trace_root, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    root_entries_counted.fetch_add(1, std::memory_order_relaxed);
    const std::string name = it->path().filename().string();
    if (name == kLeaseRecordName || name == kNativeLockName || name == "tap.lock") continue;
    total += regular_file_bytes(it->path());
  }
  return total;
}

void apply_trace_retention(TraceStore& store) {
  if (store.usage_only_mode && store.detail_limit_bytes != 0) {
    store.retention_notice.reset();
    return;
  }
  if (store.detail_limit_bytes != 0) {
    // Within the limit by the running total: nothing to remove, nothing to check.
    if (!store.auto_cleanup || (store.folder_bytes && *store.folder_bytes <= store.detail_limit_bytes)) {
      store.retention_notice.reset();
      return;
    }
    auto done = with_checked_lease(store, [&](bool gateway_lease) { return enforce_trace_size_limit(store, gateway_lease); });
    if (done) {
      store.retention_notice.reset();
    } else {
      store.retention_notice = std::string(msg::kCleanupIncomplete) + done.error() + msg::kReapplySettings;
    }
    return;
  }
  auto done = with_checked_lease(store, [&](bool) { return clear_trace_details(store); });
  if (!done) {
    store.retention_notice = std::string(msg::kSavedCleanupIncomplete) + done.error() + msg::kReapplySettings;
  } else if (std::lock_guard answer_path(store.answer_path_mutex); !store.active_sessions.empty()) {
    store.retention_notice = msg::kActiveSessionsKept;
  } else {
    store.retention_notice.reset();
  }
}

std::expected<void, std::string> enforce_trace_size_limit(TraceStore& store, bool index_later) {
  if (store.usage_only_mode || !store.auto_cleanup || store.detail_limit_bytes == 0) return {};
  // The running total decides whether the folder must be counted at all.
  if (store.folder_bytes && *store.folder_bytes <= store.detail_limit_bytes) return {};
  for (;;) {
    // Each removal takes what it freed off the running total; the folder is
    // counted only when no total is known (at open, after changes from outside).
    if (!store.folder_bytes) store.folder_bytes = trace_root_size(store.trace_root);
    if (*store.folder_bytes <= store.detail_limit_bytes) return {};
    // Held until the chosen session is gone, so that no request starts using it meanwhile.
    std::lock_guard answer_path(store.answer_path_mutex);
    auto id = store.index.held() ? oldest_idle_held_session(store) : oldest_idle_session(store);
    if (!id) return {};
    auto deleted = remove_conversation(store, *id, false, index_later);
    if (!deleted) return std::unexpected(deleted.error());
    if (!*deleted) return {};
  }
  return {};
}

std::expected<bool, std::string> delete_trace_sessions(TraceStore& store, std::string_view id, bool discard_usage) {
  return remove_conversation(store, id, discard_usage, false);
}

namespace {

std::expected<bool, std::string> remove_conversation(TraceStore& store, std::string_view id, bool discard_usage,
                                                     bool index_later) {
  if (!discard_usage) finish_statistics_inline(store);
  // A held index is read by the keys it keeps and stays held; otherwise the
  // conversation is read from the list in place. Either way a removal copies the
  // sessions it removes, however many the index lists.
  std::optional<std::vector<std::size_t>> held = store.index.held() ? held_conversation(store, id) : std::nullopt;
  std::vector<std::size_t> selected;
  std::vector<json::value> removed;
  if (held) {
    if (held->empty()) return false;
    selected = std::move(*held);
    json::value scratch;
    for (auto i : selected) removed.push_back(listed_trace_session(store, store.index.read(i, scratch)));
  } else {
    json::value* indexed = store.index.is_object() ? store.index.get_object().if_contains("sessions") : nullptr;
    if (indexed == nullptr || !indexed->is_array()) return false;
    json::array& sessions = indexed->get_array();
    {
      const std::vector<ListedConversation> listed = listed_conversations(store);
      auto target = std::ranges::find(listed, id, &ListedConversation::id);
      if (target == listed.end()) return false;
      for (std::size_t i = 0; i < listed.size(); ++i) {
        if (listed[i].id == id || same_listed_conversation(*target, listed[i])) selected.push_back(i);
      }
    }
    removed.reserve(selected.size());
    for (auto i : selected) removed.push_back(listed_trace_session(store, sessions[i]));
  }

  std::vector<fs::path> paths;
  for (const auto& session : removed) {
    auto path = checked_session_path(store, session);
    if (!path) return std::unexpected(path.error());
    if (auto readable = check_readable(*path); !readable) return std::unexpected(readable.error());
    paths.push_back(std::move(*path));
  }
  std::vector<ContentStoreHold> holds;
  for (const auto& path : paths) {
    auto hold = hold_content_store_files(path);
    if (!hold) return std::unexpected(hold.error());
    holds.push_back(std::move(*hold));
  }
  for (const auto& path : paths) {
    if (auto gone = remove_session_file(store, path); !gone) return std::unexpected(gone.error());
  }

  IndexRemoval removal(store);
  std::vector<std::string> ids;
  for (const auto& session : removed) {
    if (!discard_usage) {
      if (auto folded = summarize_usage(store, session); !folded) {
        removal.undo();
        return std::unexpected(folded.error());
      }
    }
    ids.emplace_back(id_of(session));
  }
  // Every entry under a removed id leaves the index, as the ids name them.
  std::vector<std::size_t> taken;
  if (held) {
    for (const auto& gone : ids) std::ranges::copy(store.index.positions_of(gone), std::back_inserter(taken));
    std::ranges::sort(taken);
    taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
    removal.take(store.index, taken);
    // The conversation keys' lists of sessions, kept through the removal, lose the
    // removed ones: at the limit every batch removes some.
    for (const auto& session : removed) {
      auto key = as_string(member(&session, "clientConversationKey"));
      if (!key) continue;
      auto [first, last] = store.sessions_by_conversation_key.equal_range(lookup_hash(*key));
      for (auto it = first; it != last;) {
        it = it->second == id_of(session) ? store.sessions_by_conversation_key.erase(it) : std::next(it);
      }
    }
  } else {
    json::array& remaining = store.index.get_object()["sessions"].get_array();
    for (std::size_t i = 0; i < remaining.size(); ++i) {
      if (std::ranges::find(ids, id_of(remaining[i])) != ids.end()) taken.push_back(i);
    }
    removal.take(remaining, taken);
  }
  if (index_later) {
    // Until the writer writes it, index.json still lists the removed sessions,
    // as it does when this write fails: their files are gone, and the next
    // removal of them finds nothing to delete.
    store.index_dirty = true;
  } else if (auto persisted = persist_trace_index(store); !persisted) {
    removal.undo();
    return std::unexpected(persisted.error());
  }
  for (const auto& gone : ids) forget_session_state(store, gone);
  return true;
}

}  // namespace

std::expected<void, std::string> clear_trace_details(TraceStore& store) {
  store.folder_bytes.reset();
  finish_statistics_inline(store);
  if (store.blocking_error) return std::unexpected(*store.blocking_error);
  // Held throughout, so that no request starts using a session while it is removed.
  std::lock_guard answer_path(store.answer_path_mutex);
  const json::array listed = list_trace_sessions(store);
  for (const auto& session : listed) {
    const std::string id(id_of(session));
    if (store.active_sessions.contains(id)) continue;
    auto path = checked_session_path(store, session);
    if (!path) return std::unexpected(path.error());
    if (auto readable = check_readable(*path); !readable) return std::unexpected(readable.error());
    auto hold = hold_content_store_files(*path);
    if (!hold) return std::unexpected(hold.error());
    json::value before = store.index;
    if (auto folded = summarize_usage(store, session); !folded) {
      store.index = std::move(before);
      forget_summary_positions(store);
      return std::unexpected(folded.error());
    }
    remove_from_index(store, {id});
    if (auto persisted = persist_trace_index(store); !persisted) {
      store.index = std::move(before);
      forget_summary_positions(store);
      return std::unexpected(persisted.error());
    }
    if (auto removed = remove_session_file(store, *path); !removed) return std::unexpected(removed.error());
    forget_session_state(store, id);
  }

  std::error_code ec;
  fs::directory_iterator it(store.trace_root, ec);
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  std::vector<std::string> stems;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(core::io_error_text(ec.value()));
    const std::string name = it->path().filename().string();
    std::string stem;
    if (name.ends_with(".jsonl")) {
      stem = name.substr(0, name.size() - 6);
    } else if (name.ends_with(".content.sqlite")) {
      stem = name.substr(0, name.size() - 15);
    } else {
      continue;
    }
    if (is_session_stem(stem) && !store.active_sessions.contains(stem)) stems.push_back(stem);
  }
  for (const auto& stem : stems) {
    const fs::path path = store.trace_root / (stem + ".jsonl");
    auto hold = hold_content_store_files(path);
    if (!hold) return std::unexpected(hold.error());
    if (auto readable = check_readable(path); !readable) return std::unexpected(readable.error());
    if (auto removed = remove_session_file(store, path); !removed) return std::unexpected(removed.error());
  }
  return {};
}

}  // namespace qv::traces
