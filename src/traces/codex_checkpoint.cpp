/*
 * Turns a thread id and a compaction's hash into the thread's model provider and, on request, the
 * items that stood before that compaction. The state databases give the rollout path, which is
 * resolved and confined to the client's two session folders before it is opened. The rollout is
 * then read in up to two passes through one HistoryReader: a scan picks a byte range, and a
 * rebuild replays that range through the caller's sanitizer. Ranges are kept in a process-wide
 * cache tied to file size and write time, and the same stamp, taken before and after reading,
 * rejects a file that changed meanwhile.
 */
#include "traces/codex_checkpoint.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "traces/messages.hpp"
#include "traces/sqlite_statement.hpp"

namespace qv::traces {
namespace {

namespace json = boost::json;

// --- state databases ---------------------------------------------------------

using Statement = SqliteStatement;

// Looks at the entry itself, so a dangling link counts as present. Errors other than "no such
// file" count as present too, which keeps open_codex_state_read_only from treating a database as
// immutable when it could not tell.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found || (ec && ec != std::errc::no_such_file_or_directory);
}

// The rollout path a state database gives for the thread; nothing when it cannot
// be opened or queried or does not know the thread.
std::optional<std::string> rollout_path_in(const fs::path& database, std::string_view thread_id) {
  SqliteConnection db = open_codex_state_read_only(database, 50);
  if (!db) return std::nullopt;
  Statement query(db.get(), "SELECT rollout_path FROM threads WHERE id = ?1");
  if (!query.ok()) return std::nullopt;
  // The cast to int cannot overflow, because rebuild_codex_context has already refused ids longer
  // than kMaxThreadIdBytes.
  if (sqlite3_bind_text(query.get(), 1, thread_id.data(), static_cast<int>(thread_id.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    return std::nullopt;
  }
  if (sqlite3_step(query.get()) != SQLITE_ROW) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 0));
  if (text == nullptr) return std::nullopt;
  // The byte count is asked for after the text, so it measures the UTF-8 form just produced. The
  // copy is needed because SQLite owns the text only until the statement moves on or is finalized.
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(query.get(), 0)));
}

// Nothing when no database knows the thread, else the one path all of them agree on.
std::expected<std::optional<std::string>, std::string> find_rollout_path(const fs::path& codex_home,
                                                                         std::string_view thread_id) {
  std::error_code ec;
  fs::directory_iterator entries(codex_home, ec);
  // A machine without the Codex client has no history to rebuild from.
  if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  std::vector<fs::path> databases;
  for (auto end = fs::directory_iterator(); entries != end; entries.increment(ec)) {
    if (ec) break;
    const std::string name = entries->path().filename().string();
    if (!is_codex_state_database_name(name)) continue;
    std::error_code kind_error;
    // Only plain files: a folder or link is skipped, and a pipe or device would block the open.
    if (entries->symlink_status(kind_error).type() != fs::file_type::regular) continue;
    databases.push_back(entries->path());
  }
  // A failed increment also turns the iterator into the end, so the loop can stop without reaching
  // its break. Going on with a partial list could miss a database that disagrees.
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  std::sort(databases.begin(), databases.end());
  std::optional<std::string> found;
  for (const auto& database : databases) {
    auto path = rollout_path_in(database, thread_id);
    if (!path) continue;
    // Paths are compared as plain strings, so two spellings of one file count as a conflict.
    if (found && *found != *path) return std::unexpected(std::string(msg::kCodexIndexConflict));
    found = std::move(path);
  }
  return found;
}

// --- rollout file ------------------------------------------------------------

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t written = 0;  // last-write time in the file clock's ticks
  bool operator==(const FileStamp&) const = default;
};

// Size and write time together stand for the file's content: they decide whether a cached range
// still applies and whether the rollout changed while it was read.
std::expected<FileStamp, std::string> file_stamp(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  const auto written = fs::last_write_time(path, ec);
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  return FileStamp{size, static_cast<std::int64_t>(written.time_since_epoch().count())};
}

// Compares whole path components, so "/h/sessions2/a" is not inside "/h/sessions", and a folder is
// not inside itself. Nothing is resolved here, so both paths must already be free of links and
// "..".
bool lies_inside(const fs::path& inner, const fs::path& folder) {
  auto inner_part = inner.begin();
  for (const auto& part : folder) {
    if (inner_part == inner.end() || *inner_part != part) return false;
    ++inner_part;
  }
  return inner_part != inner.end();
}

// Both the home and the rollout are resolved before they are compared, so a link leading out of
// the session folders is judged by its target. Resolving needs an existing file: a missing rollout
// gives an I/O error, not the "outside" message.
std::expected<fs::path, std::string> contained_rollout(const fs::path& codex_home, const std::string& rollout) {
  std::error_code ec;
  const fs::path home = fs::canonical(codex_home, ec);
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  const fs::path canonical = fs::canonical(rollout, ec);
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  // This tests the path as the database spells it, not the resolved one, so a path can be refused
  // here even if it resolves into a session folder.
  auto plain = core::is_canonical_path(rollout);
  if (!plain) return std::unexpected(plain.error());
  if (!*plain || !(lies_inside(canonical, home / "sessions") || lies_inside(canonical, home / "archived_sessions"))) {
    return std::unexpected(std::string(msg::kCodexRolloutOutside));
  }
  return canonical;
}

std::string_view type_of(const json::value& line) { return core::as_string(core::member(line, "type")).value_or(""); }

const json::value& payload_of(const json::value& line) { return core::member_or_null(line, "payload"); }

// Whether a "compacted" record is the compaction whose encrypted content has `hash`.
bool is_checkpoint(const json::value& payload, std::string_view hash) {
  // One matching item anywhere in the replacement history is enough. A record that carries only a
  // summary message never matches.
  const json::value* history = core::member(payload, "replacement_history");
  if (history == nullptr || !history->is_array()) return false;
  return std::any_of(history->get_array().begin(), history->get_array().end(), [&](const json::value& item) {
    const json::value* encrypted = core::member(item, "encrypted_content");
    return encrypted != nullptr && encrypted->is_string() && core::sha256_hex(encrypted->get_string()) == hash;
  });
}

// --- checkpoint cache --------------------------------------------------------

struct CacheEntry {
  // Stays false when the scan reached the end of the file without a match. Such entries are cached
  // as well, and their start and end are not used.
  bool found = false;
  // The range is half open: start is the first byte to replay, end the first byte of the
  // checkpoint record itself, which is therefore left out.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string path;
  std::string hash;
  FileStamp stamp;
};

// Holds byte ranges, not rebuilt contexts, so an entry stays small and a hit still reads the range
// again. Lookups do not reorder entries: the one stored longest ago goes first, however often it
// is used.
class CheckpointCache {
 public:
  // Returns a copy, since another thread may evict the entry as soon as the lock is released.
  std::optional<CacheEntry> find(const std::string& path, const FileStamp& stamp, std::string_view hash) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.path == path && entry.stamp == stamp && entry.hash == hash) return entry;
    }
    return std::nullopt;
  }

  void store(CacheEntry entry) {
    std::lock_guard lock(mutex_);
    // The old entry for the same path and hash goes first, whatever its stamp. Replacing a known
    // checkpoint in a full cache thus keeps the 31 others, while a new one pushes out the oldest.
    std::erase_if(entries_, [&](const CacheEntry& old) { return old.path == entry.path && old.hash == entry.hash; });
    if (entries_.size() >= kCheckpointCacheEntries) entries_.pop_front();
    entries_.push_back(std::move(entry));
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  std::mutex mutex_;
  std::deque<CacheEntry> entries_;  // guarded by mutex_, oldest first
};

CheckpointCache& checkpoint_cache() {
  static CheckpointCache cache;
  return cache;
}

// The byte range whose records make up the context right before the checkpoint.
std::expected<CacheEntry, std::string> scan_for_checkpoint(HistoryReader& reader, std::string_view hash,
                                                           const ReplaySanitizer& sanitize) {
  CacheEntry entry;
  // The caller has already consumed the metadata line, so the default start is the record after
  // it. With metadata in bytes 0 to 99, a usable compaction at 500 and the checkpoint at 900, the
  // range becomes 500 to 900; were the compaction at 500 unusable, it would be 100 to 900.
  entry.start = reader.position();
  std::string line;
  while (true) {
    const std::uint64_t line_start = reader.position();
    auto read = read_history_line(reader, line);
    if (!read) return std::unexpected(read.error());
    if (*read == HistoryLine::end) return entry;
    if (line.empty()) continue;
    auto parsed = core::parse_json(line);
    // Unreadable and oversized lines are passed over here because they may lie before the final
    // start, where they do not matter. Inside the chosen range rebuild_range refuses them.
    if (!parsed || type_of(*parsed) != "compacted") continue;
    const json::value& payload = payload_of(*parsed);
    if (is_checkpoint(payload, hash)) {
      entry.found = true;
      entry.end = line_start;
      return entry;
    }
    auto items = compacted_replacement_items(payload, sanitize);
    if (!items) return std::unexpected(items.error());
    // A usable compaction replaces everything before it, so replay can begin at its own line.
    if (*items) entry.start = line_start;
  }
}

std::uint64_t compact_length(const JsonItemList& items) {
  std::uint64_t total = 0;
  for (const auto& item : items) total += core::write_json(item).size();
  return total;
}

std::expected<std::optional<JsonItemList>, std::string> rebuild_range(HistoryReader& reader, const CacheEntry& range,
                                                                      const ReplaySanitizer& sanitize) {
  // The reader stands past the checkpoint after a scan, or just behind the metadata line after a
  // cache hit, so it must be moved in both cases.
  if (auto sought = reader.seek(range.start); !sought) return std::unexpected(sought.error());
  JsonItemList context;
  // Tells whether the context is complete so far. Once false, only a later usable compaction,
  // which replaces the whole context, makes it true again.
  bool ok = true;
  std::uint64_t total = 0;
  std::string line;
  while (reader.position() < range.end) {
    auto read = read_history_line(reader, line);
    if (!read) return std::unexpected(read.error());
    if (*read == HistoryLine::end) break;
    // A line that was read keeps its line feed, so an empty one can only be a record dropped for
    // its size. Skipping it would leave a gap in the context.
    if (line.empty()) return std::unexpected(std::string(msg::kCodexRecordTooLarge));
    auto parsed = core::parse_json(line);
    if (!parsed) return std::unexpected(std::string(msg::kCodexRecordDamaged));
    const std::string_view type = type_of(*parsed);
    if (type == "compacted") {
      auto items = compacted_replacement_items(payload_of(*parsed), sanitize);
      if (!items) return std::unexpected(items.error());
      if (*items) {
        context = std::move(**items);
        // The replaced items no longer count, so the total restarts from the new context.
        total = compact_length(context);
        ok = true;
      } else if (context.empty()) {
        ok = false;
      }
    } else if (type == "response_item") {
      auto sanitized = sanitize(json::array{payload_of(*parsed)});
      if (!sanitized) return std::unexpected(sanitized.error());
      total += compact_length(sanitized->items);
      context.insert(context.end(), std::make_move_iterator(sanitized->items.begin()),
                     std::make_move_iterator(sanitized->items.end()));
      ok = ok && sanitized->replayable;
    }
    // Checked after each record, so memory use stays bounded while reading. Exactly 8 MiB still
    // passes, and the "id" fields erased below are included in the count.
    if (total > kMaxRebuiltContextBytes) return std::unexpected(std::string(msg::kCodexContextTooLarge));
  }
  for (auto& item : context) {
    if (json::object* object = item.if_object()) object->erase("id");
  }
  if (!ok || context.empty()) return std::optional<JsonItemList>();
  return std::optional<JsonItemList>(std::move(context));
}

}  // namespace

// --- reader ------------------------------------------------------------------

// A path as an SQLite URI: everything but unreserved bytes and "/" escaped, so
// that no byte of a file name can read as a query parameter.
std::string sqlite_file_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string uri = "file:";
  // Taking the bytes as unsigned keeps c >> 4 within 0 to 15 for bytes above 0x7f. A "?" (0x3f)
  // becomes "%3f" and a space "%20".
  for (unsigned char c : path.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0f];
    }
  }
  return uri;
}

// A read-only SQLite connection still creates the "-wal" and "-shm" companions
// of a WAL database when they are missing, which would leave files behind in the
// client's folder. Without a "-wal" or "-journal" nobody is writing, and the file
// is read as immutable; with them the client is at work and its shared memory is
// only read.
SqliteConnection open_codex_state_read_only(const fs::path& database, int busy_timeout_ms) {
  const bool quiet = !exists_no_follow(fs::path(database.native() + "-wal")) &&
                     !exists_no_follow(fs::path(database.native() + "-journal"));
  const std::string uri = sqlite_file_uri(database) + (quiet ? "?mode=ro&immutable=1" : "?mode=ro&readonly_shm=1");
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking, so one connection must not be used by two
  // threads at once.
  int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_NOFOLLOW
  flags |= SQLITE_OPEN_NOFOLLOW;
#endif
  SqliteConnection db;
  // SQLite usually hands out a handle even when opening fails. It stays in the local `db`, and the
  // caller gets a separate, empty connection.
  if (sqlite3_open_v2(uri.c_str(), db.out(), flags, nullptr) != SQLITE_OK) return SqliteConnection();
  sqlite3_busy_timeout(db.get(), busy_timeout_ms);
  return db;
}

bool is_codex_state_database_name(std::string_view name) {
  return name.starts_with("state_") && name.ends_with(".sqlite");
}


std::expected<void, std::string> HistoryReader::seek(std::uint64_t offset) {
  // Reading up to the end sets the stream's fail bit, and seekg does nothing while that is set.
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(offset));
  if (!in_) return std::unexpected(core::io_error_text(EIO));
  // The buffered bytes belong to the old place, so they are dropped and the next peek reads from
  // `offset`.
  begin_ = end_ = 0;
  position_ = offset;
  return {};
}

// The view points into the buffer and holds only until the next refill. Without a consume, another
// call gives the same bytes. A 10,000-byte file yields 8,192 bytes, then 1,808 from a short read
// that also sets eof, then an empty view.
std::expected<std::string_view, std::string> HistoryReader::peek() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (in_.eof()) return std::string_view();
    in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    if (in_.bad()) return std::unexpected(core::io_error_text(EIO));
    end_ = static_cast<std::size_t>(in_.gcount());
  }
  return std::string_view(buffer_.data() + begin_, end_ - begin_);
}

void HistoryReader::consume(std::size_t count) {
  // Limits the step to what is buffered, so position_ cannot run ahead of the bytes actually read.
  count = std::min(count, end_ - begin_);
  begin_ += count;
  position_ += count;
}

std::expected<HistoryLine, std::string> read_history_line(HistoryReader& reader, std::string& line) {
  line.clear();
  bool started = false;
  bool discarding = false;
  while (true) {
    auto chunk = reader.peek();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) {
      // No byte since the last line feed means a clean end; any byte means an unfinished line.
      if (!started) return HistoryLine::end;
      line.clear();
      return std::unexpected(std::string(msg::kCodexHistoryUnfinished));
    }
    started = true;
    const std::size_t feed = chunk->find('\n');
    const std::size_t take = feed == std::string_view::npos ? chunk->size() : feed + 1;
    if (!discarding) {
      // The line feed counts toward the limit. An oversized line is still consumed up to its feed,
      // so the reader's position ends at the start of the next line.
      if (line.size() + take > kMaxHistoryLineBytes) {
        discarding = true;
        line.clear();
      } else {
        line.append(chunk->substr(0, take));
      }
    }
    reader.consume(take);
    if (feed != std::string_view::npos) return HistoryLine::more;
  }
}

std::expected<std::optional<JsonItemList>, std::string> compacted_replacement_items(const json::value& payload,
                                                                                   const ReplaySanitizer& sanitize) {
  const json::value* history = core::member(payload, "replacement_history");
  if (history != nullptr && history->is_array()) {
    auto sanitized = sanitize(*history);
    if (!sanitized) return std::unexpected(sanitized.error());
    // A replacement history that is present but unusable decides the matter: the summary message
    // is not tried in its place.
    if (!sanitized->replayable || sanitized->items.empty()) return std::optional<JsonItemList>();
    return std::optional<JsonItemList>(std::move(sanitized->items));
  }
  const json::value* message = core::member(payload, "message");
  if (message == nullptr || !message->is_string() || message->get_string().empty()) {
    return std::optional<JsonItemList>();
  }
  JsonItemList items;
  items.push_back(json::object{{"role", "user"}, {"content", message->get_string()}});
  return std::optional<JsonItemList>(std::move(items));
}

CodexCheckpointResult rebuild_codex_context(const fs::path& codex_home, std::string_view thread_id,
                                            std::string_view expected_hash, bool with_context,
                                            const ReplaySanitizer& sanitize) {
  if (thread_id.empty() || thread_id.size() > kMaxThreadIdBytes || expected_hash.empty()) return std::nullopt;

  auto rollout = find_rollout_path(codex_home, thread_id);
  if (!rollout) return std::unexpected(rollout.error());
  if (!*rollout) return std::nullopt;
  auto canonical = contained_rollout(codex_home, **rollout);
  if (!canonical) return std::unexpected(canonical.error());

  std::error_code ec;
  const fs::file_status status = fs::status(*canonical, ec);
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  // A pipe or device in the sessions folder would block the read; a folder cannot be one.
  if (status.type() != fs::file_type::regular) {
    return std::unexpected(core::io_error_text(status.type() == fs::file_type::directory ? EISDIR : EINVAL));
  }
  // Opening an ifstream need not set errno, so it is cleared to keep an older error from being
  // reported, with EIO as the fallback.
  errno = 0;
  std::ifstream file(*canonical, std::ios::binary);
  if (!file) return std::unexpected(core::io_error_text(errno != 0 ? errno : EIO));
  // Taken before the first read, so that any change from here on shows in the comparison at the
  // end.
  auto before = file_stamp(*canonical);
  if (!before) return std::unexpected(before.error());

  HistoryReader reader(file);
  std::string line;
  auto first = read_history_line(reader, line);
  if (!first) return std::unexpected(first.error());
  if (*first == HistoryLine::end) return std::nullopt;
  auto meta = core::parse_json(line);
  if (!meta) return std::unexpected(std::string(msg::kCodexMetaDamaged));
  const json::value& meta_payload = payload_of(*meta);
  // The rollout must name the thread in its own first record; the database's word alone is not
  // enough.
  if (type_of(*meta) != "session_meta" || core::json_str(meta_payload, "id") != thread_id) return std::nullopt;
  CodexCheckpoint found;
  found.model_provider = core::json_str(meta_payload, "model_provider");
  if (found.model_provider.empty()) return std::nullopt;
  if (!with_context) return found;

  const std::string path = canonical->string();
  // The key leaves out the sanitizer although the range's start depends on its verdicts, so
  // callers need to pass sanitizers that judge alike.
  auto range = checkpoint_cache().find(path, *before, expected_hash);
  if (!range) {
    auto scanned = scan_for_checkpoint(reader, expected_hash, sanitize);
    if (!scanned) return std::unexpected(scanned.error());
    scanned->path = path;
    scanned->hash = std::string(expected_hash);
    scanned->stamp = *before;
    // Stored before the final stamp check. If the file changes during the scan, the entry carries
    // the earlier stamp, which the file's new stamp will not match.
    checkpoint_cache().store(*scanned);
    range = std::move(*scanned);
  }
  // Without a match the result still carries the model provider, just no context.
  if (range->found) {
    auto context = rebuild_range(reader, *range, sanitize);
    if (!context) return std::unexpected(context.error());
    found.context = std::move(*context);
  }

  // Covers both the scan and the rebuild: a record appended in between changes the stamp, and the
  // caller gets a message instead of a context from a moving file.
  auto after = file_stamp(*canonical);
  if (!after) return std::unexpected(after.error());
  if (*after != *before) return std::unexpected(std::string(msg::kCodexHistoryChanging));
  return found;
}

void clear_codex_checkpoint_cache_for_test() { checkpoint_cache().clear(); }
std::size_t codex_checkpoint_cache_size_for_test() { return checkpoint_cache().size(); }

}  // namespace qv::traces
