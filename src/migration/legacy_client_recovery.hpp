#pragma once

// At every start the previous edition's edits of Claude Code's settings.json and
// Codex's config.toml are undone from the ledgers it left in "trace-client-backups":
// a value goes back only where the file still holds what the old edition wrote, a
// value changed since stays and is listed as a conflict, each ledger is archived
// before the client file is touched and deleted only after the file is on disk and
// the ledger is found unchanged. Then the Claude Desktop switch, the Codex
// suspension and image records and the Codex direct-mode records are carried over.
// The first refusal ends the recovery with its message and leaves the files as
// they are at that moment, so that the next start tries again.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/toml_document.hpp"
#include "migration/legacy_ledgers.hpp"

namespace qv::core {
struct Vorna;
}

namespace qv::migration {

inline constexpr std::string_view kLegacyLedgerFolder = "trace-client-backups";
inline constexpr std::string_view kLegacyResultFile = "legacy-recovery-result.json";
// At most this many fields per ledger and keys per section path.
inline constexpr std::size_t kMaxLegacyFields = 256;
inline constexpr std::size_t kMaxSectionKeys = 8;

// `write_backup` keeps a leftover Claude Desktop record before it is deleted.
Done recover_legacy_client_configs(const core::Vorna& core, const BackupWriter& write_backup);

// The key path of a Codex field's `sectionHeader`; empty for a top-level key.
std::expected<core::TomlPath, std::string> section_header_path(const boost::json::value& field);

// Both are strings naming the same loopback address and port.
bool same_loopback_endpoint(const boost::json::value& value, std::string_view url);

}  // namespace qv::migration
