// The reset result, the quick repair and the reset itself as the main window asks
// for them, over a recording shell: the result is acknowledged only while it is the
// one the page showed, the web view's cache is cleared before anything of the
// repair, and a reset is handed to a real worker process that must report ready.

#include "operations/reset_operations.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/reset_job.hpp"
#include "operations/core_dispatcher.hpp"
#include "operations/messages.hpp"
#include "operations/operation_gate.hpp"
#include "operations/repair_operations.hpp"
#include "operations/window_dispatcher.hpp"
#include "operations_fixture.hpp"
#include "platform/process.hpp"
#include "support/fake_shell.hpp"
#include "support/run_program.hpp"

namespace qv::operations {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::run_now;

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 90s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class ResetOperations : public testing::OperationsTest {
 protected:
  ResetOperations() {
    add_reset_arms(registries, [this] { return handing_over(); });
    add_repair_arms(registries);
  }

  // The reset is handed over by `manager_pid` running `worker` (the worker runs the
  // same program), as an isolated line-mode run that does not start again; by
  // default by this test process.
  std::expected<maintenance::ResetProcess, std::string> handing_over() const {
    maintenance::ResetProcess process;
    process.home = home_folder();
    process.executable = worker;
    process.arguments = {worker.string(), "--vorna-root", root().string(), "--rpc", "--reset-test-no-relaunch"};
    process.pid = manager_pid;
    return process;
  }

  OperationResult window(std::string name, json::array args = {}) {
    return run_now(vorna_rpc(registries, shell, "main", core, above, std::move(name), std::move(args)));
  }
  OperationResult core_call(std::string name, json::array args = {}) {
    return run_now(dispatch_core_locked(registries, core, above, std::move(name), std::move(args)));
  }

  fs::path home_folder() const { return dir.path() / "home"; }
  fs::path result_file() const { return root() / "application-reset-result.json"; }
  fs::path backup() const { return dir.path() / "qelvask-reset-backup-1"; }
  // A completed result as the reset worker writes it: compact, keys sorted; and as
  // it reads once acknowledged.
  std::string completed_result(bool seen = false) const {
    return R"({"archivedPaths":[{"backup":")" + (backup() / "entries" / "settings.json").string() + R"(","source":")" +
           (root() / "settings.json").string() + R"("}],"atMs":1765800000123,"backupPath":")" + backup().string() +
           (seen ? R"(","noticeSeen":true,)" : R"(",)") +
           R"("skippedClientFiles":[],"status":"completed","version":1})";
  }

  test::FakeShell shell;
  fs::path worker = QV_PROGRAM_PATH;
  std::uint32_t manager_pid = platform::current_pid();
};

TEST_F(ResetOperations, TheResultIsReadAsWrittenAndMarkedSeenOnlyForItsOwnTime) {
  auto none = core_call("getApplicationResetResult");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, json::value(nullptr));
  auto missing = core_call("ackApplicationResetResult", {json::object{{"atMs", 1765800000123}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), msg::kResetResultMissing);

  const std::string written = completed_result();
  test::write_text(result_file(), written);
  auto read = core_call("getApplicationResetResult");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(core::write_json(*read), written);

  struct Case {
    const char* name;
    json::value argument;
  } stale[] = {
      {"another time", json::object{{"atMs", 1765800000124}}},
      {"the time as text", json::object{{"atMs", "1765800000123"}}},
      {"no time", json::object{}},
      {"no argument", nullptr},
  };
  for (const auto& c : stale) {
    auto refused = core_call("ackApplicationResetResult", {c.argument});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), msg::kResetResultChanged) << c.name;
    EXPECT_EQ(test::read_text(result_file()), written) << c.name;
  }

  const std::string seen = completed_result(true);
  for (int round = 0; round < 2; ++round) {
    auto acknowledged = core_call("ackApplicationResetResult", {json::object{{"atMs", 1765800000123}}});
    ASSERT_TRUE(acknowledged) << acknowledged.error();
    EXPECT_EQ(*acknowledged, json::value(nullptr));
    EXPECT_EQ(test::read_text(result_file()), seen) << "round " << round;
  }

  test::write_text(result_file(), "{\"atMs\":");
  EXPECT_FALSE(core_call("getApplicationResetResult"));
  EXPECT_FALSE(core_call("ackApplicationResetResult", {json::object{{"atMs", 1765800000123}}}));
  EXPECT_EQ(test::read_text(result_file()), "{\"atMs\":");
}

TEST_F(ResetOperations, TheWindowOpensOnlyAPlainExistingBackupFolderBeforeAcknowledging) {
  auto nothing = window("acknowledgeApplicationResetResult", {1765800000123, true});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), msg::kResetRecordChanged);

  const std::string written = completed_result();
  test::write_text(result_file(), written);
  auto stale = window("acknowledgeApplicationResetResult", {1765800000000, false});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), msg::kResetRecordChanged);

  // The backup folder deleted, then reached through a link: neither is opened.
  auto deleted = window("acknowledgeApplicationResetResult", {1765800000123, true});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), msg::kBackupFolderUnavailable);
  fs::create_directories(dir.path() / "real-backup");
  fs::create_directory_symlink(dir.path() / "real-backup", backup());
  auto linked = window("acknowledgeApplicationResetResult", {1765800000123, true});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), msg::kBackupFolderUnavailable);
  EXPECT_TRUE(shell.folders_opened.empty());
  EXPECT_EQ(test::read_text(result_file()), written);

  // The file manager's refusal is the answer, and the notice stays.
  fs::remove(backup());
  fs::create_directories(backup());
  shell.explorer_failure = "文件管理器未响应";
  auto refused = window("acknowledgeApplicationResetResult", {1765800000123, true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "文件管理器未响应");
  EXPECT_EQ(test::read_text(result_file()), written);

  shell.explorer_failure.reset();
  shell.folders_opened.clear();
  auto opened = window("acknowledgeApplicationResetResult", {1765800000123, true});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, json::value(nullptr));
  EXPECT_EQ(shell.folders_opened, std::vector<fs::path>{backup()});
  auto stored = core::parse_json(test::read_text(result_file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(core::member_or_null(*stored, "noticeSeen"), json::value(true));
}

TEST_F(ResetOperations, TheWindowRepairClearsTheWebCacheFirstAndTheCoreNeverRepairs) {
  test::write_text(root() / "model-capabilities-cache.json", "{}");

  auto from_core = core_call("repairApplication");
  ASSERT_FALSE(from_core);
  EXPECT_EQ(from_core.error(), msg::kRepairOnlyThroughSharedFlow);

  shell.clear_outcome = std::unexpected(std::string("浏览器缓存清理未返回结果"));
  auto not_cleared = window("repairApplication");
  ASSERT_FALSE(not_cleared);
  EXPECT_EQ(not_cleared.error(), "浏览器缓存清理未返回结果");
  EXPECT_TRUE(fs::exists(root() / "model-capabilities-cache.json"));
  EXPECT_TRUE(shell.events.empty());

  shell.clear_outcome = {};
  auto repaired = window("repairApplication");
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(core::member_or_null(*repaired, "chromiumCacheCleared"), json::value(true));
  EXPECT_EQ(core::member_or_null(*repaired, "removedCachePaths"), json::value(1));
  EXPECT_FALSE(fs::exists(root() / "model-capabilities-cache.json"));
  // The cache only: the page's stored data is kept.
  const std::vector<std::pair<std::string, bool>> clears{{"main", false}, {"main", false}};
  EXPECT_EQ(shell.clears, clears);
  ASSERT_EQ(shell.events.size(), 1U);
  EXPECT_EQ(shell.events[0].first, "vorna-state");
  EXPECT_TRUE(shell.events[0].second.as_object().contains("readiness"));
}

TEST_F(ResetOperations, AResetIsRefusedBeforeAnyWorkWhenItMayNotBegin) {
  const json::value options = json::object{{"resetClientConfigs", false}};
  // The core dispatcher resets only in an isolated line-mode run.
  auto from_core = core_call("resetApplication", {options});
  ASSERT_FALSE(from_core);
  EXPECT_EQ(from_core.error(), msg::kResetNeedsMainWindow);

  for (const json::array& args : {json::array{"x"}, json::array{}, json::array{json::object{{"resetClientConfigs", 1}}}}) {
    auto invalid = window("resetApplication", args);
    ASSERT_FALSE(invalid) << core::write_json(args);
    EXPECT_EQ(invalid.error(), msg::kInvalidResetOptions);
  }
  {
    auto other = begin_operation("getState");
    ASSERT_TRUE(other);
    auto busy = window("resetApplication", {options});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), core::msg::kOperationsStillRunning);
  }
  EXPECT_TRUE(shell.login_requests.empty());
  EXPECT_TRUE(shell.clears.empty());
  EXPECT_EQ(active_operations(), 0u);
}

// A reset whose worker cannot be started leaves the program as it was: launch at
// login registered again, the web view's data in place, every operation allowed.
TEST_F(ResetOperations, AWorkerThatNeverStartsUndoesLaunchAtLoginAndClearsNothing) {
  test::ScopedEnv home("HOME", (dir.path() / "home").c_str());
  fs::create_directories(dir.path() / "home");
  core->with([](core::Vorna& state) { state.isolated = false; });
  shell.login_registered = true;
  // A reset record appears while launch at login is being switched off: the
  // worker's start refuses before anything is handed over.
  auto record = maintenance::reset_recovery_path(root());
  ASSERT_TRUE(record) << record.error();
  shell.on_login_request = [&](bool enabled) {
    if (!enabled) test::write_text(*record, "{}");
  };

  auto failed = window("resetApplication", {json::object{{"resetClientConfigs", false}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), maintenance::msg::kResetRecoveryExists);
  EXPECT_TRUE(shell.login_registered);
  EXPECT_EQ(shell.login_requests, (std::vector<bool>{false, true}));
  EXPECT_TRUE(shell.clears.empty());
  EXPECT_TRUE(shell.exit_requests.empty());
  EXPECT_FALSE(core->with([](core::Vorna& state) { return state.resetting; }));
  EXPECT_EQ(active_operations(), 0u);
  auto next = begin_operation("getState");
  EXPECT_TRUE(next);
}

// A worker that starts but never says it is ready, whether it ends at once or stays
// silent past the bounded wait, is ended and leaves the program as it was.
TEST_F(ResetOperations, AWorkerThatNeverReportsReadyUndoesLaunchAtLoginAndClearsNothing) {
  test::ScopedEnv home("HOME", home_folder().c_str());
  fs::create_directories(home_folder());
  core->with([](core::Vorna& state) { state.isolated = false; });
  test::write_text(root() / "notes.txt", "kept");
  const fs::path started = dir.path() / "worker-pid";
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"ends without a line", "#!/bin/sh\necho $$ > \"$QV_WORKER_PID\"\nexit 0\n"},
      {"stays silent", "#!/bin/sh\necho $$ > \"$QV_WORKER_PID\"\nexec sleep 600\n"},
  };
  test::ScopedEnv pid_file("QV_WORKER_PID", started.c_str());
  for (const Case& c : cases) {
    worker = dir.path() / "silent-worker";
    test::write_text(worker, c.script);
    fs::permissions(worker, fs::perms::owner_all);
    fs::remove(started);
    shell.login_registered = true;
    shell.login_requests.clear();

    auto failed = window("resetApplication", {json::object{{"resetClientConfigs", false}}});
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error(), maintenance::msg::kResetWorkerStartIncomplete) << c.name;
    // It was started, and is gone: no worker is left behind to move the data later.
    ASSERT_TRUE(fs::exists(started)) << c.name;
    const auto pid = static_cast<std::uint32_t>(std::stoul(test::read_text(started)));
    EXPECT_TRUE(wait_until([&] { return !platform::process_is_alive(pid); })) << c.name;

    EXPECT_TRUE(shell.login_registered) << c.name;
    EXPECT_EQ(shell.login_requests, (std::vector<bool>{false, true})) << c.name;
    EXPECT_TRUE(shell.clears.empty()) << c.name;
    EXPECT_TRUE(shell.exit_requests.empty()) << c.name;
    EXPECT_FALSE(fs::exists(*maintenance::reset_recovery_path(root()))) << c.name;
    EXPECT_EQ(test::read_text(root() / "notes.txt"), "kept") << c.name;
    EXPECT_FALSE(core->with([](core::Vorna& state) { return state.resetting; })) << c.name;
    EXPECT_EQ(active_operations(), 0u) << c.name;
    auto next = begin_operation("getState");
    EXPECT_TRUE(next) << c.name;
  }
}

// A ready worker commits the reset, which nothing in this process undoes: each
// hand-over runs in a child process of its own.
class ResetOperationsDeathTest : public ResetOperations {
 protected:
  // The hand-over to the real program, from the window's answer to the archived
  // data: what went wrong, empty when nothing did.
  std::string hand_over_to_real_worker() {
    std::string failures;
    auto expect = [&failures](bool held, const char* what) {
      if (!held) failures += std::string(what) + "\n";
    };
    fs::create_directories(home_folder());
    test::write_text(root() / "notes.txt", "kept");
    // The program that hands over is a real one, which ends when its input closes.
    test::RunningProgram manager(QV_PROGRAM_PATH, {"--vorna-root", (dir.path() / "manager").string(), "--rpc"},
                                 {{"HOME", home_folder().string()}});
    if (!test::error_of(test::ask(manager, "getState", "[]")).empty()) return "the handing program did not start\n";
    manager_pid = static_cast<std::uint32_t>(manager.pid());
    shell.login_registered = true;

    auto answer = window("resetApplication", {json::object{{"resetClientConfigs", false}}});
    if (!answer) return "refused: " + answer.error() + "\n";
    const fs::path backup(core::json_str(*answer, "backupPath"));
    expect(*answer == json::object{{"backupPath", backup.string()}, {"restarting", true}}, "another answer");
    expect(backup.parent_path() == dir.path() && fs::is_directory(backup), "no backup folder beside the data");
    expect(shell.exit_requests == std::vector<int>{0}, "no exit with code 0 asked for");
    expect(shell.clears == (std::vector<std::pair<std::string, bool>>{{"main", true}}),
           "the web view's data was not cleared in full");
    expect(shell.login_requests.empty(), "launch at login changed in an isolated run");
    expect(core->with([](core::Vorna& state) { return state.resetting; }), "the core is not marked resetting");
    auto after = begin_operation("getState");
    expect(!after && after.error() == core::msg::kResetInProgress, "another operation was let through");
    expect(fs::exists(root() / "notes.txt"), "the worker moved data before the program ended");

    // The program ends as its exit would: the data folder is released, the process gone.
    core->with([](core::Vorna& state) { core::release_vorna_lock(state); });
    manager.wait();
    const bool finished = wait_until([&] {
      auto stored = core::parse_json(fs::exists(result_file()) ? test::read_text(result_file()) : "");
      return stored && core::json_str(*stored, "status") == "completed";
    });
    if (!finished) return failures + "the worker never finished\n";
    auto stored = core::parse_json(test::read_text(result_file()));
    expect(core::json_str(*stored, "backupPath") == backup.string(), "the result names another backup");
    expect(!fs::exists(root() / "notes.txt"), "the data stayed in place");
    expect(fs::exists(backup / "data" / "notes.txt") && test::read_text(backup / "data" / "notes.txt") == "kept",
           "the data is not in the backup");
    return failures;
  }
};

TEST_F(ResetOperationsDeathTest, AReadyWorkerTakesTheDataAndTheWindowAsksToExitWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failures = hand_over_to_real_worker();
        std::cerr << failures << std::flush;
        std::exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::operations
