/*
 * Creates private work folders in the temporary directory, checks them before they are reused or
 * deleted, and keeps the data root's ledger of them. A folder gains its lease lock first, then its
 * owner file, then its ledger entry, and loses the entry only after it has been deleted. Release
 * and the start-up check share reclaim_cli_work_dir, which decides between abandoned, in use and
 * not acceptable. The ledger mutex is not recursive and prune_cli_work_ledger holds it during that
 * call, so the reclaim path must never touch the ledger.
 */
#include "core/cli_auth_folders.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include <boost/json.hpp>

#include "core/credential_messages.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/random_id.hpp"
#include "core/sha256.hpp"
#include "platform/fs.hpp"
#include "platform/private_folders.hpp"

namespace qv::core {
namespace {

namespace json = boost::json;
using Done = std::expected<void, std::string>;
using platform::EntryKind;

// Serialises every read-modify-write of a ledger within the process; across
// processes the guarded write refuses when the ledger changed in between.
std::mutex& ledger_mutex() {
  static std::mutex mutex;
  return mutex;
}

fs::path ledger_path(const fs::path& data_root) { return data_root / kCliLedgerName; }

// Hashes the path as spelled, so the same data folder reached by another spelling gives another
// owner text and its work folders are refused.
std::string owner_text(const fs::path& data_root) { return sha256_hex(data_root.string()); }

std::string random_folder_name() { return std::string(kCliWorkPrefix) + random_hex(16); }

// Demands the prefix and exactly 32 hex digits. Names from random_folder_name have to satisfy
// this, or their folders could never be reclaimed.
bool is_work_folder_name(std::string_view name) {
  if (!name.starts_with(kCliWorkPrefix)) return false;
  std::string_view digits = name.substr(kCliWorkPrefix.size());
  return digits.size() == 32 && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Resolved, because reclaim compares it with the resolved parent of a work folder; an unresolved
// path would differ wherever the temporary folder is reached through a symbolic link.
std::expected<fs::path, std::string> canonical_temp_dir() {
  auto temp = platform::real_path(platform::system_temp_dir());
  if (!temp) return std::unexpected(io_error_text(temp.error()));
  return *temp;
}

// The ledger's paths; nothing when the text is not a JSON array of strings.
std::optional<std::vector<std::string>> parse_ledger(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& item : parsed->get_array()) {
    // One element of another type rejects the whole ledger; skipping it would lose it at the next
    // rewrite.
    if (!item.is_string()) return std::nullopt;
    paths.emplace_back(item.get_string());
  }
  return paths;
}

std::string serialize_ledger(const std::vector<std::string>& paths) {
  json::array array;
  for (const auto& path : paths) array.emplace_back(path);
  return write_json(array);
}

Done add_to_ledger(const fs::path& data_root, const fs::path& work_dir) {
  std::lock_guard lock(ledger_mutex());
  const fs::path ledger = ledger_path(data_root);
  auto text = read_regular_file(ledger, kCap8MiB);
  if (!text) return std::unexpected(text.error());
  // A missing ledger and an empty one both start a new list. The same text is handed to the
  // guarded write as the content it expects to replace.
  const std::string before = text->value_or(std::string());
  std::vector<std::string> paths;
  if (!before.empty()) {
    auto parsed = parse_ledger(before);
    // A damaged ledger stops the creation, since overwriting it would forget the folders it lists.
    if (!parsed) return std::unexpected(msg::kCliLedgerDamagedOnCreate);
    paths = std::move(*parsed);
  }
  paths.push_back(work_dir.string());
  return replace_file_guarded(ledger, before, serialize_ledger(paths));
}

// Best effort, as it runs during release, where no caller can receive an error. An entry that
// stays behind is dropped by prune_cli_work_ledger once its folder is absent.
void remove_from_ledger(const fs::path& data_root, const fs::path& work_dir) {
  std::lock_guard lock(ledger_mutex());
  const fs::path ledger = ledger_path(data_root);
  auto text = read_regular_file(ledger, kCap8MiB);
  if (!text || !*text) return;
  auto paths = parse_ledger(**text);
  if (!paths) return;
  std::erase(*paths, work_dir.string());
  (void)replace_file_guarded(ledger, **text, serialize_ledger(*paths));
}

}  // namespace

std::expected<CliWorkFolder, std::string> create_cli_work_dir(const fs::path& data_root) {
  const std::string name = random_folder_name();
  auto temp = canonical_temp_dir();
  if (!temp) return std::unexpected(temp.error());
  const fs::path work_dir = *temp / name;
  if (auto made = platform::make_private_dir(work_dir); !made) return std::unexpected(io_error_text(made.error()));

  const fs::path lease_path = work_dir / kCliLeaseName;
  if (auto created = create_private_file(lease_path, ""); !created) return std::unexpected(created.error());
  // Locked before the folder is listed, so whoever finds it through the ledger sees it as in use.
  auto lease = platform::FileLock::try_lock_existing(lease_path);
  if (!lease) return std::unexpected(msg::kCliLockFailed);

  // From here on a failure drops the guard, which removes the folder again.
  CliWorkFolder guard(std::move(*lease), work_dir, data_root);
  // Written before the ledger entry, because the start-up check fails on a listed folder without a
  // matching owner file.
  if (auto owner = create_private_file(work_dir / kCliOwnerName, owner_text(data_root)); !owner) {
    return std::unexpected(owner.error());
  }
  // On failure the mutex is already free again when the guard's destructor runs, which may take it
  // in remove_from_ledger.
  if (auto listed = add_to_ledger(data_root, work_dir); !listed) return std::unexpected(listed.error());
  // The result is built by moving from the guard, which marks this local one as released, so its
  // destructor leaves the folder alone.
  return guard;
}

std::expected<void, std::string> write_cli_auth_file(const fs::path& work_dir, std::string_view content) {
  return create_private_file(work_dir / kCliAuthFileName, content);
}

// Location, owner and mode are checked before anything inside the folder is read, so a ledger
// entry that points elsewhere ends in an error and is not deleted.
std::expected<CliReclaim, std::string> reclaim_cli_work_dir(const fs::path& work_dir, const fs::path& data_root) {
  auto temp = canonical_temp_dir();
  if (!temp) return std::unexpected(temp.error());

  if (!is_work_folder_name(work_dir.filename().string())) return std::unexpected(msg::kCliPathInvalid);
  auto canonical = is_canonical_path(work_dir);
  if (!canonical) return std::unexpected(canonical.error());
  if (!*canonical) return std::unexpected(msg::kCliPathInvalid);
  auto parent = platform::real_path(work_dir.parent_path());
  if (!parent) return std::unexpected(io_error_text(parent.error()));
  // The folder must lie directly in the temporary folder: with /tmp, a well-named folder under
  // /tmp/a has the parent /tmp/a and is refused.
  if (*parent != *temp) return std::unexpected(msg::kCliPathInvalid);

  auto info = platform::entry_info(work_dir);
  if (!info) return std::unexpected(io_error_text(info.error()));
  // Only a folder this user made private can be ours; in a shared temporary folder
  // anything else may belong to someone else.
  if (info->kind != EntryKind::directory || info->owner_uid != platform::current_uid() || info->mode != 0700) {
    return std::unexpected(msg::kCliFolderUnexpected);
  }

  auto owner = read_store_file(work_dir / kCliOwnerName);
  if (!owner) return std::unexpected(owner.error());
  if (owner->value_or(std::string()) != owner_text(data_root)) return std::unexpected(msg::kCliOwnerConflict);

  const fs::path lease_path = work_dir / kCliLeaseName;
  auto lease_info = platform::entry_info(lease_path);
  if (!lease_info || lease_info->kind != EntryKind::regular) return std::unexpected(msg::kCliLeaseMissing);

  auto lease = platform::FileLock::try_lock_existing(lease_path);
  if (lease) return CliReclaim{std::move(*lease)};
  // A lock held elsewhere is a valid answer, in use, and not an error. Other lock failures leave
  // the state unknown and are reported.
  if (lease.error() == EWOULDBLOCK) return CliReclaim{};
  return std::unexpected(msg::kCliLockIoError);
}

void release_cli_work_folder(CliWorkFolder& guard) {
  // Makes a second call, or the destructor of a moved-from guard, do nothing.
  if (std::exchange(guard.released_, true)) return;
  // Our own lock has to go first, or the reclaim below would find the lease taken. If someone else
  // takes it in between, the folder is left to them.
  guard.lease_.unlock();
  if (!guard.remove_on_release_) return;

  auto reclaimed = reclaim_cli_work_dir(guard.work_dir_, guard.data_root_);
  if (!reclaimed || !reclaimed->locked()) return;
  // Deleted while the reclaimed lease is held. If that fails, the ledger entry stays, so the
  // folder can still be found.
  auto removed = platform::remove_tree_no_follow(guard.work_dir_);
  reclaimed->lease.reset();
  if (!removed) return;
  remove_from_ledger(guard.data_root_, guard.work_dir_);
}

std::expected<void, std::string> prune_cli_work_ledger(const fs::path& data_root) {
  std::lock_guard lock(ledger_mutex());
  const fs::path ledger = ledger_path(data_root);
  auto text = read_regular_file(ledger, kCap8MiB);
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};
  auto paths = parse_ledger(**text);
  if (!paths) return std::unexpected(msg::kCliLedgerDamaged);
  // Checked before any folder is looked at: 64 entries pass, 65 are refused.
  if (paths->size() > kCliLedgerStartLimit) return std::unexpected(msg::kCliLedgerTooLong);

  std::vector<std::string> kept;
  for (const auto& entry : *paths) {
    auto info = platform::entry_info(entry);
    // Only a confirmed absence forgets an entry; when the lookup itself fails, the reclaim below
    // decides.
    if (info && info->kind == EntryKind::absent) continue;
    auto reclaimed = reclaim_cli_work_dir(entry, data_root);
    // One bad entry ends the check with the ledger unchanged, so even entries already found absent
    // stay listed until a later run.
    if (!reclaimed) return std::unexpected(reclaimed.error());
    kept.push_back(entry);  // a lease taken for the check is released right here
  }
  return replace_file_guarded(ledger, **text, serialize_ledger(kept));
}

}  // namespace qv::core
