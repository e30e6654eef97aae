#pragma once

// Moves the Codex client's recorded conversations between model providers. The
// client files every session under a "model_provider" (in the first line of each
// session file and in the "threads" table of its state databases); when the
// program serves Codex as "qel_vask", conversations recorded under other
// providers would stay out of reach. A migration moves them all to "qel_vask", a
// restore puts each back under the provider it had before.
//
// The client may be running all along: a session file it holds open or writes
// during the rewrite, and a database it keeps locked, are left exactly as they
// were and counted as skipped. Every value replaced is kept in the ledger
// "history-ledger.json" of the data folder, and every file and database is
// copied there before it is changed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/codex_session_history.hpp"

namespace qv::core {
struct Vorna;
}

namespace qv::traces {

namespace fs = std::filesystem;

inline constexpr std::string_view kUnifiedProvider = "qel_vask";
// A session file's first line longer than this is not a session the program touches.
inline constexpr std::uint64_t kMaxSessionMetaBytes = 1024 * 1024;
inline constexpr int kHistoryDatabaseBusyMs = 750;
inline constexpr int kHistoryBackupPagesPerStep = 100;

inline constexpr std::string_view kHistoryLedgerName = "history-ledger.json";
inline constexpr std::string_view kHistoryFileBackupFolder = "history-jsonl-backup";
inline constexpr std::string_view kHistoryDatabaseBackupPrefix = "history-db-backup-";

struct HistoryCounters {
  std::uint64_t migrated_jsonl_files = 0;
  std::uint64_t migrated_state_rows = 0;
  std::uint64_t restored_jsonl_files = 0;
  std::uint64_t restored_state_rows = 0;
  std::uint64_t skipped_locked_jsonl_files = 0;
  std::uint64_t skipped_locked_state_dbs = 0;
  bool operator==(const HistoryCounters&) const = default;

  boost::json::object to_json() const;
};

struct CodexHistoryPlaces {
  fs::path data_root;
  fs::path codex_home;
};

struct CodexHistoryOutcome {
  HistoryCounters counters;
  // A restore left something behind: the ledger stays so that it can run again.
  bool restore_pending = false;
};

// Moments of a session file's rewrite at which a test plays the client writing.
struct CodexHistoryHooksForTest {
  // After the first line was read and recorded, before the file is opened for the rewrite.
  std::function<void(const fs::path& session_file)> after_first_read;
  // After the copy was written, before the last checks and the rename.
  std::function<void(const fs::path& session_file)> before_final_check;
};

// The whole run over the session files and the state databases, without the
// settings: the counters and whether a restore is still pending, or the message
// that stopped the run (what was done until then stays done).
std::expected<CodexHistoryOutcome, std::string> move_codex_history(const CodexHistoryPlaces& places,
                                                                   core::HistoryMove move,
                                                                   const CodexHistoryHooksForTest& hooks = {});

// The service the program registers as the core's codex_session_history: the run
// over the core's data folder and Codex home, then pendingHistoryRestore in
// codexEnhancements, saved. Answers the counters.
std::expected<boost::json::value, std::string> unify_codex_history(core::Vorna& core, core::HistoryMove move);

// Appends every regular "*.jsonl" file under `folder`, at any depth, in listing
// order. Links are never followed; a missing folder adds nothing.
std::expected<void, std::string> collect_session_files(const fs::path& folder, std::vector<fs::path>& list);

}  // namespace qv::traces
