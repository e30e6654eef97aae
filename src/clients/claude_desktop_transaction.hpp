#pragma once

// Every change the program makes to Claude Desktop's files and to its own
// desktop-ledger.json is one desktop transaction: all files are compared with
// what the change expects, the whole change set is recorded in
// desktop-recovery.json, then each file is written under its own guard. A failure
// in the middle rolls back what was written; a process that dies in the middle
// leaves the record, and the next start finishes or rolls back the transaction
// before anything else touches the clients' files. The undo of the
// synchronisation is built from the ledger and committed the same way.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

namespace fs = std::filesystem;

// A recovery record with more changes than this is refused.
inline constexpr std::size_t kMaxDesktopChanges = 16;

// One file's change: the content it must hold now (nullopt: absent) and the
// content it gets (nullopt: deleted).
struct DesktopChange {
  fs::path path;
  std::optional<std::string> before;
  std::optional<std::string> after;
};

// Claude Desktop's four files, the previous edition's two profile files and the
// two ledgers; no other path takes part in a transaction.
std::vector<fs::path> desktop_transaction_paths(const core::Vorna& core);

// Writes nothing unless every file holds its `before` and no record is pending.
std::expected<void, std::string> commit_claude_desktop_transaction(const core::Vorna& core,
                                                                   const std::vector<DesktopChange>& changes);
// Finishes or rolls back a transaction that a previous run left recorded; the
// record stays whenever a file holds neither of its contents.
std::expected<void, std::string> recover_claude_desktop_transaction(const core::Vorna& core);
// Replaces one file while it holds `expected`, creating its folder (never through a link).
std::expected<void, std::string> check_claude_desktop_file(const fs::path& path,
                                                           const std::optional<std::string>& expected,
                                                           const std::optional<std::string>& replacement);

// Puts Claude Desktop's files back as the ledger recorded them and removes the
// ledger; without `commit` only the checks run.
std::expected<void, std::string> undo_claude_desktop_sync(const core::Vorna& core, bool commit);
std::expected<void, std::string> restore_claude_desktop(const core::Vorna& core);
std::expected<void, std::string> check_claude_desktop_restore(const core::Vorna& core);

}  // namespace qv::clients
