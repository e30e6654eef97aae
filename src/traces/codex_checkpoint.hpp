#pragma once

// The Codex client's own history of a conversation ("thread"), read to rebuild
// the context it had right before one compaction. A conversation that continues
// on another model service resends a compaction item only the service that made
// it can read; the gateway names that item by the SHA-256 of its
// "encrypted_content" and gets back, in plain form, what the compaction stood
// for, together with the thread's model provider. The Codex client owns these
// files: everything here only reads them, and no database is ever created.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "traces/sqlite_statement.hpp"

namespace qv::traces {

namespace fs = std::filesystem;

using JsonItemList = std::vector<boost::json::value>;

// History items made fit to replay to any upstream, and whether nothing that
// mattered (another service's compaction) had to be dropped for that.
struct ReplayableItems {
  JsonItemList items;
  bool replayable = true;
};
// The gateway's replay preparation of a list of history items (a JSON array), or
// its refusal. Passed in because the gateway sits above the trace store.
using ReplaySanitizer = std::function<std::expected<ReplayableItems, std::string>(const boost::json::value& items)>;

struct CodexCheckpoint {
  std::string model_provider;
  // Only when the context was asked for and could be rebuilt completely.
  std::optional<JsonItemList> context;
  bool operator==(const CodexCheckpoint&) const = default;
};
// Nothing to rebuild, the thread's checkpoint, or a message for the client.
using CodexCheckpointResult = std::expected<std::optional<CodexCheckpoint>, std::string>;

inline constexpr std::size_t kMaxThreadIdBytes = 128;
inline constexpr std::uint64_t kMaxHistoryLineBytes = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMaxRebuiltContextBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kCheckpointCacheEntries = 32;

CodexCheckpointResult rebuild_codex_context(const fs::path& codex_home, std::string_view thread_id,
                                            std::string_view expected_hash, bool with_context,
                                            const ReplaySanitizer& sanitize);

// The Codex client's state databases: the files of its home named "state_*.sqlite".
bool is_codex_state_database_name(std::string_view name);
// A path as an SQLite URI with every byte that could read as URI syntax escaped.
std::string sqlite_file_uri(const fs::path& path);
// Opens a state database for reading only, never leaving a file of ours beside it
// and never following a link; an empty connection when it cannot be opened.
SqliteConnection open_codex_state_read_only(const fs::path& database, int busy_timeout_ms);

// Reads a rollout through a fixed 8 KiB buffer and knows the byte offset of the
// next unread byte, so that a line's start can be remembered and sought again.
class HistoryReader {
 public:
  explicit HistoryReader(std::istream& in) : in_(in) {}
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  std::uint64_t position() const { return position_; }
  std::expected<void, std::string> seek(std::uint64_t offset);
  // The buffered bytes not yet consumed, refilled when none are left; empty at the end.
  std::expected<std::string_view, std::string> peek();
  void consume(std::size_t count);

 private:
  std::istream& in_;
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t position_ = 0;
};

enum class HistoryLine { more, end };
// The next line with its line feed. A line over 16 MiB is dropped as it is read
// and leaves `line` empty. Bytes after the last line feed mean the client is
// still writing: that is a message, never a line.
std::expected<HistoryLine, std::string> read_history_line(HistoryReader& reader, std::string& line);

// The context a "compacted" record replaces the history with: its replayable
// replacement history, or its summary message as one user item; nothing when it
// leaves nothing usable.
std::expected<std::optional<JsonItemList>, std::string> compacted_replacement_items(const boost::json::value& payload,
                                                                                   const ReplaySanitizer& sanitize);

// Empties the process-wide checkpoint cache (tests only).
void clear_codex_checkpoint_cache_for_test();
std::size_t codex_checkpoint_cache_size_for_test();

}  // namespace qv::traces
