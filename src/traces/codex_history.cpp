/*
 * Switches the provider name recorded in Codex session files and state databases, in either
 * direction, with a JSON ledger of former values linking a migration to a later restore.
 * move_codex_history loads the ledger into a Run that both halves share, handles the session files
 * first and the databases second, and removes the ledger once a restore has skipped nothing. In
 * both halves a migration has the backup and the former value on disk before it changes the
 * original. A session file whose rewrite is refused, or a database that fails, is counted and
 * passed over, while an unreadable ledger stops the run before any change. unify_codex_history
 * wraps the run and stores its pending flag in the settings.
 */
#include "traces/codex_history.hpp"

#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <istream>
#include <optional>
#include <streambuf>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/settings.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "core/vorna.hpp"
#include "platform/file_holders.hpp"
#include "platform/fs.hpp"
#include "platform/private_folders.hpp"
#include "traces/codex_checkpoint.hpp"
#include "traces/messages.hpp"
#include "traces/sqlite_statement.hpp"

namespace qv::traces {
namespace {

namespace json = boost::json;

using core::HistoryMove;
using platform::EntryKind;

constexpr std::size_t kCopyBufferBytes = 8192;

// --- ledger --------------------------------------------------------------------

// The ledger as last read or written; a write is refused when the file changed
// behind it since.
class Ledger {
 public:
  // An absent file gives a fresh ledger and leaves on_disk_ empty, which is what the first save()
  // then expects to find. A file that cannot be read or parsed is an error and is not replaced by
  // a fresh one, since that would lose the former values.
  static std::expected<Ledger, std::string> read(const fs::path& data_root) {
    Ledger ledger;
    ledger.path_ = data_root / kHistoryLedgerName;
    auto text = core::read_regular_file(ledger.path_, core::kCap64MiB);
    if (!text) return std::unexpected(text.error());
    if (!*text) {
      ledger.document_ = json::object{{"files", json::object()}, {"rows", json::object()}, {"target", kUnifiedProvider}};
      return ledger;
    }
    auto parsed = core::parse_json(**text);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return std::unexpected(std::string(msg::kHistoryLedgerDamaged));
    // The raw bytes are kept, not a new serialization, because save() hands them to the guarded
    // replace as the expected content, and a rewritten form could differ in spacing.
    ledger.on_disk_ = std::move(**text);
    ledger.document_ = std::move(parsed->get_object());
    for (const char* part : {"files", "rows"}) {
      // operator[] adds a null member for a missing key, so a missing part and an explicit null
      // both become an empty object. Any other type counts as damage, because files() and rows()
      // call get_object, which makes no check of its own.
      json::value& member = ledger.document_[part];
      if (member.is_null()) member = json::object();
      if (!member.is_object()) return std::unexpected(std::string(msg::kHistoryLedgerDamaged));
    }
    return ledger;
  }

  // Both accessors give references into document_: a change made through them reaches the disk
  // only with the next save().
  json::object& files() { return document_["files"].get_object(); }
  json::object& rows() { return document_["rows"].get_object(); }

  std::expected<void, std::string> save() {
    std::string text = core::write_json(document_);
    if (auto written = core::replace_file_guarded(path_, on_disk_, text); !written) return written;
    // Updated only after a successful write, so that a second save() in the same run is compared
    // with what the first one wrote. After a failure the old text stays the expected one.
    on_disk_ = std::move(text);
    return {};
  }

 private:
  fs::path path_;
  std::string on_disk_;  // absent counts as empty
  json::object document_;
};

// --- reading a session file's first line ---------------------------------------

// Sequential reads of an open file for the history reader; a read error reaches
// the stream as its bad state.
class DescriptorBuffer : public std::streambuf {
 public:
  // The descriptor is borrowed, so the caller keeps it open for as long as this buffer is read.
  explicit DescriptorBuffer(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    auto count = platform::read_at(fd_, offset_, buffer_);
    // Returning eof here would make a failed read look like the end of the file. The stream's own
    // input functions catch the exception and set badbit.
    if (!count) throw std::system_error(count.error(), std::generic_category());
    if (*count == 0) return traits_type::eof();
    offset_ += *count;
    setg(buffer_.data(), buffer_.data(), buffer_.data() + *count);
    // to_int_type maps the byte to an unsigned value: 0xFF comes back as 255 and not as -1, which
    // would read as eof.
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  int fd_;
  std::uint64_t offset_ = 0;
  std::array<char, kCopyBufferBytes> buffer_{};
};

// The first line with its line feed; nothing when it is longer than the limit,
// not finished by a line feed, or not UTF-8.
std::expected<std::optional<std::string>, std::string> read_first_line(int fd) {
  DescriptorBuffer buffer(fd);
  std::istream in(&buffer);
  HistoryReader reader(in);
  std::string line;
  while (true) {
    auto chunk = reader.peek();
    if (!chunk) return std::unexpected(chunk.error());
    // The data ended before a line feed came. The client may still be writing this line, and an
    // empty file ends up here too.
    if (chunk->empty()) return std::nullopt;
    const std::size_t feed = chunk->find('\n');
    // Takes the line feed along but nothing after it: for a chunk "ab\ncd" the feed is at 2, so 3
    // bytes are taken and "cd" stays unread.
    const std::size_t take = feed == std::string_view::npos ? chunk->size() : feed + 1;
    // Checked before the append, so the line never grows past the limit. The line feed counts:
    // 1048575 bytes plus the feed just fit, one byte more does not.
    if (line.size() + take > kMaxSessionMetaBytes) return std::nullopt;
    line.append(chunk->substr(0, take));
    reader.consume(take);
    if (feed != std::string_view::npos) break;
  }
  if (!core::is_valid_utf8(line)) return std::nullopt;
  return line;
}

// What one look at a session file yields. The exact line serves later as proof that the file is
// unchanged and as the length to skip; the parsed form is the base for the new line.
struct SessionMeta {
  std::string line;  // exactly as read, line feed included
  json::value parsed;
  std::string provider;
};

// A session file whose first line is a "session_meta" record with an object
// payload; nothing for any other file, which the run leaves alone.
std::optional<SessionMeta> read_session_meta(const fs::path& file) {
  auto opened = platform::open_regular_for_reading(file);
  // Read and parse failures give the same empty answer as a file that is no session, so such a
  // file neither stops the run nor shows in the counters.
  if (!opened) return std::nullopt;
  auto line = read_first_line(opened->fd.get());
  if (!line || !*line) return std::nullopt;
  auto parsed = core::parse_json(**line);
  if (!parsed) return std::nullopt;
  if (core::json_str(*parsed, "type") != "session_meta") return std::nullopt;
  const json::value* payload = core::member(*parsed, "payload");
  if (payload == nullptr || !payload->is_object()) return std::nullopt;
  auto provider = core::as_string(core::member(*payload, "model_provider"));
  SessionMeta meta;
  // A missing or non-string provider is treated as "openai", so a migration moves such a session
  // too. This value only decides whether to act; the restore goes by the recorded line, which
  // still shows that the field was missing.
  meta.provider = provider ? std::string(*provider) : std::string("openai");
  meta.line = std::move(**line);
  meta.parsed = std::move(*parsed);
  return meta;
}

// The first line with the payload's "model_provider" set, or removed when absent.
std::string with_provider(json::value meta, const json::value* provider) {
  // get_object does not check the type, so the value must have passed read_session_meta, which
  // makes sure of an object with an object payload. The value is taken by copy, leaving the
  // caller's parsed line as it was.
  json::object& payload = meta.get_object()["payload"].get_object();
  if (provider != nullptr) {
    payload["model_provider"] = *provider;
  } else {
    // The recorded line had no provider, so the field goes away again instead of being written as
    // a guessed default.
    payload.erase("model_provider");
  }
  std::string line = core::write_json(meta);
  // The rest of the file is copied from just after the old line feed, so the new line has to bring
  // its own; without it the second record would run into the first.
  line += '\n';
  return line;
}

// --- copies --------------------------------------------------------------------

// A folder of the program's own, owner-only from its first moment.
std::expected<void, std::string> ensure_private_folder(const fs::path& folder) {
  // Creation is tried first and the existing entry looked at only on EEXIST, so there is no gap
  // between a check and the creation. A plain file under this name ends in ENOTDIR.
  auto made = platform::make_private_dir(folder);
  if (made) return {};
  if (made.error() != EEXIST) return std::unexpected(core::io_error_text(made.error()));
  auto info = platform::entry_info(folder);
  if (!info) return std::unexpected(core::io_error_text(info.error()));
  if (info->kind != EntryKind::directory) return std::unexpected(core::io_error_text(ENOTDIR));
  return {};
}

// Copies a session file byte for byte to `backup` (0600), replacing an older copy
// only once the new one is complete.
std::expected<void, std::string> copy_session_file(const fs::path& file, const fs::path& backup) {
  auto source = platform::open_regular_for_reading(file);
  if (!source) return std::unexpected(core::io_error_text(source.error()));
  // The partial copy lies in the same folder as the backup, so the final rename stays within one
  // file system. "x.jsonl" is first written as "x.jsonl.partial".
  const fs::path partial = fs::path(backup.native() + ".partial");
  // A copy interrupted before is ours and worthless: it must not block this one.
  if (auto left = platform::entry_info(partial); left && left->kind == EntryKind::regular) {
    // The result needs no check: if the leftover is still there, the exclusive creation below
    // fails and reports it.
    platform::remove_if_same_file(partial, {left->device, left->inode});
  }
  auto target = platform::create_exclusive(partial, 0600);
  if (!target) return std::unexpected(core::io_error_text(target.error()));
  // Noted right after creation, so that fail() removes this very file and not another that has
  // taken its name since.
  auto identity = platform::identity_of(target->get());
  if (!identity) return std::unexpected(core::io_error_text(identity.error()));
  auto fail = [&](int code) -> std::expected<void, std::string> {
    target->reset();
    platform::remove_if_same_file(partial, *identity);
    return std::unexpected(core::io_error_text(code));
  };
  std::array<char, 64 * 1024> buffer{};
  std::uint64_t offset = 0;
  while (true) {
    // The loop ends at the first empty read and not at a size noted earlier, so lines the client
    // appends during the copy are included.
    auto count = platform::read_at(source->fd.get(), offset, buffer);
    if (!count) return fail(count.error());
    if (*count == 0) break;
    if (auto written = platform::write_all(target->get(), std::string_view(buffer.data(), *count)); !written) {
      return fail(written.error());
    }
    offset += *count;
  }
  // Sync, close and rename must stay in this order. If the rename came first, a crash could leave
  // a cut-off file under the backup's name, in place of an older complete one.
  if (auto synced = platform::sync_fd(target->get()); !synced) return fail(synced.error());
  if (int code = target->close(); code != 0) return fail(code);
  if (auto moved = platform::rename_replace(partial, backup); !moved) return fail(moved.error());
  (void)platform::sync_folder(backup.parent_path());
  return {};
}

// --- rewriting one session file -------------------------------------------------

// Replaces the first line of `file`, which was `first_line` when it was read,
// with `new_line`. False, with the file as it was, when the client holds the
// file, changed it since, or writes to it meanwhile.
bool rewrite_session_file(const fs::path& file, std::string_view first_line, std::string_view new_line,
                          const CodexHistoryHooksForTest& hooks) {
  auto entry = platform::entry_info(file);
  if (!entry || entry->kind != EntryKind::regular) return false;
  auto opened = platform::open_regular_for_reading(file);
  if (!opened) return false;
  // The path may have come to name another file between the look and the open; device and inode
  // must agree before the descriptor is taken to stand for the path.
  if (opened->identity != platform::FileIdentity{entry->device, entry->inode}) return false;
  auto held = platform::held_by_another_process(opened->identity);
  // When it cannot be determined who holds the file, it counts as held. The check near the end
  // follows the same rule.
  if (!held || *held) return false;

  // Taken from the opening, before any read, so that a change at any point of the copy shows when
  // the stamps are compared at the end.
  const platform::FileStamp noted = opened->stamp;
  // first_line came from an earlier opening, so the line is read again through this descriptor.
  // The copy below skips exactly first_line.size() bytes, which is right only if the line still
  // matches byte for byte.
  auto again = read_first_line(opened->fd.get());
  if (!again || !*again || **again != first_line) return false;

  auto replacement = platform::ReplacementFile::create_beside(
      file, *opened, fmt::format("rewrite-{}.tmp", core::now_unix_ms()));
  if (!replacement) return false;
  if (!platform::write_all(replacement->fd(), new_line)) return false;
  std::array<char, kCopyBufferBytes> buffer{};
  // Everything after the old first line is carried over unparsed. With an old line of 300 bytes, a
  // new one of 320 and a file of 1000, the loop copies 700 bytes, the result has 1020, and offset
  // ends at 1000, the noted size.
  std::uint64_t offset = first_line.size();
  while (true) {
    auto count = platform::read_at(opened->fd.get(), offset, buffer);
    if (!count) return false;
    if (*count == 0) break;
    if (!platform::write_all(replacement->fd(), std::string_view(buffer.data(), *count))) return false;
    offset += *count;
  }
  if (hooks.before_final_check) hooks.before_final_check(file);
  // The flush can take long, so it comes before the last checks: a write by the client during it
  // is still noticed, and little time is left between the checks and publish().
  if (!replacement->flush()) return false;

  // The client appended, or swapped the file, or opened it, since it was read.
  auto now = platform::stamp_of(opened->fd.get());
  // The offset comparison also demands that the copy ended exactly at the size noted at opening,
  // neither short of it nor past it.
  if (!now || *now != noted || offset != noted.size) return false;
  // The stamp belongs to the open descriptor and cannot show that the path now names a different
  // file, so the path is looked at once more.
  auto still = platform::entry_info(file);
  if (!still || still->kind != EntryKind::regular ||
      platform::FileIdentity{still->device, still->inode} != opened->identity) {
    return false;
  }
  // A client that opened the file without writing need not have changed its stamp or identity, yet
  // would go on writing to the replaced file, so the holders are asked again.
  held = platform::held_by_another_process(opened->identity);
  if (!held || *held) return false;
  return replacement->publish().has_value();
}

// --- session files ---------------------------------------------------------------

struct Run {
  // places and hooks are references to the caller's objects and must outlive the run. The ledger
  // and the counters belong to the run and are changed by both halves.
  const CodexHistoryPlaces& places;
  HistoryMove move;
  const CodexHistoryHooksForTest& hooks;
  Ledger ledger;
  HistoryCounters counters;
};

std::expected<std::string, std::string> ledger_key(const fs::path& codex_home, const fs::path& file) {
  if (!core::path_is_within(codex_home, file)) return std::unexpected(std::string(msg::kHistorySessionOutsideHome));
  // The key is relative to the Codex home, so equal file names in different subfolders stay apart:
  // "/h/sessions/a/b.jsonl" under "/h" gives "sessions/a/b.jsonl". Normalizing first keeps "." and
  // ".." parts from producing a second key for the same path.
  fs::path relative = file.lexically_normal().lexically_relative(codex_home.lexically_normal());
  // lexically_relative answers an empty path when it finds no relation, and a leading ".." when
  // the file lies outside; neither may become a key.
  if (relative.empty() || *relative.begin() == "..") {
    return std::unexpected(std::string(msg::kHistorySessionOutsideHome));
  }
  return relative.string();
}

std::expected<void, std::string> migrate_session_file(Run& run, const fs::path& file, const SessionMeta& meta,
                                                      const std::string& key) {
  if (meta.provider == kUnifiedProvider) return {};
  // Backup and record are made once per key, and before the rewrite. If the run ends between the
  // two steps, the file is unchanged and the next migration goes straight to the rewrite.
  if (!run.ledger.files().contains(key)) {
    const fs::path backups = run.places.data_root / kHistoryFileBackupFolder;
    if (auto made = ensure_private_folder(backups); !made) return made;
    // The hash turns a key containing slashes into one flat file name, and gives different keys
    // different backups.
    if (auto copied = copy_session_file(file, backups / (core::sha256_hex(key) + ".jsonl")); !copied) return copied;
    // The whole line is recorded, not just the provider, so that a restore can tell a missing
    // field from one that said "openai".
    run.ledger.files()[key] = json::object{{"line", meta.line}};
    if (auto saved = run.ledger.save(); !saved) return saved;
  }
  const json::value provider(kUnifiedProvider);
  if (run.hooks.after_first_read) run.hooks.after_first_read(file);
  if (rewrite_session_file(file, meta.line, with_provider(meta.parsed, &provider), run.hooks)) {
    ++run.counters.migrated_jsonl_files;
    return {};
  }
  // The record stays with its backup copy: it holds the first line from before any
  // migration, which the next migration of this file must not take again.
  ++run.counters.skipped_locked_jsonl_files;
  return {};
}

std::expected<void, std::string> restore_session_file(Run& run, const fs::path& file, const SessionMeta& meta,
                                                      const std::string& key) {
  const json::value* entry = run.ledger.files().if_contains(key);
  // Without a record there is no former provider to go back to, as with a session begun under the
  // unified one. It stays where it is and does not count as skipped.
  if (entry == nullptr || !entry->is_object()) return {};
  if (meta.provider != kUnifiedProvider) {
    ++run.counters.skipped_locked_jsonl_files;
    return {};
  }
  auto recorded_line = core::as_string(core::member(*entry, "line"));
  if (!recorded_line) return std::unexpected(std::string(msg::kHistoryLedgerDamaged));
  auto recorded = core::parse_json(*recorded_line);
  if (!recorded) return std::unexpected(recorded.error());
  // A null pointer here means that the recorded line had no provider; with_provider then removes
  // the field.
  const json::value* provider = core::at_path(*recorded, {"payload", "model_provider"});
  if (run.hooks.after_first_read) run.hooks.after_first_read(file);
  if (!rewrite_session_file(file, meta.line, with_provider(meta.parsed, provider), run.hooks)) {
    ++run.counters.skipped_locked_jsonl_files;
    return {};
  }
  ++run.counters.restored_jsonl_files;
  // The record goes only after the file is back, and is saved per file: an interrupted restore
  // keeps the records of the files it has not reached.
  run.ledger.files().erase(key);
  return run.ledger.save();
}

std::expected<void, std::string> move_session_files(Run& run) {
  // All paths are collected before the first rewrite, because rewriting puts new files into the
  // very folders being listed.
  std::vector<fs::path> files;
  for (const char* folder : {"sessions", "archived_sessions"}) {
    if (auto collected = collect_session_files(run.places.codex_home / folder, files); !collected) return collected;
  }
  for (const auto& file : files) {
    auto meta = read_session_meta(file);
    if (!meta) continue;
    auto key = ledger_key(run.places.codex_home, file);
    if (!key) return std::unexpected(key.error());
    auto moved = run.move == HistoryMove::migrate ? migrate_session_file(run, file, *meta, *key)
                                                  : restore_session_file(run, file, *meta, *key);
    if (!moved) return moved;
  }
  return {};
}

// --- state databases ---------------------------------------------------------------

struct ThreadRow {
  std::string id;
  std::string provider;
};

// One row of "SELECT id,model_provider FROM threads"; a column that is not text fails the read.
std::optional<ThreadRow> next_thread_provider_row(sqlite3_stmt* row) {
  ThreadRow thread;
  for (int column = 0; column < 2; ++column) {
    // The type is asked before sqlite3_column_text, which may convert the value. A single NULL
    // provider is not text, so it fails the read and the whole database is passed over.
    if (sqlite3_column_type(row, column) != SQLITE_TEXT) return std::nullopt;
    // The text is fetched before its byte count, so the count belongs to the UTF-8 form. A null
    // pointer for a text column means that memory ran out.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    if (text == nullptr) return std::nullopt;
    (column == 0 ? thread.id : thread.provider)
        .assign(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
  }
  return thread;
}

std::expected<std::vector<ThreadRow>, std::string> read_thread_rows(sqlite3* db) {
  SqliteStatement query(db, "SELECT id,model_provider FROM threads");
  // Preparing fails when the database has no "threads" table or columns of these names, so such a
  // file becomes an error for move_database.
  if (!query.ok()) return std::unexpected(std::string(sqlite3_errmsg(db)));
  std::vector<ThreadRow> rows;
  while (true) {
    const int rc = sqlite3_step(query.get());
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(db)));
    auto row = next_thread_provider_row(query.get());
    if (!row) return std::unexpected(std::string(sqlite3_errstr(SQLITE_MISMATCH)));
    rows.push_back(std::move(*row));
  }
}

// A full copy of the database beside the ledger, owner-only. A name already taken
// (a run within the same millisecond) moves the copy's moment forward.
std::expected<void, std::string> back_up_database(sqlite3* source, const fs::path& data_root,
                                                  const std::string& name) {
  std::uint64_t moment = core::now_unix_ms();
  fs::path target;
  platform::UniqueFd reserved;
  // Each taken name moves on by one millisecond: if 5000 is taken, 5001 is tried. At most 101
  // names are tried, and an error other than EEXIST ends the search at once.
  for (int attempt = 0;; ++attempt, ++moment) {
    target = data_root / fmt::format("{}{}-{}", kHistoryDatabaseBackupPrefix, moment, name);
    auto created = platform::create_exclusive(target, 0600);
    if (created) {
      reserved = std::move(*created);
      break;
    }
    if (created.error() != EEXIST || attempt == 100) return std::unexpected(core::io_error_text(created.error()));
  }
  auto identity = platform::identity_of(reserved.get());
  if (!identity) return std::unexpected(core::io_error_text(identity.error()));
  // Closed before SQLite opens the file: with POSIX locks, closing any descriptor of a file drops
  // the process's locks on it, including those SQLite would hold by then.
  reserved.reset();
  // An unfinished copy is no backup: it goes again rather than be taken for one later.
  auto discard = [&](std::string message) -> std::expected<void, std::string> {
    platform::remove_if_same_file(target, *identity);
    return std::unexpected(std::move(message));
  };
  SqliteConnection copy;
  // No create flag is needed, because the reserved empty file already exists and SQLite accepts it
  // as an empty database.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_NOFOLLOW
  flags |= SQLITE_OPEN_NOFOLLOW;
#endif
  if (sqlite3_open_v2(sqlite_file_uri(target).c_str(), copy.out(), flags, nullptr) != SQLITE_OK) {
    return discard(copy ? sqlite3_errmsg(copy.get()) : sqlite3_errstr(SQLITE_CANTOPEN));
  }
  sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source, "main");
  if (backup == nullptr) return discard(sqlite3_errmsg(copy.get()));
  int rc = SQLITE_OK;
  do {
    // SQLITE_OK means that pages remain. A database of 250 pages takes three steps of at most 100:
    // OK, OK, then DONE. A busy or locked source ends the loop as well and leads to discard.
    rc = sqlite3_backup_step(backup, kHistoryBackupPagesPerStep);
  } while (rc == SQLITE_OK);
  // Needed after a failed step too, since it frees the backup object. The result of the last step
  // stays in rc for the message.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return discard(sqlite3_errstr(rc));
  return {};
}

// One planned update. "from" serves twice: as the value recorded in the ledger and as the
// condition that the row must still meet when it is updated.
struct RowChange {
  std::string id;
  std::string from;
  std::string to;
};

std::vector<RowChange> planned_changes(Run& run, const std::string& name, const std::vector<ThreadRow>& rows) {
  std::vector<RowChange> changes;
  for (const auto& row : rows) {
    if (run.move == HistoryMove::migrate) {
      if (row.provider != kUnifiedProvider) changes.push_back({row.id, row.provider, std::string(kUnifiedProvider)});
      continue;
    }
    // A restore touches only rows that still carry the unified provider; one the client has since
    // filed elsewhere keeps its place.
    if (row.provider != kUnifiedProvider) continue;
    // Keys join the database's file name and the row's id, "a.sqlite" and "t1" giving
    // "a.sqlite:t1", since two databases may hold the same id. Rows without a record are left
    // alone.
    auto recorded = core::as_string(run.ledger.rows().if_contains(name + ":" + row.id));
    if (recorded) changes.push_back({row.id, row.provider, std::string(*recorded)});
  }
  return changes;
}

// Records every row value a migration replaces for the first time, in one ledger
// write before the database's write lock is taken.
std::expected<void, std::string> record_rows(Run& run, const std::string& name, const std::vector<RowChange>& changes) {
  bool added = false;
  for (const auto& change : changes) {
    const std::string key = name + ":" + change.id;
    // The first recorded value wins; a repeated migration must not overwrite it with a later one.
    if (run.ledger.rows().contains(key)) continue;
    run.ledger.rows()[key] = change.from;
    added = true;
  }
  if (!added) return {};
  return run.ledger.save();
}

bool execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The updates in one immediate transaction; any failure rolls all of them back.
std::expected<std::uint64_t, std::string> apply_changes(const fs::path& database, const std::vector<RowChange>& changes) {
  SqliteConnection db;
  // Without the create flag, a database that has vanished since the listing is an error and does
  // not come back as an empty file.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_NOFOLLOW
  flags |= SQLITE_OPEN_NOFOLLOW;
#endif
  if (sqlite3_open_v2(sqlite_file_uri(database).c_str(), db.out(), flags, nullptr) != SQLITE_OK) {
    return std::unexpected(std::string(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(SQLITE_CANTOPEN)));
  }
  sqlite3_busy_timeout(db.get(), kHistoryDatabaseBusyMs);
  // Takes the write lock at once, waiting up to 750 ms for it. A plain BEGIN would put this off
  // until the first update.
  if (!execute(db.get(), "BEGIN IMMEDIATE")) return std::unexpected(std::string(sqlite3_errmsg(db.get())));
  auto roll_back = [&]() -> std::unexpected<std::string> {
    // The message is copied first because ROLLBACK replaces it. Autocommit being on means that
    // SQLite has already ended the transaction itself, and a second ROLLBACK would only fail.
    std::string message = sqlite3_errmsg(db.get());
    if (!sqlite3_get_autocommit(db.get())) execute(db.get(), "ROLLBACK");
    return std::unexpected(std::move(message));
  };
  std::uint64_t changed = 0;
  {
    // The rows were read earlier over another connection, so the old provider is part of the
    // condition: a row the client changed or deleted since matches nothing and adds 0 to the
    // count. The inner scope finalizes the statement before COMMIT.
    SqliteStatement update(db.get(), "UPDATE threads SET model_provider=?1 WHERE id=?2 AND model_provider=?3");
    if (!update.ok()) return roll_back();
    for (const auto& change : changes) {
      // SQLite refuses to bind to a statement that has been stepped and not reset. SQLITE_STATIC
      // makes no copy of the texts, which is fine because changes outlives the statement.
      sqlite3_reset(update.get());
      const bool bound = sqlite3_bind_text(update.get(), 1, change.to.data(), static_cast<int>(change.to.size()),
                                           SQLITE_STATIC) == SQLITE_OK &&
                         sqlite3_bind_text(update.get(), 2, change.id.data(), static_cast<int>(change.id.size()),
                                           SQLITE_STATIC) == SQLITE_OK &&
                         sqlite3_bind_text(update.get(), 3, change.from.data(), static_cast<int>(change.from.size()),
                                           SQLITE_STATIC) == SQLITE_OK;
      if (!bound || sqlite3_step(update.get()) != SQLITE_DONE) return roll_back();
      changed += static_cast<std::uint64_t>(sqlite3_changes(db.get()));
    }
  }
  // A failed COMMIT can leave the transaction open, hence the rollback here too.
  if (!execute(db.get(), "COMMIT")) return roll_back();
  return changed;
}

std::expected<std::uint64_t, std::string> move_database(Run& run, const fs::path& database, const std::string& name) {
  // Rows and backup come from one read-only connection, which the inner scope closes before
  // apply_changes opens its own for writing. A failed backup ends the work on this database before
  // anything is altered.
  std::vector<ThreadRow> rows;
  {
    SqliteConnection reading = open_codex_state_read_only(database, kHistoryDatabaseBusyMs);
    if (!reading) return std::unexpected(std::string(sqlite3_errstr(SQLITE_CANTOPEN)));
    auto read = read_thread_rows(reading.get());
    if (!read) return std::unexpected(read.error());
    rows = std::move(*read);
    if (auto copied = back_up_database(reading.get(), run.places.data_root, name); !copied) {
      return std::unexpected(copied.error());
    }
  }
  const std::vector<RowChange> changes = planned_changes(run, name, rows);
  if (changes.empty()) return 0;
  if (run.move == HistoryMove::migrate) {
    // The former values must be saved before the update: if the save fails, no row of this
    // database changes.
    if (auto recorded = record_rows(run, name, changes); !recorded) return std::unexpected(recorded.error());
  }
  return apply_changes(database, changes);
}

std::expected<void, std::string> move_state_databases(Run& run) {
  std::error_code ec;
  fs::directory_iterator entries(run.places.codex_home, ec);
  // No Codex home, no databases to move.
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  // The names are gathered first, since opening the databases can create journal files in the
  // folder being listed.
  std::vector<std::pair<fs::path, std::string>> databases;
  for (auto end = fs::directory_iterator(); entries != end; entries.increment(ec)) {
    if (ec) break;
    std::string name = entries->path().filename().string();
    if (!is_codex_state_database_name(name)) continue;
    std::error_code kind_error;
    // symlink_status looks at the link itself, so a link with a database's name is not followed
    // and falls out at the type check.
    const fs::file_type type = entries->symlink_status(kind_error).type();
    if (kind_error) return std::unexpected(core::io_error_text(kind_error.value()));
    if (type != fs::file_type::regular) continue;
    databases.emplace_back(entries->path(), std::move(name));
  }
  // An iterator that fails to advance becomes the end iterator, so the loop can finish without
  // reaching its own check; the error has to be looked at again here.
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  for (const auto& [path, name] : databases) {
    auto moved = move_database(run, path, name);
    if (!moved) {
      // Any failure counts here, not only a lock: a failed backup, an unexpected column type or a
      // refused ledger write. The remaining databases still get their turn.
      ++run.counters.skipped_locked_state_dbs;
      continue;
    }
    (run.move == HistoryMove::migrate ? run.counters.migrated_state_rows : run.counters.restored_state_rows) += *moved;
  }
  return {};
}

}  // namespace

// The key names are what the caller of unify_codex_history receives, so renaming a counter in the
// struct must not change its key.
json::object HistoryCounters::to_json() const {
  return json::object{
      {"migratedJsonlFiles", migrated_jsonl_files},
      {"migratedStateRows", migrated_state_rows},
      {"restoredJsonlFiles", restored_jsonl_files},
      {"restoredStateRows", restored_state_rows},
      {"skippedLockedJsonlFiles", skipped_locked_jsonl_files},
      {"skippedLockedStateDbs", skipped_locked_state_dbs},
  };
}

std::expected<void, std::string> collect_session_files(const fs::path& folder, std::vector<fs::path>& list) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  for (auto end = fs::directory_iterator(); entries != end; entries.increment(ec)) {
    if (ec) break;
    std::error_code kind_error;
    // A link reports its own type, neither directory nor regular, so a link to a parent folder
    // cannot send the recursion in circles.
    const fs::file_type type = entries->symlink_status(kind_error).type();
    if (kind_error) return std::unexpected(core::io_error_text(kind_error.value()));
    if (type == fs::file_type::directory) {
      // An error at any depth ends the whole collection; paths appended before it stay in the
      // list.
      if (auto inner = collect_session_files(entries->path(), list); !inner) return inner;
    } else if (type == fs::file_type::regular && entries->path().extension() == ".jsonl") {
      list.push_back(entries->path());
    }
  }
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  return {};
}

std::expected<CodexHistoryOutcome, std::string> move_codex_history(const CodexHistoryPlaces& places, HistoryMove move,
                                                                   const CodexHistoryHooksForTest& hooks) {
  auto ledger = Ledger::read(places.data_root);
  if (!ledger) return std::unexpected(ledger.error());
  Run run{places, move, hooks, std::move(*ledger), {}};
  if (auto files = move_session_files(run); !files) return std::unexpected(files.error());
  if (auto databases = move_state_databases(run); !databases) return std::unexpected(databases.error());

  CodexHistoryOutcome outcome;
  outcome.counters = run.counters;
  // Skipped items make only a restore pending. After a migration the flag is false, however many
  // files or databases were passed over.
  outcome.restore_pending = move == HistoryMove::restore && (run.counters.skipped_locked_jsonl_files > 0 ||
                                                             run.counters.skipped_locked_state_dbs > 0);
  // While something is pending the ledger must stay, as it holds the only record of the former
  // values that a repeated restore reads. Once it is gone, the next migration starts with fresh
  // records and takes new backups.
  if (move == HistoryMove::restore && !outcome.restore_pending) {
    // Everything is back: the ledger has nothing left to give. A failure to remove it is harmless.
    std::error_code ignored;
    fs::remove(places.data_root / kHistoryLedgerName, ignored);
  }
  return outcome;
}

std::expected<json::value, std::string> unify_codex_history(core::Vorna& core, HistoryMove move) {
  auto outcome = move_codex_history(CodexHistoryPlaces{core.data_root, core::codex_home(core)}, move);
  // A run that stopped leaves the settings untouched, so an earlier pending flag keeps its value.
  if (!outcome) return std::unexpected(outcome.error());
  json::value& enhancements = core.settings.codex_enhancements;
  // get_object needs an object, so a value of any other type is replaced by an empty one.
  if (!enhancements.is_object()) enhancements = json::object();
  enhancements.get_object()["pendingHistoryRestore"] = outcome->restore_pending;
  // By now the files and databases have been moved: an error here means that the flag was not
  // saved, not that the move was undone.
  if (auto saved = core::save_settings(core); !saved) return std::unexpected(saved.error());
  return outcome->counters.to_json();
}

}  // namespace qv::traces
