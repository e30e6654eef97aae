/*
 * Writes the credential documents of a data folder, decrypted, into a newly made private folder,
 * and turns the outcome into one printed line and an exit code. export_backup works in a fixed
 * order: it checks both paths, takes the folder lock, opens the store and holds all documents
 * decrypted in memory before it creates the destination. write_destination then writes the files
 * and reads the sources a second time, so that an edit made during the run fails the export. The
 * manifest is written last. An error returned once the destination has been made removes that
 * whole tree first.
 */
#include "core/credential_export.hpp"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/credential_messages.hpp"
#include "core/credential_store.hpp"
#include "core/document_hooks.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/private_folders.hpp"

namespace qv::core {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using platform::EntryKind;

// One slot for the whole process, built on first use. No lock guards it, so set it before an
// export starts and not from another thread while one runs.
std::function<void()>& written_hook() {
  static std::function<void()> hook;
  return hook;
}

// Filled in two steps: collect_into sets the two paths, and export_backup adds the texts later.
// first_read keeps the bytes exactly as they were on disk, because write_destination compares the
// source with them again after writing.
struct ExportEntry {
  std::string relative;
  fs::path source;
  std::string first_read;
  std::string plain;
};

// Plain credentials leave memory as soon as they are written out.
struct ExportEntries {
  std::map<std::string, ExportEntry> by_relative;  // ordered by relative path, one per path
  // Runs on every return after the entries are declared, so texts read before a later document
  // fails are wiped too.
  ~ExportEntries() {
    for (auto& [relative, entry] : by_relative) {
      if (!entry.first_read.empty()) sodium_memzero(entry.first_read.data(), entry.first_read.size());
      if (!entry.plain.empty()) sodium_memzero(entry.plain.data(), entry.plain.size());
    }
  }
};

// Without this, the parent of "/a/b/" would come out as "/a/b", the folder itself, and the parent
// checks would look at the wrong place. The size test keeps a lone "/" as it is, and an empty text
// stays empty.
fs::path without_trailing_separators(const std::string& text) {
  std::string trimmed = text;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return fs::path(trimmed);
}

// Compares whole path components: "/a/../b" is caught, while a name such as "a..b" is not.
bool has_dot_dot(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

// Adds the files found under `root`, keyed by their path relative to that same root. A second call
// with another root replaces entries with equal keys: "a/b.json" below the originals folder takes
// the place of "a/b.json" below the source.
std::expected<void, std::string> collect_into(const fs::path& root, ExportEntries& entries) {
  std::vector<fs::path> files;
  if (auto walked = collect_credential_files(root, root, 0, files); !walked) return walked;
  for (const auto& file : files) {
    std::string relative = file.lexically_relative(root).generic_string();
    std::replace(relative.begin(), relative.end(), '\\', '/');
    ExportEntry entry;
    entry.relative = relative;
    entry.source = file;
    entries.by_relative[relative] = std::move(entry);
  }
  return {};
}

// Creates each missing folder between `root` (which exists) and `folder`, owner-only.
std::expected<void, std::string> make_private_parents(const fs::path& root, const fs::path& folder) {
  fs::path current = root;
  for (const auto& part : folder.lexically_relative(root)) {
    // A file directly in the destination gives "." as the relative folder, so nothing is created
    // for it.
    if (part.empty() || part == ".") continue;
    current /= part;
    if (auto made = platform::make_private_dir(current); !made) {
      // EEXIST is the normal answer for the second file of a folder. What stands there must still
      // be a real folder, since a link would lead the plain text out of the destination.
      if (made.error() != EEXIST) return std::unexpected(io_error_text(made.error()));
      auto info = platform::entry_info(current);
      if (!info) return std::unexpected(io_error_text(info.error()));
      if (info->kind != EntryKind::directory) return std::unexpected(msg::kExportTargetInvalid);
    }
  }
  return {};
}

// Writes the files into the new destination and checks that no source changed meanwhile;
// the caller removes the destination again on any failure.
std::expected<json::array, std::string> write_destination(const fs::path& destination, const ExportEntries& entries) {
  json::array files;
  for (const auto& [relative, entry] : entries.by_relative) {
    const fs::path target = destination / relative;
    const fs::path parent = target.parent_path();
    if (parent.empty() || parent == target) return std::unexpected(msg::kExportTargetInvalid);
    if (auto made = make_private_parents(destination, parent); !made) return std::unexpected(made.error());
    if (auto created = create_private_file(target, entry.plain); !created) return std::unexpected(created.error());
    json::object file;
    file["path"] = relative;
    file["sha256"] = sha256_hex(entry.plain);
    file["size"] = static_cast<std::uint64_t>(entry.plain.size());
    files.push_back(std::move(file));
  }
  if (written_hook()) written_hook()();
  // A separate pass after the last write, so the comparison covers the whole time the files were
  // being written, not just the time of each one.
  for (const auto& [relative, entry] : entries.by_relative) {
    auto again = read_store_file(entry.source);
    if (!again) return std::unexpected(again.error());
    // A source that has vanished counts as changed. The raw bytes are compared, so a document
    // stored anew with other bytes fails even if its decrypted content is the same.
    const bool unchanged = again->has_value() && **again == entry.first_read;
    if (again->has_value()) sodium_memzero((*again)->data(), (*again)->size());
    if (!unchanged) return std::unexpected(msg::kExportChangedDuringExport);
  }
  return files;
}

// Returns the result line, or the message of the first check that failed. Returns before
// make_private_dir need no clean-up, because nothing has been created at the destination by then.
std::expected<std::string, std::string> export_backup(const CommandLine& command_line) {
  auto destination_text = command_line.arg_value("--export-destination");
  if (!destination_text) return std::unexpected(msg::kExportNeedsDestination);
  const bool original = command_line.has("--export-original");
  const bool isolated_test = command_line.has("--export-isolated-test");
  const std::string mode = original ? "original-before-migration" : "current";

  auto source_text = command_line.arg_value("--export-credential-backup");
  if (!source_text) return std::unexpected(msg::kExportPathsNotSeparate);
  const fs::path source = without_trailing_separators(*source_text);
  const fs::path destination = without_trailing_separators(*destination_text);
  if (!source.is_absolute()) return std::unexpected(msg::kExportPathsNotSeparate);
  auto source_canonical = is_canonical_path(source);
  if (!source_canonical) return std::unexpected(source_canonical.error());
  // With the source "/data", a destination of "/data/out" is refused: it would put plain
  // credentials into the very folder being exported.
  if (!*source_canonical || !destination.is_absolute() || path_is_within(source, destination)) {
    return std::unexpected(msg::kExportPathsNotSeparate);
  }

  // Refuses ".." wherever it stands, even when the path would still end outside the source.
  if (has_dot_dot(destination)) return std::unexpected(msg::kExportPathsNotSeparate);
  const fs::path destination_parent = destination.parent_path();
  // The root is its own parent, so a destination of "/" stops here.
  if (destination_parent.empty() || destination_parent == destination) {
    return std::unexpected(msg::kExportDestinationInvalid);
  }
  auto parent_canonical = is_canonical_path(destination_parent);
  if (!parent_canonical) return std::unexpected(parent_canonical.error());
  if (!*parent_canonical) return std::unexpected(msg::kExportDestinationExists);
  auto destination_info = platform::entry_info(destination);
  if (!destination_info) return std::unexpected(io_error_text(destination_info.error()));
  // Not even an empty folder is accepted. A failed export removes the whole destination tree, so
  // that tree must hold nothing but what the export put there.
  if (destination_info->kind != EntryKind::absent) return std::unexpected(msg::kExportDestinationExists);

  auto record = read_store_file(source / kStorageRecordName);
  if (!record) return std::unexpected(record.error());
  // Either record is enough to go on. The second is tried only when the first is absent; a read
  // error on the first ends the export instead.
  if (!*record) {
    record = read_store_file(source / kVaultRecordName);
    if (!record) return std::unexpected(record.error());
    if (!*record) return std::unexpected(msg::kExportNoStoreRecord);
  }

  // Held until the export ends, so the application cannot open the folder meanwhile.
  const fs::path lock_path = source / "vorna.lock";
  auto lock_info = platform::entry_info(lock_path);
  if (!lock_info) return std::unexpected(io_error_text(lock_info.error()));
  // The lock file is never created here; a folder without one is refused before any credential
  // document is read.
  if (lock_info->kind == EntryKind::absent) return std::unexpected(msg::kExportLockMissing);
  if (lock_info->kind == EntryKind::directory || lock_info->kind == EntryKind::link) {
    return std::unexpected(msg::kExportLockNotRegular);
  }
  auto folder_lock = platform::FileLock::try_lock_existing(lock_path);
  if (!folder_lock) {
    if (folder_lock.error() == EWOULDBLOCK) return std::unexpected(msg::kExportFolderInUse);
    // The entry can be replaced between the check above and this call, so these two errors get the
    // same message as that check.
    if (folder_lock.error() == EINVAL || folder_lock.error() == ELOOP) return std::unexpected(msg::kExportLockNotRegular);
    return std::unexpected(io_error_text(folder_lock.error()));
  }

  if (auto opened = open_credential_store(source, isolated_test, command_line); !opened) {
    return std::unexpected(opened.error());
  }

  ExportEntries entries;
  if (auto collected = collect_into(source, entries); !collected) return std::unexpected(collected.error());
  // Originals are laid over the current files. A document without a saved original is exported
  // with its current content, and without an originals folder the file set equals that of a
  // current export, though the mode still names the original one.
  if (original) {
    const fs::path originals = source / kMigrationBackupsFolder;
    auto info = platform::entry_info(originals);
    if (!info) return std::unexpected(io_error_text(info.error()));
    if (info->kind != EntryKind::absent) {
      auto canonical = is_canonical_path(originals);
      if (!canonical) return std::unexpected(canonical.error());
      if (!*canonical) return std::unexpected(msg::kExportOriginalsThroughLink);
      if (auto collected = collect_into(originals, entries); !collected) return std::unexpected(collected.error());
    }
  }

  for (auto& [relative, entry] : entries.by_relative) {
    // Looks for a link at each step from the file up to the source itself: for "a/b.json" these
    // are the file, "a" and the source. The second stop condition ends the walk at the file system
    // root.
    for (fs::path on_the_way = entry.source; path_is_within(source, on_the_way); on_the_way = on_the_way.parent_path()) {
      auto info = platform::entry_info(on_the_way);
      if (info && info->kind == EntryKind::link) return std::unexpected(msg::kExportReadThroughLink);
      if (same_path(on_the_way, source) || on_the_way == on_the_way.parent_path()) break;
    }
    auto content = read_store_file(entry.source);
    if (!content) return std::unexpected(content.error());
    // The file was listed by the walk, so its absence now means that it disappeared in between.
    if (!*content) return std::unexpected(msg::kExportSourceChanged);
    entry.first_read = std::move(**content);
    if (!is_valid_utf8(entry.first_read)) return std::unexpected(msg::kExportNotUtf8);
    auto plain = decrypt_document(entry.source, entry.first_read);
    if (!plain) return std::unexpected(plain.error());
    entry.plain = std::move(*plain);
  }
  if (entries.by_relative.empty()) return std::unexpected(msg::kExportNothingFound);

  // If something has appeared at this path since the check above, the call fails and the export
  // returns without removing it, since that tree is not its own.
  if (auto made = platform::make_private_dir(destination); !made) {
    return std::unexpected(io_error_text(made.error()));
  }
  if (auto restricted = restrict_to_current_user(destination, true); !restricted) {
    // Nothing is in it yet; a folder we just made and could not make private goes again.
    (void)platform::remove_tree_no_follow(destination);
    return std::unexpected(restricted.error());
  }

  auto files = write_destination(destination, entries);
  std::string manifest_text;
  if (files) {
    json::object manifest;
    manifest["containsPlaintextCredentials"] = true;
    manifest["files"] = *files;
    manifest["mode"] = mode;
    manifest["version"] = 1;
    manifest_text = write_json(manifest, JsonStyle::pretty);
  }
  // Covers both a failed write and a changed source; the plain files written so far go with the
  // folder.
  if (!files) {
    (void)platform::remove_tree_no_follow(destination);
    return std::unexpected(files.error());
  }
  // Comes after the second read of the sources, so a manifest is written only once all files are
  // stored and their sources were found unchanged.
  if (auto created = create_private_file(destination / kExportManifestName, manifest_text); !created) {
    (void)platform::remove_tree_no_follow(destination);
    return std::unexpected(created.error());
  }

  json::object result;
  result["containsPlaintextCredentials"] = true;
  result["fileCount"] = static_cast<std::uint64_t>(entries.by_relative.size());
  result["mode"] = mode;
  result["path"] = *destination_text;
  return write_json(result);
}

}  // namespace

// An empty function switches the hook off, since write_destination tests it before calling.
void set_export_written_hook_for_test(std::function<void()> hook) { written_hook() = std::move(hook); }

int run_credential_export(const CommandLine& command_line, std::ostream& out, std::ostream& err) {
  auto result = export_backup(command_line);
  if (!result) {
    err << result.error() << '\n';
    return 2;
  }
  out << *result << '\n';
  return 0;
}

int run_credential_store_diagnostic(const CommandLine& command_line, std::ostream& err) {
  // Read as the mode defines them, and deliberately unused: nothing is probed here.
  (void)command_line.arg_value("--probe-id");
  (void)command_line.arg_value("--probe-challenge");
  err << msg::kDiagnosticNotVerified << '\n';
  return 2;
}

}  // namespace qv::core
