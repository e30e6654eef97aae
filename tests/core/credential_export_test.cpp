/*
 * Tests the export that copies the credentials of a data folder, in plain text, to a new private
 * folder with a manifest. Each test prepares a source folder, runs the command in-process through
 * run_export, and checks the exit code, both output streams and the files on disk. A successful
 * run returns 0 and prints one JSON line. A refused run returns 2, prints one message on the error
 * stream and leaves no destination of its own. The export takes the application's lock file for
 * its duration, so the application must be stopped first.
 */
#include "core/credential_export.hpp"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "core/credential_messages.hpp"
#include "core/credential_store.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "platform/file_lock.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

using test::mode_of;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// The code starts at -1, which is neither the 0 of a success nor the 2 of a refusal.
struct ExportRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Puts the program name first, as in a real argument vector, so that callers list only the
// switches.
ExportRun run_export(std::vector<std::string> args) {
  args.insert(args.begin(), "qel-vask");
  std::ostringstream out;
  std::ostringstream err;
  ExportRun run;
  run.code = run_credential_export(CommandLine(std::move(args)), out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

// A data folder in private-files mode, as a stopped application leaves it.
struct SourceFolder {
  // Both paths derive from dir and must follow it. The destination is only named, not created,
  // because the export refuses one that already exists.
  TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "data";
  fs::path destination = fs::canonical(dir.path()) / "export";
  SourceFolder() {
    fs::create_directories(root / "gateway");
    fs::create_directories(root / "backups");
    write_text(root / kStorageRecordName, std::string(kStorageRecordText));
    // The lock file has to be there already: the export reports a missing one instead of creating
    // it.
    write_text(root / "vorna.lock", "");
    write_text(root / "settings.json", R"({"apiKey":"sk-1"})");
    write_text(root / "gateway/control.token", "token");
    write_text(root / "backups/settings-1.json", "{}");
    write_text(root / "notes.txt", "not a credential");
  }
  // Drops the store state kept for this root before dir, destroyed after this body, deletes the
  // files.
  ~SourceFolder() { forget_credential_store_for_test(root); }
  std::vector<std::string> args() const {
    return {"--export-credential-backup", root.string(), "--export-destination", destination.string()};
  }
};

TEST(CredentialExport, WritesAPrivateCopyWithASortedManifestAndOneResultLine) {
  SourceFolder source;
  auto run = run_export(source.args());
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The count of 3 covers settings.json, the token and the settings backup. The manifest is not
  // counted, and notes.txt is not exported.
  EXPECT_EQ(run.out, R"({"containsPlaintextCredentials":true,"fileCount":3,"mode":"current","path":")" +
                         source.destination.string() + "\"}\n");

  EXPECT_EQ(mode_of(source.destination), 0700u);
  EXPECT_EQ(mode_of(source.destination / "gateway"), 0700u);
  for (const char* file : {"settings.json", "gateway/control.token", "backups/settings-1.json", "credential-backup-manifest.json"}) {
    EXPECT_EQ(mode_of(source.destination / file), 0600u) << file;
  }
  EXPECT_EQ(read_text(source.destination / "settings.json"), R"({"apiKey":"sk-1"})");
  EXPECT_FALSE(fs::exists(source.destination / "notes.txt"));

  // Compared byte for byte, so key order, indentation and the missing final newline all matter.
  // Entries are sorted by path, and size and hash describe the plain content: "token" gives 5, and
  // {"apiKey":"sk-1"} gives 17.
  const std::string expected_manifest = std::string(R"({
  "containsPlaintextCredentials": true,
  "files": [
    {
      "path": "backups/settings-1.json",
      "sha256": ")") + sha256_hex("{}") + R"(",
      "size": 2
    },
    {
      "path": "gateway/control.token",
      "sha256": ")" + sha256_hex("token") + R"(",
      "size": 5
    },
    {
      "path": "settings.json",
      "sha256": ")" + sha256_hex(R"({"apiKey":"sk-1"})") + R"(",
      "size": 17
    }
  ],
  "mode": "current",
  "version": 1
})";
  EXPECT_EQ(read_text(source.destination / "credential-backup-manifest.json"), expected_manifest);
  // The source is only read.
  EXPECT_EQ(read_text(source.root / "settings.json"), R"({"apiKey":"sk-1"})");
}

TEST(CredentialExport, RefusesWhileTheApplicationHoldsTheFolder) {
  SourceFolder source;
  // Stands in for the running application by holding the same lock file.
  auto held = platform::FileLock::try_lock_exclusive(source.root / "vorna.lock");
  ASSERT_TRUE(held.has_value());
  auto run = run_export(source.args());
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, std::string(msg::kExportFolderInUse) + "\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(source.destination));

  // The export's own lock is gone when it ends, whatever the outcome.
  held->unlock();
  // This also proves that the refused run left no destination, because an existing one would make
  // this run fail.
  ASSERT_EQ(run_export(source.args()).code, 0);
  EXPECT_TRUE(platform::FileLock::try_lock_exclusive(source.root / "vorna.lock").has_value());
}

TEST(CredentialExport, RefusesDestinationsAndSourcesItCannotUseWithoutCreatingAnything) {
  struct Case {
    const char* what;
    // Takes the folder by reference, so a case can damage it before it returns the arguments.
    std::function<std::vector<std::string>(SourceFolder&)> args;
    std::string message;
  };
  const Case cases[] = {
      {"no destination", [](SourceFolder& s) { return std::vector<std::string>{"--export-credential-backup", s.root.string()}; },
       msg::kExportNeedsDestination},
      {"inside the source",
       [](SourceFolder& s) {
         return std::vector<std::string>{"--export-credential-backup", s.root.string(), "--export-destination",
                                         (s.root / "out").string()};
       },
       msg::kExportPathsNotSeparate},
      {"the source itself",
       [](SourceFolder& s) {
         // The trailing slash makes the two strings differ while they name the same folder, so
         // comparing plain text would not be enough.
         return std::vector<std::string>{"--export-credential-backup", s.root.string(), "--export-destination",
                                         s.root.string() + "/"};
       },
       msg::kExportPathsNotSeparate},
      {"relative source",
       [](SourceFolder& s) {
         return std::vector<std::string>{"--export-credential-backup", "data", "--export-destination", s.destination.string()};
       },
       msg::kExportPathsNotSeparate},
      {"dot-dot destination",
       [](SourceFolder& s) {
         // This resolves to a sibling outside the source, so it is the dot-dot in the path that
         // gets it refused.
         return std::vector<std::string>{"--export-credential-backup", s.root.string(), "--export-destination",
                                         (s.destination / ".." / "x").string()};
       },
       msg::kExportPathsNotSeparate},
      {"existing empty destination",
       [](SourceFolder& s) {
         // Even an empty folder is refused, so the export never mixes its files with a folder it
         // did not create.
         fs::create_directory(s.destination);
         return s.args();
       },
       msg::kExportDestinationExists},
      {"no store record",
       [](SourceFolder& s) {
         fs::remove(s.root / kStorageRecordName);
         return s.args();
       },
       msg::kExportNoStoreRecord},
      {"no lock file",
       [](SourceFolder& s) {
         fs::remove(s.root / "vorna.lock");
         return s.args();
       },
       msg::kExportLockMissing},
      {"lock file is a link",
       [](SourceFolder& s) {
         fs::remove(s.root / "vorna.lock");
         // The target is an ordinary file, so the refusal is about the link and not about what it
         // points to.
         write_text(s.dir / "elsewhere.lock", "");
         fs::create_symlink(s.dir / "elsewhere.lock", s.root / "vorna.lock");
         return s.args();
       },
       msg::kExportLockNotRegular},
      {"nothing to export",
       [](SourceFolder& s) {
         // The record, the lock and notes.txt remain, and none of them counts as a credential.
         fs::remove_all(s.root / "gateway");
         fs::remove_all(s.root / "backups");
         fs::remove(s.root / "settings.json");
         return s.args();
       },
       msg::kExportNothingFound},
  };
  for (const auto& c : cases) {
    // A new folder for each case, since several of them delete files from it.
    SourceFolder source;
    // This case creates the destination itself, so the check that none exists cannot apply to it.
    const bool destination_existed = c.what == std::string("existing empty destination");
    auto run = run_export(c.args(source));
    EXPECT_EQ(run.code, 2) << c.what;
    EXPECT_EQ(run.err, c.message + "\n") << c.what;
    EXPECT_EQ(run.out, "") << c.what;
    if (!destination_existed) {
      EXPECT_FALSE(fs::exists(source.destination)) << c.what;
    }
    EXPECT_FALSE(fs::exists(source.root / "out")) << c.what;
  }
}

TEST(CredentialExport, OlderVaultFolderIsExportedDecrypted) {
  SourceFolder source;
  // The storage record marks private-files mode, so it has to go before the store is opened as a
  // vault. Removing the backups leaves two credentials, which gives the fileCount of 2 below.
  fs::remove(source.root / kStorageRecordName);
  fs::remove(source.root / "settings.json");
  fs::remove_all(source.root / "backups");
  ScopedEnv secure("QEL_VASK_TEST_SECURE_STORE", "1");
  ASSERT_TRUE(open_credential_store(source.root, true, CommandLine({"qel-vask"})).has_value());
  ASSERT_TRUE(write_file_guarded(source.root / "settings.json", R"({"apiKey":"sk-2"})").has_value());
  ASSERT_TRUE(write_file_guarded(source.root / "gateway/control.token", "token").has_value());
  // Makes the export open the folder as a new process would, without the store state left by the
  // writes above.
  forget_credential_store_for_test(source.root);
  // Proves that the source really is encrypted; otherwise a plain copy would pass the checks below
  // too.
  ASSERT_TRUE(is_encrypted_document(read_text(source.root / "settings.json")));

  auto args = source.args();
  args.push_back("--export-isolated-test");
  auto run = run_export(args);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find(R"("containsPlaintextCredentials":true,"fileCount":2)"), std::string::npos) << run.out;
  EXPECT_EQ(read_text(source.destination / "settings.json"), R"({"apiKey":"sk-2"})");
  EXPECT_EQ(read_text(source.destination / "gateway/control.token"), "token");
}

TEST(CredentialExport, OriginalModePrefersTheCopiesSavedBeforeTheMigration) {
  {
    SourceFolder source;
    // No saved copies exist here, so the current files are exported, though the result and the
    // manifest still name the original mode.
    auto args = source.args();
    args.push_back("--export-original");
    auto run = run_export(args);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find(R"("mode":"original-before-migration")"), std::string::npos) << run.out;
    EXPECT_EQ(read_text(source.destination / "settings.json"), R"({"apiKey":"sk-1"})");
    EXPECT_NE(read_text(source.destination / "credential-backup-manifest.json").find("original-before-migration"),
              std::string::npos);
  }
  {
    SourceFolder source;
    // The saved copies and the current files are merged by relative path, and a saved copy wins.
    // Here settings.json and the grok account come from the copies, the token and
    // backups/settings-1.json from the current files, which makes 4.
    fs::create_directories(source.root / kMigrationBackupsFolder / "grok-accounts/grok-a");
    write_text(source.root / kMigrationBackupsFolder / "settings.json", R"({"apiKey":"before"})");
    write_text(source.root / kMigrationBackupsFolder / "grok-accounts/grok-a/auth.json", "{}");
    auto args = source.args();
    args.push_back("--export-original");
    auto run = run_export(args);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find(R"("fileCount":4)"), std::string::npos) << run.out;
    EXPECT_EQ(read_text(source.destination / "settings.json"), R"({"apiKey":"before"})");
    EXPECT_EQ(read_text(source.destination / "gateway/control.token"), "token");
    EXPECT_EQ(read_text(source.destination / "grok-accounts/grok-a/auth.json"), "{}");
  }
}

TEST(CredentialExport, SourceChangedDuringTheExportUndoesIt) {
  SourceFolder source;
  // Replaces the token while the export is under way, so what was copied no longer matches the
  // source.
  set_export_written_hook_for_test([&] { write_text(source.root / "gateway/control.token", "token-2"); });
  auto run = run_export(source.args());
  // The hook refers to the local source, so it is cleared before it could outlive this test.
  set_export_written_hook_for_test(nullptr);
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, std::string(msg::kExportChangedDuringExport) + "\n");
  // The whole destination is removed, while the changed token in the source stays as the other
  // writer left it.
  EXPECT_FALSE(fs::exists(source.destination));
  EXPECT_EQ(read_text(source.root / "gateway/control.token"), "token-2");
}

// The command answers with exit code 2 and a fixed message, even when a probe id is given.
TEST(CredentialStoreDiagnostic, RefusesToTouchAnyCredential) {
  std::ostringstream err;
  const int code = run_credential_store_diagnostic(
      CommandLine({"qel-vask", "--credential-store-diagnostic", "x", "--probe-id", "1"}), err);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err.str(), std::string(msg::kDiagnosticNotVerified) + "\n");
}

}  // namespace
}  // namespace qv::core
