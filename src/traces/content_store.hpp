#pragma once

// Large values of a trace record live in the session's content store, a SQLite
// database beside the session file: each block is the compact JSON text of one
// moved value, keyed by its SHA-256, stored once per store as one zstd frame. The
// record line keeps null in its place and a reference table under
// "_traceContent"; every block is checked (length and digest) before it is used.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/fs.hpp"

struct sqlite3;

namespace qv::traces {

inline constexpr std::size_t kMinBlockBytes = 1024;
inline constexpr std::size_t kMaxBlockBytes = 268435456;  // 256 MiB
inline constexpr int kContentZstdLevel = 3;

// Where offloading starts, in this order.
inline constexpr std::string_view kOffloadPlaces[] = {
    "/request/body",       "/upstream/requestBody", "/upstream/transportRequest", "/upstream/body",
    "/upstream/rawBody",   "/response/body",        "/response/rawBody",          "/normalizedRequest",
    "/clientFirstPrompt",  "/sse",                  "/intermediateResponse",      "/attemptResponse",
};

// One open SQLite connection, closed when it goes; used by one thread only.
class ContentStoreConnection {
 public:
  explicit ContentStoreConnection(sqlite3* db) : db_(db) {}
  ContentStoreConnection(ContentStoreConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  ContentStoreConnection& operator=(ContentStoreConnection&&) = delete;
  ~ContentStoreConnection();
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_;
};

// A block's text; or, for a large text the writer packed as it wrote it, the zstd
// frame of the text and the text's length: such a text is never held whole.
struct ContentBlock {
  ContentBlock() = default;
  // A block is most often its text.
  ContentBlock(std::string text) : text(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  ContentBlock(const char* text) : text(text) {}             // NOLINT(google-explicit-constructor)
  ContentBlock(std::string frame, std::size_t bytes) : text(std::move(frame)), packed_bytes(bytes) {}
  std::string text;                         // the frame when packed
  std::optional<std::size_t> packed_bytes;  // the text's length, when packed
  std::size_t bytes() const { return packed_bytes ? *packed_bytes : text.size(); }
  bool operator==(const ContentBlock&) const = default;
};

// Pointer -> hash, and hash -> block, built while a record is offloaded.
using ContentRefs = boost::json::object;
using ContentBlocks = std::map<std::string, ContentBlock>;

std::filesystem::path content_store_path(const std::filesystem::path& session_path);
std::expected<void, std::string> check_content_store_file(const std::filesystem::path& path);
std::expected<ContentStoreConnection, std::string> open_content_store(const std::filesystem::path& session_path,
                                                                      bool writable);

// Moves large values out of `value` (a part of a record copy at `pointer`).
std::expected<void, std::string> offload_trace_content(boost::json::value& value, const std::string& pointer,
                                                       bool force, ContentRefs& refs, ContentBlocks& blocks);

// Writes the blocks of one record (refs not empty) and adds "_traceContent" to it.
std::expected<void, std::string> write_content_blocks(const std::filesystem::path& session_path,
                                                      boost::json::object& record, const ContentRefs& refs,
                                                      const ContentBlocks& blocks);

// A new store's unfinished file, made ahead (empty, and closed: a batch may start
// hundreds of sessions) by a caller that makes the names of a folder one at a
// time (see write_sessions), and filled by store_content_blocks.
struct UnfinishedStore {
  platform::FileIdentity identity;
};
// Nothing when it cannot be made: store_content_blocks then makes it itself, and
// reports what stops it.
std::optional<UnfinishedStore> make_unfinished_store(const std::filesystem::path& session_path);
// Removes one that store_content_blocks did not take.
void drop_unfinished_store(const std::filesystem::path& session_path, const UnfinishedStore& made);

// What storing a session's blocks did: the bytes the store grew by, and whether
// the store is new (its name is durable only once its folder is synced).
struct StoredBlocks {
  std::uint64_t added_bytes = 0;
  bool created = false;
};

// Writes blocks of any number of records of one session in one transaction; a
// block the store already holds is not written again. Nothing to write opens nothing.
// A new store's folder is synced unless `sync_new_name` is false, for a caller
// that syncs the folder once for all the stores and files it created.
// A new store takes `made_ahead`'s file when it is still there, and empties `made_ahead`.
std::expected<StoredBlocks, std::string> store_content_blocks(const std::filesystem::path& session_path,
                                                              const ContentBlocks& blocks, bool sync_new_name = true,
                                                              std::optional<UnfinishedStore>* made_ahead = nullptr);

// Lets go of the digests and compressed frames remembered of recent blocks: while
// the gateway is quiet they only hold memory, and the next records remember them
// again. What is stored or digested afterwards is the same.
void forget_remembered_blocks();
// Closes the stores kept open between batches (each connection holds its schema
// and SQLite's own room); the next batch of a session opens its store again.
void close_idle_content_stores();

// A store being created is built under this name beside its own; a file of that
// name is never a session's store, and one left by a crash is removed.
inline constexpr std::string_view kUnfinishedStoreSuffix = ".partial";
std::filesystem::path unfinished_content_store_path(const std::filesystem::path& session_path);
// Removes what crashes left of stores being created in the folder.
void remove_unfinished_content_stores(const std::filesystem::path& trace_root);
// Moves the large values of a record copy out of the offload places, adding to
// `refs` and `blocks`; nothing is written.
std::expected<void, std::string> offload_record_places(boost::json::object& record, ContentRefs& refs,
                                                       ContentBlocks& blocks);

// One member of a record's line as the line's text holds it: the key, and `"key":value`.
using WrittenMember = std::pair<std::string, std::string>;

// The record's line, written straight from the record: its members in the written
// key order, the large values at the offload places written as null, their texts
// added to `blocks` and their places to `refs`. Nothing else of the record is copied.
std::expected<std::vector<WrittenMember>, std::string> offloaded_record_line(const boost::json::object& record,
                                                                          ContentRefs& refs, ContentBlocks& blocks);

// The same line from a record that is the caller's own: the raw bodies and the
// stream's events (which nothing reads once the line is written) are released
// as their blocks are written, so that a large value and its block are not both
// held whole. With `sent_as_received` the caller knows the body sent upstream to
// be written as the client's body is ("/upstream/requestBody" as "/request/body",
// every kind, text and number alike): it is given that body's text and
// references, not written again. `normalized_as_received` tells the same of
// "/normalizedRequest", which a request that needed no conversion holds. Either
// place may be null: it is then written as the client's body. With
// `response_raw_as_upstream` "/response/rawBody" is null and given the block of
// "/upstream/rawBody", a text of at least kMinBlockBytes.
std::expected<std::vector<WrittenMember>, std::string> take_record_line(boost::json::object& record, ContentRefs& refs,
                                                                     ContentBlocks& blocks,
                                                                     bool sent_as_received = false,
                                                                     bool normalized_as_received = false,
                                                                     bool response_raw_as_upstream = false);

// Offloads every large value of a record copy from the offload places and writes
// its blocks; a record without large values is left as it is and needs no store.
std::expected<void, std::string> offload_record_content(const std::filesystem::path& session_path,
                                                        boost::json::object& record);

// The record with every moved value restored and "_traceContent" removed.
std::expected<boost::json::value, std::string> resolve_trace_content(const std::filesystem::path& session_path,
                                                                     const boost::json::value& record);

// Proof, before a session's files are deleted, that nobody is using its store:
// SQLite's own lock is taken exclusively (without waiting) and let go again.
// The connection is kept until the caller has deleted the files.
struct ContentStoreHold {
  std::vector<ContentStoreConnection> connections;
};
std::expected<ContentStoreHold, std::string> hold_content_store_files(const std::filesystem::path& session_path);
std::expected<void, std::string> remove_content_store_files(const std::filesystem::path& session_path);
// Bytes a regular file holds, for the folder's running total; 0 when it cannot be seen.
std::uint64_t regular_file_bytes(const std::filesystem::path& path);
// Bytes the session's content store and its companion files hold on disk.
std::uint64_t content_store_files_size(const std::filesystem::path& session_path);

}  // namespace qv::traces
