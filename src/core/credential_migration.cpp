/*
 * Brings the credential documents of a data folder into the form its storage mode calls for: plain
 * files with restricted access, or documents encrypted by a vault. migrate_credentials prepares
 * the store and then takes one of two routes, private_migration or vault_migration, or neither.
 * Both routes put the old bytes in a copy under the data folder before they replace a document, so
 * that an interrupted run can be started again. The first failure ends the run, and documents
 * converted up to then stay converted. after_write follows each successful write and lets a test
 * stop the run at that point.
 */
#include "core/credential_migration.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/json.hpp>

#include "core/cli_auth_folders.hpp"
#include "core/credential_messages.hpp"
#include "core/credential_store.hpp"
#include "core/document_hooks.hpp"
#include "core/guarded_file.hpp"
#include "core/guarded_temp.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "platform/fs.hpp"

namespace qv::core {
namespace {

namespace json = boost::json;
using Done = std::expected<void, std::string>;
using platform::EntryKind;

struct WriteHook {
  std::mutex mutex;
  MigrationWriteHookForTest hook;  // guarded by mutex
};

WriteHook& write_hook() {
  static WriteHook hook;
  return hook;
}

// An error from the hook is passed on like a failed write, so a test can cut the run after a
// chosen file.
Done after_write(const fs::path& written) {
  auto& state = write_hook();
  // Held while the hook runs. The hook must therefore not call set_migration_write_hook_for_test,
  // because this mutex cannot be locked twice by one thread.
  std::lock_guard lock(state.mutex);
  if (!state.hook) return {};
  return state.hook(written);
}

// raw keeps the bytes as first read, for the ciphertext copy and for noticing later changes; plain
// is what replaces them.
struct MigrationRecord {
  fs::path path;
  std::string relative;
  std::string raw;
  std::string plain;
  bool encrypted = false;

  // The destructor below would otherwise suppress the implicit moves. Declaring them also deletes
  // copying, so a growing vector moves its records and does not duplicate the plain text.
  MigrationRecord() = default;
  MigrationRecord(MigrationRecord&&) = default;
  MigrationRecord& operator=(MigrationRecord&&) = default;
  // Plain credentials do not outlive the run in freed memory.
  ~MigrationRecord() {
    if (!plain.empty()) sodium_memzero(plain.data(), plain.size());
  }
};

// Existence of an entry that must not be there, without following a link.
std::expected<bool, int> entry_exists(const fs::path& path) {
  auto info = platform::entry_info(path);
  if (!info) return std::unexpected(info.error());
  // A link counts as existing, as does a folder; only a free name gives false.
  return info->kind != EntryKind::absent;
}

// Works in three passes: read and decrypt all documents, look for leftover temporaries, then
// write. A document that cannot be decrypted thus stops the run before any other has been
// rewritten. A missing storage record is written last, so it does not appear until all documents
// are done.
Done private_migration(const fs::path& data_root) {
  auto documents = list_credential_documents(data_root);
  if (!documents) return std::unexpected(documents.error());

  std::vector<MigrationRecord> records;
  for (const auto& document : *documents) {
    auto raw = read_store_file(document);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::unexpected(msg::kMigrationSourceChanged);
    if (!is_valid_utf8(**raw)) return std::unexpected(msg::kMigrationNotUtf8);
    auto plain = decrypt_document(document, **raw);
    if (!plain) return std::unexpected(plain.error());
    MigrationRecord record;
    record.path = document;
    record.relative = document_relative_path(data_root, document).value_or(std::string());
    record.encrypted = is_encrypted_document(**raw).has_value();
    record.raw = std::move(**raw);
    record.plain = std::move(*plain);
    records.push_back(std::move(record));
  }

  // A temporary of a live writer blocks that write; find them all before the first
  // write, so that nothing is half done. One a killed run left is cleared.
  const fs::path storage_record = data_root / kStorageRecordName;
  auto record_now = read_store_file(storage_record);
  if (!record_now) return std::unexpected(record_now.error());
  std::vector<fs::path> temporaries;
  // Only names that this run will write to are collected. An existing storage record or ciphertext
  // copy is not written again, and a document that is already plain is not rewritten.
  if (!*record_now) temporaries.push_back(guarded_temp_path(storage_record));
  for (const auto& record : records) {
    if (!record.encrypted) continue;
    temporaries.push_back(guarded_temp_path(record.path));
    const fs::path copy = data_root / kCiphertextCopiesFolder / record.relative;
    auto copy_exists = entry_exists(copy);
    if (!copy_exists) return std::unexpected(msg::kCannotCheckMigrationCopy);
    if (!*copy_exists) temporaries.push_back(guarded_temp_path(copy));
  }
  for (const auto& temporary : temporaries) {
    auto exists = entry_exists(temporary);
    if (!exists) return std::unexpected(msg::kCannotCheckMigrationTemp);
    if (*exists && !clear_dead_writers_temporary(temporary)) return std::unexpected(temp_exists_message(temporary));
  }

  for (const auto& record : records) {
    if (auto checked = check_private_path(data_root, record.path); !checked) return checked;
    if (auto restricted = restrict_to_current_user(record.path, false); !restricted) return restricted;
    // A plain document needs only the path check and the restricted access above; the rest is for
    // encrypted ones.
    if (!record.encrypted) continue;

    const fs::path copy = data_root / kCiphertextCopiesFolder / record.relative;
    if (auto checked = check_private_path(data_root, copy); !checked) return checked;
    auto existing_copy = read_store_file(copy);
    if (!existing_copy) return std::unexpected(existing_copy.error());
    // A run stopped after saving the copy leaves the same bytes in both places, and the next run
    // goes on from there. Different bytes end the run, since overwriting the copy could destroy
    // the only ciphertext of an earlier state.
    if (!*existing_copy) {
      if (auto written = write_file_guarded(copy, record.raw); !written) return written;
      if (auto hooked = after_write(copy); !hooked) return hooked;
    } else if (**existing_copy != record.raw) {
      return std::unexpected(msg::kCiphertextCopyMismatch);
    }

    // The document was read in the first pass, and the others may have been handled since. Without
    // this second look, content stored in the meantime would be replaced by the older plain text.
    auto again = read_store_file(record.path);
    if (!again) return std::unexpected(again.error());
    if (!*again || **again != record.raw) return std::unexpected(msg::kModifiedDuringMigration);
    // The vault no longer encrypts writes of this folder, so this stores the plain content.
    if (auto replaced = replace_file_guarded(record.path, record.plain, record.plain); !replaced) return replaced;
    if (auto hooked = after_write(record.path); !hooked) return hooked;
    // Checks what is really on disk after the replacement; a mismatch returns before the storage
    // record is written.
    auto stored = read_store_file(record.path);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored || **stored != record.plain) return std::unexpected(msg::kPrivateReadBackFailed);
  }

  auto record_after = read_store_file(storage_record);
  if (!record_after) return std::unexpected(record_after.error());
  if (!*record_after) {
    if (auto written = write_file_guarded(storage_record, kStorageRecordText); !written) return written;
    if (auto hooked = after_write(storage_record); !hooked) return hooked;
  }
  // Applies to a record that was already there as well as to a new one.
  if (auto restricted = restrict_to_current_user(storage_record, false); !restricted) return restricted;

  // Reached only when all steps have succeeded, so nothing is forgotten while a document may still
  // be encrypted.
  forget_platform_vaults(data_root);
  return {};
}

// Every folder from the backup's parent up to the data folder itself must be a real folder.
Done check_backup_path(const fs::path& data_root, const fs::path& backup) {
  // The walk begins with the backup file itself and ends with the data folder. Entries that do not
  // exist yet pass, because vault_migration creates the missing folders afterwards.
  for (fs::path entry = backup; path_is_within(data_root, entry); entry = entry.parent_path()) {
    auto info = platform::entry_info(entry);
    if (info && info->kind == EntryKind::link) return std::unexpected(msg::kBackupThroughLink);
    if (same_path(entry, data_root) || entry == entry.parent_path()) break;
  }
  return {};
}

std::expected<json::object, std::string> read_ledger(const fs::path& ledger_path) {
  auto text = read_regular_file(ledger_path, kCap64MiB);
  if (!text) return std::unexpected(text.error());
  // No ledger yet means an empty one, built in memory and not written here. A ledger that exists
  // but cannot be used is refused and not replaced, so its earlier entries stay.
  if (!*text) {
    json::object empty;
    empty["documents"] = json::object();
    empty["version"] = 1;
    return empty;
  }
  auto parsed = parse_json(**text);
  if (!parsed) return std::unexpected(msg::kLedgerDamaged);
  json::object* ledger = parsed->if_object();
  if (ledger == nullptr) return std::unexpected(msg::kLedgerVersion);
  const json::value* version = ledger->if_contains("version");
  const json::value* documents = ledger->if_contains("documents");
  // A JSON number may be held in any of three forms, so both 1 and 1.0 are accepted, while the
  // string "1" is not.
  const bool version_one = version != nullptr && ((version->is_int64() && version->get_int64() == 1) ||
                                                  (version->is_uint64() && version->get_uint64() == 1) ||
                                                  (version->is_double() && version->get_double() == 1.0));
  if (!version_one || documents == nullptr || !documents->is_object()) return std::unexpected(msg::kLedgerVersion);
  return std::move(*ledger);
}

// Finishes one document before it starts the next: backup, open ledger entry, replacement, closed
// ledger entry. If a run stops after two of three documents, the next one finds those two
// encrypted, checks that they open and continues with the third.
Done vault_migration(const fs::path& data_root) {
  std::vector<fs::path> documents;
  if (auto walked = collect_credential_files(data_root, data_root, 0, documents); !walked) return walked;
  std::sort(documents.begin(), documents.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  // std::unique drops only neighbouring duplicates, so it depends on the sort above.
  documents.erase(std::unique(documents.begin(), documents.end()), documents.end());

  const fs::path ledger_path = data_root / kMigrationLedgerName;
  for (const auto& document : documents) {
    auto relative = document_relative_path(data_root, document);
    if (!relative || !credential_path_kind(*relative)) continue;
    auto raw = read_store_file(document);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::unexpected(msg::kVaultMigrationFileChanged);
    if (!is_valid_utf8(**raw)) return std::unexpected(msg::kVaultMigrationNotUtf8);
    if (is_encrypted_document(**raw)) {
      // Replaced by an earlier run: it only has to open.
      if (auto plain = decrypt_document(document, **raw); !plain) return std::unexpected(plain.error());
      continue;
    }
    const std::string& plain = **raw;

    const fs::path backup = data_root / kMigrationBackupsFolder / *relative;
    if (auto checked = check_backup_path(data_root, backup); !checked) return checked;
    if (backup.parent_path().empty() || backup.parent_path() == backup) return std::unexpected(msg::kBackupPathInvalid);
    std::error_code ec;
    fs::create_directories(backup.parent_path(), ec);
    if (ec) return std::unexpected(io_error_text(ec.value()));

    auto existing_backup = read_store_file(backup);
    if (!existing_backup) return std::unexpected(existing_backup.error());
    // An existing backup is kept even if the document has changed since. With A in the backup and
    // B in the document, the ledger entry below gets the hash of A as backupSha256 and that of B
    // as beforeSha256.
    if (!*existing_backup) {
      if (auto written = write_file_guarded(backup, plain); !written) return written;
      if (auto hooked = after_write(backup); !hooked) return hooked;
    }
    // Read from disk again so that the recorded hash describes the stored backup and not the text
    // in memory.
    auto backup_plain = read_regular_file(backup, kCap64MiB);
    if (!backup_plain) return std::unexpected(backup_plain.error());
    if (!*backup_plain) return std::unexpected(msg::kBackupMissing);

    auto ledger = read_ledger(ledger_path);
    if (!ledger) return std::unexpected(ledger.error());
    json::object entry;
    entry["backup"] = backup.string();
    entry["backupSha256"] = sha256_hex(**backup_plain);
    entry["beforeSha256"] = sha256_hex(plain);
    // Stored before the document is replaced. A false left behind means that the run ended before
    // its last step for this document, which can be on either side of the replacement.
    entry["completed"] = false;
    (*ledger)["documents"].as_object()[*relative] = entry;
    if (auto written = write_file_guarded(ledger_path, write_json(*ledger)); !written) return written;
    if (auto hooked = after_write(ledger_path); !hooked) return hooked;

    // The vault encrypts this write.
    if (auto replaced = replace_file_guarded(document, plain, plain); !replaced) return replaced;
    if (auto hooked = after_write(document); !hooked) return hooked;

    (*ledger)["documents"].as_object()[*relative].as_object()["completed"] = true;
    if (auto written = write_file_guarded(ledger_path, write_json(*ledger)); !written) return written;
    if (auto hooked = after_write(ledger_path); !hooked) return hooked;
  }
  return {};
}

}  // namespace

// Waits for a running hook to return, since both take the same mutex. An empty function switches
// the hook off.
void set_migration_write_hook_for_test(MigrationWriteHookForTest hook) {
  auto& state = write_hook();
  std::lock_guard lock(state.mutex);
  state.hook = std::move(hook);
}

std::expected<void, std::string> migrate_credentials(const fs::path& data_root) {
  install_credential_store_hooks();
  // A failure here ends the migration before it has read any credential document.
  if (auto pruned = prune_cli_work_ledger(data_root); !pruned) return pruned;
  // Tested first, so a folder that meets both conditions takes the private route and is not
  // encrypted again.
  if (is_private_credential_root(data_root)) return private_migration(data_root);
  if (has_platform_vault(data_root)) return vault_migration(data_root);
  return {};  // an isolated folder with neither: nothing to bring over
}

}  // namespace qv::core
