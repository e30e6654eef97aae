// Backups in a real isolated data folder: what the list recognises by name, the
// history's digests and states, the restore's refusals that leave every file as
// it was, and names that are never reused.

#include "operations/backups.hpp"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/settings.hpp"
#include "core/sha256.hpp"
#include "operations/messages.hpp"
#include "operations_fixture.hpp"
#include "platform/fs.hpp"

namespace qv::operations {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::read_text;
using test::write_text;

// Theme and traceRoot are both filled in, so a restore shows which value it takes from the backup
// and which it leaves behind.
constexpr const char* kSavedSettings = R"({"connections":[],"selected":{},"theme":"night","traceRoot":"/elsewhere/traces"})";

// The helpers reach the core through with_core and look at files directly under root(), so a test
// can compare what the operations report with what is on disk.
class Backups : public testing::OperationsTest {
 protected:
  template <typename Work>
  auto with_core(Work work) {
    return core->with(work);
  }

  // Gives "file name kind" for each record, sorted so that the expected lists do not depend on the
  // order in which folders are read. An error is reported as a test failure and then counts as an
  // empty list.
  std::vector<std::string> listed_names() {
    auto records = with_core([](core::Vorna& state) { return list_backups(state); });
    EXPECT_TRUE(records) << records.error();
    std::vector<std::string> names;
    for (const auto& record : records.value_or(std::vector<BackupRecord>{})) {
      names.push_back(record.path.filename().string() + " " + record.kind);
    }
    std::ranges::sort(names);
    return names;
  }

  json::array history(bool tracing = false) {
    auto entries = with_core([&](core::Vorna& state) { return backup_history(state, tracing); });
    EXPECT_TRUE(entries) << entries.error();
    return entries.value_or(json::array{});
  }

  // The pointer leads into the array passed in, so that array must outlive it; null means no entry
  // has this file name.
  const json::object* entry_named(const json::array& entries, std::string_view name) {
    for (const auto& entry : entries) {
      if (fs::path(std::string(core::json_str(entry, "path"))).filename() == name) return &entry.get_object();
    }
    return nullptr;
  }

  // Reads the folder itself instead of asking the core, so files the list would not recognise show
  // up too. A missing folder counts as empty.
  std::vector<std::string> backup_files() {
    std::vector<std::string> names;
    if (!fs::exists(root() / "backups")) return names;
    for (const auto& entry : fs::directory_iterator(root() / "backups")) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
  }

  // Reset folders lie beside the data folder, not in it; job.json names the data folder they were
  // made for.
  void write_reset_folder(const std::string& name, const fs::path& named_root) {
    fs::create_directories(dir.path() / name);
    write_text(dir.path() / name / "job.json", core::write_json(json::object{{"root", named_root.string()}}));
  }

  // The request the page would send for the entry of this file, as the history shows it now.
  json::object request_for(std::string_view name) {
    const json::array entries = history();
    const json::object* entry = entry_named(entries, name);
    EXPECT_NE(entry, nullptr) << name;
    if (entry == nullptr) return {};
    json::object request{{"id", entry->at("id")}, {"sourceDigest", entry->at("sourceDigest")}};
    // A target that does not exist has a null digest in the history, and the request then leaves
    // the member out altogether.
    if (entry->at("targetDigest").is_string()) request["targetDigest"] = entry->at("targetDigest");
    return request;
  }

  std::expected<json::object, std::string> restore(const json::value& request, bool tracing = false) {
    return with_core([&](core::Vorna& state) { return restore_backup(state, request, tracing); });
  }
};

// Each file or folder that must stay out of the list differs from a listed one in name, place,
// kind of file or owner, so the exact comparison below covers both what is recognised and what is
// passed over.
TEST_F(Backups, TheListRecognisesBackupsByNameAndResetFoldersOfThisDataFolderOnly) {
  write_text(root() / "settings-before-native-migration.json", kSavedSettings);
  write_text(root() / "config-backup-1-aa.json", "not a Codex backup");
  fs::create_directories(root() / "codex");
  write_text(root() / "codex" / "config-backup-2-bb.toml", "model = \"m\"\n");
  fs::create_directories(root() / "backups");
  write_text(root() / "backups" / "desktop-migration-3-cc.json", "{}");
  write_text(root() / "backups" / "claude-environment-before-4.json", "{}");
  write_text(root() / "backups" / "notes.txt", "x");
  // A link that looks like a backup is never listed.
  fs::create_symlink(root() / "settings-before-native-migration.json", root() / "backups" / "settings-link.json");

  // The accepted name ends in 32 digits. The next two are one short and one too long (31 and 33),
  // and the last has 32 upper-case letters and names another data folder.
  const std::string digits(32, 'a');
  write_reset_folder("qelvask-reset-backup-" + digits, root());
  write_reset_folder("qelvask-reset-backup-" + std::string(31, 'b'), root());
  write_reset_folder("qelvask-reset-backup-" + std::string(33, 'c'), root());
  write_reset_folder("qelvask-reset-backup-" + std::string(32, 'D'), dir.path() / "another-root");

  // The config-backup file with a .json ending is absent here, although its name starts like the
  // .toml one that is listed.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{
                                "claude-environment-before-4.json archive",
                                "config-backup-2-bb.toml codex",
                                "desktop-migration-3-cc.json archive",
                                "qelvask-reset-backup-" + digits + " archive",
                                "settings-before-native-migration.json settings",
                            }));

  const json::array entries = history();
  const json::object* migration = entry_named(entries, "settings-before-native-migration.json");
  ASSERT_NE(migration, nullptr);
  EXPECT_EQ(migration->at("title"), "应用设置");
  EXPECT_EQ(migration->at("restoreState"), "ready");
  EXPECT_EQ(migration->at("canRestore"), true);
  EXPECT_EQ(migration->at("sourceDigest"), json::value(core::sha256_hex(kSavedSettings)));
  // The target digest describes settings.json as it is now, while the source digest describes the
  // backup. A restore request carries both, so a change on either side can be noticed.
  EXPECT_EQ(migration->at("targetDigest"), json::value(core::sha256_hex(read_text(root() / "settings.json"))));
  // The id is the digest of the backup's full path, not of its content, so two backups with equal
  // text still have different ids.
  EXPECT_EQ(migration->at("id"), json::value(core::sha256_hex((root() / "settings-before-native-migration.json").string())));
  const json::object* desktop = entry_named(entries, "desktop-migration-3-cc.json");
  ASSERT_NE(desktop, nullptr);
  EXPECT_EQ(desktop->at("restoreState"), "unsupported");
  // No Codex configuration yet: the target has no content and is safe.
  const json::object* codex = entry_named(entries, "config-backup-2-bb.toml");
  ASSERT_NE(codex, nullptr);
  EXPECT_EQ(codex->at("targetDigest"), nullptr);
  // The same file changes state when tracing is on. The temporary array lives until the end of
  // this statement, which is as long as the pointer into it is used.
  EXPECT_EQ(entry_named(history(true), "config-backup-2-bb.toml")->at("restoreState"), "trace-active");
}

TEST_F(Backups, OneUnreadableBackupIsListedAsInvalidAndTheOthersStay) {
  fs::create_directories(root() / "backups");
  // An encrypted document this data folder has no vault for cannot be read back.
  write_text(root() / "backups" / "settings-backup-1-00.json", R"({"nativeEncryptedDocument":1})");
  write_text(root() / "backups" / "config-backup-2-11.toml", "this is = = not toml");
  write_text(root() / "backups" / "settings-backup-3-22.json", kSavedSettings);

  const json::array entries = history();
  // All three entries stay: a backup that cannot be read becomes a state of its own entry and does
  // not fail the whole history.
  ASSERT_EQ(entries.size(), 3u);
  const json::object* sealed = entry_named(entries, "settings-backup-1-00.json");
  ASSERT_NE(sealed, nullptr);
  EXPECT_EQ(sealed->at("restoreState"), "invalid-backup");
  // Content that cannot be opened has no digest, so this is null and not the digest of the
  // encrypted text.
  EXPECT_EQ(sealed->at("sourceDigest"), nullptr);
  EXPECT_EQ(entry_named(entries, "config-backup-2-11.toml")->at("restoreState"), "invalid-backup");
  EXPECT_EQ(entry_named(entries, "settings-backup-3-22.json")->at("restoreState"), "ready");
}

TEST_F(Backups, ASettingsRestoreKeepsTheTraceAndLogFoldersAndSavesWhatItReplaces) {
  fs::create_directories(root() / "backups");
  write_text(root() / "backups" / "settings-backup-1-00.json", kSavedSettings);
  // Read before the restore, since the restore overwrites this file and the text is needed to
  // check the copy it saves.
  const std::string before = read_text(root() / "settings.json");

  auto restored = restore(request_for("settings-backup-1-00.json"));
  ASSERT_TRUE(restored) << restored.error();
  ASSERT_TRUE(restored->at("backupPath").is_string());
  EXPECT_EQ(read_text(std::string(restored->at("backupPath").get_string())), before);
  EXPECT_EQ(fs::path(std::string(restored->at("backupPath").get_string())).filename().string().rfind(
                "settings-before-restore-", 0),
            0u);
  auto saved = core::parse_json(read_text(root() / "settings.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(core::json_str(*saved, "theme"), "night");
  // The backup says "/elsewhere/traces", but the current value was empty and stays so, in the file
  // and in memory alike.
  EXPECT_EQ(core::json_str(*saved, "traceRoot"), "");
  with_core([](core::Vorna& state) {
    EXPECT_EQ(state.settings.theme, "night");
    EXPECT_EQ(state.settings.trace_root, "");
    // The restored file is what later saves compare against.
    EXPECT_TRUE(core::ensure_settings_unchanged(state));
  });
}

TEST_F(Backups, ARestoreRefusesBeforeWritingAnything) {
  fs::create_directories(root() / "backups");
  write_text(root() / "backups" / "settings-backup-1-00.json", kSavedSettings);
  write_text(root() / "backups" / "desktop-migration-2-11.json", "{}");
  // Both requests are taken before the edit below, so the target digest in the first one is out of
  // date from then on.
  const json::object request = request_for("settings-backup-1-00.json");
  const json::object archive = request_for("desktop-migration-2-11.json");

  // The user edited settings.json after the list was read.
  const std::string edited = read_text(root() / "settings.json") + " ";
  // One added space leaves the JSON meaning the same but changes the digest, so the comparison is
  // of bytes and not of settings.
  write_text(root() / "settings.json", edited);
  json::object wrong_source = request;
  // As long as a real SHA-256 digest in hex, so it is refused for its value and not for its
  // length.
  wrong_source["sourceDigest"] = std::string(64, '0');
  json::object missing = request;
  missing["id"] = "0";

  struct Case {
    const char* what;
    json::value request;
    bool tracing;
    std::string error;
  } cases[] = {
      {"target edited", request, false, msg::kRestoreDigestsChanged},
      {"source digest", wrong_source, false, msg::kRestoreDigestsChanged},
      {"tracing", request, true, msg::kRestoreWhileTracing},
      {"unknown id", missing, false, msg::kBackupNotListed},
      {"archive", archive, false, msg::kBackupViewOnly},
  };
  // The tracing and unknown-id requests also carry the outdated target digest, yet get their own
  // messages, so those two checks come ahead of the digest comparison.
  for (const auto& c : cases) {
    auto answer = restore(c.request, c.tracing);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), c.error) << c.what;
  }
  // Checked after all five refusals: the edited text is still there, and no
  // settings-before-restore file was added, so the copy is not made until a request has passed.
  EXPECT_EQ(read_text(root() / "settings.json"), edited);
  EXPECT_EQ(backup_files(), (std::vector<std::string>{"desktop-migration-2-11.json", "settings-backup-1-00.json"}));

  // A target that became a link is refused as well.
  fs::rename(root() / "settings.json", root() / "settings-real");
  fs::create_symlink(root() / "settings-real", root() / "settings.json");
  // The digest in this request is outdated as well, so the link message shows that the link is
  // noticed before digests are compared.
  auto linked = restore(request);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), msg::kRestoreTargetLink);
  EXPECT_TRUE(fs::is_symlink(root() / "settings.json"));
}

TEST_F(Backups, ARestoreOntoAnAbsentSettingsFileKeepsNoPreRestoreBackup) {
  fs::create_directories(root() / "backups");
  write_text(root() / "backups" / "settings-backup-1-00.json", kSavedSettings);
  fs::remove(root() / "settings.json");
  // The remembered baseline is guarded by a mutex of its own besides the access that with() gives.
  // It is cleared so that memory agrees with a folder that has no settings file.
  with_core([](core::Vorna& state) {
    std::lock_guard lock(state.settings_baseline_mutex);
    state.settings_baseline.reset();
  });
  const json::object request = request_for("settings-backup-1-00.json");
  EXPECT_FALSE(request.contains("targetDigest"));

  // An absent file is not the same as an empty one: the digest of empty text is a real value, and
  // sending it for a target that does not exist is refused.
  json::object with_target = request;
  with_target["targetDigest"] = core::sha256_hex("");
  auto refused = restore(with_target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kRestoreDigestsChanged);

  auto restored = restore(request);
  ASSERT_TRUE(restored) << restored.error();
  // Nothing was replaced, so there is no copy to point to, and the folder still holds just the
  // backup that was restored.
  EXPECT_EQ(restored->at("backupPath"), nullptr);
  EXPECT_EQ(backup_files(), std::vector<std::string>{"settings-backup-1-00.json"});
  EXPECT_TRUE(fs::exists(root() / "settings.json"));
}

// Eight bytes of 0xAB are written in hex as abababababababab, the random part of the names below.
void fixed_random(std::span<std::byte> out) { std::memset(out.data(), 0xAB, out.size()); }
// The same number stands in the file name between the kind and the random digits.
std::uint64_t fixed_clock() { return 1700000000000; }

// Covers the refusal of unknown kinds, the refusal of a name that exists, and the modes of a
// backup that is written, in that order, because the first part needs the backups folder to be
// absent.
TEST_F(Backups, WrittenBackupsAreOwnerOnlyAndANameIsNeverReused) {
  // The kind and the ending are judged together: settings-backup is accepted below with json but
  // not here with yaml. Both refusals come before the folder is made.
  auto refused = with_core([](core::Vorna& state) { return write_backup(state, "settings-backup", "yaml", "x"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kBackupKindInvalid);
  auto unknown = with_core([](core::Vorna& state) { return write_backup(state, "notes", "json", "x"); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), msg::kBackupKindInvalid);
  EXPECT_FALSE(fs::exists(root() / "backups"));

  // With fixed random digits and a fixed clock the name is known in advance: a file
  // that already holds it must stay as it is.
  fs::create_directories(root() / "backups");
  write_text(root() / "backups" / "config-backup-1700000000000-abababababababab.toml", "theirs");
  auto taken = with_core([](core::Vorna& state) {
    return write_backup_with(state, "config-backup", "toml", "mine", fixed_random, fixed_clock);
  });
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), msg::kBackupNameTaken);
  EXPECT_EQ(read_text(root() / "backups" / "config-backup-1700000000000-abababababababab.toml"), "theirs");

  // Same clock and same random digits as the refused write, but another kind, so the whole name is
  // free.
  auto written = with_core([](core::Vorna& state) {
    return write_backup_with(state, "settings-backup", "json", "mine", fixed_random, fixed_clock);
  });
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_text(*written), "mine");
  EXPECT_NE(written->filename().string().find("-abababababababab.json"), std::string::npos) << *written;
  EXPECT_EQ(written->filename().string().rfind("settings-backup-", 0), 0u);
  EXPECT_EQ(test::mode_of(*written), 0600u);
  // The test made this folder itself without asking for a mode, so the check covers a folder that
  // was already there and not just one the write creates.
  EXPECT_EQ(test::mode_of(root() / "backups"), 0700u);
}

TEST_F(Backups, TheBackupsFolderIsRefusedBehindALinkBeforeAnythingIsCreated) {
  fs::create_directories(dir.path() / "outside");
  fs::create_symlink(dir.path() / "outside", root() / "backups");
  auto refused = with_core([](core::Vorna& state) { return write_backup(state, "settings-backup", "json", "x"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kFolderThroughLink);
  // The link was not followed: neither the backup nor a temporary file reached the folder it
  // points to.
  EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
}

}  // namespace
}  // namespace qv::operations
