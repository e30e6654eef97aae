#pragma once

// The routines every step of the previous edition's start-up recovery shares: which
// addresses are the old edition's local proxy, the refusal to go on while such a
// proxy still answers, reading one of its Codex records under fixed limits, and the
// one-way life of a record: archived under its digest before anything is acted on,
// deleted only while it still holds the bytes that were acted on.

#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/legacy_gateway_helper.hpp"

namespace qv::core {
struct Vorna;
}

namespace qv::migration {

namespace fs = std::filesystem;

using Done = std::expected<void, std::string>;

// The old edition's records are read whole; larger ones are refused unread.
inline constexpr std::uint64_t kLegacyLedgerCap = 16ULL * 1024 * 1024;

// Writes a backup of `kind` into the data folder's backups; the backups belong to the
// settings operations above this folder, and the program hands their writer in.
using BackupWriter = std::function<std::expected<fs::path, std::string>(
    const core::Vorna& core, std::string_view kind, std::string_view extension, std::string_view content)>;

// A record as read: its bytes (archived and compared before deletion) and its JSON.
struct LegacyLedger {
  std::string bytes;
  boost::json::value json;
};

// An http(s) address with a host and no user information that is not one of the
// old edition's local proxy ports; a local model server on another loopback port is direct.
bool is_direct_url(std::string_view url);

// Refuses while something still accepts connections at a local proxy address; any
// other address passes without a connection attempt.
Done refuse_running_legacy_gateway(std::string_view url);

// True when `address` has a loopback endpoint and something accepts a connection there.
bool legacy_endpoint_answers(std::string_view address);

// The data folder's record `name`, checked against its accepted versions and the
// Codex configuration path; nullopt when the record does not exist.
std::expected<std::optional<LegacyLedger>, std::string> validate_legacy_codex_ledger(
    const core::Vorna& core, std::string_view name, std::initializer_list<std::uint64_t> versions);

// "legacy-recovery-<stem>-<sha256 of bytes>.json" in the data folder, the stem
// being the record's name without its ".json" endings.
fs::path legacy_archive_path(const fs::path& data_folder, std::string_view stem, std::string_view bytes);
std::string legacy_archive_stem(std::string_view ledger_name);

// Writes the archive unless it exists; an existing archive is not compared.
Done archive_legacy_ledger(const fs::path& data_folder, std::string_view ledger_name, std::string_view bytes);
Done archive_legacy_bytes(const fs::path& archive, std::string_view bytes);

// Deletes the record only while it still holds `bytes`; `changed` is the refusal otherwise.
Done remove_legacy_ledger(const fs::path& data_folder, std::string_view ledger_name, std::string_view bytes);
Done remove_unchanged_file(const fs::path& path, std::string_view bytes, std::string_view changed);

// Codex's config.toml text holds a provider's bearer token; such a file is kept
// readable by its owner only.
bool codex_text_holds_key(std::string_view text);

}  // namespace qv::migration
