/*
 * Turns a provider store into import items by one of two paths, chosen from the file name's
 * extension. The database path judges the file and its neighbours first, opens it read-only,
 * compares the file's identity with the one seen before, and then reads rows inside one
 * transaction. The config path walks a JSON document of apps and their providers in key order.
 * Both paths map readable entries through map_cc_switch_entry and share one item limit. An error
 * on either path replaces the whole list, so a caller gets a complete list or a message.
 */
#include "migration/cc_switch_store.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "core/import_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "migration/cc_switch_entry.hpp"
#include "migration/messages.hpp"
#include "platform/file_holders.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "traces/codex_checkpoint.hpp"
#include "traces/sqlite_statement.hpp"

namespace qv::migration {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using Items = std::vector<ImportItem>;
using Answer = std::expected<Items, std::string>;

constexpr int kBusyTimeoutMs = 1000;
// The rows asked of the database: one more than a store may hold, so that a
// store over the limit is told apart from one at it.
constexpr std::string_view kRowLimit = "1001";
// A rollback journal's header: SQLite zeroes it when it keeps the file after a
// finished transaction, so any other byte there is a transaction left unfinished.
constexpr std::size_t kJournalHeaderSize = 28;

std::unexpected<std::string> fail(const char* message) { return std::unexpected(std::string(message)); }

// The name alone decides, without a look at the content. Letter case is ignored, so "Store.DB"
// counts as a database, while a file named just ".db" has no extension for std::filesystem and is
// read as config.json.
bool is_database_path(const fs::path& path) {
  const std::string extension = platform::lower_ascii(path.extension().string());
  return extension == ".db" || extension == ".sqlite" || extension == ".sqlite3";
}

// SQLite appends to the full file name instead of replacing the extension: "store.db" has
// "store.db-journal" and "store.db-wal" beside it.
fs::path neighbour(const fs::path& database, std::string_view suffix) {
  return fs::path(database.native() + std::string(suffix));
}

// What the files beside the database tell about a writer at work. An immutable
// connection reads the main file alone and would take a half-written state for
// the database, so these are judged before it opens.
std::optional<const char*> unfinished_write(const fs::path& database) {
  const fs::path journal = neighbour(database, "-journal");
  auto journal_info = platform::entry_info(journal);
  if (!journal_info) return msg::kCcSwitchBusy;
  if (journal_info->kind != platform::EntryKind::absent) {
    if (journal_info->kind != platform::EntryKind::regular) return msg::kCcSwitchBusy;
    // A failure to look, open or read counts as busy, because a journal that cannot be judged may
    // still belong to a running transaction.
    auto opened = platform::open_regular_for_reading(journal);
    if (!opened) return msg::kCcSwitchBusy;
    std::array<char, kJournalHeaderSize> header{};
    auto got = platform::read_at(opened->fd.get(), 0, header);
    if (!got) return msg::kCcSwitchBusy;
    // Only the bytes that were read are tested. An empty or shorter journal is judged by what it
    // holds, and zero bytes read means no transaction is pending.
    if (std::any_of(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(*got),
                    [](char byte) { return byte != 0; })) {
      return msg::kCcSwitchHotJournal;
    }
  }
  auto wal_info = platform::entry_info(neighbour(database, "-wal"));
  if (!wal_info) return msg::kCcSwitchBusy;
  if (wal_info->kind == platform::EntryKind::absent) return std::nullopt;
  // An empty WAL holds no frames, so the main file is complete without it. With any content,
  // committed rows may exist there alone, and an immutable connection would miss them.
  if (wal_info->kind != platform::EntryKind::regular || wal_info->size > 0) return msg::kCcSwitchBusy;
  return std::nullopt;
}

// The database file as it stands: a regular file (not a link, FIFO or device,
// which SQLite would follow or block on) within the size cap.
std::expected<platform::FileIdentity, const char*> checked_database_file(const fs::path& path) {
  auto info = platform::entry_info(path);
  if (!info || info->kind != platform::EntryKind::regular) return std::unexpected(msg::kCcSwitchDatabaseUnreadable);
  if (info->size > kCcSwitchDatabaseCap) return std::unexpected(msg::kCcSwitchDatabaseTooLarge);
  // Device and inode name the file itself and not its path, which lets the caller notice a
  // replacement under the same name.
  return platform::FileIdentity{info->device, info->inode};
}

// Accepts only values stored as TEXT. NULL, numbers and blobs give nullopt, where SQLite's own
// conversion would have turned them into text. The length comes from the byte count, so an
// embedded NUL does not cut the value short.
std::optional<std::string> column_text(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return std::string(text == nullptr ? "" : text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Malformed text and a literal JSON null give the same result, so callers need a single test for
// both.
json::value parsed_or_null(std::string_view text) {
  auto parsed = core::parse_json(text);
  return parsed ? std::move(*parsed) : json::value(nullptr);
}

// A query that cannot be prepared answers false too, and the row query then does without the
// column.
bool has_meta_column(sqlite3* db) {
  traces::SqliteStatement query(db, "SELECT name FROM pragma_table_info('providers') WHERE name='meta'");
  return query.ok() && sqlite3_step(query.get()) == SQLITE_ROW;
}

// The known ports come first and are returned alone when the proxy_config query cannot be
// prepared. A port that is also configured in the database appears twice.
std::vector<std::uint16_t> proxy_ports(sqlite3* db) {
  std::vector<std::uint16_t> ports(kKnownProxyPorts.begin(), kKnownProxyPorts.end());
  traces::SqliteStatement query(db, "SELECT DISTINCT listen_port FROM proxy_config");
  if (!query.ok()) return ports;
  while (sqlite3_step(query.get()) == SQLITE_ROW) {
    if (sqlite3_column_type(query.get(), 0) != SQLITE_INTEGER) continue;
    const sqlite3_int64 port = sqlite3_column_int64(query.get(), 0);
    // The range is checked before narrowing: 65536 cast to 16 bits would become port 0.
    if (port >= 0 && port <= 65535) ports.push_back(static_cast<std::uint16_t>(port));
  }
  return ports;
}

Answer read_provider_rows(sqlite3* db) {
  // Without a meta column the query selects the constant '{}', which parses to an empty object and
  // passes the object test below, so both schemas run through the same loop.
  const std::string sql = std::string("SELECT id,app_type,name,settings_config,") +
                          (has_meta_column(db) ? "meta" : "'{}'") + " FROM providers ORDER BY app_type,id LIMIT " +
                          std::string(kRowLimit);
  const std::vector<std::uint16_t> ports = proxy_ports(db);
  traces::SqliteStatement query(db, sql.c_str());
  if (!query.ok()) return fail(msg::kCcSwitchSchemaUnsupported);
  Items items;
  for (bool first = true;; first = false) {
    const int rc = sqlite3_step(query.get());
    if (rc == SQLITE_DONE) break;
    // An error on the very first step means the list could not be read at all; a later one is
    // blamed on the row being fetched.
    if (rc != SQLITE_ROW) return fail(first ? msg::kCcSwitchListUnreadable : msg::kCcSwitchRowUnsupported);
    // The extra row asked for by kRowLimit ends up here, so an overfull store fails instead of
    // being cut off silently.
    if (items.size() >= kStoreItemLimit) return fail(msg::kTooManyItems);
    std::array<std::string, 5> columns;
    for (int column = 0; column < 5; ++column) {
      auto text = column_text(query.get(), column);
      if (!text) return fail(msg::kCcSwitchRowUnsupported);
      columns[static_cast<std::size_t>(column)] = std::move(*text);
    }
    // The names follow the column order of the SELECT; changing one means changing the other.
    const auto& [id, app_type, name, settings_text, meta_text] = columns;
    json::value settings = parsed_or_null(settings_text);
    json::value meta = parsed_or_null(meta_text);
    const json::value raw =
        json::object{{"id", id}, {"app", app_type}, {"name", name}, {"settings", settings}, {"meta", meta}};
    // Bad JSON costs only its own entry, which stays in the list as unsupported. A column that is
    // not text, by contrast, fails the whole store above.
    if (settings.is_null() || !meta.is_object()) {
      items.push_back(unsupported_import_item(name, raw, msg::kEntryJsonInvalid));
    } else {
      items.push_back(map_cc_switch_entry(app_type, name, settings, meta, raw, ports));
    }
  }
  return items;
}

// The order matters: the identity is taken first, the neighbours are judged before SQLite opens
// the file, and the identity is taken again after the open and before any row is read.
Answer read_cc_switch_database(const fs::path& path) {
  auto before = checked_database_file(path);
  if (!before) return fail(before.error());
  if (auto busy = unfinished_write(path)) return fail(*busy);

  // SQLITE_OPEN_URI makes SQLite honour the query parameters of the name below. NOMUTEX leaves out
  // the connection's own locking, so the handle must stay with one thread at a time.
  int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
#ifdef SQLITE_OPEN_NOFOLLOW
  flags |= SQLITE_OPEN_NOFOLLOW;
#endif
  traces::SqliteConnection db;
  const std::string uri = traces::sqlite_file_uri(path) + "?mode=ro&immutable=1";
  if (sqlite3_open_v2(uri.c_str(), db.out(), flags, nullptr) != SQLITE_OK) return fail(msg::kCcSwitchOpenFailed);
  // The name may have been given to another file between the look and the open.
  auto after = checked_database_file(path);
  if (!after) return fail(after.error());
  // A file renamed over the path in the meantime has another inode, and the connection might then
  // be reading a file that was never checked.
  if (*after != *before) return fail(msg::kCcSwitchDatabaseUnreadable);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);

  if (sqlite3_exec(db.get(), "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(sqlite3_extended_errcode(db.get()) == SQLITE_READONLY_ROLLBACK ? msg::kCcSwitchHotJournal
                                                                               : msg::kCcSwitchBusy);
  }
  // The column check, the ports and the rows are separate queries; one transaction around them
  // gives all three the same state.
  if (sqlite3_exec(db.get(), "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(msg::kCcSwitchNoTransaction);
  }
  return read_provider_rows(db.get());
}

// Orders by key in byte order, so the items do not depend on the order in the file, much as the
// database query sorts by app and id. The pointers refer into the object, which must outlive them
// and stay unchanged.
std::vector<const json::key_value_pair*> sorted_members(const json::object& object) {
  std::vector<const json::key_value_pair*> members;
  for (const auto& member : object) members.push_back(&member);
  std::ranges::sort(members, {}, [](const json::key_value_pair* member) { return std::string_view(member->key()); });
  return members;
}

// The expected nesting is app, then "providers", then entry id. An empty document object gives an
// empty list, not an error.
Answer read_cc_switch_config(const fs::path& path) {
  auto document = core::read_import_json_file(path);
  if (!document) return std::unexpected(document.error());
  const json::object* apps = document->if_object();
  if (apps == nullptr) return fail(msg::kCcSwitchConfigUnsupported);
  Items items;
  for (const json::key_value_pair* app : sorted_members(*apps)) {
    const json::object* providers = core::as_object(core::member(app->value(), "providers"));
    // Top-level members that hold no providers object are passed over, so other settings in the
    // file do no harm.
    if (providers == nullptr) continue;
    for (const json::key_value_pair* entry : sorted_members(*providers)) {
      if (items.size() >= kStoreItemLimit) return fail(msg::kTooManyItems);
      const json::value raw = json::object{{"app", app->key()}, {"id", entry->key()}, {"row", entry->value()}};
      items.push_back(map_cc_switch_entry(app->key(), core::json_str(entry->value(), "name"),
                                          core::member_or_null(entry->value(), "settingsConfig"),
                                          core::member_or_null(entry->value(), "meta"), raw, kKnownProxyPorts));
    }
  }
  return items;
}

}  // namespace

std::expected<std::vector<ImportItem>, std::string> read_cc_switch_store(const fs::path& path) {
  return is_database_path(path) ? read_cc_switch_database(path) : read_cc_switch_config(path);
}

}  // namespace qv::migration
