/*
 * Tests both directions of the credential migration: from the simulated vault to private plain
 * files, and from plain files into the vault. Two environment switches, set through StoreEnv,
 * choose the direction, and open_and_migrate then opens the store and migrates as a freshly
 * started process would. The tests compare raw bytes on disk with content read through the store,
 * and use snapshots to show that a repeated or refused run changes nothing. The last tests break
 * off the run after each write in turn and require the next open to finish the work. Store state
 * and the write hook outlive a single call, so both have to be reset between runs.
 */
#include "core/credential_migration.hpp"

#include <sys/stat.h>

#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "core/credential_messages.hpp"
#include "core/credential_store.hpp"
#include "core/guarded_file.hpp"
#include "core/guarded_temp.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/sha256.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

using test::mode_of;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// The program name alone, so no command-line switch influences how the store is opened.
const CommandLine kPlainRun({"qel-vask"});

// Every file below `root` with its bytes, to show that a run changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keyed by path relative to root. Folders themselves are not recorded, so a new empty folder
  // would go unnoticed.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(root).string()] = read_text(entry.path());
  }
  return files;
}

// Reads through the store, which decrypts sealed documents, whereas read_text shows the raw bytes.
// Errors and missing files become marked strings, so a failed comparison prints the reason.
std::string read_plain(const fs::path& path) {
  auto read = read_regular_file(path, kCap64MiB);
  if (!read) return "<error: " + read.error() + ">";
  return *read ? **read : "<absent>";
}

// The isolated switches of a verification folder, for one open.
struct StoreEnv {
  // Secure "1" with migrate "1" turns a vault folder into private files; secure "1" with a null
  // migrate value keeps the vault and encrypts plain documents.
  ScopedEnv secure;
  ScopedEnv migrate;
  StoreEnv(const char* secure_value, const char* migrate_value)
      : secure("QEL_VASK_TEST_SECURE_STORE", secure_value), migrate("QEL_VASK_TEST_MIGRATE_PRIVATE_STORE", migrate_value) {}
};

// Opens the store and migrates, as the core does on every open of an isolated folder.
std::expected<void, std::string> open_and_migrate(const fs::path& root) {
  forget_credential_store_for_test(root);  // each open is a new process
  // The migration works on the store opened here, so a failed open is returned at once and nothing
  // is migrated.
  if (auto opened = open_credential_store(root, true, kPlainRun); !opened) return opened;
  return migrate_credentials(root);
}

// A simulated-vault folder holding the given documents: `sealed` ones written encrypted
// through the vault, `plain` ones as plain files beside them.
struct LegacyFolder {
  TempDir dir;
  fs::path root = dir / "data";
  LegacyFolder(const std::map<std::string, std::string>& sealed, const std::map<std::string, std::string>& plain) {
    fs::create_directory(root);
    {
      // Scoped to this block, so that the vault switches are gone again before the test sets its
      // own.
      StoreEnv env("1", nullptr);
      auto opened = open_credential_store(root, true, kPlainRun);
      EXPECT_TRUE(opened.has_value()) << opened.error();
      for (const auto& [relative, content] : sealed) {
        fs::create_directories((root / relative).parent_path());
        auto written = write_file_guarded(root / relative, content);
        EXPECT_TRUE(written.has_value()) << written.error();
      }
    }
    // Without this, the test's first open could find the store state left by the writes above.
    forget_credential_store_for_test(root);
    for (const auto& [relative, content] : plain) {
      fs::create_directories((root / relative).parent_path());
      // Written directly, past the store, so these files stay plain inside a vault folder.
      write_text(root / relative, content);
    }
  }
  ~LegacyFolder() { forget_credential_store_for_test(root); }
};

TEST(PrivateMigration, FolderWithoutCredentialsGetsOnlyTheStorageRecord) {
  TempDir dir;
  write_text(dir / "notes.txt", "n");
  ASSERT_TRUE(open_credential_store(dir.path(), false, kPlainRun).has_value());
  auto migrated = migrate_credentials(dir.path());
  ASSERT_TRUE(migrated.has_value()) << migrated.error();
  EXPECT_EQ(read_text(dir / kStorageRecordName), kStorageRecordText);
  EXPECT_EQ(mode_of(dir / kStorageRecordName), 0600u);
  // The two files are notes.txt and the storage record, so nothing else was created.
  EXPECT_EQ(snapshot(dir.path()).size(), 2u);
  forget_credential_store_for_test(dir.path());
}

TEST(PrivateMigration, DecryptsLegacyDocumentsKeepsTheirCiphertextAndIsIdempotent) {
  const std::string accounts = R"({"accounts":[{"token":"t-1"}]})";
  const std::string settings = R"({"theme":"dark"})";
  LegacyFolder legacy({{"subscription-accounts.json", accounts}}, {{"settings.json", settings}});
  // Kept from before the run, because the saved ciphertext copy has to match these exact bytes.
  const std::string sealed = read_text(legacy.root / "subscription-accounts.json");
  ASSERT_TRUE(is_encrypted_document(sealed));
  ::chmod((legacy.root / "settings.json").c_str(), 0644);

  StoreEnv env("1", "1");
  auto first = open_and_migrate(legacy.root);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(read_text(legacy.root / "subscription-accounts.json"), accounts);
  EXPECT_EQ(read_text(legacy.root / "settings.json"), settings);
  // The plain file started with mode 0644. Its content needs no conversion, but its mode is still
  // tightened.
  EXPECT_EQ(mode_of(legacy.root / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(legacy.root / "subscription-accounts.json"), 0600u);
  EXPECT_EQ(read_text(legacy.root / kCiphertextCopiesFolder / "subscription-accounts.json"), sealed);
  EXPECT_EQ(read_text(legacy.root / kStorageRecordName), kStorageRecordText);
  EXPECT_FALSE(has_platform_vault(legacy.root));
  // The vault record and key stay on disk.
  EXPECT_TRUE(fs::exists(legacy.root / kVaultRecordName));
  EXPECT_TRUE(fs::exists(legacy.root / kTestVaultKeyName));

  const auto after_first = snapshot(legacy.root);
  // The second run meets a finished folder and must leave every file as it is, including the
  // ciphertext copies.
  auto second = open_and_migrate(legacy.root);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(snapshot(legacy.root), after_first);
}

TEST(PrivateMigration, ATemporaryOfThisRunStopsBeforeAnythingIsWrittenAndOneOfAKilledRunIsCleared) {
  {
    LegacyFolder legacy({{"settings.json", "{}"}}, {});
    const fs::path temporary = legacy.root / "settings.vorna-tmp";
    // Just written, so it counts as belonging to a run that may still be active, and the migration
    // must not touch it.
    write_text(temporary, "half");
    const auto before = snapshot(legacy.root);
    StoreEnv env("1", "1");
    auto migrated = open_and_migrate(legacy.root);
    ASSERT_FALSE(migrated.has_value());
    EXPECT_EQ(migrated.error(), temp_exists_message(temporary));
    // The snapshot includes the half-written temporary, so that must survive as well.
    EXPECT_EQ(snapshot(legacy.root), before);
  }
  LegacyFolder legacy({{"settings.json", "{}"}}, {});
  const fs::path temporary = legacy.root / "settings.vorna-tmp";
  write_text(temporary, "half");
  // The age of the file is the only difference from the first case: an hour-old temporary is
  // treated as a leftover and removed.
  fs::last_write_time(temporary, fs::file_time_type::clock::now() - std::chrono::hours(1));
  StoreEnv env("1", "1");
  auto migrated = open_and_migrate(legacy.root);
  ASSERT_TRUE(migrated.has_value()) << migrated.error();
  EXPECT_FALSE(fs::exists(temporary));
}

TEST(PrivateMigration, CiphertextCopyThatDiffersFromTheDocumentStopsIt) {
  LegacyFolder legacy({{"settings.json", "{}"}}, {});
  fs::create_directories(legacy.root / kCiphertextCopiesFolder);
  // A copy from an earlier run would equal the sealed document. This one does not, so neither file
  // can be taken as the right one.
  write_text(legacy.root / kCiphertextCopiesFolder / "settings.json", "something else");
  const std::string sealed = read_text(legacy.root / "settings.json");
  StoreEnv env("1", "1");
  auto migrated = open_and_migrate(legacy.root);
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error(), msg::kCiphertextCopyMismatch);
  EXPECT_EQ(read_text(legacy.root / "settings.json"), sealed);
  // The record is what marks the folder as converted, so it must not appear while a document is
  // still sealed.
  EXPECT_FALSE(fs::exists(legacy.root / kStorageRecordName));
}

TEST(VaultMigration, EncryptsPlainDocumentsAfterABackupAndALedgerEntry) {
  TempDir dir;
  const fs::path root = dir / "data";
  fs::create_directories(root / "gateway");
  write_text(root / "gateway/control.token", "token-1");
  // A JSON file that is not a known credential, which the migration has to leave in plain text.
  write_text(root / "notes.json", "{}");

  StoreEnv env("1", nullptr);
  auto migrated = open_and_migrate(root);
  ASSERT_TRUE(migrated.has_value()) << migrated.error();

  auto document = is_encrypted_document(read_text(root / "gateway/control.token"));
  ASSERT_TRUE(document.has_value());
  // The id is the path relative to the data folder. The backup further down is sealed under its
  // own path, with the backup folder in front.
  EXPECT_EQ(json_str(*document, "documentId"), "gateway/control.token");
  EXPECT_EQ(read_plain(root / "gateway/control.token"), "token-1");
  EXPECT_EQ(read_text(root / "notes.json"), "{}");

  const fs::path backup = root / kMigrationBackupsFolder / "gateway/control.token";
  auto backup_document = is_encrypted_document(read_text(backup));
  ASSERT_TRUE(backup_document.has_value());
  EXPECT_EQ(json_str(*backup_document, "documentId"), "credential-migration-backups/gateway/control.token");
  EXPECT_EQ(read_plain(backup), "token-1");

  auto ledger = parse_json(read_text(root / kMigrationLedgerName));
  ASSERT_TRUE(ledger.has_value());
  const auto& entry = ledger->at("documents").at("gateway/control.token");
  EXPECT_EQ(json_str(entry, "backup"), backup.string());
  // Both hashes are of the plain content, not of the encrypted bytes in the backup file.
  EXPECT_EQ(json_str(entry, "backupSha256"), sha256_hex("token-1"));
  EXPECT_EQ(json_str(entry, "beforeSha256"), sha256_hex("token-1"));
  EXPECT_EQ(entry.at("completed"), true);
  EXPECT_EQ(ledger->at("version"), 1);

  // Taken after the first run, so the comparison covers the documents, their backups and the
  // ledger together.
  const auto after_first = snapshot(root);
  ASSERT_TRUE(open_and_migrate(root).has_value());
  EXPECT_EQ(snapshot(root), after_first);
  forget_credential_store_for_test(root);
}

TEST(VaultMigration, LedgerOfAnotherVersionStopsItBeforeTheDocumentIsReplaced) {
  TempDir dir;
  const fs::path root = dir / "data";
  fs::create_directories(root);
  write_text(root / "settings.json", "{}");
  // The migration writes version 1, so a ledger with version 2 is refused even though it lists no
  // documents.
  write_text(root / kMigrationLedgerName, R"({"documents":{},"version":2})");
  StoreEnv env("1", nullptr);
  auto migrated = open_and_migrate(root);
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error(), msg::kLedgerVersion);
  EXPECT_EQ(read_text(root / "settings.json"), "{}");
  forget_credential_store_for_test(root);
}

// Interrupts the run after its n-th completed write, then lets the next open finish it.
struct Interruption {
  // The hook captures this object by address, so the object must stay in place until its
  // destructor clears the hook. With fail_at 3, the first two calls return success and the third
  // returns the error. If the run makes fewer writes than fail_at, the hook never fires.
  int fail_at;
  int seen = 0;
  Interruption(int n) : fail_at(n) {
    set_migration_write_hook_for_test([this](const fs::path&) -> std::expected<void, std::string> {
      if (++seen == fail_at) return std::unexpected("interrupted");
      return {};
    });
  }
  ~Interruption() { set_migration_write_hook_for_test(nullptr); }
};

TEST(PrivateMigration, InterruptedAfterAnyWriteCompletesOnTheNextOpen) {
  const std::map<std::string, std::string> sealed = {
      {"settings.json", R"({"k":"s"})"},
      {"gateway/control.token", "token"},
      {"grok-accounts/grok-a/auth.json", R"({"a":1})"},
  };
  const std::map<std::string, std::string> plain = {{"copilot-accounts.json", "[]"}};
  // There is no upper bound: n grows until a run finishes without reaching its n-th write, which
  // shows that every earlier write was tried as a breaking point.
  for (int n = 1;; ++n) {
    SCOPED_TRACE("interrupted after write " + std::to_string(n));
    // A new folder for each n, so one interruption does not build on the repairs of the one
    // before.
    LegacyFolder legacy(sealed, plain);
    StoreEnv env("1", "1");
    bool interrupted = false;
    {
      Interruption interruption(n);
      auto run = open_and_migrate(legacy.root);
      interrupted = !run.has_value();
      if (interrupted) {
        EXPECT_EQ(run.error(), "interrupted");
      }
    }
    // Whatever the run got to, every document opens with its content.
    forget_credential_store_for_test(legacy.root);
    // Opens without migrating, so the reads below see the half-converted folder. Some documents
    // may still be sealed and others already plain, which is why they are read through the store.
    ASSERT_TRUE(open_credential_store(legacy.root, true, kPlainRun).has_value());
    for (const auto& [relative, content] : sealed) EXPECT_EQ(read_plain(legacy.root / relative), content) << relative;

    // The Interruption ended with its block, so this run goes through without the hook.
    auto finished = open_and_migrate(legacy.root);
    ASSERT_TRUE(finished.has_value()) << finished.error();
    // Raw bytes this time: after the finished run the documents must be plain on disk.
    for (const auto& [relative, content] : sealed) EXPECT_EQ(read_text(legacy.root / relative), content) << relative;
    for (const auto& [relative, content] : plain) EXPECT_EQ(read_text(legacy.root / relative), content) << relative;
    EXPECT_EQ(read_text(legacy.root / kStorageRecordName), kStorageRecordText);
    if (!interrupted) {
      // Three sealed documents with two writes each, plus the record, make 7, so the first run
      // without an interruption cannot come before n = 8.
      EXPECT_GT(n, 7);  // a copy and a replacement per sealed document, then the record
      break;
    }
  }
}

TEST(VaultMigration, InterruptedAfterAnyWriteCompletesOnTheNextOpen) {
  const std::map<std::string, std::string> documents = {
      {"settings.json", R"({"k":"s"})"},
      {"gateway/control.token", "token"},
      {"backups/settings-1.json", "{}"},
  };
  for (int n = 1;; ++n) {
    SCOPED_TRACE("interrupted after write " + std::to_string(n));
    TempDir dir;
    const fs::path root = dir / "data";
    for (const auto& [relative, content] : documents) {
      fs::create_directories((root / relative).parent_path());
      write_text(root / relative, content);
    }
    // Without the migrate switch the plain documents are encrypted into the vault, the reverse of
    // the test above.
    StoreEnv env("1", nullptr);
    bool interrupted = false;
    {
      Interruption interruption(n);
      auto run = open_and_migrate(root);
      interrupted = !run.has_value();
    }
    forget_credential_store_for_test(root);
    ASSERT_TRUE(open_credential_store(root, true, kPlainRun).has_value());
    // An interrupted run may leave plain and encrypted documents side by side, and both kinds must
    // give their content through the store.
    for (const auto& [relative, content] : documents) EXPECT_EQ(read_plain(root / relative), content) << relative;

    auto finished = open_and_migrate(root);
    ASSERT_TRUE(finished.has_value()) << finished.error();
    auto ledger = parse_json(read_text(root / kMigrationLedgerName));
    ASSERT_TRUE(ledger.has_value());
    for (const auto& [relative, content] : documents) {
      // Checks the raw file as well, because a document left in plain text would still pass the
      // read through the store.
      EXPECT_TRUE(is_encrypted_document(read_text(root / relative))) << relative;
      EXPECT_EQ(read_plain(root / relative), content) << relative;
      EXPECT_EQ(read_plain(root / kMigrationBackupsFolder / relative), content) << relative;
      // An interruption between a document's writes must not cost it its ledger entry once the
      // next run has finished.
      EXPECT_TRUE(ledger->at("documents").as_object().contains(relative)) << relative;
    }
    forget_credential_store_for_test(root);
    if (!interrupted) {
      // Three documents with four writes each make 12, so a smaller final n would mean that one of
      // these steps was skipped.
      EXPECT_GT(n, 12);  // backup, ledger, replacement and ledger again per document
      break;
    }
  }
}

}  // namespace
}  // namespace qv::core
