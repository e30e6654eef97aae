#pragma once

// The backups of the program's own settings and of Codex's configuration: the
// copies kept in the data folder's "backups" before the program replaces such a
// file of its own accord, the list of those and of other recognisable backups
// (the application-reset folders beside the data folder included), and the
// restore of a settings or Codex backup onto its file. Backups are never
// overwritten and never deleted; every digest is over the content as read back
// through the credential store, never over what it keeps on disk. Every routine
// runs while the caller holds the core lock, on the pool for blocking work.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/clock.hpp"
#include "core/settings.hpp"
#include "core/vorna.hpp"

namespace qv::operations {

inline constexpr std::string_view kBackupsFolder = "backups";

// One listed backup. `kind` is "settings" (restorable onto settings.json), "codex"
// (onto Codex's config.toml) or "archive" (only to be looked at).
struct BackupRecord {
  std::filesystem::path path;
  std::string title;
  std::string kind;
  std::uint64_t created_at = 0;  // last write, Unix milliseconds; 0 before 1970
};

std::filesystem::path backups_dir(const std::filesystem::path& data_root);

// Writes a new backup "<kind>-<unix ms>-<16 hex digits>.<extension>" owner-only in the
// backups folder and gives its path. The kinds are "settings-import",
// "settings-backup", "settings-before-restore", "config-backup" and
// "desktop-migration"; the extensions "json" and "toml".
std::expected<std::filesystem::path, std::string> write_backup(const core::Vorna& core, std::string_view kind,
                                                               std::string_view extension, std::string_view content);
// The same with the random digits drawn from `fill` and the time from `now`; the
// program always uses the kernel's generator and the system clock.
using RandomFill = void (*)(std::span<std::byte>);
using UnixMsClock = std::uint64_t (*)();
std::expected<std::filesystem::path, std::string> write_backup_with(const core::Vorna& core, std::string_view kind,
                                                                    std::string_view extension,
                                                                    std::string_view content, RandomFill fill,
                                                                    UnixMsClock now = core::now_unix_ms);

// The file a backup of this record kind restores onto; none for "archive".
std::optional<std::filesystem::path> backup_target_path(const core::Vorna& core, std::string_view kind);

// A regular file, not a link, whose path is canonical.
bool is_safe_regular_file(const std::filesystem::path& path);

// A settings backup as settings; the previous edition's layout is lifted first.
std::expected<core::Settings, std::string> restore_settings_backup(std::string_view bytes);

// Newest first; equal times by path.
std::expected<std::vector<BackupRecord>, std::string> list_backups(const core::Vorna& core);

// The backups as the interface shows them, with the digests a restore must match.
// `tracing` is whether the gateway runs.
std::expected<boost::json::array, std::string> backup_history(const core::Vorna& core, bool tracing);

// Restores the backup the request {id, sourceDigest, targetDigest} names and answers
// {backupPath, restored}. A settings restore keeps the current trace and log folders.
// `settings_restored`, when given, tells whether settings.json was the target.
std::expected<boost::json::object, std::string> restore_backup(core::Vorna& core, const boost::json::value& request,
                                                               bool tracing, bool* settings_restored = nullptr);

}  // namespace qv::operations
