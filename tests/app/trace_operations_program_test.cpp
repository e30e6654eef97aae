// The trace store operations on the program's own store: the index diagnosis and
// its repair over a seeded trace folder, and the removal of the whole history.

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "operations/messages.hpp"
#include "traces/statistics.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* kSessionName = "session-0123456789abcdef01234567.jsonl";
constexpr const char* kGoneName = "session-aaaaaaaaaaaaaaaaaaaaaaaa.jsonl";

std::unique_ptr<App> open_app(const fs::path& root) {
  auto opened = App::open(root, core::CommandLine({"qel-vask", "--vorna-root", root.string(), "--rpc"}));
  EXPECT_TRUE(opened) << opened.error();
  return opened ? std::move(*opened) : nullptr;
}

std::string record_line(std::string_view id) {
  json::object record{{"id", id},
                      {"sessionId", "s1"},
                      {"startedAt", "2026-01-02T03:04:05.000Z"},
                      {"completedAt", "2026-01-02T03:04:06.000Z"},
                      {"durationMs", 1000},
                      {"request", json::object{{"model", "m1"}, {"body", json::object{{"input", "hello"}}}}},
                      {"response", json::object{{"status", 200}}},
                      {"usage", json::object{{"inputTokens", 20}, {"outputTokens", 10}, {"totalTokens", 30}}}};
  return core::write_json(json::value(std::move(record))) + "\n";
}

class TraceOperationsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "run";
    app_ = open_app(root_);
    ASSERT_TRUE(app_);
    traces_ = root_ / "traces";
  }

  // An index that lists a session whose file vanished, with usage of its own, and
  // a session file that no index entry names.
  void seed_folder() {
    json::object gone{{"id", "gone"},
                      {"jsonlPath", (traces_ / kGoneName).string()},
                      {"traceCount", 1},
                      {"totalTokens", 50},
                      {"nativeUsage", json::array{json::object{{"atMs", 1000}, {"tokens", 50}, {"costUsd", 0.5}}}}};
    test::write_text(traces_ / "index.json",
                     core::write_json(json::object{{"version", 1}, {"sessions", json::array{gone}}}));
    test::write_text(traces_ / kSessionName, record_line("t1") + record_line("t2"));
  }

  std::string index_digest() { return core::sha256_hex(test::read_text(traces_ / "index.json")); }

  test::TempDir dir_;
  fs::path root_;
  fs::path traces_;
  std::unique_ptr<App> app_;
};

TEST_F(TraceOperationsProgram, RepairRebuildsTheIndexAndKeepsTheUsageOfVanishedSessions) {
  seed_folder();
  auto diagnosis = app_->dispatch("inspectTraceIndexRepair", {});
  ASSERT_TRUE(diagnosis) << diagnosis.error();
  EXPECT_EQ(diagnosis->at("needsRepair"), json::value(true));
  EXPECT_EQ(core::json_str(*diagnosis, "indexSha256"), index_digest());

  auto repaired = app_->dispatch("applyTraceIndexRepair", {json::value(index_digest())});
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(repaired->at("applied"), json::value(true));
  EXPECT_EQ(repaired->at("recoveredSessions"), json::value(1));
  const std::string backup = core::json_str(*repaired, "backupIndexPath");
  EXPECT_EQ(fs::path(backup).parent_path(), traces_);
  EXPECT_TRUE(fs::path(backup).filename().string().starts_with("index-backup-"));
  EXPECT_NE(test::read_text(fs::path(backup)).find("\"gone\""), std::string::npos);

  auto index = core::parse_json(test::read_text(traces_ / "index.json"));
  ASSERT_TRUE(index);
  const json::array& sessions = index->at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(core::json_str(sessions[0], "jsonlPath"), (traces_ / kSessionName).string());
  EXPECT_EQ(sessions[0].at("traceCount"), json::value(2));

  traces::join_statistics_workers();
  auto statistics = app_->dispatch("getTraceStats", {});
  ASSERT_TRUE(statistics) << statistics.error();
  EXPECT_EQ(statistics->at("total").at("tokens"), json::value(110));
}

TEST_F(TraceOperationsProgram, RepairRefusesAStaleDigestAndWritesNothing) {
  seed_folder();
  const std::string before = test::read_text(traces_ / "index.json");
  auto refused = app_->dispatch("applyTraceIndexRepair", {json::value(std::string(64, '0'))});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), operations::msg::kIndexChangedOutside);
  EXPECT_EQ(test::read_text(traces_ / "index.json"), before);
  for (const auto& entry : fs::directory_iterator(traces_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("index-backup-")) << entry.path();
  }
}

TEST_F(TraceOperationsProgram, ClearHistoryRemovesEverySessionButNotWhileTracing) {
  seed_folder();
  ASSERT_TRUE(app_->dispatch("applyTraceIndexRepair", {}));

  auto on = app_->dispatch("toggleTracing", {true});
  ASSERT_TRUE(on) << on.error();
  auto refused = app_->dispatch("clearHistory", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), operations::msg::kClearWhileTracing);
  EXPECT_TRUE(fs::exists(traces_ / kSessionName));
  ASSERT_TRUE(app_->dispatch("toggleTracing", {false, true}));

  auto cleared = app_->dispatch("clearHistory", {});
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(cleared->at("sessions"), json::value(0));
  EXPECT_FALSE(fs::exists(traces_ / kSessionName));
  auto index = core::parse_json(test::read_text(traces_ / "index.json"));
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->at("sessions").as_array().empty());
  EXPECT_EQ(index->as_object().if_contains("usageOnly"), nullptr);
}


json::value settings_value(const fs::path& root, std::string_view key) {
  auto settings = core::parse_json(test::read_text(root / "settings.json"));
  EXPECT_TRUE(settings);
  const json::value* found = settings ? settings->as_object().if_contains(key) : nullptr;
  return found ? *found : json::value(nullptr);
}

TEST_F(TraceOperationsProgram, StoragePolicyKeepsTheDetailLimitWhileUsageOnly) {
  ASSERT_TRUE(app_->dispatch("setTraceStoragePolicy", {json::object{{"limitGB", 2}}}));
  seed_folder();
  ASSERT_TRUE(app_->dispatch("applyTraceIndexRepair", {}));

  auto zero = app_->dispatch("setTraceStoragePolicy", {json::object{{"limitGB", 0}}});
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(settings_value(root_, "traceWarningGB").to_number<double>(), 0.0);
  EXPECT_EQ(settings_value(root_, "traceDetailLimitGB").to_number<double>(), 2.0);
  EXPECT_FALSE(fs::exists(traces_ / kSessionName));

  auto back = app_->dispatch("setTraceStoragePolicy", {json::object{{"usageOnly", false}}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(settings_value(root_, "traceWarningGB").to_number<double>(), 2.0);
  EXPECT_EQ(settings_value(root_, "traceUsageOnly"), json::value(false));
}

TEST_F(TraceOperationsProgram, StoragePolicyRefusesBadRequestsBeforeChangingAnything) {
  ASSERT_TRUE(app_->dispatch("setTraceStoragePolicy", {json::object{{"limitGB", 2}}}));
  const std::string before = test::read_text(root_ / "settings.json");
  const struct {
    json::value request;
    const char* refusal;
  } cases[] = {
      {json::object{{"limitGB", -1}}, operations::msg::kInvalidCapacity},
      {json::object{{"limitGB", "5"}}, operations::msg::kInvalidCapacity},
      {json::object{{"usageOnly", 1}}, operations::msg::kInvalidDetailOption},
      {json::object{{"clearDetails", true}}, operations::msg::kChooseUsageOnlyFirst},
      {json::object{{"clearUsage", "yes"}}, operations::msg::kInvalidUsageClearOption},
      {json::object{{"clearUsage", true}, {"limitGB", 1}}, operations::msg::kClearUsageOnlyAtZero},
  };
  for (const auto& [request, refusal] : cases) {
    auto answer = app_->dispatch("setTraceStoragePolicy", {request});
    ASSERT_FALSE(answer) << core::write_json(request);
    EXPECT_EQ(answer.error(), refusal) << core::write_json(request);
  }
  EXPECT_EQ(test::read_text(root_ / "settings.json"), before);
}

TEST_F(TraceOperationsProgram, TraceFolderChangeCreatesTheFolderAndOpensTheStoreThere) {
  const fs::path folder = root_ / "x" / "y";
  auto moved = app_->dispatch("updateTraceDirectories", {json::object{{"traceRoot", folder.string()}}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(settings_value(root_, "traceRoot"), json::value(folder.string()));
  ASSERT_TRUE(app_->trace_store_for_test());
  EXPECT_EQ(app_->trace_store_for_test()->trace_root, folder);
}

TEST_F(TraceOperationsProgram, FolderChangesAreRefusedWithoutTouchingTheDisk) {
  const fs::path folder = root_ / "x" / "y";
  const struct {
    json::value request;
    const char* refusal;
  } cases[] = {
      {json::object{}, operations::msg::kNoFolderToChange},
      {json::object{{"logRoot", 5}}, operations::msg::kInvalidDirectory},
      {json::object{{"traceRoot", "relative/folder"}}, operations::msg::kFolderNotAbsolute},
  };
  for (const auto& [request, refusal] : cases) {
    auto answer = app_->dispatch("updateTraceDirectories", {request});
    ASSERT_FALSE(answer) << core::write_json(request);
    EXPECT_EQ(answer.error(), refusal) << core::write_json(request);
  }

  ASSERT_TRUE(app_->dispatch("toggleTracing", {true}));
  auto refused = app_->dispatch("updateTraceDirectories", {json::object{{"traceRoot", folder.string()}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), operations::msg::kStopTracingForFolders);
  EXPECT_FALSE(fs::exists(root_ / "x"));
  ASSERT_TRUE(app_->dispatch("toggleTracing", {false, true}));
}

}  // namespace
}  // namespace qv::app
