/*
 * Writes, lists and restores backups of the settings and of the Codex configuration. Listing scans
 * a few folders, sorts entries into kinds by name and yields records that both the history and the
 * restore build on. The history gives each backup an id and the digests of its content and of its
 * target; a restore must send these back, so it works only on what the caller has seen. The
 * restore then keeps a copy of the current target, reads both files again, replaces the target
 * and, for settings, updates the core's memory last.
 */
#include "operations/backups.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <mutex>
#include <system_error>

#include "core/codex_config.hpp"
#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "operations/folder_checks.hpp"
#include "operations/messages.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"

namespace qv::operations {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kSettingsFile = "settings.json";
constexpr std::string_view kResetFolderPrefix = "qelvask-reset-backup-";
constexpr std::size_t kResetFolderDigits = 32;
// Each kind becomes the start of a file name, and classify() recognises the file by that start. A
// new kind needs a matching rule there, or its backups are written but not listed.
constexpr std::array<std::string_view, 5> kBackupKinds = {"settings-import", "settings-backup",
                                                          "settings-before-restore", "config-backup",
                                                          "desktop-migration"};

template <typename T>
std::expected<T, std::string> refuse(const char* text) {
  return std::unexpected(std::string(text));
}

// The length test keeps prefix and suffix from sharing characters: "settings-" and ".json" need a
// name of at least 14. An empty middle is accepted.
bool between(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

// Two digits per byte, high half first: 0x3f gives "3f", and the 8 random bytes of a backup name
// give 16 digits.
std::string hex_of(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::byte b : bytes) {
    text += kDigits[std::to_integer<unsigned>(b) >> 4];
    text += kDigits[std::to_integer<unsigned>(b) & 0xF];
  }
  return text;
}

// Title and kind by file name; the first rule that matches decides.
std::optional<std::pair<const char*, const char*>> classify(std::string_view name) {
  // The hyphen keeps the live settings.json, which lies in one of the scanned folders, out of the
  // list.
  if (between(name, "settings-", ".json")) return std::pair{msg::kTitleSettings, "settings"};
  if (between(name, "config-backup-", ".toml")) return std::pair{msg::kTitleCodex, "codex"};
  if (name.starts_with("desktop-migration-") || name.starts_with("legacy-recovery-desktop-")) {
    return std::pair{msg::kTitleDesktop, "archive"};
  }
  if (name.starts_with("claude-environment-before-")) return std::pair{msg::kTitleClaude, "archive"};
  return std::nullopt;
}

// Prefix and digits must fill the whole name, 21 + 32 = 53 characters. The cast to unsigned char
// is needed because isxdigit is undefined for negative values.
bool is_reset_folder_name(std::string_view name) {
  if (!name.starts_with(kResetFolderPrefix)) return false;
  const std::string_view digits = name.substr(kResetFolderPrefix.size());
  return digits.size() == kResetFolderDigits &&
         std::ranges::all_of(digits, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Last write in Unix milliseconds; a time before 1970 or one that cannot be read counts as 0.
std::uint64_t created_at(const fs::path& path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return 0;
  // The file clock may count from another epoch than 1970, so the time is converted to the system
  // clock before it is counted.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::file_clock::to_sys(written).time_since_epoch());
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

using Names = std::expected<std::vector<fs::path>, std::string>;

// Gives the complete list or an error, not a partial list, so a caller can't mistake a broken scan
// for a short folder.
Names folder_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(core::io_error_text(ec.value()));
    entries.push_back(it->path());
  }
  // Catches a failed step that ended the loop, which the check inside the loop would not see.
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  return entries;
}

std::expected<void, std::string> list_backup_files(const core::Vorna& core, std::vector<BackupRecord>& records) {
  std::vector<fs::path> folders = {core.data_root, core.data_root / "codex", backups_dir(core.data_root)};
  // std::unique drops only neighbouring duplicates, hence the sort. A folder left in twice would
  // list its backups twice.
  std::ranges::sort(folders);
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const auto& folder : folders) {
    auto info = platform::entry_info(folder);
    // A folder that does not exist yet is normal, for instance before the first backup, and adds
    // nothing.
    if (!info || info->kind == platform::EntryKind::absent) continue;
    auto canonical = core::is_canonical_path(folder);
    if (!canonical) return std::unexpected(canonical.error());
    if (!*canonical) continue;
    auto entries = folder_entries(folder);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
      auto classified = classify(entry.filename().string());
      // The name alone is not enough: a folder or link with a matching name is left out here.
      if (!classified || !is_safe_regular_file(entry)) continue;
      records.push_back(BackupRecord{entry, classified->first, classified->second, created_at(entry)});
    }
  }
  return {};
}

// The application-reset folders beside the data folder whose job names this data folder.
std::expected<void, std::string> list_reset_folders(const core::Vorna& core, std::vector<BackupRecord>& records) {
  const fs::path parent = core.data_root.lexically_normal().parent_path();
  // A bare relative name has an empty parent and a file system root is its own parent; in both
  // cases there is no folder beside the data folder to search.
  if (parent.empty() || parent == core.data_root.lexically_normal()) return {};
  auto canonical_parent = core::is_canonical_path(parent);
  if (!canonical_parent || !*canonical_parent) return {};
  auto entries = folder_entries(parent);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    if (!is_reset_folder_name(entry.filename().string())) continue;
    auto canonical = core::is_canonical_path(entry);
    if (!canonical) return std::unexpected(canonical.error());
    if (!*canonical) continue;
    const fs::path job_path = entry / "job.json";
    if (!is_safe_regular_file(job_path)) continue;
    // A read error ends the whole listing, while a job file that has vanished, is not JSON or
    // names another data folder just drops its entry.
    auto job = core::read_regular_file(job_path, core::kCap16MiB);
    if (!job) return std::unexpected(job.error());
    if (!*job) continue;
    auto parsed = core::parse_json(**job);
    if (!parsed) continue;
    auto root = core::as_string(core::member(*parsed, "root"));
    if (!root || !core::same_path(fs::path(std::string(*root)), core.data_root)) continue;
    records.push_back(BackupRecord{entry, msg::kTitleApplicationData, "archive", created_at(entry)});
  }
  return {};
}

using Read = std::expected<std::optional<std::string>, std::string>;

// The history and the restore both read through here, so their digests are taken over the same
// form of the content. A failure is an error; a missing file is an empty optional.
Read read_content(const fs::path& path) { return core::read_regular_file(path, core::kGuardedTargetCap); }

// Keeps a missing file apart from an empty one: the first has no digest, the second has the digest
// of zero bytes.
std::optional<std::string> digest_of(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  return core::sha256_hex(*content);
}

json::value digest_value(const std::optional<std::string>& digest) {
  return digest ? json::value(*digest) : json::value(nullptr);
}

// Whether the backup's own content can be restored onto its kind of target.
bool source_valid(const BackupRecord& record, std::string_view content) {
  // Settings are tried with the same conversion a restore uses. A Codex backup is loaded from its
  // path, so `content` plays no part there.
  if (record.kind == "settings") return restore_settings_backup(content).has_value();
  if (record.kind == "codex") return core::load_codex_config(record.path).has_value();
  return false;
}

// A target that exists and is anything but a plain, canonical file refuses a restore.
bool target_unsafe(const fs::path& target) {
  auto info = platform::entry_info(target);
  // A missing target does not block a restore, which then has nothing to keep a copy of.
  if (!info || info->kind == platform::EntryKind::absent) return false;
  return !is_safe_regular_file(target);
}

// Depends on the path alone, so it stays the same when the content changes; the digests are what
// reveal a change. A request names a backup by this id and carries no path.
std::string backup_id(const fs::path& path) { return core::sha256_hex(path.string()); }

}  // namespace

fs::path backups_dir(const fs::path& data_root) { return data_root / kBackupsFolder; }

std::expected<fs::path, std::string> write_backup(const core::Vorna& core, std::string_view kind,
                                                  std::string_view extension, std::string_view content) {
  return write_backup_with(core, kind, extension, content, platform::fill_random);
}

std::expected<fs::path, std::string> write_backup_with(const core::Vorna& core, std::string_view kind,
                                                       std::string_view extension, std::string_view content,
                                                       RandomFill fill, UnixMsClock now) {
  // Both parts go into the file name, so they are checked against fixed lists before a folder or
  // file is touched.
  if (std::ranges::find(kBackupKinds, kind) == kBackupKinds.end() || (extension != "json" && extension != "toml")) {
    return refuse<fs::path>(msg::kBackupKindInvalid);
  }
  auto folder = ensure_private_dir(core.data_root, core.isolated, backups_dir(core.data_root));
  if (!folder) return std::unexpected(folder.error());
  std::array<std::byte, 8> random{};
  fill(random);
  // For example "config-backup-1700000000000-00112233aabbccdd.toml". The random part separates
  // backups of one kind written in the same millisecond.
  const std::string name = std::string(kind) + "-" + std::to_string(now()) + "-" + hex_of(random) +
                           "." + std::string(extension);
  const fs::path path = *folder / name;
  // Published without replacing: a name that is taken, now or by the time the
  // backup is complete, keeps the file that holds it.
  if (auto written = core::create_file_guarded(path, content, msg::kBackupNameTaken); !written) {
    return std::unexpected(written.error());
  }
  if (auto restricted = core::restrict_to_current_user(path, false); !restricted) {
    return std::unexpected(restricted.error());
  }
  return path;
}

// The empty answer for other kinds is what makes an archive view-only: the restore refuses a
// record without a target.
std::optional<fs::path> backup_target_path(const core::Vorna& core, std::string_view kind) {
  if (kind == "settings") return core.data_root / kSettingsFile;
  if (kind == "codex") return core::codex_config_path(core);
  return std::nullopt;
}

bool is_safe_regular_file(const fs::path& path) {
  auto info = platform::entry_info(path);
  if (!info || info->kind != platform::EntryKind::regular) return false;
  auto canonical = core::is_canonical_path(path);
  // A path whose canonical form can't be determined counts as not safe.
  return canonical && *canonical;
}

std::expected<core::Settings, std::string> restore_settings_backup(std::string_view bytes) {
  auto parsed = core::parse_json(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return refuse<core::Settings>(msg::kBackupNotSettings);
  json::object& document = parsed->get_object();
  // Lifts {"providers": {"connections": [...], "selected": {...}}} to the top level, where the
  // checks below expect both members. A document that already has "connections" there is left as
  // it is.
  if (!document.contains("connections")) {
    const json::value* providers = document.if_contains("providers");
    const json::value* legacy = providers != nullptr ? core::member(*providers, "connections") : nullptr;
    if (legacy != nullptr && legacy->is_array()) {
      // Copied before the first insertion, since adding a member to the document may move its
      // members and leave `providers` dangling.
      const json::value selected = core::member_or_null(*providers, "selected");
      document["connections"] = *legacy;
      document["selected"] = selected;
    }
  }
  const json::value* connections = document.if_contains("connections");
  const json::value* selected = document.if_contains("selected");
  // Applies to lifted documents too, so one whose "selected" was missing, and became null, is
  // refused here.
  if (connections == nullptr || !connections->is_array() || selected == nullptr || !selected->is_object()) {
    return refuse<core::Settings>(msg::kBackupLayoutUnsupported);
  }
  // `document` refers into `parsed`, so the lifted members are included.
  return core::deserialize_settings(*parsed);
}

std::expected<std::vector<BackupRecord>, std::string> list_backups(const core::Vorna& core) {
  std::vector<BackupRecord> records;
  if (auto files = list_backup_files(core, records); !files) return std::unexpected(files.error());
  if (auto resets = list_reset_folders(core, records); !resets) return std::unexpected(resets.error());
  std::ranges::sort(records, [](const BackupRecord& a, const BackupRecord& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.path < b.path;
  });
  return records;
}

std::expected<json::array, std::string> backup_history(const core::Vorna& core, bool tracing) {
  auto records = list_backups(core);
  if (!records) return std::unexpected(records.error());
  json::array entries;
  for (const auto& record : *records) {
    std::optional<std::string> source_digest;
    bool valid = false;
    std::error_code ec;
    // Reset folders are not regular files; they skip the reading and keep a null source digest.
    if (fs::is_regular_file(record.path, ec)) {
      // One backup that cannot be read (one that no longer decrypts, say) is shown as
      // such; the others stay listed and restorable.
      auto source = read_content(record.path);
      if (source && *source) {
        source_digest = core::sha256_hex(**source);
        valid = source_valid(record, **source);
      }
    }

    std::optional<std::string> target_digest;
    // Stays true for a record without a target, which does no harm because an archive is reported
    // as "unsupported" before this is looked at.
    bool unsafe = true;
    if (auto target = backup_target_path(core, record.kind)) {
      unsafe = target_unsafe(*target);
      if (!unsafe) {
        auto current = read_content(*target);
        // Unlike an unreadable backup, an unreadable target fails the whole history.
        if (!current) return std::unexpected(current.error());
        target_digest = digest_of(*current);
      }
    }

    // The first reason that applies wins: a damaged backup shows "invalid-backup" even while the
    // gateway runs, and "ready" is left only when nothing stands in the way.
    const char* state = record.kind == "archive" ? "unsupported"
                        : !valid                 ? "invalid-backup"
                        : unsafe                 ? "unsafe-target"
                        : tracing                ? "trace-active"
                                                 : "ready";
    entries.push_back(json::object{{"id", backup_id(record.path)},
                                   {"title", record.title},
                                   {"path", record.path.string()},
                                   {"createdAt", record.created_at},
                                   {"canRestore", std::string_view(state) == "ready"},
                                   {"restoreState", state},
                                   {"sourceDigest", digest_value(source_digest)},
                                   {"targetDigest", digest_value(target_digest)}});
  }
  return entries;
}

std::expected<json::object, std::string> restore_backup(core::Vorna& core, const json::value& request, bool tracing,
                                                        bool* settings_restored) {
  // Cleared before the first refusal, so the caller's flag is true only after a completed settings
  // restore.
  if (settings_restored != nullptr) *settings_restored = false;
  using Answer = std::expected<json::object, std::string>;
  if (tracing) return refuse<json::object>(msg::kRestoreWhileTracing);
  const std::string id = core::json_str(request, "id");
  const std::string wanted_source = core::json_str(request, "sourceDigest");
  std::optional<std::string> wanted_target;
  // A null or missing "targetDigest" leaves this empty, which says that the caller saw no target
  // file.
  if (auto given = core::as_string(core::member(request, "targetDigest"))) wanted_target = std::string(*given);

  // Listed afresh, so a request can reach only files that the listing accepts right now, whatever
  // id it sends.
  auto records = list_backups(core);
  if (!records) return std::unexpected(records.error());
  auto found = std::ranges::find_if(*records, [&](const BackupRecord& r) { return backup_id(r.path) == id; });
  if (found == records->end()) return refuse<json::object>(msg::kBackupNotListed);
  const BackupRecord record = *found;

  auto target_path = backup_target_path(core, record.kind);
  if (!target_path) return refuse<json::object>(msg::kBackupViewOnly);
  const fs::path target = *target_path;
  if (target_unsafe(target)) return refuse<json::object>(msg::kRestoreTargetLink);
  const fs::path folder = target.parent_path();
  if (folder.empty() || folder == target) return refuse<json::object>(msg::kRestoreTargetInvalid);
  auto canonical = core::is_canonical_path(folder);
  if (!canonical) return std::unexpected(canonical.error());
  if (!*canonical) return refuse<json::object>(msg::kRestoreFolderLink);

  auto backup = read_content(record.path);
  if (!backup) return std::unexpected(backup.error());
  if (!*backup) return refuse<json::object>(msg::kBackupGone);
  auto current = read_content(target);
  if (!current) return std::unexpected(current.error());

  // Two empty optionals are equal, so a target that is still missing passes. If the caller saw
  // none and a file has appeared since, a digest meets an empty value and the restore is refused.
  if (core::sha256_hex(**backup) != wanted_source || digest_of(*current) != wanted_target) {
    return refuse<json::object>(msg::kRestoreDigestsChanged);
  }

  std::string content;
  std::optional<core::Settings> restored;
  if (record.kind == "settings") {
    auto settings = restore_settings_backup(**backup);
    if (!settings) return std::unexpected(settings.error());
    // A restore never moves the trace or log folder.
    settings->trace_root = core.settings.trace_root;
    settings->log_root = core.settings.log_root;
    // Rendered before any file is written, so settings that can't be rendered leave the disk
    // untouched.
    auto rendered = core::render_settings_document(*settings);
    if (!rendered) return std::unexpected(rendered.error());
    content = std::move(*rendered);
    restored = std::move(*settings);
  } else {
    // Loaded only to prove that it parses. The backup's own text is what gets written, which keeps
    // its comments and layout.
    if (auto parsed = core::load_codex_config(record.path); !parsed) return std::unexpected(parsed.error());
    content = **backup;
  }

  json::value kept_path = nullptr;
  // Without a current target there is nothing to keep, and "backupPath" in the answer stays null.
  if (*current) {
    const bool settings = record.kind == "settings";
    // Both names are ones the listing recognises, so the replaced content shows up as a backup
    // itself and the restore can be undone the same way.
    auto saved = write_backup(core, settings ? "settings-before-restore" : "config-backup", settings ? "json" : "toml",
                              **current);
    if (!saved) return std::unexpected(saved.error());
    kept_path = saved->string();
  }

  // Nothing may have changed while the pre-restore copy was written.
  auto backup_again = read_content(record.path);
  if (!backup_again) return std::unexpected(backup_again.error());
  auto current_again = read_content(target);
  if (!current_again) return std::unexpected(current_again.error());
  // Compares the full contents, and a file that appeared or vanished counts as changed. The copy
  // just written stays in the backups folder even when this refuses.
  if (*backup_again != *backup || *current_again != *current) return refuse<json::object>(msg::kRestoreRaced);

  // Hands over the content seen above together with the new one; a missing target is passed as
  // empty text.
  if (auto written = core::replace_file_guarded(target, current->value_or(std::string()), content); !written) {
    return std::unexpected(written.error());
  }
  // Memory follows only after the file was replaced, so a failed write leaves the running settings
  // as they were. A Codex restore has nothing to update here.
  if (restored) {
    core.settings = std::move(*restored);
    core.settings_load_error.reset();
    // The baseline has a mutex of its own, and it has to match the text just written to
    // settings.json.
    std::lock_guard lock(core.settings_baseline_mutex);
    core.settings_baseline = content;
    if (settings_restored != nullptr) *settings_restored = true;
  }
  return Answer(json::object{{"backupPath", kept_path}, {"restored", true}});
}

}  // namespace qv::operations
