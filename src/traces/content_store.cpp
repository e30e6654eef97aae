#include "traces/content_store.hpp"

#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <fstream>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_string.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "traces/digests.hpp"
#include "traces/json_access.hpp"
#include "traces/messages.hpp"
#include "traces/sqlite_statement.hpp"

namespace qv::traces {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCompanions[] = {"-journal", "-wal", "-shm"};

constexpr const char* kPragmas =
    "PRAGMA journal_mode=DELETE;"
    "PRAGMA synchronous=FULL;";
// Run inside a transaction: the table and the version are one commit, and a new
// store's first blocks join that commit too, instead of a journal and its syncs
// for each.
constexpr const char* kTables =
    "CREATE TABLE content (hash TEXT PRIMARY KEY, bytes INTEGER, zstd BLOB) WITHOUT ROWID;"
    "PRAGMA user_version=1;";

std::vector<fs::path> store_files(const fs::path& session_path) {
  const fs::path store = content_store_path(session_path);
  std::vector<fs::path> files{store};
  for (const char* suffix : kCompanions) files.emplace_back(store.native() + suffix);
  return files;
}

std::string sqlite_message(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : msg::kSqliteOutOfMemory; }

// Opens an existing store file, never creating it and never through a link.
// `vfs` names another of SQLite's file layers than its default (nullptr).
std::expected<ContentStoreConnection, std::string> open_connection(const fs::path& store, bool writable,
                                                                   const char* vfs = nullptr) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
  const int rc = sqlite3_open_v2(store.c_str(), &db, flags, vfs);
  ContentStoreConnection connection(db);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_message(db));
  return connection;
}

using Statement = SqliteStatement;

// The digests of the blocks a kept store is known to hold: added when a commit
// of them succeeded, and never wrong afterwards, since nothing deletes a row from
// a store and a store that is replaced is another file, whose connection is not
// kept. A conversation resends the blocks of its earlier turns with every request:
// known, they are not looked up again, and a batch that brings nothing new opens
// no transaction. Only digests as this program writes them (64 lowercase hex
// characters) are remembered; anything else is looked up.
class KnownBlocks {
 public:
  bool holds(std::string_view hash) const {
    const auto digest = parse(hash);
    return digest && digests_.contains(*digest);
  }

  void add(std::string_view hash) {
    const auto digest = parse(hash);
    if (!digest) return;
    // A store of a very long session is looked up again rather than held whole.
    if (digests_.size() >= kMaxKnown) digests_.clear();
    digests_.insert(*digest);
  }

 private:
  using Digest = std::array<unsigned char, 32>;
  struct DigestHash {
    // A digest is spread already: its first bytes are its hash.
    std::size_t operator()(const Digest& digest) const noexcept {
      std::size_t out = 0;
      std::memcpy(&out, digest.data(), sizeof out);
      return out;
    }
  };
  static constexpr std::size_t kMaxKnown = 8192;

  static std::optional<Digest> parse(std::string_view hash) {
    if (hash.size() != 64) return std::nullopt;
    Digest digest;
    for (std::size_t i = 0; i < digest.size(); ++i) {
      const int high = nibble(hash[2 * i]);
      const int low = nibble(hash[2 * i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return digest;
  }
  static int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  std::unordered_set<Digest, DigestHash> digests_;
};

// A writable connection kept between batches, with what it knows of its store.
struct KeptStore {
  ContentStoreConnection connection;
  KnownBlocks known;
};

// Each session's store stays open across the writer's batches: opening it, and
// reading its schema, for every batch was a good part of storing a record. A
// connection is taken out by one writer at a time and given back only after its
// batch went through; it is used again only while the store's name still holds
// the file it was opened on, so a store removed or replaced by hand is opened
// afresh. Removing or holding a store's files closes its connection first.
class OpenStores {
 public:
  std::optional<KeptStore> take(const fs::path& store, const platform::FileIdentity& identity) {
    std::lock_guard lock(mutex_);
    for (auto open = open_.begin(); open != open_.end(); ++open) {
      if (open->store != store) continue;
      std::optional<KeptStore> taken;
      if (open->identity == identity) taken.emplace(std::move(open->kept));
      open_.erase(open);
      return taken;
    }
    return std::nullopt;
  }

  void give_back(const fs::path& store, const platform::FileIdentity& identity, KeptStore kept) {
    std::list<Open> closing;  // closed outside the lock
    std::lock_guard lock(mutex_);
    open_.emplace_back(store, identity, std::move(kept));
    while (open_.size() > kMaxOpen) closing.splice(closing.end(), open_, open_.begin());
  }

  void close_all() {
    std::list<Open> closing;  // closed outside the lock
    std::lock_guard lock(mutex_);
    closing.swap(open_);
  }

  void close(const fs::path& store) {
    std::list<Open> closing;
    std::lock_guard lock(mutex_);
    for (auto open = open_.begin(); open != open_.end();) {
      auto next = std::next(open);
      if (open->store == store) closing.splice(closing.end(), open_, open);
      open = next;
    }
  }

 private:
  struct Open {
    Open(fs::path store, platform::FileIdentity identity, KeptStore kept)
        : store(std::move(store)), identity(identity), kept(std::move(kept)) {}
    fs::path store;
    platform::FileIdentity identity;
    KeptStore kept;
  };
  static constexpr std::size_t kMaxOpen = 16;
  std::mutex mutex_;
  std::list<Open> open_;  // least recently given back first
};

OpenStores& open_stores() {
  // Never destroyed: the writer may still store a batch while the process ends.
  static OpenStores* stores = new OpenStores;
  return *stores;
}

// Adds "/" and an array index to an RFC 6901 pointer.
void append_pointer_index(std::string& pointer, std::size_t index) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, index);
  pointer.push_back('/');
  pointer.append(digits, end);
}

// Adds "/" and the key to an RFC 6901 pointer.
void append_pointer_key(std::string& pointer, std::string_view key) {
  pointer.push_back('/');
  if (key.find_first_of("~/") == std::string_view::npos) {
    pointer.append(key);
    return;
  }
  for (char c : key) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer.push_back(c);
    }
  }
}

// The value at an RFC 6901 pointer, or nullptr.
json::value* resolve_pointer(json::value& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  json::value* current = &root;
  std::size_t pos = 1;
  while (true) {
    const std::size_t next = pointer.find('/', pos);
    const std::string_view raw = pointer.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else if (raw[i] == '~') {
        return nullptr;
      } else {
        token += raw[i];
      }
    }
    if (current->is_object()) {
      current = current->get_object().if_contains(token);
    } else if (current->is_array()) {
      std::size_t index = 0;
      const char* end = token.data() + token.size();
      auto [ptr, ec] = std::from_chars(token.data(), end, index);
      if (token.empty() || ec != std::errc() || ptr != end || (token.size() > 1 && token[0] == '0') ||
          index >= current->get_array().size()) {
        return nullptr;
      }
      current = &current->get_array()[index];
    } else {
      return nullptr;
    }
    if (current == nullptr) return nullptr;
    if (next == std::string_view::npos) return current;
    pos = next + 1;
  }
}

bool is_hex_digest(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Whether any line of the session file already refers to a content store.
std::expected<bool, std::string> session_has_references(const fs::path& session_path) {
  auto info = platform::entry_info(session_path);
  if (!info) return std::unexpected(core::io_error_text(info.error()));
  if (info->kind == platform::EntryKind::absent) return false;
  std::ifstream in(session_path, std::ios::binary);
  if (!in) return std::unexpected(core::io_error_text(EIO));
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    if (platform::is_blank(line)) continue;
    auto parsed = core::parse_json(line);
    if (!parsed) return std::unexpected(parsed.error());
    if (member(&*parsed, "_traceContent") != nullptr) found = true;
  }
  return found;
}

std::expected<std::string, std::string> decompress_block(const void* data, std::size_t size, std::size_t bytes) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) return std::unexpected(std::string(msg::kZstdOutOfMemory));
  // One byte more than announced, so that a longer block is noticed without decoding all of it.
  std::string out(bytes + 1, '\0');
  ZSTD_inBuffer input{data, size, 0};
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  while (output.pos < output.size) {
    const std::size_t rc = ZSTD_decompressStream(ctx.get(), &output, &input);
    if (ZSTD_isError(rc)) return std::unexpected(ZSTD_getErrorName(rc));
    if (rc == 0) break;
    if (input.pos == input.size && output.pos < output.size) break;  // truncated frame: length check decides
  }
  out.resize(output.pos);
  return out;
}

}  // namespace

ContentStoreConnection::~ContentStoreConnection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

fs::path content_store_path(const fs::path& session_path) {
  fs::path store = session_path;
  store.replace_extension("content.sqlite");
  return store;
}

std::expected<void, std::string> check_content_store_file(const fs::path& path) {
  auto info = platform::entry_info(path);
  if (!info) return std::unexpected(core::io_error_text(info.error()));
  if (info->kind == platform::EntryKind::absent || info->kind == platform::EntryKind::regular) return {};
  return std::unexpected(msg::kContentStoreNotRegular);
}

namespace {

// An open store; `created` when this call made the file, whose tables the caller
// sets up in its first transaction (kTables) or removes the file again.
struct OpenedStore {
  ContentStoreConnection connection;
  std::optional<platform::FileIdentity> created;
};

std::expected<OpenedStore, std::string> open_or_create_store(const fs::path& session_path, bool writable,
                                                            bool create = true) {
  const auto files = store_files(session_path);
  for (const auto& file : files) {
    if (auto checked = check_content_store_file(file); !checked) return std::unexpected(checked.error());
  }
  const fs::path& store = files.front();

  std::optional<platform::FileIdentity> created;
  if (writable && create) {
    auto info = platform::entry_info(store);
    if (!info) return std::unexpected(core::io_error_text(info.error()));
    if (info->kind == platform::EntryKind::absent) {
      auto file = platform::create_exclusive(store, 0600);
      if (!file) return std::unexpected(core::io_error_text(file.error()));
      auto identity = platform::identity_of(file->get());
      if (!identity) return std::unexpected(core::io_error_text(identity.error()));
      created = *identity;
    }
  }
  // A store this call created but could not set up is removed again: an empty
  // file without the schema would refuse every later append.
  auto abandon = [&](std::string message) -> std::expected<OpenedStore, std::string> {
    if (created) platform::remove_if_same_file(store, *created);
    return std::unexpected(std::move(message));
  };

  auto connection = open_connection(store, writable);
  if (!connection) return abandon(connection.error());
  if (created) {
    if (sqlite3_exec(connection->get(), kPragmas, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::string message = sqlite_message(connection->get());
      { ContentStoreConnection closing(std::move(*connection)); }
      return abandon(std::move(message));
    }
    return OpenedStore{std::move(*connection), created};
  }

  Statement version(connection->get(), "PRAGMA user_version");
  if (!version.ok()) return std::unexpected(sqlite_message(connection->get()));
  const int rc = sqlite3_step(version.get());
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_message(connection->get()));
  if (sqlite3_column_int64(version.get(), 0) != 1) return std::unexpected(msg::kContentStoreVersionInvalid);
  return OpenedStore{std::move(*connection), std::nullopt};
}

}  // namespace

std::expected<ContentStoreConnection, std::string> open_content_store(const fs::path& session_path, bool writable) {
  auto opened = open_or_create_store(session_path, writable);
  if (!opened) return std::unexpected(opened.error());
  if (opened->created) {
    sqlite3* db = opened->connection.get();
    const std::string script = std::string("BEGIN;") + kTables + "COMMIT;";
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::string message = sqlite_message(db);
      { ContentStoreConnection closing(std::move(opened->connection)); }
      platform::remove_if_same_file(content_store_path(session_path), *opened->created);
      return std::unexpected(std::move(message));
    }
  }
  return std::move(opened->connection);
}

namespace {

// Conversations send the same large values turn after turn (the instructions,
// the earlier messages), and one record often holds a value twice (the body the
// client sent and the body sent upstream). Their digests are remembered together
// with the text they were taken of: a plain hash of a text and a comparison cost
// a fifth of its SHA-256 (1 KB: 0.3 against 1.5 us here), and a digest is only
// ever given for the very same text. The texts are found by that hash, so the
// lock is held for one comparison, not for a walk of every remembered text.
class BlockDigests {
 public:
  // `key` is the plain hash of `text` (std::hash of its view).
  std::string digest(std::string_view text, std::size_t key) {
    if (text.size() > kLargestRemembered) return sha256_hex(text);
    {
      std::lock_guard lock(mutex_);
      if (auto found = find_locked(key, text)) {
        entries_.splice(entries_.begin(), entries_, *found);
        return (*found)->hash;
      }
    }
    // Hashed and copied outside the lock; what gets forgotten is freed outside it too.
    std::list<Entry> entry;
    entry.push_back({std::string(text), sha256_hex(text), key});
    std::list<Entry> forgotten;
    std::lock_guard lock(mutex_);
    if (find_locked(key, text)) return entry.front().hash;  // another thread was quicker
    entries_.splice(entries_.begin(), entry);
    index_.emplace(key, entries_.begin());
    bytes_ += text.size();
    while (bytes_ > kBudget) {
      const auto oldest = std::prev(entries_.end());
      auto [first, last] = index_.equal_range(oldest->key);
      while (first != last && first->second != oldest) ++first;
      if (first != last) index_.erase(first);
      bytes_ -= oldest->text.size();
      forgotten.splice(forgotten.end(), entries_, oldest);
    }
    return entries_.front().hash;
  }

  void forget_all() {
    Entries forgotten;  // freed outside the lock
    std::lock_guard lock(mutex_);
    forgotten.swap(entries_);
    Index().swap(index_);
    bytes_ = 0;
  }

 private:
  static constexpr std::size_t kBudget = 4 * 1024 * 1024;
  static constexpr std::size_t kLargestRemembered = 1024 * 1024;
  struct Entry {
    std::string text;
    std::string hash;
    std::size_t key;  // the plain hash of text
  };
  using Entries = std::list<Entry>;

  std::optional<Entries::iterator> find_locked(std::size_t key, std::string_view text) {
    auto [first, last] = index_.equal_range(key);
    for (; first != last; ++first) {
      if (first->second->text == text) return first->second;
    }
    return std::nullopt;
  }

  // The plain hash is already spread; hashing it again would only cost.
  struct Identity {
    std::size_t operator()(std::size_t key) const noexcept { return key; }
  };
  using Index = std::unordered_multimap<std::size_t, Entries::iterator, Identity>;
  std::mutex mutex_;
  Entries entries_;  // guarded by mutex_, the most recently used first
  Index index_;      // guarded by mutex_
  std::size_t bytes_ = 0;  // guarded by mutex_
};

std::size_t plain_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

BlockDigests& block_digests() {
  // Never destroyed: the writer's threads may still stage records while the process ends.
  static BlockDigests* digests = new BlockDigests;
  return *digests;
}

std::string block_digest(std::string_view text, std::size_t key) { return block_digests().digest(text, key); }

std::string_view key_view(json::string_view key) { return {key.data(), key.size()}; }

// One walk of the values at and under an offload place of a record copy. Each
// value is written out at most once: a value whose text is too short to move
// holds nothing shorter that could move, so it stays whole and is not looked
// into again. The pointer is one buffer that grows and shrinks along the walk.
class OffloadWalk {
 public:
  OffloadWalk(std::string_view place, ContentRefs& refs, ContentBlocks& blocks)
      : pointer_(place), refs_(refs), blocks_(blocks) {}

  // The same in place: what moves into blocks becomes null.
  std::expected<void, std::string> move_out(json::value& value, bool force) {
    if (force || value.is_string()) {
      auto text = written_if_large(value);
      if (!text) return std::unexpected(text.error());
      if (text->empty()) return {};
      take(std::move(*text));
      value = nullptr;
      return {};
    }
    if (json::array* items = value.if_array()) {
      for (std::size_t i = 0; i < items->size(); ++i) {
        const std::size_t mark = enter(i);
        auto moved = move_out((*items)[i], true);
        pointer_.resize(mark);
        if (!moved) return moved;
      }
    } else if (json::object* object = value.if_object()) {
      for (auto& entry : *object) {
        const std::size_t mark = enter(key_view(entry.key()));
        auto moved = move_out(entry.value(), false);
        pointer_.resize(mark);
        if (!moved) return moved;
      }
    }
    return {};
  }

 private:
  // The value's text when it is long enough to move, empty when it stays.
  static std::expected<std::string, std::string> written_if_large(const json::value& value) {
    std::string text = core::write_json(value);
    if (text.size() < kMinBlockBytes) return std::string();
    if (text.size() > kMaxBlockBytes) return std::unexpected(msg::kBlockTooLarge);
    return text;
  }

  void take(std::string text) {
    std::string hash = block_digest(text, plain_hash(text));
    refs_[pointer_] = hash;
    blocks_.try_emplace(std::move(hash), std::move(text));
  }

  std::size_t enter(std::size_t index) {
    const std::size_t mark = pointer_.size();
    append_pointer_index(pointer_, index);
    return mark;
  }

  std::size_t enter(std::string_view key) {
    const std::size_t mark = pointer_.size();
    append_pointer_key(pointer_, key);
    return mark;
  }

  std::string pointer_;
  ContentRefs& refs_;
  ContentBlocks& blocks_;
};

bool is_offload_place(std::string_view pointer) {
  return std::find(std::begin(kOffloadPlaces), std::end(kOffloadPlaces), pointer) != std::end(kOffloadPlaces);
}

// Where the record keeps the bytes as they crossed the wire and the stream's
// events: once the line is written nothing of the store reads them again.
constexpr std::string_view kUpstreamRawBody = "/upstream/rawBody";
constexpr std::string_view kResponseRawBody = "/response/rawBody";
constexpr std::string_view kReleasedPlaces[] = {"/upstream/transportRequest", kUpstreamRawBody, kResponseRawBody, "/sse"};

bool is_released_place(std::string_view pointer) {
  return std::find(std::begin(kReleasedPlaces), std::end(kReleasedPlaces), pointer) != std::end(kReleasedPlaces);
}

bool holds_offload_place(std::string_view pointer) {
  return std::any_of(std::begin(kOffloadPlaces), std::end(kOffloadPlaces), [&](std::string_view place) {
    return place.size() > pointer.size() && place.starts_with(pointer) && place[pointer.size()] == '/';
  });
}

// A large block written a piece at a time: its digest and its zstd frame grow as
// its text is written, and the text itself is never held whole. The frame holds
// the same text as one compressed at once; it only lacks the text's length in its
// header, which the store keeps beside it.
class BlockPacker {
 public:
  BlockPacker() : context_(ZSTD_createCCtx(), &ZSTD_freeCCtx) {
    if (!context_) {
      failure_ = msg::kZstdOutOfMemory;
    } else if (const std::size_t set = ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel,
                                                              kContentZstdLevel);
               ZSTD_isError(set)) {
      failure_ = ZSTD_getErrorName(set);
    }
  }

  void add(std::string_view piece) {
    pending_ += piece;
    if (pending_.size() >= kPiece) flush(ZSTD_e_continue);
  }

  // A text as a JSON string, escaped a piece at a time: the escape of a byte never
  // depends on its neighbours, so the pieces join into the text's whole escape.
  void add_escaped(std::string_view text) {
    add("\"");
    for (std::size_t from = 0; from < text.size(); from += kPiece) {
      escaped_.clear();
      core::append_json_string(escaped_, text.substr(from, kPiece));
      add(std::string_view(escaped_).substr(1, escaped_.size() - 2));
    }
    add("\"");
  }

  // The digest and the block of everything added.
  std::expected<std::pair<std::string, ContentBlock>, std::string> finish() {
    flush(ZSTD_e_end);
    if (failure_) return std::unexpected(*failure_);
    if (bytes_ > kMaxBlockBytes) return std::unexpected(msg::kBlockTooLarge);
    frame_.shrink_to_fit();
    return std::pair{digest_.hex(), ContentBlock(std::move(frame_), bytes_)};
  }

  // Pieces of this size are hashed and compressed as they come.
  static constexpr std::size_t kPiece = 256 * 1024;

 private:
  void flush(ZSTD_EndDirective mode) {
    if (failure_) {
      pending_.clear();
      return;
    }
    digest_.update(pending_);
    bytes_ += pending_.size();
    ZSTD_inBuffer input{pending_.data(), pending_.size(), 0};
    const std::size_t room = ZSTD_CStreamOutSize();
    for (;;) {
      const std::size_t start = frame_.size();
      frame_.resize(start + room);
      ZSTD_outBuffer output{frame_.data() + start, room, 0};
      const std::size_t left = ZSTD_compressStream2(context_.get(), &output, &input, mode);
      frame_.resize(start + output.pos);
      if (ZSTD_isError(left)) {
        failure_ = ZSTD_getErrorName(left);
        break;
      }
      const bool done = mode == ZSTD_e_end ? left == 0 : input.pos == input.size;
      if (done) break;
    }
    pending_.clear();
  }

  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context_;
  core::Sha256 digest_;
  std::string pending_;
  std::string escaped_;
  std::string frame_;
  std::size_t bytes_ = 0;
  std::optional<std::string> failure_;
};

// An object's members in the written key order; most objects are small and
// are ordered on the stack.
class SortedMembers {
 public:
  explicit SortedMembers(const json::object& object) {
    if (object.size() > kOnStack) {
      heap_.resize(object.size());
      members_ = heap_.data();
    }
    for (const auto& member : object) members_[count_++] = &member;
    // char_traits<char> compares as unsigned bytes, the order the writer puts keys in.
    auto by_key = [](const json::key_value_pair* a, const json::key_value_pair* b) { return a->key() < b->key(); };
    if (!std::is_sorted(members_, members_ + count_, by_key)) std::sort(members_, members_ + count_, by_key);
  }
  SortedMembers(const SortedMembers&) = delete;
  SortedMembers& operator=(const SortedMembers&) = delete;
  const json::key_value_pair* const* begin() const { return members_; }
  const json::key_value_pair* const* end() const { return members_ + count_; }
  bool empty() const { return count_ == 0; }

 private:
  static constexpr std::size_t kOnStack = 16;
  const json::key_value_pair* stack_[kOnStack];
  std::vector<const json::key_value_pair*> heap_;
  const json::key_value_pair** members_ = stack_;
  std::size_t count_ = 0;
};

// Writes a record's line straight from the record, in one walk: every value is
// written once, by the JSON writer's rules, and a value that moves to the content
// store is written as null where it was. Nothing of the record is copied but the
// texts of the values that move, which become their blocks. The same text found
// twice in one record, as the body the client sent and the body sent upstream
// often are, is hashed once.
class LineWriter {
 public:
  // `release`: the record is the caller's own, and the values at the released
  // places are let go of as they are written (see take_record_line).
  LineWriter(ContentRefs& refs, ContentBlocks& blocks, bool release = false, bool sent_as_received = false,
             bool normalized_as_received = false)
      : refs_(refs), blocks_(blocks), release_(release), pack_(release) {
    if (sent_as_received || normalized_as_received) alike_places_.push_back(kClientBody);
    if (sent_as_received) alike_places_.push_back(kSentBody);
    if (normalized_as_received) alike_places_.push_back(kNormalizedBody);
  }

  // The place `repeat` is null and is given the block `first` is written to;
  // resolved after the places the record itself repeats, which `first` may be one of.
  void repeat(std::string_view repeat, std::string_view first) { told_repeats_.emplace_back(repeat, first); }

  std::expected<std::vector<WrittenMember>, std::string> members(const json::object& record) {
    if (release_) let_go_of_repeats(record);
    repeats_.insert(repeats_.end(), told_repeats_.begin(), told_repeats_.end());
    if (!alike_places_.empty()) {
      const json::value* request = record.if_contains("request");
      const json::object* holder = request != nullptr ? request->if_object() : nullptr;
      client_body_ = holder != nullptr ? holder->if_contains("body") : nullptr;
    }
    std::vector<WrittenMember> line;
    line.reserve(record.size());
    // Each member is written into the thread's own buffer and copied out at its
    // size: grown from nothing, a member holding the short messages of a long
    // conversation would be allocated and copied again at every doubling.
    std::string& text = buffers().member;
    for (const json::key_value_pair* member : SortedMembers(record)) {
      const std::string_view key = key_view(member->key());
      pointer_.clear();
      append_pointer_key(pointer_, key);
      text.clear();
      core::append_json_string(text, key);
      text.push_back(':');
      if (auto written = write_outside(text, member->value()); !written) {
        buffers().let_go_if_large();
        return std::unexpected(written.error());
      }
      line.emplace_back(std::string(key), std::string(text));
    }
    buffers().let_go_if_large();
    for (const auto& [repeat, first] : repeats_) refs_[repeat] = refs_.at(first);
    return line;
  }

 private:
  // The stream as received and as relayed are most often the same text: before
  // anything is written, each large text at the released places that repeats
  // one found before is let go of, and given that one's block once it is written.
  // Only what moves whole is looked at, as the walk below takes it.
  void let_go_of_repeats(const json::object& record) {
    std::vector<std::pair<std::string, const json::string*>> found;
    for (std::string_view place : kReleasedPlaces) {
      const auto slash = place.find('/', 1);
      const json::value* outer = record.if_contains(place.substr(1, slash - 1));
      const json::object* holder = outer != nullptr ? outer->if_object() : nullptr;
      const json::value* value = holder != nullptr ? holder->if_contains(place.substr(slash + 1)) : nullptr;
      if (value == nullptr) continue;
      pointer_.assign(place);
      find_repeats(*value, false, found);
    }
  }

  void find_repeats(const json::value& value, bool force,
                    std::vector<std::pair<std::string, const json::string*>>& found) {
    if (const json::string* text = value.if_string()) {
      if (text->size() < kLargeText) return;
      for (const auto& [first, earlier] : found) {
        if (*earlier == *text) {
          repeats_.emplace_back(pointer_, first);
          const_cast<json::value&>(value) = nullptr;  // at a released place of the caller's own record
          return;
        }
      }
      found.emplace_back(pointer_, text);
      return;
    }
    if (force) return;
    if (const json::array* items = value.if_array()) {
      for (std::size_t i = 0; i < items->size(); ++i) {
        const std::size_t mark = enter(i);
        find_repeats((*items)[i], true, found);
        pointer_.resize(mark);
      }
    } else if (const json::object* object = value.if_object()) {
      for (const auto& entry : *object) {
        const std::size_t mark = pointer_.size();
        append_pointer_key(pointer_, key_view(entry.key()));
        find_repeats(entry.value(), false, found);
        pointer_.resize(mark);
      }
    }
  }

  // A value at pointer_ outside the offload places; only an object that holds one is looked into.
  std::expected<void, std::string> write_outside(std::string& out, const json::value& value) {
    if (std::find(alike_places_.begin(), alike_places_.end(), pointer_) != alike_places_.end()) {
      if (alike_text_) {
        out += *alike_text_;
        copy_alike_refs();
        return {};
      }
      // A place the record left null for the client's body, which is written
      // before it in key order ("normalizedRequest"), is written from that body.
      const json::value& body = value.is_null() && client_body_ != nullptr ? *client_body_ : value;
      const std::size_t mark = out.size();
      auto written = write_place(out, body, false);
      if (written) {
        alike_text_ = out.substr(mark);
        alike_written_at_ = pointer_;
      }
      return written;
    }
    if (is_offload_place(pointer_)) {
      const bool releasing = release_ && is_released_place(pointer_);
      releasing_ = releasing;
      auto written = write_place(out, value, false);
      releasing_ = false;
      return written;
    }
    const json::object* object = value.if_object();
    if (object == nullptr || !holds_offload_place(pointer_)) {
      core::append_json(out, value);
      return {};
    }
    return write_object(out, *object, [this](std::string& to, const json::value& member) {
      return write_outside(to, member);
    });
  }

  // A value at or under an offload place: an array element, or a string, whose
  // text is long enough moves whole; anything else is looked into.
  std::expected<void, std::string> write_place(std::string& out, const json::value& value, bool force) {
    if (force || value.is_string()) {
      if (const json::string* text = value.if_string(); text != nullptr && text->size() >= kLargeText) {
        // A large text the record already moved (the body the client sent and the
        // body sent upstream, the stream as received and as relayed) is known by
        // its own bytes: it is not written out again only to be found the same.
        const std::string_view raw(text->data(), text->size());
        const std::size_t raw_key = plain_hash(raw);
        auto [first, last] = raw_taken_.equal_range(raw_key);
        for (; first != last; ++first) {
          if (same_escaped(first->second->second.text, raw)) {
            refs_[pointer_] = first->second->first;
            out += "null";
            release(value);
            return {};
          }
        }
        if (pack_ && text->size() >= kPackedFrom) {
          BlockPacker packer;
          packer.add_escaped(raw);
          release(value);
          return place_packed(out, packer);
        }
        // Room for a few escapes at once: growing by doubling would hold the text twice.
        std::string whole;
        whole.reserve(estimated_text_bytes(value));
        core::append_json(whole, value);
        release(value);
        if (whole.size() > kMaxBlockBytes) return std::unexpected(msg::kBlockTooLarge);
        raw_taken_.emplace(raw_key, take(std::move(whole)));
        out += "null";
        return {};
      }
      if (releasing_ && !value.is_string()) {
        // Written piece by piece, each text let go of once it is in the block: the
        // value and its block are never both held whole. Room for the whole text
        // is taken at once, so that growing never holds two buffers either.
        const std::size_t estimated = estimated_text_bytes(value);
        if (pack_ && estimated >= kPackedFrom) {
          BlockPacker packer;
          std::string& pieces = buffers().scratch;
          pieces.clear();
          write_whole(pieces, value, &packer);
          packer.add(pieces);
          pieces.clear();
          return place_packed(out, packer);
        }
        std::string whole;
        whole.reserve(estimated);
        write_whole(whole, value);
        return place_text(out, std::move(whole));
      }
      // Most values here are a message of a conversation, of a kilobyte or two:
      // written into the thread's buffer, which keeps its room, and copied into a
      // block of their own size only when the record has not moved the same text.
      std::string& scratch = buffers().scratch;
      scratch.clear();
      core::append_json(scratch, value);
      release(value);
      if (scratch.size() < kMinBlockBytes) {
        out += scratch;
        return {};
      }
      if (scratch.size() > kMaxBlockBytes) return std::unexpected(msg::kBlockTooLarge);
      // A large one is not copied: the buffer becomes its block, and the next value
      // grows a new one.
      if (scratch.size() >= kLargeText) {
        take(std::exchange(scratch, std::string()));
      } else {
        take_copy(scratch);
      }
      out += "null";
      return {};
    }
    if (const json::array* items = value.if_array()) {
      if (items->empty()) {
        out += "[]";
        return {};
      }
      // Each element of a conversation's list is most often a message that moves:
      // room for their references is made at once, not by a rehash of every
      // reference so far at each doubling.
      refs_.reserve(refs_.size() + std::min(items->size(), kRefsReservedAtOnce));
      out.push_back('[');
      for (std::size_t i = 0; i < items->size(); ++i) {
        if (i != 0) out.push_back(',');
        const std::size_t mark = enter(i);
        auto written = write_place(out, (*items)[i], true);
        pointer_.resize(mark);
        if (!written) return written;
      }
      out.push_back(']');
      return {};
    }
    if (const json::object* object = value.if_object()) {
      return write_object(out, *object, [this](std::string& to, const json::value& member) {
        return write_place(to, member, false);
      });
    }
    core::append_json(out, value);
    return {};
  }

  template <typename WriteMember>
  std::expected<void, std::string> write_object(std::string& out, const json::object& object, WriteMember write) {
    const SortedMembers sorted(object);
    if (sorted.empty()) {
      out += "{}";
      return {};
    }
    out.push_back('{');
    bool first = true;
    for (const json::key_value_pair* member : sorted) {
      if (!first) out.push_back(',');
      first = false;
      const std::string_view key = key_view(member->key());
      core::append_json_string(out, key);
      out.push_back(':');
      const std::size_t mark = pointer_.size();
      append_pointer_key(pointer_, key);
      auto written = write(out, member->value());
      pointer_.resize(mark);
      if (!written) return written;
    }
    out.push_back('}');
    return {};
  }

  // A written value at pointer_: inline when short, else moved into a block.
  std::expected<void, std::string> place_text(std::string& out, std::string text) {
    if (text.size() < kMinBlockBytes) {
      out += text;
      return {};
    }
    if (text.size() > kMaxBlockBytes) return std::unexpected(msg::kBlockTooLarge);
    take(std::move(text));
    out += "null";
    return {};
  }

  // The text becomes the block as it is.
  ContentBlocks::iterator take(std::string&& text) {
    return take_text(text, [&text] { return std::move(text); });
  }

  // The block gets a copy of the text, sized to it.
  ContentBlocks::iterator take_copy(std::string_view text) {
    return take_text(text, [text] { return std::string(text); });
  }

  // `make_text` gives the block's text; it is not called for a text this record
  // already moved.
  template <typename MakeText>
  ContentBlocks::iterator take_text(std::string_view text, MakeText make_text) {
    const std::size_t key = plain_hash(text);
    auto [first, last] = taken_.equal_range(key);
    for (; first != last; ++first) {
      if (first->second->second.text == text) {
        refs_[pointer_] = first->second->first;
        return first->second;
      }
    }
    std::string hash = block_digest(text, key);
    refs_[pointer_] = hash;
    auto block = blocks_.find(hash);
    if (block == blocks_.end()) block = blocks_.emplace(std::move(hash), make_text()).first;
    taken_.emplace(key, block);
    return block;
  }

  // The buffers a stager thread writes lines and values into, kept from record to
  // record; one that a rare large value grew is let go of.
  struct Buffers {
    std::string member;
    std::string scratch;
    void let_go_if_large() {
      constexpr std::size_t kKeptBytes = 1024 * 1024;
      if (member.capacity() > kKeptBytes) std::string().swap(member);
      if (scratch.capacity() > kKeptBytes) std::string().swap(scratch);
    }
  };
  static Buffers& buffers() {
    thread_local Buffers kept;
    return kept;
  }

  // A block packed as it was written, at pointer_: only its frame is kept, once.
  std::expected<void, std::string> place_packed(std::string& out, BlockPacker& packer) {
    auto packed = packer.finish();
    if (!packed) return std::unexpected(packed.error());
    refs_[pointer_] = packed->first;
    blocks_.try_emplace(std::move(packed->first), std::move(packed->second));
    out += "null";
    return {};
  }

  // Writes the value as core::append_json does, releasing each text once written.
  // With a packer what is written goes on to it a piece at a time, and a long text
  // goes to it straight from where it lies.
  void write_whole(std::string& out, const json::value& value, BlockPacker* packer = nullptr) {
    if (const json::array* items = value.if_array()) {
      if (items->empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const json::value& item : *items) {
        if (!first) out.push_back(',');
        first = false;
        write_whole(out, item, packer);
      }
      out.push_back(']');
      return;
    }
    if (const json::object* object = value.if_object()) {
      const SortedMembers sorted(*object);
      if (sorted.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const json::key_value_pair* member : sorted) {
        if (!first) out.push_back(',');
        first = false;
        core::append_json_string(out, key_view(member->key()));
        out.push_back(':');
        write_whole(out, member->value(), packer);
      }
      out.push_back('}');
      return;
    }
    const json::string* text = value.if_string();
    if (packer != nullptr && text != nullptr && text->size() >= BlockPacker::kPiece) {
      packer->add(out);
      out.clear();
      packer->add_escaped({text->data(), text->size()});
    } else {
      core::append_json(out, value);
    }
    release(value);
    if (packer != nullptr && out.size() >= BlockPacker::kPiece) {
      packer->add(out);
      out.clear();
    }
  }

  // The value's text once written, about: its texts with room for some escapes.
  static std::size_t estimated_text_bytes(const json::value& value) {
    if (const json::string* text = value.if_string()) return text->size() + text->size() / 8 + 2;
    std::size_t bytes = 2;
    if (const json::array* items = value.if_array()) {
      for (const json::value& item : *items) bytes += estimated_text_bytes(item) + 1;
    } else if (const json::object* object = value.if_object()) {
      for (const auto& member : *object) bytes += member.key().size() + 4 + estimated_text_bytes(member.value());
    } else {
      bytes += 24;
    }
    return bytes;
  }

  // Whether `text` is the written form of `raw`, compared a piece at a time.
  bool same_escaped(std::string_view text, std::string_view raw) {
    if (text.size() < raw.size() + 2 || text.front() != '"' || text.back() != '"') return false;
    std::size_t at = 1;
    for (std::size_t from = 0; from < raw.size(); from += kComparePiece) {
      piece_.clear();
      core::append_json_string(piece_, raw.substr(from, kComparePiece));
      const std::string_view escaped = std::string_view(piece_).substr(1, piece_.size() - 2);
      if (text.compare(at, escaped.size(), escaped) != 0) return false;
      at += escaped.size();
    }
    return at + 1 == text.size();
  }

  // Only a record that is the caller's own is changed, and only at the released
  // places, which nothing reads once its line is written.
  void release(const json::value& value) {
    if (releasing_) const_cast<json::value&>(value) = nullptr;
  }

  // The references of the body written first, under the place at pointer_; a key
  // that merely begins the same ("/request/bodyX") is told apart by what follows.
  void copy_alike_refs() {
    std::vector<std::pair<std::string, json::value>> copies;
    for (const auto& entry : refs_) {
      const std::string_view place = key_view(entry.key());
      if (!place.starts_with(alike_written_at_)) continue;
      const std::string_view rest = place.substr(alike_written_at_.size());
      if (!rest.empty() && rest.front() != '/') continue;
      copies.emplace_back(std::string(pointer_).append(rest), entry.value());
    }
    refs_.reserve(refs_.size() + copies.size());
    for (auto& [place, hash] : copies) refs_[place] = std::move(hash);
  }

  std::size_t enter(std::size_t index) {
    const std::size_t mark = pointer_.size();
    append_pointer_index(pointer_, index);
    return mark;
  }

  // Texts from this size on are compared by their own bytes before being written.
  static constexpr std::size_t kLargeText = 64 * 1024;
  // A block from this size on is packed as it is written, when the caller asks.
  static constexpr std::size_t kPackedFrom = 1024 * 1024;
  static constexpr std::size_t kComparePiece = 64 * 1024;
  // The most room made at once for a list's references: a long list of short
  // values (numbers, say) stays in the line and makes none.
  static constexpr std::size_t kRefsReservedAtOnce = 256;
  static constexpr std::string_view kClientBody = "/request/body";
  static constexpr std::string_view kSentBody = "/upstream/requestBody";
  static constexpr std::string_view kNormalizedBody = "/normalizedRequest";

  std::string pointer_;
  std::string piece_;
  ContentRefs& refs_;
  ContentBlocks& blocks_;
  const bool release_;
  // Large blocks are packed as they are written: the writer stages records side by
  // side, and a large text and its block would otherwise both be held whole.
  const bool pack_;
  bool releasing_ = false;  // writing at a released place
  // The client body and the bodies the caller knows to be written as it is; the
  // first of them written ("normalizedRequest", "request", "upstream" in key
  // order) gives the others its text and references.
  std::vector<std::string_view> alike_places_;
  const json::value* client_body_ = nullptr;  // at "/request/body", when there are bodies alike
  std::optional<std::string> alike_text_;
  std::string alike_written_at_;
  // The blocks this record moved, by the plain hash of their texts.
  std::unordered_multimap<std::size_t, ContentBlocks::iterator> taken_;
  // Places whose large text repeated the one at another place, and that place.
  std::vector<std::pair<std::string, std::string>> repeats_;
  std::vector<std::pair<std::string, std::string>> told_repeats_;
  // The blocks of the large texts this record moved, by the plain hash of the texts' own bytes.
  std::unordered_multimap<std::size_t, ContentBlocks::iterator> raw_taken_;
};

}  // namespace

std::expected<void, std::string> offload_trace_content(json::value& value, const std::string& pointer, bool force,
                                                       ContentRefs& refs, ContentBlocks& blocks) {
  return OffloadWalk(pointer, refs, blocks).move_out(value, force);
}

namespace {

// The frames of blocks lately compressed, by digest. Clients without a session
// key make a new store with every request, and each such store gets the whole
// conversation again: compressing the same messages over and over was most of
// what a new store cost. A digest names one text, and the frame is what the
// compression of that text gives, so a remembered frame is stored as it is.
constexpr std::size_t kRememberedFrameBytes = 256 * 1024;

class BlockFrames {
 public:
  using Frame = std::shared_ptr<const std::string>;

  Frame find(const std::string& hash) {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(hash);
    if (found == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->frame;
  }

  void remember(const std::string& hash, Frame frame) {
    std::list<Entry> forgotten;  // freed outside the lock
    std::lock_guard lock(mutex_);
    if (index_.contains(hash)) return;
    bytes_ += frame->size();
    entries_.push_front({hash, std::move(frame)});
    index_.emplace(entries_.front().hash, entries_.begin());
    while (bytes_ > kBudget) {
      const auto oldest = std::prev(entries_.end());
      index_.erase(oldest->hash);
      bytes_ -= oldest->frame->size();
      forgotten.splice(forgotten.end(), entries_, oldest);
    }
  }

  void forget_all() {
    std::list<Entry> forgotten;  // freed outside the lock
    std::lock_guard lock(mutex_);
    forgotten.swap(entries_);
    decltype(index_)().swap(index_);
    bytes_ = 0;
  }

 private:
  static constexpr std::size_t kBudget = 2 * 1024 * 1024;
  struct Entry {
    std::string hash;
    Frame frame;
  };
  std::mutex mutex_;
  std::list<Entry> entries_;  // guarded by mutex_, the most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views of the entries' hashes
  std::size_t bytes_ = 0;  // guarded by mutex_
};

BlockFrames& block_frames() {
  // Never destroyed: the writer's threads may still store a batch while the process ends.
  static BlockFrames* frames = new BlockFrames;
  return *frames;
}

// Adds the blocks the store does not hold yet, inside the caller's transaction.
// One compression context serves the whole batch, and SQLite reads the digest and
// the frame where they are: a block of many megabytes is not copied once more.
// A block packed as it was written goes in as its frame.
// A store made in this transaction (`empty`) holds none of them, and the digests
// of a map are distinct: nothing is looked up, and no statement is compiled for it.
std::expected<void, std::string> insert_blocks(sqlite3* db, const ContentBlocks& blocks, bool empty = false,
                                               const KnownBlocks* known = nullptr) {
  std::optional<Statement> exists;
  if (!empty) {
    exists.emplace(db, "SELECT EXISTS(SELECT 1 FROM content WHERE hash=?1)");
    if (!exists->ok()) return std::unexpected(sqlite_message(db));
  }
  Statement insert(db, "INSERT INTO content VALUES (?1,?2,?3)");
  if (!insert.ok()) return std::unexpected(sqlite_message(db));
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> compressor(nullptr, &ZSTD_freeCCtx);
  // Room for the worst case, left unwritten: a zero fill would touch a block's
  // size in pages that the frame, far smaller for a text, never uses.
  std::unique_ptr<char[]> frame;
  std::size_t frame_room = 0;
  for (const auto& [hash, block] : blocks) {
    if (known != nullptr && known->holds(hash)) continue;
    if (exists) {
      sqlite3_reset(exists->get());
      sqlite3_bind_text(exists->get(), 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
      if (sqlite3_step(exists->get()) != SQLITE_ROW) return std::unexpected(sqlite_message(db));
      const bool held = sqlite3_column_int(exists->get(), 0) != 0;
      sqlite3_reset(exists->get());
      sqlite3_clear_bindings(exists->get());
      if (held) continue;
    }

    const std::string& text = block.text;
    BlockFrames::Frame remembered = block.packed_bytes ? nullptr : block_frames().find(hash);
    const void* data = nullptr;
    std::size_t size = 0;
    if (block.packed_bytes) {
      data = text.data();
      size = text.size();
    } else if (remembered) {
      data = remembered->data();
      size = remembered->size();
    } else {
      if (!compressor) {
        compressor.reset(ZSTD_createCCtx());
        if (!compressor) return std::unexpected(std::string(msg::kZstdOutOfMemory));
      }
      if (const std::size_t bound = ZSTD_compressBound(text.size()); bound > frame_room) {
        frame = std::make_unique_for_overwrite<char[]>(bound);
        frame_room = bound;
      }
      size = ZSTD_compressCCtx(compressor.get(), frame.get(), frame_room, text.data(), text.size(),
                               kContentZstdLevel);
      if (ZSTD_isError(size)) return std::unexpected(std::string(ZSTD_getErrorName(size)));
      data = frame.get();
      if (size <= kRememberedFrameBytes) block_frames().remember(hash, std::make_shared<const std::string>(frame.get(), size));
    }
    sqlite3_bind_text(insert.get(), 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert.get(), 2, static_cast<sqlite3_int64>(block.bytes()));
    sqlite3_bind_blob(insert.get(), 3, data, static_cast<int>(size), SQLITE_STATIC);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) return std::unexpected(sqlite_message(db));
    // Bound where they are, the digest and the frame are let go before either changes.
    sqlite3_reset(insert.get());
    sqlite3_clear_bindings(insert.get());
  }
  return {};
}

// The bytes of a store with the schema and version and no rows are made once
// per process: a new store starts from a copy of them, in memory SQLite frees,
// instead of compiling and running its CREATE statements. Null when SQLite had
// no memory; the next store tries again.
unsigned char* copy_of_empty_store(sqlite3_int64& size) {
  auto make = [] {
    std::string bytes;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    ContentStoreConnection connection(db);
    if (rc != SQLITE_OK) return bytes;
    const std::string script = std::string("BEGIN;") + kTables + "COMMIT;";
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return bytes;
    sqlite3_int64 made = 0;
    unsigned char* data = sqlite3_serialize(db, "main", &made, 0);
    if (data != nullptr) bytes.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(made));
    sqlite3_free(data);
    return bytes;
  };
  static std::mutex mutex;
  static std::string image;  // guarded by mutex
  std::lock_guard lock(mutex);
  if (image.empty()) image = make();
  if (image.empty()) return nullptr;
  auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
  if (copy == nullptr) return nullptr;
  std::copy(image.begin(), image.end(), copy);
  size = static_cast<sqlite3_int64>(image.size());
  return copy;
}

// Above this many bytes of blocks a new store is built in its file by SQLite, a
// page at a time, instead of whole in memory beside the blocks' own texts.
constexpr std::uint64_t kStoreBuiltInMemoryBytes = 8 * 1024 * 1024;

// The in-memory connection a thread builds new stores in. A session without a
// key makes a store with every request, and opening a connection cost more than
// building a small store in it: SQLite registers its built-in modules and
// functions with each. Between builds it holds the empty image, not the last store.
class StoreBuilder {
 public:
  StoreBuilder(const StoreBuilder&) = delete;
  StoreBuilder& operator=(const StoreBuilder&) = delete;
  ~StoreBuilder() { sqlite3_close_v2(db_); }

  // This thread's builder holding the empty image; none when SQLite could not
  // make one, with the reason.
  static std::expected<StoreBuilder*, std::string> of_this_thread() {
    std::unique_ptr<StoreBuilder>& builder = of_this_thread_slot();
    if (!builder) {
      sqlite3* db = nullptr;
      const int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
      std::unique_ptr<StoreBuilder> made(new StoreBuilder(db));
      if (rc != SQLITE_OK) return std::unexpected(sqlite_message(db));
      if (auto emptied = made->empty(); !emptied) return std::unexpected(emptied.error());
      builder = std::move(made);
    }
    return builder.get();
  }

  // Drops this thread's builder, after a build that failed part way: the next
  // build starts from a new connection rather than from whatever this one holds.
  static void drop_this_threads() { of_this_thread_slot().reset(); }

  sqlite3* db() const { return db_; }

  // The empty image in place of whatever the connection holds, which SQLite frees.
  std::expected<void, std::string> empty() {
    sqlite3_int64 size = 0;
    unsigned char* copy = copy_of_empty_store(size);
    if (copy == nullptr) return std::unexpected(std::string(msg::kSqliteOutOfMemory));
    // SQLite frees the copy with the database it replaces it with (also when this
    // fails), and grows it as pages are added.
    if (sqlite3_deserialize(db_, "main", copy, size, size,
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) != SQLITE_OK) {
      return std::unexpected(sqlite_message(db_));
    }
    return {};
  }

 private:
  explicit StoreBuilder(sqlite3* db) : db_(db) {}
  static std::unique_ptr<StoreBuilder>& of_this_thread_slot() {
    thread_local std::unique_ptr<StoreBuilder> builder;
    return builder;
  }
  sqlite3* db_;
};

// A new store's whole database, built in memory from the empty image with the
// blocks in it: what SQLite would have written to the file page by page. Its
// bytes are the builder's, read where they are until the store is let go of.
class StoreInMemory {
 public:
  static std::expected<StoreInMemory, std::string> build(const ContentBlocks& blocks) {
    auto builder = StoreBuilder::of_this_thread();
    if (!builder) return std::unexpected(builder.error());
    StoreInMemory store(*builder);
    sqlite3* db = (*builder)->db();
    if (sqlite3_exec(db, "PRAGMA journal_mode=OFF;BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected(sqlite_message(db));
    }
    if (auto inserted = insert_blocks(db, blocks, true); !inserted) return std::unexpected(inserted.error());
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(sqlite_message(db));
    sqlite3_int64 bytes = 0;
    const unsigned char* data = sqlite3_serialize(db, "main", &bytes, SQLITE_SERIALIZE_NOCOPY);
    if (data == nullptr) return std::unexpected(std::string(msg::kSqliteOutOfMemory));
    store.bytes_ = std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(bytes));
    store.built_ = true;
    return store;
  }

  StoreInMemory(StoreInMemory&& other) noexcept
      : builder_(std::exchange(other.builder_, nullptr)), bytes_(other.bytes_), built_(other.built_) {}
  StoreInMemory& operator=(StoreInMemory&&) = delete;
  ~StoreInMemory() {
    if (builder_ == nullptr) return;
    // A build that failed part way may have left a transaction open: its
    // connection goes, and the next build opens another.
    if (!built_ || !builder_->empty()) StoreBuilder::drop_this_threads();
  }

  std::string_view bytes() const { return bytes_; }

 private:
  explicit StoreInMemory(StoreBuilder* builder) : builder_(builder) {}
  StoreBuilder* builder_;
  std::string_view bytes_;
  bool built_ = false;
};

struct OpenUnfinished {
  platform::UniqueFd file;
  platform::FileIdentity identity;
};

// The unfinished file of a new store. One found there was left by a crash while
// the session's store was built: only the writer, which holds the session, ever
// writes it.
std::expected<OpenUnfinished, int> create_unfinished(const fs::path& unfinished) {
  auto file = platform::create_exclusive(unfinished, 0600);
  if (!file && file.error() == EEXIST) {
    if (auto info = platform::entry_info(unfinished); info && info->kind == platform::EntryKind::regular) {
      std::error_code ec;
      fs::remove(unfinished, ec);
      file = platform::create_exclusive(unfinished, 0600);
    }
  }
  if (!file) return std::unexpected(file.error());
  auto identity = platform::identity_of(file->get());
  if (!identity) {
    std::error_code ec;
    fs::remove(unfinished, ec);
    return std::unexpected(identity.error());
  }
  return OpenUnfinished{std::move(*file), *identity};
}

// The file `made_ahead` names, open, while it is still that file; nothing otherwise.
std::optional<OpenUnfinished> open_made_ahead(const fs::path& unfinished, const UnfinishedStore& made_ahead) {
  auto file = platform::open_existing_for_write(unfinished);
  if (!file) return std::nullopt;
  auto identity = platform::identity_of(file->get());
  if (!identity || *identity != made_ahead.identity) return std::nullopt;
  return OpenUnfinished{std::move(*file), *identity};
}

// A new store is written whole under a name no reader looks at, synced once and
// only then given its own name: a session without a key makes a store with every
// request, and SQLite creating it in place (its journal, a write and a look for
// companions per page, the syncs) cost more than the blocks. The database of
// all but a large store is built in memory and written with one write, which
// also spares the file's opening by SQLite. A crash part way leaves only the
// unfinished name, which nobody reads and the next opening of the folder
// removes. The name is made durable by the caller's folder sync. The file is the
// same database a journaled creation leaves behind: the journal mode is not kept
// in it. The unfinished file is `made_ahead`'s when there is one.
std::expected<std::uint64_t, std::string> create_store_with_blocks(const fs::path& session_path,
                                                                   const ContentBlocks& blocks,
                                                                   std::optional<UnfinishedStore>* made_ahead) {
  const auto files = store_files(session_path);
  const fs::path& store = files.front();
  // Companions of a store that is gone belong to nothing; a journal left beside
  // the new file would be rolled back into it by the next opening.
  for (auto file = std::next(files.begin()); file != files.end(); ++file) {
    auto info = platform::entry_info(*file);
    if (!info) return std::unexpected(core::io_error_text(info.error()));
    if (info->kind == platform::EntryKind::absent) continue;
    if (info->kind != platform::EntryKind::regular) return std::unexpected(msg::kContentStoreNotRegular);
    std::error_code ec;
    fs::remove(*file, ec);
    if (ec) return std::unexpected(core::io_error_text(ec.value()));
  }
  std::uint64_t block_bytes = 0;
  for (const auto& block : blocks) block_bytes += block.second.bytes();
  std::optional<StoreInMemory> built;
  if (block_bytes <= kStoreBuiltInMemoryBytes) {
    auto made = StoreInMemory::build(blocks);
    if (!made) return std::unexpected(made.error());
    built.emplace(std::move(*made));
  }

  const fs::path unfinished = unfinished_content_store_path(session_path);
  std::optional<OpenUnfinished> opened;
  if (made_ahead != nullptr && *made_ahead) {
    opened = open_made_ahead(unfinished, **made_ahead);
    if (opened) made_ahead->reset();
  }
  if (!opened) {
    auto created = create_unfinished(unfinished);
    if (!created) return std::unexpected(core::io_error_text(created.error()));
    opened.emplace(std::move(*created));
  }
  platform::UniqueFd& file = opened->file;
  const platform::FileIdentity identity = opened->identity;
  auto discard = [&](std::string message) -> std::expected<std::uint64_t, std::string> {
    platform::remove_if_same_file(unfinished, identity);
    return std::unexpected(std::move(message));
  };
  if (built) {
    if (auto written = platform::write_all(file.get(), built->bytes()); !written) {
      return discard(core::io_error_text(written.error()));
    }
  } else {
    // Nobody else opens an unfinished store: SQLite's file locks, a dozen system
    // calls, guard nothing here. The file it writes is the same.
    auto connection = open_connection(unfinished, true, "unix-none");
    if (!connection) return discard(connection.error());
    sqlite3* db = connection->get();
    const std::string script =
        std::string("PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF;BEGIN;") + kTables;
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return discard(sqlite_message(db));
    if (auto inserted = insert_blocks(db, blocks, true); !inserted) return discard(inserted.error());
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return discard(sqlite_message(db));
  }
  if (auto synced = platform::sync_fd(file.get()); !synced) return discard(core::io_error_text(synced.error()));
  if (int code = file.close(); code != 0) return discard(core::io_error_text(code));
  const std::uint64_t bytes = built ? built->bytes().size() : regular_file_bytes(unfinished);
  if (auto renamed = platform::rename_no_replace(unfinished, store); !renamed) {
    return discard(core::io_error_text(renamed.error()));
  }
  return bytes;
}

}  // namespace

fs::path unfinished_content_store_path(const fs::path& session_path) {
  fs::path store = content_store_path(session_path);
  store += kUnfinishedStoreSuffix;
  return store;
}

std::optional<UnfinishedStore> make_unfinished_store(const fs::path& session_path) {
  auto created = create_unfinished(unfinished_content_store_path(session_path));
  if (!created) return std::nullopt;
  return UnfinishedStore{created->identity};
}

void drop_unfinished_store(const fs::path& session_path, const UnfinishedStore& made) {
  platform::remove_if_same_file(unfinished_content_store_path(session_path), made.identity);
}

std::expected<StoredBlocks, std::string> store_content_blocks(const fs::path& session_path,
                                                              const ContentBlocks& blocks, bool sync_new_name,
                                                              std::optional<UnfinishedStore>* made_ahead) {
  if (blocks.empty()) return StoredBlocks{};
  const fs::path store = content_store_path(session_path);
  auto info = platform::entry_info(store);
  if (!info) return std::unexpected(core::io_error_text(info.error()));
  if (info->kind == platform::EntryKind::absent) {
    // A new store would leave the references of earlier lines dangling.
    auto referenced = session_has_references(session_path);
    if (!referenced) return std::unexpected(referenced.error());
    if (*referenced) return std::unexpected(msg::kContentStoreMissing);
    auto created = create_store_with_blocks(session_path, blocks, made_ahead);
    if (!created) return std::unexpected(created.error());
    if (sync_new_name) {
      if (auto synced = platform::sync_folder(store.parent_path()); !synced) {
        return std::unexpected(core::io_error_text(synced.error()));
      }
    }
    return StoredBlocks{*created, true};
  }
  if (info->kind != platform::EntryKind::regular) return std::unexpected(msg::kContentStoreNotRegular);

  // A store that existed before this batch may be open from an earlier one. The
  // name is looked at before any open, so a connection is never kept under the
  // identity of a file that replaced the one it has open.
  const platform::FileIdentity identity{info->device, info->inode};
  std::optional<KeptStore> kept = open_stores().take(store, identity);
  if (kept && std::ranges::all_of(blocks, [&](const auto& block) { return kept->known.holds(block.first); })) {
    // The very file of the kept connection holds every block already: SQLite is not asked.
    open_stores().give_back(store, identity, std::move(*kept));
    return StoredBlocks{};
  }
  std::optional<ContentStoreConnection> connection;
  KnownBlocks known;
  if (kept) {
    connection.emplace(std::move(kept->connection));
    known = std::move(kept->known);
    kept.reset();
  }
  if (connection) {
    // SQLite's own look: the name still holds the very file the connection has open.
    int moved = 1;
    if (sqlite3_file_control(connection->get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved) {
      connection.reset();
    }
    // The store itself was looked at above; its companions are looked at here.
    const auto files = store_files(session_path);
    for (auto file = std::next(files.begin()); file != files.end(); ++file) {
      if (connection && !check_content_store_file(*file)) connection.reset();
    }
  }
  if (!connection) {
    auto opened = open_or_create_store(session_path, true, false);
    if (!opened) return std::unexpected(opened.error());
    connection.emplace(std::move(opened->connection));
    known = KnownBlocks();
  }
  sqlite3* db = connection->get();

  auto fail = [&](std::string message) -> std::expected<StoredBlocks, std::string> {
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(std::move(message));
  };
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlite_message(db));
  if (auto inserted = insert_blocks(db, blocks, false, &known); !inserted) return fail(inserted.error());
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlite_message(db));
  for (const auto& block : blocks) known.add(block.first);
  const std::uint64_t after = regular_file_bytes(store);
  // The connection is kept for the next batch; it holds its schema, not its pages.
  sqlite3_db_release_memory(db);
  open_stores().give_back(store, identity, KeptStore{std::move(*connection), std::move(known)});
  return StoredBlocks{after > info->size ? after - info->size : 0, false};
}

void forget_remembered_blocks() {
  block_digests().forget_all();
  block_frames().forget_all();
}

void close_idle_content_stores() { open_stores().close_all(); }

void remove_unfinished_content_stores(const fs::path& trace_root) {
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(trace_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(kUnfinishedStoreSuffix)) left.push_back(it->path());
  }
  for (const auto& path : left) {
    auto info = platform::entry_info(path);
    if (!info || info->kind != platform::EntryKind::regular) continue;
    std::error_code removed;
    fs::remove(path, removed);
  }
}

std::expected<void, std::string> write_content_blocks(const fs::path& session_path, json::object& record,
                                                      const ContentRefs& refs, const ContentBlocks& blocks) {
  if (auto stored = store_content_blocks(session_path, blocks); !stored) return std::unexpected(stored.error());
  record["_traceContent"] = json::object{{"refs", refs}, {"version", 1}};
  return {};
}

std::expected<void, std::string> offload_record_places(json::object& record, ContentRefs& refs, ContentBlocks& blocks) {
  json::value root(std::move(record));
  std::expected<void, std::string> result;
  for (std::string_view place : kOffloadPlaces) {
    json::value* value = resolve_pointer(root, place);
    if (value == nullptr) continue;
    result = offload_trace_content(*value, std::string(place), false, refs, blocks);
    if (!result) break;
  }
  record = std::move(root.get_object());
  return result;
}

std::expected<std::vector<WrittenMember>, std::string> offloaded_record_line(const json::object& record,
                                                                          ContentRefs& refs, ContentBlocks& blocks) {
  return LineWriter(refs, blocks).members(record);
}

std::expected<std::vector<WrittenMember>, std::string> take_record_line(json::object& record, ContentRefs& refs,
                                                                     ContentBlocks& blocks, bool sent_as_received,
                                                                     bool normalized_as_received,
                                                                     bool response_raw_as_upstream) {
  LineWriter writer(refs, blocks, true, sent_as_received, normalized_as_received);
  if (response_raw_as_upstream) writer.repeat(kResponseRawBody, kUpstreamRawBody);
  return writer.members(record);
}

std::expected<void, std::string> offload_record_content(const fs::path& session_path, json::object& record) {
  ContentRefs refs;
  ContentBlocks blocks;
  if (auto moved = offload_record_places(record, refs, blocks); !moved) return moved;
  if (refs.empty()) return {};
  return write_content_blocks(session_path, record, refs, blocks);
}

std::expected<json::value, std::string> resolve_trace_content(const fs::path& session_path, const json::value& record) {
  const json::value* content = member(&record, "_traceContent");
  if (content == nullptr) return record;
  const json::value* version = member(content, "version");
  if (!(version && (version->is_int64() || version->is_uint64()) && as_count(version) == 1u)) {
    return std::unexpected(msg::kContentRefVersionInvalid);
  }
  const json::object* refs = as_object(member(content, "refs"));
  if (refs == nullptr) return std::unexpected(msg::kContentRefsInvalid);

  auto connection = open_content_store(session_path, false);
  if (!connection) return std::unexpected(std::string(msg::kContentStoreUnreadable) + connection.error());
  sqlite3* db = connection->get();

  json::value restored = record;
  std::vector<std::pair<std::string, std::string>> ordered;
  for (const auto& entry : *refs) {
    auto hash = as_string(&entry.value());
    ordered.emplace_back(std::string(entry.key()), hash ? std::string(*hash) : std::string());
  }
  std::sort(ordered.begin(), ordered.end());

  Statement select(db, "SELECT bytes,zstd FROM content WHERE hash=?1");
  for (const auto& [pointer, hash] : ordered) {
    if (!is_hex_digest(hash)) return std::unexpected(msg::kContentHashInvalid);
    json::value* place = resolve_pointer(restored, pointer);
    if (place == nullptr || !place->is_null()) return std::unexpected(msg::kContentRefPlaceInvalid);

    auto missing = [&] { return std::unexpected(std::string(msg::kContentBlockMissing) + sqlite_message(db)); };
    if (!select.ok()) return missing();
    sqlite3_reset(select.get());
    sqlite3_bind_text(select.get(), 1, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(select.get()) != SQLITE_ROW || sqlite3_column_type(select.get(), 1) != SQLITE_BLOB) {
      return missing();
    }
    const sqlite3_int64 bytes = sqlite3_column_int64(select.get(), 0);
    const void* blob = sqlite3_column_blob(select.get(), 1);
    const int blob_size = sqlite3_column_bytes(select.get(), 1);
    if (bytes < 0 || static_cast<std::uint64_t>(bytes) > kMaxBlockBytes ||
        static_cast<std::uint64_t>(blob_size) > kMaxBlockBytes) {
      return std::unexpected(msg::kContentBlockSizeInvalid);
    }
    auto text = decompress_block(blob, static_cast<std::size_t>(blob_size), static_cast<std::size_t>(bytes));
    if (!text) return std::unexpected(text.error());
    if (text->size() != static_cast<std::size_t>(bytes) || sha256_hex(*text) != hash) {
      return std::unexpected(msg::kContentBlockChecksum);
    }
    auto value = core::parse_json(*text);
    if (!value) return std::unexpected(value.error());
    *place = std::move(*value);
  }
  if (!restored.is_object()) return std::unexpected(msg::kRecordInvalid);
  restored.get_object().erase("_traceContent");
  return restored;
}

std::expected<ContentStoreHold, std::string> hold_content_store_files(const fs::path& session_path) {
  open_stores().close(content_store_path(session_path));
  const auto files = store_files(session_path);
  for (const auto& file : files) {
    if (auto checked = check_content_store_file(file); !checked) return std::unexpected(checked.error());
  }
  ContentStoreHold hold;
  auto info = platform::entry_info(files.front());
  if (!info) return std::unexpected(core::io_error_text(info.error()));
  if (info->kind == platform::EntryKind::absent) return hold;

  auto connection = open_connection(files.front(), true);
  if (!connection) return std::unexpected(connection.error());
  sqlite3* db = connection->get();
  sqlite3_busy_timeout(db, 0);
  const int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return std::unexpected(msg::kContentStoreBusy);
  // A damaged store is no database anyone can hold open as one; it may go with its session.
  if (rc != SQLITE_OK && rc != SQLITE_NOTADB && rc != SQLITE_CORRUPT) return std::unexpected(sqlite_message(db));
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  hold.connections.push_back(std::move(*connection));
  return hold;
}

std::expected<void, std::string> remove_content_store_files(const fs::path& session_path) {
  open_stores().close(content_store_path(session_path));
  for (const auto& file : store_files(session_path)) {
    if (auto checked = check_content_store_file(file); !checked) return checked;
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return std::unexpected(core::io_error_text(ec.value()));
  }
  return {};
}

std::uint64_t regular_file_bytes(const fs::path& path) {
  auto info = platform::entry_info(path);
  return info && info->kind == platform::EntryKind::regular ? info->size : 0;
}

std::uint64_t content_store_files_size(const fs::path& session_path) {
  std::uint64_t total = 0;
  for (const auto& file : store_files(session_path)) total += regular_file_bytes(file);
  return total;
}

}  // namespace qv::traces
