/*
 * Opens data folders prepared in different conditions and checks what open_vorna leaves on disk,
 * which message a refusal carries and what state the opened core holds. The command line sets the
 * mode: --vorna-root makes an isolated run, --data-root a normal one. A returned core holds the
 * folder's lock, so opening the same folder again works only after that core is gone or
 * release_vorna_lock was called on its state. State is reached through the core's with, which
 * hands it to a callback, while refusals are mostly compared as plain strings through open_error.
 */
#include "core/vorna.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/state_snapshot.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

namespace json = boost::json;

// The root given here only fills the switch. open_vorna takes the folder as an argument of its
// own, and callers pass the same one to both.
CommandLine isolated_line(const fs::path& root, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"qel-vask", "--vorna-root", root.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return CommandLine(args);
}

CommandLine normal_line(const fs::path& root) { return CommandLine({"qel-vask", "--data-root", root.string()}); }

// Uses lstat, so a link would be reported by its own mode and not its target's. The mask drops the
// file-type bits, which lets a result be compared with 0600 directly. If the call fails, the
// expectation is recorded and the zeroed struct makes the result 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// An empty string means that the folder opened. The core lives only until the return, so a
// successful open gives its lock up again at once.
std::string open_error(const fs::path& root, const CommandLine& line) {
  auto core = open_vorna(root, line);
  return core ? std::string() : core.error();
}

TEST(OpenVorna, NewIsolatedFolderGetsMarkerFoldersLockAndDefaultSettings) {
  test::TempDir dir;
  // The folder doesn't exist yet; open_vorna has to create it.
  const fs::path root = dir / "run";
  auto core = open_vorna(root, isolated_line(root));
  ASSERT_TRUE(core) << core.error();

  // The final newline belongs to the marker: the refusal test writes the same text without it and
  // gets kMarkerMismatch.
  EXPECT_EQ(test::read_text(root / ".qel-tarn-vorna"), "isolated-tarn-vorna-v1\n");
  for (const char* name : {"codex", "claude", "traces", "logs"}) EXPECT_TRUE(fs::is_directory(root / name)) << name;
  // The lock file holds this process's id as bare decimal digits, with no newline after them.
  EXPECT_EQ(test::read_text(root / "vorna.lock"), std::to_string(::getpid()));
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "settings.json"), 0600u);

  // The defaults are written to disk by the first open, already stamped with migration version 1.
  auto settings = parse_json(test::read_text(root / "settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->as_object().at("nativeMigrationVersion"), json::value(1));
  EXPECT_EQ(settings->as_object().at("theme"), json::value("day"));
  (*core)->with([](Vorna& state) {
    EXPECT_TRUE(state.isolated);
    EXPECT_FALSE(state.settings_load_error);
    EXPECT_FALSE(state.metadata.config);  // isolated runs keep the metadata service off
  });
}

TEST(OpenVorna, PathAndMarkerRefusals) {
  test::TempDir dir;
  // HOME points at the temporary directory here, so that folder plays the user's home and the real
  // one isn't involved.
  test::ScopedEnv home("HOME", dir.path().c_str());

  EXPECT_EQ(open_error("relative/run", normal_line("relative/run")), msg::kDataRootNotAbsolute);
  // An absolute path that contains ".." gets the same refusal as a relative one, although the
  // command line names the resolved folder.
  EXPECT_EQ(open_error(dir / "a" / ".." / "b", normal_line(dir / "b")), msg::kDataRootNotAbsolute);

  // The home folder and the whole file system are never adopted or tightened.
  const unsigned home_mode = mode_of(dir.path());
  EXPECT_EQ(open_error(dir.path(), normal_line(dir.path())), msg::kDataRootTooBroad);
  // Appending an empty name adds a trailing separator, a second spelling of the home folder that a
  // plain string comparison would miss. The home's parent is refused further down as well.
  EXPECT_EQ(open_error(dir.path() / "", normal_line(dir.path())), msg::kDataRootTooBroad);
  EXPECT_EQ(open_error("/", normal_line("/")), msg::kDataRootTooBroad);
  EXPECT_EQ(open_error(dir.path().parent_path(), normal_line(dir.path().parent_path())), msg::kDataRootTooBroad);
  // The refusals have to come before any change to the folder: its mode is as it was, and no
  // marker was written.
  EXPECT_EQ(mode_of(dir.path()), home_mode);
  EXPECT_FALSE(fs::exists(dir / ".qel-tarn-vorna"));

  // A first isolated run needs an empty folder and writes nothing into another one.
  const fs::path used = dir / "used";
  fs::create_directories(used);
  test::write_text(used / "notes.txt", "mine");
  ::chmod(used.c_str(), 0755);
  // The folder was set to 0755 on purpose. A new folder ends up at 0700, so finding 0755
  // afterwards shows that the refusal came before any tightening.
  EXPECT_EQ(open_error(used, isolated_line(used)), msg::kIsolatedRootNotEmpty);
  EXPECT_FALSE(fs::exists(used / ".qel-tarn-vorna"));
  EXPECT_EQ(mode_of(used), 0755u);

  const fs::path wrong_marker = dir / "wrong";
  fs::create_directories(wrong_marker);
  // Only the final newline is missing, and that is already enough for a mismatch.
  test::write_text(wrong_marker / ".qel-tarn-vorna", "isolated-tarn-vorna-v1");
  EXPECT_EQ(open_error(wrong_marker, isolated_line(wrong_marker)), msg::kMarkerMismatch);

  const fs::path linked = dir / "linked";
  fs::create_directory_symlink(used, linked);
  EXPECT_EQ(open_error(linked, normal_line(linked)), msg::kDataRootThroughLink);

  const fs::path sub_link = dir / "sublink";
  fs::create_directories(sub_link);
  // "logs" is one of the subfolders the program uses; writing through this link would put its
  // files into the other folder.
  fs::create_directory_symlink(used, sub_link / "logs");
  EXPECT_EQ(open_error(sub_link, normal_line(sub_link)), msg::kSubfolderThroughLink);
}

TEST(OpenVorna, NormalFolderWithFilesIsAdoptedAndGetsTheMarker) {
  test::TempDir dir;
  const fs::path root = dir / "data";
  fs::create_directories(root);
  test::write_text(root / "notes.txt", "mine");
  test::write_text(root / "settings.json", R"({"theme": "night", "nativeMigrationVersion": 1})");
  ::chmod((root / "settings.json").c_str(), 0644);
  {
    // The inner scope ends this core, and its lock with it, before the part below opens the folder
    // again.
    auto core = open_vorna(root, normal_line(root));
    ASSERT_TRUE(core) << core.error();
    EXPECT_EQ(test::read_text(root / ".qel-tarn-vorna"), "isolated-tarn-vorna-v1\n");
    EXPECT_EQ(test::read_text(root / "notes.txt"), "mine");
    // The usable document was saved back, readable by its owner alone.
    EXPECT_EQ(mode_of(root / "settings.json"), 0600u);
    EXPECT_NE(test::read_text(root / "settings.json").find("\"theme\": \"night\""), std::string::npos);
  }
  // Giving a file to another user needs root rights, so this part runs only as user 0; the id used
  // below merely has to differ from that.
  if (::geteuid() == 0) {
    // Settings that belong to somebody else are refused, not adopted: the credential
    // store's owner check meets them first, and nothing is changed.
    ASSERT_EQ(::chown((root / "settings.json").c_str(), 65534, 65534), 0);
    const std::string refused = open_error(root, normal_line(root));
    EXPECT_TRUE(refused.starts_with("无法设置应用私有文件权限")) << refused;
    EXPECT_EQ(test::read_text(root / "settings.json").find("night") != std::string::npos, true);
  }
}

TEST(OpenVorna, SecondOpenGivesUpWithTheInUseTextAndTheLockIsReleasedAtExit) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  auto first = open_vorna(root, isolated_line(root));
  ASSERT_TRUE(first) << first.error();

  const auto start = std::chrono::steady_clock::now();
  // The first core is still alive and holds the lock. A second open is refused even though both
  // come from the same process.
  EXPECT_EQ(open_error(root, isolated_line(root)), msg::kDataRootInUse);
  // The open may wait for the lock but has to give up within five seconds. The steady clock keeps
  // changes of the system time out of the measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  (*first)->with([](Vorna& state) {
    release_vorna_lock(state);
    release_vorna_lock(state);  // a second release is silent
  });
  // A token client's lease is taken away by the next owner of the folder.
  test::write_text(root / "native-auth-lease", "");
  // The first core still exists here; only its lock was released, and that is enough for the next
  // open to succeed.
  auto second = open_vorna(root, isolated_line(root));
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(fs::exists(root / "native-auth-lease"));
}

TEST(OpenVorna, LeaseThatIsALinkIsRefusedWhileWaiting) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  auto first = open_vorna(root, isolated_line(root));
  ASSERT_TRUE(first);
  // The link's target doesn't exist, so the refusal rests on the link itself. The first core keeps
  // the lock, without which the second open wouldn't have to wait.
  fs::create_symlink(dir / "elsewhere", root / "native-auth-lease");
  EXPECT_EQ(open_error(root, isolated_line(root)), msg::kLeaseThroughLink);
}

TEST(OpenVorna, DamagedSettingsAreKeptAndReportedAndNeverOverwritten) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  ASSERT_TRUE(open_vorna(root, isolated_line(root)));  // creates the folder and its marker
  // The first open's lock went with its core; damage the document the way an editor might.
  test::write_text(root / "settings.json", "{");
  ::chmod((root / "settings.json").c_str(), 0644);

  // Damaged settings don't stop the open; the problem is carried in the state instead.
  auto core = open_vorna(root, isolated_line(root));
  ASSERT_TRUE(core) << core.error();
  EXPECT_EQ(test::read_text(root / "settings.json"), "{");
  // Its bytes are kept; as a document that can hold keys it is made owner-only.
  EXPECT_EQ(mode_of(root / "settings.json"), 0600u);
  (*core)->with([](Vorna& state) {
    // The error is kept beside default settings in memory. The snapshot shows it as lastError, and
    // save_settings refuses with it, so the defaults can't replace the user's file.
    EXPECT_EQ(state.settings_load_error, msg::kSettingsDamaged);
    EXPECT_EQ(state.settings.theme, "day");
    EXPECT_EQ(build_state_snapshot(state, {}).at("lastError"), json::value(msg::kSettingsDamaged));
    EXPECT_EQ(save_settings(state).error(), msg::kSettingsDamaged);
  });
  EXPECT_EQ(test::read_text(root / "settings.json"), "{");
}

TEST(OpenVorna, LegacyDocumentIsMigratedOnceWithABackupOfItsBytes) {
  test::TempDir dir;
  const fs::path root = dir / "data";
  fs::create_directories(root);
  // This document has no nativeMigrationVersion. It also spells the warning size in two ways: the
  // 3 under traceWarningGB is kept, and traceWarningGb with its 9 is gone afterwards.
  const std::string legacy = R"({"providers": {"connections": [{"id": "p1"}, {"id": ""}], "selected": {"codex": "p1"}},
    "codexPreferredMode": "official", "tracingEnabled": true, "traceWarningGB": 3, "traceWarningGb": 9})";
  test::write_text(root / "settings.json", legacy);

  auto core = open_vorna(root, normal_line(root));
  ASSERT_TRUE(core) << core.error();
  // Compared with the exact input, spacing and line break included, so a backup written from the
  // parsed document would fail here.
  EXPECT_EQ(test::read_text(root / "settings-before-native-migration.json"), legacy);
  auto saved = parse_json(test::read_text(root / "settings.json"));
  ASSERT_TRUE(saved);
  const auto& doc = saved->as_object();
  EXPECT_EQ(doc.at("nativeMigrationVersion"), json::value(1));
  // A SHA-256 digest written in hexadecimal has 64 characters.
  EXPECT_EQ(doc.at("nativeMigrationInputSha256").as_string().size(), 64u);
  // The old selection isn't lost: the codex slot becomes null and "p1" moves to
  // rememberedProviderIds.
  EXPECT_EQ(doc.at("selected"), *parse_json(R"({"codex": null})"));
  EXPECT_EQ(doc.at("rememberedProviderIds"), *parse_json(R"({"codex": "p1"})"));
  EXPECT_EQ(doc.at("traceDesiredEnabled"), json::value(true));
  // The integer 3 comes back as a floating-point number; Boost.JSON doesn't treat an integer and a
  // double as equal, so the 3.0 matters.
  EXPECT_EQ(doc.at("traceWarningGB"), json::value(3.0));
  EXPECT_FALSE(doc.contains("traceWarningGb"));
  const auto& connections = doc.at("connections").as_array();
  EXPECT_EQ(connections[0].as_object().at("codexProviderId"), json::value("p1"));
  // A connection with an empty id gets the fallback name, while one with an id keeps it as its
  // provider id.
  EXPECT_EQ(connections[1].as_object().at("codexProviderId"), json::value("qel_vask"));
  EXPECT_EQ(doc.at("providers").as_object().at("identityVersion"), json::value(2));
}

TEST(OpenVorna, NewestFailedSetupResultBecomesTheUpdateError) {
  test::TempDir dir;
  const fs::path root = dir / "data";
  fs::create_directories(root / "updates");
  test::write_text(root / "updates" / "qel-setup-update-1.result.json", R"({"status":"error","error":"old"})");
  test::write_text(root / "updates" / "qel-setup-update-2.result.json", R"({"status":"error"})");
  test::write_text(root / "updates" / "qel-setup-update-3.json", R"({"status":"error","error":"not a result"})");
  const auto now = fs::file_time_type::clock::now();
  // Times are set by hand because files written in quick succession may share one. Result 2 is
  // newer than result 1; the third file is newest of all but lacks the .result.json ending.
  fs::last_write_time(root / "updates" / "qel-setup-update-1.result.json", now - std::chrono::hours(1));
  fs::last_write_time(root / "updates" / "qel-setup-update-2.result.json", now);
  fs::last_write_time(root / "updates" / "qel-setup-update-3.json", now + std::chrono::hours(1));

  auto core = open_vorna(root, normal_line(root));
  ASSERT_TRUE(core) << core.error();
  (*core)->with([](Vorna& state) {
    const auto& update = state.updates.state->state;
    EXPECT_EQ(update.at("status"), json::value("error"));
    // Result 2 has no error text, so the general message fills in. "old" would mean the older
    // result was chosen, "not a result" that the file name wasn't checked.
    EXPECT_EQ(update.at("error"), json::value(msg::kSetupUpdateFailed));
    EXPECT_EQ(update.at("currentVersion"), json::value("1.0.0"));
  });
}

TEST(OpenVorna, MetadataSwitchesAreCheckedAgainstTheMode) {
  test::TempDir dir;
  // Live metadata needs an isolated run and excludes a test endpoint. The endpoint in turn needs
  // --rpc and the numeric loopback address: the name localhost, a user part and a missing --rpc
  // all give the same refusal.
  struct Case {
    bool isolated;
    std::vector<std::string> extra;
    std::string error;
  } cases[] = {
      {false, {"--vorna-live-metadata"}, msg::kLiveMetadataMixed},
      {true, {"--vorna-live-metadata", "--metadata-test-endpoint", "http://127.0.0.1:9"}, msg::kLiveMetadataMixed},
      {true, {"--metadata-test-endpoint", "not a url"}, msg::kMetadataEndpointInvalid},
      {true, {"--metadata-test-endpoint", "http://127.0.0.1:9"}, msg::kMetadataEndpointNotLoopback},
      {true, {"--rpc", "--metadata-test-endpoint", "http://localhost:9"}, msg::kMetadataEndpointNotLoopback},
      {true, {"--rpc", "--metadata-test-endpoint", "http://u:p@127.0.0.1:9"}, msg::kMetadataEndpointNotLoopback},
      {true, {"--rpc", "--metadata-test-endpoint", "http://127.0.0.1:9//"}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a fresh folder, so no lock or marker carries over. The counter is raised
    // here, so a failure in run0 is reported as 1.
    const fs::path root = dir / ("run" + std::to_string(n++));
    std::vector<std::string> args{"qel-vask"};
    if (c.isolated) args.insert(args.end(), {"--vorna-root", root.string()});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto core = open_vorna(root, CommandLine(args));
    EXPECT_EQ(core ? std::string() : core.error(), c.error) << n;
    if (core && c.error.empty()) {
      (*core)->with([](Vorna& state) {
        // On failure this leaves only the lambda, which still keeps the lines below from using an
        // empty config. The endpoint's two trailing slashes must be gone before the paths are
        // appended.
        ASSERT_TRUE(state.metadata.config);
        EXPECT_EQ(state.metadata.config->registry_url, "http://127.0.0.1:9/parvex");
        EXPECT_EQ(state.metadata.config->events_url, "http://127.0.0.1:9/events");
      });
    }
  }
}

TEST(OpenVorna, FirstStartupRecoveryFailureIsKeptAndTheRestSkipped) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  int later_steps = 0;
  OpenSteps steps;
  // Registered out of order: the places decide the order.
  steps.startup_recovery[RecoveryPlace::copilot_direct_routes] = [&](Vorna&) -> std::expected<void, std::string> {
    // Must never run: unclean_gateway_stop has the earlier place and fails, so the count stays 0.
    ++later_steps;
    return {};
  };
  steps.startup_recovery[RecoveryPlace::unclean_gateway_stop] = [](Vorna&) -> std::expected<void, std::string> {
    return std::unexpected(std::string(msg::kRecoveryLedgerDamaged));
  };
  auto core = open_vorna(root, isolated_line(root), steps);
  // A failed recovery step doesn't fail the open; its message is kept in startup_recovery_error.
  ASSERT_TRUE(core) << core.error();
  EXPECT_EQ(later_steps, 0);
  (*core)->with([](Vorna& state) { EXPECT_EQ(state.startup_recovery_error, msg::kRecoveryLedgerDamaged); });
}

}  // namespace
}  // namespace qv::core
