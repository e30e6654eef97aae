// The relocation and backup operations on the program's own core: a settings
// restore that brings Claude Code back onto the restored connection, the main
// window's backup folder and its selection fallback through the desktop shell,
// its relocation answer on a program without an installation folder, and the
// trace dashboard closed before a relocation copies the trace folder.

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "operations/backups.hpp"
#include "operations/messages.hpp"
#include "operations/storage_migration.hpp"
#include "operations/storage_operations.hpp"
#include "operations/window_dispatcher.hpp"
#include "platform/loopback_probe.hpp"
#include "support/fake_shell.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

// Each test drives an App opened in this process on a data folder that the program binary prepared
// first. app_->dispatch calls an operation directly, while window() sends it through the
// dispatcher as the window labelled "main", with shell_ recording what the desktop was asked to
// do. Both routes act on the same core and the same files under root_, so a test can change
// something on one route and check it on the other or on disk. app_ is declared last and is
// therefore destroyed first, while the folder and the shell still exist.
class StorageWindow : public ::testing::Test {
 protected:
  // A Messages connection "p1" beside the Codex one; Claude Code keeps its own service.
  void SetUp() override {
    root_ = dir_ / "run";
    // An empty string means the folder is ready; any other text is the reason, and the failed
    // assertion prints it.
    ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root_, "http://127.0.0.1:9/v1", "sk-real-key"), "");
    auto settings = core::parse_json(read_text(root_ / "settings.json"));
    ASSERT_TRUE(settings);
    // The connection goes into the file before App::open, so the App starts with "p1" already in
    // its settings.
    settings->get_object()["connections"].get_array().push_back(
        json::object{{"id", "p1"},
                     {"displayName", "Messages"},
                     {"baseUrl", "https://models.example/v1/messages"},
                     {"bearerToken", "sk-p1"},
                     {"adapter", "anthropic-messages"}});
    write_text(root_ / "settings.json", core::write_json(*settings, core::JsonStyle::pretty));
    auto opened = App::open(root_, core::CommandLine({"qel-vask", "--vorna-root", root_.string(), "--rpc"}));
    ASSERT_TRUE(opened) << opened.error();
    app_ = std::move(*opened);
  }

  // Both values live outside the fixture and would carry over into the next test. Resetting them
  // here also covers a test that a fatal assertion ended early, because TearDown still runs then.
  void TearDown() override {
    operations::set_reveal_wait_for_test(operations::kRevealWait);
    operations::set_copy_pass_hook_for_test({});
  }

  // The coroutine makes progress only inside run(), which returns once no work is left, so get()
  // finds the result ready. Calling get() first would wait forever, since no other thread runs
  // this context.
  operations::OperationResult window(std::string name, json::array args = {}) {
    boost::asio::io_context runtime;
    auto answer = boost::asio::co_spawn(runtime,
                                        operations::vorna_rpc(app_->registries(), shell_, "main", app_->core(),
                                                              app_->subsystems(), std::move(name), std::move(args)),
                                        boost::asio::use_future);
    runtime.run();
    return answer.get();
  }

  // On failure this records a test failure and returns an empty path, so the caller goes on with a
  // path that names no backup.
  fs::path backup_of_current_settings() {
    const std::string content = read_text(root_ / "settings.json");
    auto written = app_->core()->with(
        [&](core::Vorna& state) { return operations::write_backup(state, "settings-backup", "json", content); });
    EXPECT_TRUE(written) << written.error();
    return written.value_or(fs::path());
  }

  // The two markers keep a missing file apart from a missing address. A file that does not parse
  // also gives "<absent>", as does one whose env holds no text under that key.
  std::string claude_base_url() {
    const fs::path file = root_ / "claude" / "settings.json";
    if (!fs::exists(file)) return "<no file>";
    auto parsed = core::parse_json(read_text(file));
    auto text = parsed ? core::as_string(core::member(core::member_or_null(*parsed, "env"), "ANTHROPIC_BASE_URL"))
                       : std::nullopt;
    return text ? std::string(*text) : "<absent>";
  }

  test::TempDir dir_;
  fs::path root_;
  test::FakeShell shell_;
  std::unique_ptr<App> app_;
};

TEST_F(StorageWindow, ASettingsRestoreBringsClaudeCodeBackToTheRestoredSettings) {
  // The backup is taken before the switch, so it holds settings in which Claude Code has no
  // connection chosen.
  const fs::path backup = backup_of_current_settings();
  auto switched = app_->dispatch("switchClientProvider", {json::object{{"client", "claude"}, {"providerId", "p1"}}});
  ASSERT_TRUE(switched) << switched.error();
  ASSERT_EQ(claude_base_url(), "https://models.example");

  auto history = app_->dispatch("getBackupHistory", {});
  ASSERT_TRUE(history) << history.error();
  // Stays null when no listed path matches the backup, which the is_object assertion then catches.
  json::value entry;
  for (const auto& listed : history->as_array()) {
    if (core::json_str(listed, "path") == backup.string()) entry = listed;
  }
  ASSERT_TRUE(entry.is_object()) << core::write_json(*history);
  EXPECT_EQ(core::json_str(entry, "restoreState"), "ready");
  // The id is the SHA-256 of the path text, not of the backup's content; the window test below
  // computes its ids the same way.
  EXPECT_EQ(core::json_str(entry, "id"), core::sha256_hex(backup.string()));

  // The whole history entry is the argument, including the digests that the second attempt below
  // fails on.
  auto restored = app_->dispatch("restoreBackup", {entry});
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(core::is_true(core::member(*restored, "restored")));
  ASSERT_TRUE(core::member_or_null(*restored, "backupPath").is_string()) << core::write_json(*restored);
  // A null pointer means the key is absent, so even a "warning" holding JSON null would fail here.
  EXPECT_EQ(core::member(*restored, "warning"), nullptr) << core::write_json(*restored);
  // The restored settings choose no connection for Claude Code, and neither does its file now.
  EXPECT_EQ(claude_base_url(), "<absent>");

  // The entry's digests describe a target that has changed since.
  auto stale = app_->dispatch("restoreBackup", {entry});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), operations::msg::kRestoreDigestsChanged);
}

TEST_F(StorageWindow, BackupFolderOpensAndABackupIsSelectedOrItsFolderOpened) {
  // An empty id asks for the backup folder itself, and the answer is null rather than an object
  // with "selected".
  auto folder = window("openBackupFolder", {""});
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(folder->is_null());
  ASSERT_EQ(shell_.folders_opened.size(), 1u);
  EXPECT_EQ(shell_.folders_opened[0], root_ / "backups");
  EXPECT_TRUE(fs::is_directory(root_ / "backups"));

  const fs::path backup = backup_of_current_settings();
  const std::string id = core::sha256_hex(backup.string());
  auto selected = window("openBackupFolder", {id});
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_EQ(*selected, json::value(json::object{{"selected", true}}));
  ASSERT_EQ(shell_.revealed.size(), 1u);
  // The shell receives the resolved path. Where the temporary folder is reached through a symbolic
  // link, the plain backup path would not compare equal.
  EXPECT_EQ(shell_.revealed[0], fs::canonical(backup));
  // The count stays at one: a successful selection does not open the folder as well.
  EXPECT_EQ(shell_.folders_opened.size(), 1u);

  // A file manager that never reports: the folder opens without the selection.
  shell_.reveal_outcome.reset();
  // Shortens the wait for the missing report to 200 ms; TearDown puts the normal wait back.
  operations::set_reveal_wait_for_test(200ms);
  auto unreported = window("openBackupFolder", {id});
  ASSERT_TRUE(unreported) << unreported.error();
  EXPECT_EQ(*unreported, json::value(json::object{{"selected", false}}));
  ASSERT_EQ(shell_.folders_opened.size(), 2u);
  EXPECT_EQ(shell_.folders_opened[1], fs::canonical(backup).parent_path());

  // A shell that refuses the request outright is not treated like one that stays silent: the
  // answer is an error ending in the shell's own words, not "selected": false.
  shell_.reveal_refusal = "no thread";
  auto refused = window("openBackupFolder", {id});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string(operations::msg::kRevealNotSubmitted) + "no thread");

  // reveal_refusal is still set, yet the error is about the listing, so the id is looked up before
  // the shell is asked.
  fs::remove(backup);
  auto gone = window("openBackupFolder", {id});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), operations::msg::kBackupNotListed);
}

TEST_F(StorageWindow, TheWindowsRelocationNeedsAnInstallationFolder) {
  // Without an installation folder the inspection succeeds with null, while the move itself is an
  // error.
  auto inspected = window("inspectStorageMigration");
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_TRUE(inspected->is_null());
  auto moved = window("migrateStorage");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), operations::msg::kNoInstallDataRoot);
  // Neither call may leave a trace in the shell, not even the refused move.
  EXPECT_TRUE(shell_.events.empty());
}

TEST_F(StorageWindow, TheDashboardIsClosedBeforeTheTraceFolderIsCopied) {
  write_text(root_ / "traces" / "session-0123456789abcdef01234567.jsonl", "{\"id\":\"t1\"}\n");
  auto address = app_->dispatch("getDashboardUrl", {});
  ASSERT_TRUE(address) << address.error();
  const std::string url(address->as_string());
  const auto colon = url.find(':', std::string_view("http://").size());
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
  // Proves that the port was open to begin with; otherwise a closed port during the copy would
  // show nothing.
  ASSERT_TRUE(platform::loopback_port_accepts(port, 10s));

  // Stays empty if the hook never runs, which keeps "no copy pass took place" apart from "the port
  // was closed".
  std::optional<bool> served_during_copy;
  // The hook writes to a local by reference, which holds because the copy runs inside the dispatch
  // below, while that local is alive.
  operations::set_copy_pass_hook_for_test([&] { served_during_copy = platform::loopback_port_accepts(port, 10s); });
  auto moved = app_->dispatch("smokeStorageMigration", {json::object{{"destination", (root_ / "dest").string()}}});
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_TRUE(served_during_copy.has_value());
  EXPECT_FALSE(*served_during_copy);
  EXPECT_EQ(core::json_str(core::member_or_null(*moved, "storageMigrationResult"), "destination"),
            (root_ / "dest").string());

  // The next dashboard serves the new trace folder.
  auto again = app_->dispatch("getDashboardUrl", {});
  ASSERT_TRUE(again) << again.error();
  // The same App now has its store under the destination, so the move takes effect without opening
  // the program again.
  EXPECT_EQ(app_->trace_store_for_test()->trace_root, root_ / "dest" / "traces");
}

}  // namespace
}  // namespace qv::app
