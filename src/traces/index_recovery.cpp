/*
 * Brings the index in memory and on disk back in line with the session files. Leftovers are
 * cleared, an unreadable index is salvaged if it still parses, and session files that may hold
 * uncounted records are picked by modification time. Their torn last lines are cut off before the
 * records are counted and replayed into summaries. The index is written only if something changed.
 * The steps build on each other, so their order matters.
 */
#include "traces/index_recovery.hpp"

#include <fstream>

#include <boost/json/array.hpp>

#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "platform/fs.hpp"
#include "traces/content_store.hpp"
#include "traces/index_diagnosis.hpp"
#include "traces/json_access.hpp"
#include "traces/session_files.hpp"

namespace qv::traces {
namespace {

namespace fs = std::filesystem;

// Matches 8 + 24 + 6 = 38 characters: the prefix, 24 hex digits of either case and the suffix.
// Other .jsonl files in the folder are left untouched by the recovery.
bool is_session_file_name(const std::string& name) {
  constexpr std::string_view kPrefix = "session-";
  constexpr std::string_view kSuffix = ".jsonl";
  if (name.size() != kPrefix.size() + 24 + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  for (char c : std::string_view(name).substr(kPrefix.size(), 24)) {
    // The cast matters because isxdigit is undefined for a negative char.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A line cut off by a crash is taken back, so the next append starts a line of its own.
void mend_torn_tail(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return;
  const std::streamoff size = in.tellg();
  if (size <= 0) return;
  std::streamoff keep = size;
  char c = 0;
  in.seekg(keep - 1);
  in.get(c);
  if (c == '\n') return;
  // Walks back to the last line break and keeps it: "abc\nde" is cut from 6 bytes to 4. A file
  // with no line break at all is emptied.
  while (keep > 0) {
    in.seekg(keep - 1);
    in.get(c);
    if (c == '\n') break;
    --keep;
  }
  in.close();
  std::error_code ec;
  fs::resize_file(path, static_cast<std::uintmax_t>(keep), ec);
}

json::array* mutable_sessions(json::value& index) {
  json::value* sessions = index.is_object() ? index.get_object().if_contains("sessions") : nullptr;
  return sessions ? sessions->if_array() : nullptr;
}

// Tells whether a text really changed, so that an index already within bounds is not rewritten for
// nothing.
bool bound_summary_texts(json::value& index) {
  json::array* sessions = mutable_sessions(index);
  if (sessions == nullptr) return false;
  bool changed = false;
  for (auto& session : *sessions) {
    if (!session.is_object()) continue;
    for (auto key : {"firstPrompt", "title"}) {
      json::value* text = session.get_object().if_contains(key);
      if (text == nullptr) continue;
      json::value bounded = bounded_summary_text(*text);
      if (bounded != *text) {
        *text = std::move(bounded);
        changed = true;
      }
    }
  }
  return changed;
}

// The pointer leads into the sessions array itself and is only good until that array grows or is
// replaced, so the caller looks it up anew for each file.
json::object* summary_for_path(TraceStore& store, const fs::path& path) {
  json::array* sessions = mutable_sessions(store.index.tree());
  if (sessions == nullptr) return nullptr;
  for (auto& session : *sessions) {
    if (session.is_object() && as_string(member(&session, "jsonlPath")) == path.string()) return &session.get_object();
  }
  return nullptr;
}

// The summary of one session file, from `from` records on added to `start`; none
// when the file holds fewer records than that.
std::optional<json::object> replay_session_file(TraceStore& store, const fs::path& path, json::object start,
                                                std::uint64_t from) {
  std::uint64_t seen = 0;
  // When continuing, the session keeps the id of its summary; when starting over, the first record
  // supplies the name.
  std::string name = from == 0 ? std::string() : std::string(as_string(start.if_contains("id")).value_or(""));
  json::object summary = std::move(start);
  auto scan = scan_session_file(path, [&](json::object record) {
    ++seen;
    // With 3 records counted and 5 in the file, the first three are skipped and the fourth and
    // fifth are added.
    if (seen <= from) return;
    // Reached only when replaying from 0, since otherwise the first record was skipped above.
    // Whatever `start` held is then replaced.
    if (seen == 1) {
      name = std::string(as_string(record.if_contains("sessionId")).value_or(""));
      if (name.empty()) name = path.stem().string();
      summary = start_session_summary(record, name, path);
    }
    replay_trace_record(store, summary, name, std::move(record));
  });
  // `start` came in by value, so a summary left half built by a failed scan is simply dropped.
  if (!scan || seen < from || seen == 0) return std::nullopt;
  return summary;
}

// index.json replaced without comparing the old content, which could not be read:
// under the lease the folder is this program's.
std::expected<void, std::string> replace_unreadable_index(TraceStore& store) {
  const fs::path path = store.trace_root / kIndexFileName;
  const fs::path temp = core::guarded_temp_path(path);
  std::string bytes = core::write_json(store.index.tree(), core::JsonStyle::pretty);
  auto file = platform::create_exclusive(temp, 0600);
  if (!file) return std::unexpected(core::io_error_text(file.error()));
  auto written = platform::write_all(file->get(), bytes);
  // The bytes are synced before the rename, so that index.json does not come to name a file whose
  // content has not reached the disk.
  if (written) written = platform::sync_fd(file->get());
  if (!written) {
    file->reset();
    std::error_code ec;
    fs::remove(temp, ec);
    return std::unexpected(core::io_error_text(written.error()));
  }
  file->reset();
  if (auto moved = platform::rename_replace(temp, path); !moved) return std::unexpected(core::io_error_text(moved.error()));
  (void)platform::sync_folder(store.trace_root);
  // The digest and the stamp describe the file now in place, so they are taken only after the
  // rename has succeeded.
  store.index_digest = core::content_digest(bytes);
  store.index_stamp = index_file_stamp(store.trace_root);
  store.index_dirty = false;
  store.folder_bytes.reset();
  store.events.send(kResetEvent);
  return {};
}

}  // namespace

std::expected<void, std::string> recover_trace_index(TraceStore& store, bool unreadable) {
  const fs::path index_path = store.trace_root / kIndexFileName;
  const fs::path temp = core::guarded_temp_path(index_path);
  // A temporary file left by an interrupted write is removed first, because the replacement
  // creates its own exclusively under a path from the same function.
  if (auto info = platform::entry_info(temp); info && info->kind == platform::EntryKind::regular) {
    std::error_code ec;
    fs::remove(temp, ec);
    if (ec) return std::unexpected(core::io_error_text(ec.value()));
  }
  remove_unfinished_content_stores(store.trace_root);

  bool changed = false;
  // Without a digest there is no known index file to compare times with, so every session file is
  // examined.
  bool every_file = !store.index_digest.has_value();
  if (unreadable) {
    changed = true;
    every_file = true;
    auto salvaged = core::read_regular_file(index_path, kIndexSalvageCap);
    if (salvaged && *salvaged) {
      auto parsed = core::parse_json(**salvaged);
      // If the sessions can still be read, their summaries are kept and only files at least as new
      // as the index are examined; otherwise all of them are.
      if (parsed && as_array(member(&*parsed, "sessions"))) {
        store.index = std::move(*parsed);
        forget_summary_positions(store);
        every_file = false;
      }
    }
  }
  // The call stands left of the || on purpose: the other way round, an earlier change would skip
  // the bounding.
  changed = bound_summary_texts(store.index.tree()) || changed;

  std::error_code ec;
  // The earliest possible time lets every file through the comparison below; it also serves when
  // the time of the index cannot be read.
  fs::file_time_type index_time = fs::file_time_type::min();
  if (!every_file) {
    index_time = fs::last_write_time(index_path, ec);
    if (ec) index_time = fs::file_time_type::min();
  }
  std::vector<fs::path> suspects;
  for (fs::directory_iterator it(store.trace_root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_session_file_name(it->path().filename().string())) continue;
    auto info = platform::entry_info(it->path());
    if (!info || info->kind != platform::EntryKind::regular) continue;
    std::error_code time_error;
    // A file written in the same clock tick as the index is checked too.
    if (fs::last_write_time(it->path(), time_error) < index_time || time_error) continue;
    suspects.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes new sessions enter the index in the same order
  // on each run.
  std::sort(suspects.begin(), suspects.end());

  for (const fs::path& path : suspects) {
    // The tail is mended before counting, so the counts and the replay see the file as the next
    // append will find it.
    mend_torn_tail(path);
    json::object* indexed = summary_for_path(store, path);
    const std::uint64_t counted = indexed ? as_count(indexed->if_contains("traceCount")).value_or(0) : 0;
    std::optional<json::object> summary;
    if (indexed) {
      auto scan = scan_session_file(path);
      // Equal counts mean the index already covers the file. A scan that fails leaves the existing
      // summary as it is.
      if (!scan || scan->valid == counted) continue;
      // More records than counted: only the surplus is added to a copy of the summary. With fewer,
      // say 4 in the file against 6 counted, nothing is set here and the next step rebuilds the
      // summary from the first record.
      if (scan->valid > counted) summary = replay_session_file(store, path, *indexed, counted);
    }
    if (!summary) summary = replay_session_file(store, path, {}, 0);
    // A file with no valid record gets no session in the index.
    if (!summary) continue;
    if (indexed) {
      *indexed = std::move(*summary);
    } else {
      // The lookup inserts a null when "sessions" is absent, which the next line turns into an
      // empty array.
      json::value& sessions = store.index.as_object()["sessions"];
      if (!sessions.is_array()) sessions = json::array{};
      sessions.get_array().emplace_back(std::move(*summary));
    }
    changed = true;
  }
  // Summaries may have been replaced or added above, so remembered positions are dropped even if
  // nothing is written afterwards.
  forget_summary_positions(store);
  if (!changed) return {};
  if (unreadable) return replace_unreadable_index(store);
  store.index_dirty = true;
  return persist_trace_index(store);
}

}  // namespace qv::traces
