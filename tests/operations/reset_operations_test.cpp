// The reset result and the quick repair as the main window asks for them, over a
// recording shell: the result is acknowledged only while it is the one the page
// showed, and the web view's cache is cleared before anything of the repair.

#include "operations/reset_operations.hpp"

#include <filesystem>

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
#include "support/fake_shell.hpp"

namespace qv::operations {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::run_now;

class ResetOperations : public testing::OperationsTest {
 protected:
  ResetOperations() {
    add_reset_arms(registries);
    add_repair_arms(registries);
  }

  OperationResult window(std::string name, json::array args = {}) {
    return run_now(vorna_rpc(registries, shell, "main", core, above, std::move(name), std::move(args)));
  }
  OperationResult core_call(std::string name, json::array args = {}) {
    return run_now(dispatch_core_locked(registries, core, above, std::move(name), std::move(args)));
  }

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

}  // namespace
}  // namespace qv::operations
