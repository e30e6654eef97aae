/*
 * Exercises the credential store from three sides: the pure classification of paths and documents,
 * the walk that lists credential documents, and the opening of a folder either as plain owner-only
 * files or as a simulated vault. Opening a root leaves state in the process, so tests forget the
 * root when they are done with it, and before they open the same folder again. Documents go in
 * through write_file_guarded and come out through read_regular_file, so sealing and unsealing are
 * reached through those routines, while read_text and write_text deal with the raw bytes on disk.
 * Refusals are compared with exact message constants, which pins down the check that fired and not
 * merely that something failed.
 */
#include "core/credential_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/credential_messages.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

using test::mode_of;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// Holds just the program name, so no switch influences an open that uses it. The tests for the
// operating system's vault build their own command line.
const CommandLine kPlainRun({"qel-vask"});

// Reads through the guarded routine, so a sealed document comes back as plain content. A read
// error fails the test here, while an absent file does not; both return the marker text, so a
// later comparison fails instead of dereferencing an empty result.
std::string read_plain(const fs::path& path) {
  auto read = read_regular_file(path, kCap64MiB);
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
  if (!read || !*read) return "<absent>";
  return **read;
}

// An isolated folder whose store is the simulated vault, as QEL_VASK_TEST_SECURE_STORE asks.
struct VaultFolder {
  // Declared before root because root is built from it, and members are initialised in declaration
  // order. It is also destroyed after the destructor body, so the folder still exists while the
  // store is being forgotten.
  TempDir dir;
  fs::path root = dir / "data";
  VaultFolder() {
    fs::create_directory(root);
    // The variable object lives until the constructor ends. Later reads and writes work through
    // the vault that is already open, and a test that opens the folder again has to set the
    // variable itself.
    ScopedEnv secure("QEL_VASK_TEST_SECURE_STORE", "1");
    auto opened = open_credential_store(root, true, kPlainRun);
    EXPECT_TRUE(opened.has_value()) << opened.error();
  }
  // Drops the process's state for this root at the end of the test. Some tests forget the root
  // earlier themselves, so this can run a second time for the same root and has to cope with that.
  ~VaultFolder() { forget_credential_store_for_test(root); }
  // ASSERT_TRUE needs a function returning void, and on failure it returns from this helper alone;
  // the calling test carries on with its next line.
  void write(std::string_view relative, std::string_view content) const {
    auto written = write_file_guarded(root / relative, content);
    ASSERT_TRUE(written.has_value()) << written.error();
  }
};

// Depth counts as well as the name: backups/settings-1.json qualifies but
// backups/a/settings-1.json does not. Names inside a folder follow that folder's own pattern, so
// backups/settings.json, without the hyphen and suffix, is no match. Below
// credential-migration-backups the rest of the path is judged as if it started at the data folder:
// backups/settings-2.json passes there and notes.json fails, just as they do at the top. The
// storage record native-credential-storage.json is not itself a credential document.
TEST(CredentialPathKind, ClassifiesDocumentsByTheirPathBelowTheDataFolder) {
  const std::pair<const char*, bool> cases[] = {
      {"settings.json", true},
      {"gateway/control.token", true},
      {"gateway/other.json", false},
      {"backups/settings-1.json", true},
      {"backups/config-backup-3.toml", true},
      {"backups/desktop-migration-x.json", true},
      {"backups/a/settings-1.json", false},
      {"backups/notes.txt", false},
      {"backups/settings.json", false},
      {"credential-migration-backups/settings.json", true},
      {"credential-migration-backups/backups/settings-2.json", true},
      {"credential-migration-backups/notes.json", false},
      {"grok-accounts/grok-x/auth.json", true},
      {"grok-accounts/auth.json", false},
      {"grok-accounts/other/auth.json", false},
      {"claude-subscription-homes/claude-1/.credentials.json", true},
      {"claude-subscription-homes/claude-1/settings.json", false},
      {"reset-backup-17/settings.json", true},
      {"reset-backup-17/other.json", false},
      {"trace-client-backups/codex.json", true},
      {"legacy-recovery-1.json", true},
      {"gateway-recovered-1700000000000.json", true},
      {"codex/config-backup-1.toml", true},
      {"codex/backup-2.toml", true},
      {"codex/config.toml", false},
      {"notes.json", false},
      {"native-credential-storage.json", false},
  };
  for (auto [path, expected] : cases) EXPECT_EQ(credential_path_kind(path), expected) << path;
}

// The result is the part below the root, or nothing when the path is not below it.
TEST(DocumentRelativePath, ComparesWholeComponents) {
  EXPECT_EQ(document_relative_path("/d/data", "/d/data/gateway/control.token"), "gateway/control.token");
  // A trailing slash on the root must not change the answer or leave an empty first component.
  EXPECT_EQ(document_relative_path("/d/data/", "/d/data/settings.json"), "settings.json");
  // The text "/d/data" is a prefix of "/d/data2", so a comparison by characters would wrongly
  // accept this path.
  EXPECT_EQ(document_relative_path("/d/data", "/d/data2/settings.json"), std::nullopt);
  // This path begins with the root's components, yet the parent step leads to /d/settings.json,
  // outside the root.
  EXPECT_EQ(document_relative_path("/d/data", "/d/data/../settings.json"), std::nullopt);
  EXPECT_EQ(document_relative_path("/d/data", "/d/data"), std::nullopt);
}

// The result converts to true when the text is a marked document, and it also carries the parsed
// object, which later tests read fields from.
TEST(IsEncryptedDocument, OnlyTheNumberOneMarksAnEncryptedDocument) {
  EXPECT_TRUE(is_encrypted_document(R"({"nativeEncryptedDocument":1})"));
  EXPECT_TRUE(is_encrypted_document(R"( {"\u006eativeEncryptedDocument":1})"));
  EXPECT_FALSE(is_encrypted_document(R"({"nativeEncryptedDocument":true})"));
  EXPECT_FALSE(is_encrypted_document(R"({"nativeEncryptedDocument":2})"));
  EXPECT_FALSE(is_encrypted_document(R"({"nativeEncryptedDocument":"1"})"));
  // The marker has to sit on the top-level object; one inside an array does not count.
  EXPECT_FALSE(is_encrypted_document(R"([{"nativeEncryptedDocument":1}])"));
  EXPECT_FALSE(is_encrypted_document("nativeEncryptedDocument"));
}

// Documents are found by location as well as name, so each file that should be skipped here shares
// its name with a listed one or lies on a path that is no credential path.
TEST(CollectCredentialFiles, WalksOnlyTheKnownFoldersAndRefusesLinksOnCredentialPaths) {
  TempDir dir;
  fs::create_directories(dir / "gateway");
  fs::create_directories(dir / "grok-accounts/grok-a");
  fs::create_directories(dir / "grok-accounts/grok-a/deeper");
  fs::create_directories(dir / "elsewhere");
  write_text(dir / "settings.json", "{}");
  write_text(dir / "gateway/control.token", "t");
  write_text(dir / "grok-accounts/grok-a/auth.json", "{}");
  // One level too deep: auth.json counts directly inside an account folder, not in a folder below
  // it.
  write_text(dir / "grok-accounts/grok-a/deeper/auth.json", "{}");
  write_text(dir / "elsewhere/settings.json", "{}");
  write_text(dir / "notes.txt", "n");
  // A link whose path is no credential path is passed over and does not stop the walk.
  fs::create_symlink(dir / "notes.txt", dir / "notes");

  auto listed = list_credential_documents(dir.path());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // The comparison includes order. The files were created with settings.json first, yet the list
  // is expected in path order, so callers get a stable sequence.
  std::vector<fs::path> expected = {dir / "gateway/control.token", dir / "grok-accounts/grok-a/auth.json",
                                    dir / "settings.json"};
  EXPECT_EQ(*listed, expected);

  fs::create_directories(dir / "real-gateway");
  // The real folder has to go first, because a link cannot be created under a name that is taken.
  fs::remove_all(dir / "gateway");
  // The link leads to an empty folder, so the refusal comes from the link itself and not from a
  // document found behind it.
  fs::create_directory_symlink(dir / "real-gateway", dir / "gateway");
  auto refused = list_credential_documents(dir.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), msg::kCredentialPathIsLink);
}

// The limit is inclusive: 10,000 documents are listed, and one more turns the whole call into an
// error instead of a shortened list.
TEST(CollectCredentialFiles, StopsAfterTenThousandDocuments) {
  TempDir dir;
  fs::create_directories(dir / "trace-client-backups");
  // The loop runs from 0 to 10,000 inclusive, which makes 10,001 files, one over the limit.
  for (int i = 0; i <= 10'000; ++i) write_text(dir / "trace-client-backups" / (std::to_string(i) + ".json"), "");
  auto refused = list_credential_documents(dir.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), msg::kCredentialFileLimit);
  // Removing one file brings the count to exactly 10,000, the largest that is accepted.
  fs::remove(dir / "trace-client-backups/0.json");
  auto listed = list_credential_documents(dir.path());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->size(), 10'000u);
}

// A copy in this folder qualifies when the path below the folder would qualify in the data folder,
// so gateway/control.token is listed and notes.txt is not.
TEST(MigrationBackupsFolder, IsListedByTheDocumentItCopiesAndRefusedThroughALink) {
  TempDir dir;
  fs::create_directories(dir / "credential-migration-backups/gateway");
  write_text(dir / "credential-migration-backups/gateway/control.token", "t");
  write_text(dir / "credential-migration-backups/notes.txt", "n");
  auto listed = list_credential_documents(dir.path());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(*listed, std::vector<fs::path>{dir / "credential-migration-backups/gateway/control.token"});

  // A second folder is needed because the first already holds a real directory under the name that
  // the link takes.
  TempDir other;
  fs::create_directory(other / "real");
  fs::create_directory_symlink(other / "real", other / "credential-migration-backups");
  auto refused = list_credential_documents(other.path());
  ASSERT_FALSE(refused.has_value());
  // This link has a message of its own, different from the one for a link at gateway in the
  // earlier test.
  EXPECT_EQ(refused.error(), msg::kMigrationBackupsThroughLink);
}

// With no vault asked for and no records present, the store falls to plain files, and the
// protection then rests on file and folder modes.
TEST(OpenCredentialStore, FreshFolderKeepsPrivatePlainFiles) {
  TempDir dir;
  const fs::path root = dir / "data";
  fs::create_directory(root);
  ::chmod(root.c_str(), 0755);
  auto opened = open_credential_store(root, false, kPlainRun);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The folder was set to 0755 just before the open, so the open itself removed the group and
  // other bits.
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_TRUE(is_private_credential_root(root));
  EXPECT_FALSE(has_platform_vault(root));

  // The gateway folder does not exist yet. Writing below a private root creates it, and the checks
  // below expect 0700 for the folder and 0600 for the file.
  ASSERT_TRUE(write_file_guarded(root / "gateway/control.token", "secret").has_value());
  EXPECT_EQ(read_text(root / "gateway/control.token"), "secret");
  EXPECT_EQ(mode_of(root / "gateway/control.token"), 0600u);
  EXPECT_EQ(mode_of(root / "gateway"), 0700u);
  EXPECT_FALSE(fs::exists(root / kVaultRecordName));
  forget_credential_store_for_test(root);
}

// Text that is not JSON counts as damaged. Text that parses but has another version, another mode
// or a top level that is not an object gets the version message. In each case the open fails
// rather than writing a new record over the old one and going on.
TEST(OpenCredentialStore, StorageRecordMustBeTheOneItWrites) {
  const std::pair<const char*, const char*> cases[] = {
      {"{", msg::kPrivateRecordDamaged},
      {R"({"version":2,"mode":"private-files"})", msg::kPrivateRecordVersion},
      {R"({"version":1,"mode":"platform"})", msg::kPrivateRecordVersion},
      {"[]", msg::kPrivateRecordVersion},
  };
  for (auto [record, message] : cases) {
    TempDir dir;
    write_text(dir / "native-credential-storage.json", record);
    auto opened = open_credential_store(dir.path(), false, kPlainRun);
    ASSERT_FALSE(opened.has_value()) << record;
    EXPECT_EQ(opened.error(), message) << record;
  }
}

// Follows one document through its life in a vault folder: written, checked as sealed on disk,
// read back, replaced, and read again after the folder is reopened.
TEST(SecureStoreVariable, KeepsSettingsEncryptedOnDiskAndReadsThemBackThroughTheGuardedRoutines) {
  VaultFolder vault;
  const fs::path& root = vault.root;
  EXPECT_TRUE(has_platform_vault(root));
  EXPECT_FALSE(is_private_credential_root(root));
  // The simulated vault keeps its key as a file in the folder itself: 32 bytes, with access for
  // the owner only.
  EXPECT_EQ(read_text(root / kTestVaultKeyName).size(), 32u);
  EXPECT_EQ(mode_of(root / kTestVaultKeyName), 0600u);
  auto record = parse_json(read_text(root / kVaultRecordName));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(json_str(*record, "mode"), "isolated-simulation");
  EXPECT_EQ(json_str(*record, "service"), kDesktopCredentialService);
  EXPECT_EQ(json_str(*record, "id").size(), 32u);

  const std::string settings = R"({"apiKey":"sk-test-不要泄露"})";
  vault.write("settings.json", settings);
  // Bypasses the guarded read on purpose, to see the bytes that are really stored.
  const std::string on_disk = read_text(root / "settings.json");
  EXPECT_EQ(on_disk.find("sk-test"), std::string::npos);
  auto document = is_encrypted_document(on_disk);
  ASSERT_TRUE(document.has_value());
  // A sealed document names its own relative path and its vault. Reads compare both, which is why
  // a sealed file cannot simply be moved, as the DecryptDocument tests show.
  EXPECT_EQ(json_str(*document, "documentId"), "settings.json");
  EXPECT_EQ(json_str(*document, "vaultId"), json_str(*record, "id"));
  EXPECT_EQ(read_plain(root / "settings.json"), settings);

  // A later save goes through the same hooks and compares plain content.
  ASSERT_TRUE(replace_file_guarded(root / "settings.json", settings, "{}").has_value());
  EXPECT_TRUE(is_encrypted_document(read_text(root / "settings.json")));
  EXPECT_EQ(read_plain(root / "settings.json"), "{}");

  // Files that are not credential documents stay as they are.
  vault.write("notes.json", R"({"a":1})");
  EXPECT_EQ(read_text(root / "notes.json"), R"({"a":1})");

  // A second open of the same folder in the process reuses the open vault.
  forget_credential_store_for_test(root);
  ScopedEnv secure("QEL_VASK_TEST_SECURE_STORE", "1");
  // The root was forgotten just before, so this open has to take up the record and key already in
  // the folder. A new key would make the existing settings.json unreadable.
  ASSERT_TRUE(open_credential_store(root, true, kPlainRun).has_value());
  EXPECT_EQ(read_plain(root / "settings.json"), "{}");
}

// Two conditions have to hold together: the isolated argument is true and the value is exactly
// "1". The first half has the right value without isolation, the second has isolation with the
// value "true"; both end without a vault and without an error.
TEST(SecureStoreVariable, CountsOnlyInIsolatedFoldersAndOnlyWithTheValueOne) {
  ScopedEnv secure("QEL_VASK_TEST_SECURE_STORE", "1");
  TempDir dir;
  ASSERT_TRUE(open_credential_store(dir.path(), false, kPlainRun).has_value());
  EXPECT_FALSE(has_platform_vault(dir.path()));
  forget_credential_store_for_test(dir.path());

  ScopedEnv yes("QEL_VASK_TEST_SECURE_STORE", "true");
  TempDir other;
  ASSERT_TRUE(open_credential_store(other.path(), true, kPlainRun).has_value());
  EXPECT_FALSE(has_platform_vault(other.path()));
  forget_credential_store_for_test(other.path());
}

// Each variant changes one property of a valid sealed document, so the message shows which check
// caught it.
TEST(DecryptDocument, RefusesTamperedOrMisplacedDocuments) {
  VaultFolder vault;
  vault.write("settings.json", R"({"k":"v"})");
  const std::string sealed = read_text(vault.root / "settings.json");
  // The parsed object is the base for the variants; each test case copies it, so an edit never
  // carries over into the next.
  auto document = *is_encrypted_document(sealed);

  // Stores the variant with write_text, which does not seal it again, and then reads it through
  // the guarded routine. Success is reported as a marker text, so the last check below can prove
  // that the helper accepts an unedited document and that the refusals come from the edits.
  auto read_variant = [&](std::string_view relative, const boost::json::object& variant) {
    write_text(vault.root / relative, write_json(variant));
    auto read = read_regular_file(vault.root / relative, kCap64MiB);
    return read ? std::string("<read>") : read.error();
  };

  // Right key, wrong place.
  EXPECT_EQ(read_variant("subscription-accounts.json", document), msg::kEncryptedIdentityMismatch);
  // A path that is no credential document.
  auto misplaced = document;
  // The identity now agrees with the file name, so what remains to refuse is that notes.json is
  // not a credential path.
  misplaced["documentId"] = "notes.json";
  EXPECT_EQ(read_variant("notes.json", misplaced), msg::kEncryptedIdentityMismatch);

  auto other_vault = document;
  // Well formed as an id, 32 hexadecimal characters, but not the id of the open vault.
  other_vault["vaultId"] = std::string(32, 'a');
  EXPECT_EQ(read_variant("settings.json", other_vault), msg::kEncryptedIdentityMismatch);

  // One character of the ciphertext changed, still valid Base64.
  auto flipped = document;
  std::string ciphertext(flipped["ciphertext"].as_string());
  // Picks a letter that differs from the present one: A becomes B, and anything else becomes A.
  // The text therefore changes for any ciphertext while its length stays the same.
  ciphertext[0] = ciphertext[0] == 'A' ? 'B' : 'A';
  flipped["ciphertext"] = ciphertext;
  EXPECT_EQ(read_variant("settings.json", flipped), msg::kAuthenticationFailed);

  auto short_cipher = document;
  // Four Base64 characters decode to three bytes. The decoding works, so such a short ciphertext
  // counts as failed authentication and not as damaged text.
  short_cipher["ciphertext"] = "AAAA";
  EXPECT_EQ(read_variant("settings.json", short_cipher), msg::kAuthenticationFailed);

  auto bad_cipher = document;
  // The spaces and the exclamation mark lie outside the Base64 alphabet, so this fails while
  // decoding, before any decryption.
  bad_cipher["ciphertext"] = "not base64!";
  EXPECT_EQ(read_variant("settings.json", bad_cipher), msg::kCiphertextDamaged);

  auto unpadded_nonce = document;
  std::string nonce(unpadded_nonce["nonce"].as_string());
  // One character fewer leaves an incomplete group of four, which is refused as damaged before the
  // length in bytes is looked at.
  unpadded_nonce["nonce"] = nonce.substr(0, nonce.size() - 1);
  EXPECT_EQ(read_variant("settings.json", unpadded_nonce), msg::kNonceDamaged);

  auto short_nonce = document;
  // Valid Base64 again, but only three bytes long, so the separate length check answers.
  short_nonce["nonce"] = "AAAA";
  EXPECT_EQ(read_variant("settings.json", short_nonce), msg::kNonceLength);

  // The untouched document still opens.
  EXPECT_EQ(read_variant("settings.json", document), "<read>");
}

// The sealed text is copied raw into a folder that was never opened. The vault it came from is
// still open in this process, yet it must not serve a path outside its root, and the sealed text
// must not be returned as if it were the content.
TEST(DecryptDocument, EncryptedDocumentWithoutAnOpenVaultIsRefused) {
  VaultFolder vault;
  vault.write("settings.json", "{}");
  TempDir elsewhere;
  write_text(elsewhere / "settings.json", read_text(vault.root / "settings.json"));
  auto read = read_regular_file(elsewhere / "settings.json", kCap64MiB);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), msg::kEncryptedWithoutVault);
}

TEST(OpenCredentialStore, EncryptedDocumentAfterTheMigrationStopsTheStart) {
  VaultFolder vault;
  vault.write("settings.json", "{}");
  forget_credential_store_for_test(vault.root);
  // Places the private-files record next to a sealed document. That record says the folder holds
  // plain files, so the two contradict each other and the open stops.
  write_text(vault.root / kStorageRecordName, std::string(kStorageRecordText));
  auto opened = open_credential_store(vault.root, false, kPlainRun);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), msg::kEncryptedAfterMigration);
}

// The same sealed folder meets three different record problems in turn: a record of another mode,
// no record, and a record that cannot be parsed.
TEST(OpenCredentialStore, EncryptedDocumentsNeedAMatchingVaultRecord) {
  VaultFolder vault;
  vault.write("settings.json", "{}");
  forget_credential_store_for_test(vault.root);

  // Simulated-vault documents opened as private files without the migration switch.
  {
    ScopedEnv secure("QEL_VASK_TEST_SECURE_STORE", "1");
    // With this variable set as well, the folder is not opened as the simulated vault, although
    // its record and key would fit; the record's mode is then reported as a mismatch.
    ScopedEnv private_files("QEL_VASK_TEST_PRIVATE_STORE", "1");
    auto opened = open_credential_store(vault.root, true, kPlainRun);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), msg::kLegacyVaultModeMismatch);
  }
  // Moves the record out of the root but leaves settings.json sealed. A folder without a record
  // would otherwise pass for a fresh one, so the sealed document is what turns the absence into an
  // error.
  fs::rename(vault.root / kVaultRecordName, vault.dir / "record");
  auto missing = open_credential_store(vault.root, false, kPlainRun);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), msg::kLegacyVaultRecordMissing);

  write_text(vault.root / kVaultRecordName, "{");
  auto damaged = open_credential_store(vault.root, false, kPlainRun);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error(), msg::kLegacyVaultRecordDamaged);
}

// Covers both ways to reach the operating system's vault: a record that names it, and the switch
// that asks for it.
TEST(OpenPlatformVault, TheOperatingSystemVaultIsRefusedWithoutWritingAnything) {
  // A folder of the older desktop vault: its key lived in a store this platform lacks.
  TempDir dir;
  write_text(dir / kVaultRecordName,
             R"({"id":"0123456789abcdef0123456789abcdef","mode":"platform","service":"app.qelvask.desktop.credentials","version":1})");
  write_text(dir / "settings.json",
             R"({"ciphertext":"AAAA","documentId":"settings.json","nativeEncryptedDocument":1,"nonce":"AAAA","vaultId":"0123456789abcdef0123456789abcdef"})");
  // The record parses and its id agrees with the document, so the answer concerns the vault it
  // refers to and not the state of the record.
  auto opened = open_credential_store(dir.path(), false, kPlainRun);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), msg::kSystemVaultUnreadable);

  // This switch asks for the operating system's vault explicitly; the three attempts below differ
  // in isolation and in the test variable.
  const CommandLine os_credentials({"qel-vask", "--vorna-os-credentials"});
  TempDir fresh;
  auto outside = open_credential_store(fresh.path(), false, os_credentials);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), msg::kSystemVaultIsolatedOnly);
  {
    // Isolation alone is not enough here: asking for the simulated vault at the same time gets the
    // same refusal as a run that is not isolated.
    ScopedEnv secure("QEL_VASK_TEST_SECURE_STORE", "1");
    auto mixed = open_credential_store(fresh.path(), true, os_credentials);
    ASSERT_FALSE(mixed.has_value());
    EXPECT_EQ(mixed.error(), msg::kSystemVaultIsolatedOnly);
  }
  // Isolated and with the switch alone, the request passes the mode checks and fails at the vault
  // itself, hence the other message.
  auto isolated = open_credential_store(fresh.path(), true, os_credentials);
  ASSERT_FALSE(isolated.has_value());
  EXPECT_EQ(isolated.error(), msg::kSystemVaultUnreadable);
  // All three attempts used this folder, so one check at the end shows that none of them left a
  // record or key behind.
  EXPECT_TRUE(fs::is_empty(fresh.path()));
}

TEST(OpenPlatformVault, RefusesRecordsItDidNotWriteForThisMode) {
  ScopedEnv secure("QEL_VASK_TEST_SECURE_STORE", "1");
  const std::string key(32, 'k');
  // In order: text that does not parse, the wrong mode, the wrong version, a foreign service, an
  // id of 31 characters, and an id of 32 characters whose last one, g, is not hexadecimal. A wrong
  // service is refused, but a missing one is not, as the upper-case case below shows.
  const std::pair<const char*, const char*> cases[] = {
      {"{", msg::kVaultRecordDamaged},
      {R"({"id":"0123456789abcdef0123456789abcdef","mode":"platform","version":1})", msg::kVaultModeMismatch},
      {R"({"id":"0123456789abcdef0123456789abcdef","mode":"isolated-simulation","version":2})", msg::kVaultModeMismatch},
      {R"({"id":"0123456789abcdef0123456789abcdef","mode":"isolated-simulation","service":"other","version":1})",
       msg::kVaultModeMismatch},
      {R"({"id":"0123456789abcdef0123456789abcde","mode":"isolated-simulation","version":1})", msg::kVaultIdInvalid},
      {R"({"id":"0123456789abcdef0123456789abcdeg","mode":"isolated-simulation","version":1})", msg::kVaultIdInvalid},
  };
  for (auto [record, message] : cases) {
    TempDir dir;
    write_text(dir / kVaultRecordName, record);
    // A key of valid length is present in each case, so a missing or short key cannot be the cause
    // of the refusal.
    write_text(dir / kTestVaultKeyName, key);
    auto opened = open_credential_store(dir.path(), true, kPlainRun);
    ASSERT_FALSE(opened.has_value()) << record;
    EXPECT_EQ(opened.error(), message) << record;
  }

  TempDir upper_case_id;
  // Hexadecimal digits of either case are accepted in the id, even mixed. The record has no
  // service field and still opens.
  write_text(upper_case_id / kVaultRecordName,
             R"({"id":"0123456789ABCDEF0123456789abcdef","mode":"isolated-simulation","version":1})");
  write_text(upper_case_id / kTestVaultKeyName, key);
  EXPECT_TRUE(open_credential_store(upper_case_id.path(), true, kPlainRun).has_value());
  forget_credential_store_for_test(upper_case_id.path());

  TempDir no_key;
  write_text(no_key / kVaultRecordName,
             R"({"id":"0123456789abcdef0123456789abcdef","mode":"isolated-simulation","version":1})");
  auto missing = open_credential_store(no_key.path(), true, kPlainRun);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), msg::kTestKeyMissing);
  // The missing key is not replaced by a new one: the record shows that the vault existed before,
  // and a new key could not open documents sealed with the old one.
  EXPECT_FALSE(fs::exists(no_key / kTestVaultKeyName));

  TempDir short_key;
  write_text(short_key / kVaultRecordName,
             R"({"id":"0123456789abcdef0123456789abcdef","mode":"isolated-simulation","version":1})");
  // One byte short of the 32 that a key needs.
  write_text(short_key / kTestVaultKeyName, std::string(31, 'k'));
  auto wrong = open_credential_store(short_key.path(), true, kPlainRun);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), msg::kVaultKeyLength);

  TempDir migrated;
  // The private-files record takes precedence over the environment: even an isolated run that asks
  // for the simulated vault may not seal this folder again.
  write_text(migrated / kStorageRecordName, std::string(kStorageRecordText));
  auto refused = open_credential_store(migrated.path(), true, kPlainRun);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), msg::kVaultRefusedAfterPrivate);
}

}  // namespace
}  // namespace qv::core
