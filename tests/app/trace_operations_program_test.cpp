// The trace store operations on the program's own store: the index diagnosis and
// its repair over a seeded trace folder, the removal of the whole history, the
// storage settings, the trace folder change and the dashboard window.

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
#include "operations/messages.hpp"
#include "operations/trace_operations.hpp"
#include "operations/window_dispatcher.hpp"
#include "support/dashboard_client.hpp"
#include "support/fake_shell.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "traces/digests.hpp"
#include "traces/session_files.hpp"
#include "traces/statistics.hpp"
#include "traces/trace_writer.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// This file is written to disk without an index entry, and kGoneName is the reverse: an index
// entry whose file is never written. Together they give the repair one session to recover and one
// to drop.
constexpr const char* kSessionName = "session-0123456789abcdef01234567.jsonl";
constexpr const char* kGoneName = "session-aaaaaaaaaaaaaaaaaaaaaaaa.jsonl";

// A function that returns a value cannot use a fatal assertion, so a failed open is recorded here
// and gives null, and SetUp stops the test on that.
std::unique_ptr<App> open_app(const fs::path& root) {
  auto opened = App::open(root, core::CommandLine({"qel-vask", "--vorna-root", root.string(), "--rpc"}));
  EXPECT_TRUE(opened) << opened.error();
  return opened ? std::move(*opened) : nullptr;
}

// One line of a session file, closed by the newline that separates records. Each line counts 20 +
// 10 = 30 tokens, and all share the session "s1", so two lines make one session with 60 tokens.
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

// Unlike a test on a prepared folder, this fixture lets App::open start from a folder that does
// not exist yet. The store's files are then changed directly on disk while the App is open, and
// the operations have to work from what they find there. app_ is destroyed before the temporary
// folder because it is declared after it.
class TraceOperationsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "run";
    app_ = open_app(root_);
    ASSERT_TRUE(app_);
    // The store's folder as long as no traceRoot is set; the refused folder change below checks
    // that the App still uses it.
    traces_ = root_ / "traces";
  }

  // An index that lists a session whose file vanished, with usage of its own, and
  // a session file that no index entry names.
  void seed_folder() {
    // The 50 tokens exist only in this entry, since there is no file to count them from. A repair
    // that rebuilt the index from files alone would lose them.
    json::object gone{{"id", "gone"},
                      {"jsonlPath", (traces_ / kGoneName).string()},
                      {"traceCount", 1},
                      {"totalTokens", 50},
                      {"nativeUsage", json::array{json::object{{"atMs", 1000}, {"tokens", 50}, {"costUsd", 0.5}}}}};
    test::write_text(traces_ / "index.json",
                     core::write_json(json::object{{"version", 1}, {"sessions", json::array{gone}}}));
    // Two records in one file, so the repaired entry must report a traceCount of 2.
    test::write_text(traces_ / kSessionName, record_line("t1") + record_line("t2"));
  }

  // Tracing needs a client to serve: Codex with its own API key.
  void give_codex_its_own_key() { test::write_text(root_ / "codex" / "auth.json", R"({"OPENAI_API_KEY":"sk-own"})"); }

  // Hashes the file as it is at the moment of the call. The digest for a repair must be taken
  // before the repair, which replaces the index.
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
  // The diagnosis names the digest of the index it looked at, the same value that the repair takes
  // as its argument.
  EXPECT_EQ(core::json_str(*diagnosis, "indexSha256"), index_digest());

  // With a digest the repair applies only to that exact index. Other tests here pass no argument
  // and repair whatever index is there.
  auto repaired = app_->dispatch("applyTraceIndexRepair", {json::value(index_digest())});
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(repaired->at("applied"), json::value(true));
  EXPECT_EQ(repaired->at("recoveredSessions"), json::value(1));
  const std::string backup = core::json_str(*repaired, "backupIndexPath");
  EXPECT_EQ(fs::path(backup).parent_path(), traces_);
  EXPECT_TRUE(fs::path(backup).filename().string().starts_with("index-backup-"));
  // The backup has to be the old index, recognisable by the vanished session that the new one no
  // longer lists.
  EXPECT_NE(test::read_text(fs::path(backup)).find("\"gone\""), std::string::npos);

  auto index = core::parse_json(test::read_text(traces_ / "index.json"));
  ASSERT_TRUE(index);
  const json::array& sessions = index->at("sessions").as_array();
  // The vanished session is no longer listed; only its usage survives, as the total below shows.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(core::json_str(sessions[0], "jsonlPath"), (traces_ / kSessionName).string());
  EXPECT_EQ(sessions[0].at("traceCount"), json::value(2));

  // The statistics are worked out on other threads; without waiting for them the total could be
  // read too early.
  traces::join_statistics_workers();
  auto statistics = app_->dispatch("getTraceStats", {});
  ASSERT_TRUE(statistics) << statistics.error();
  // 110 is the two recovered records at 30 tokens each plus the 50 tokens of the vanished session.
  EXPECT_EQ(statistics->at("total").at("tokens"), json::value(110));
}

TEST_F(TraceOperationsProgram, RepairRefusesAStaleDigestAndWritesNothing) {
  seed_folder();
  const std::string before = test::read_text(traces_ / "index.json");
  // The digest has the length of a real SHA-256 in hex but belongs to no index here, so the
  // refusal is about the mismatch and not the form.
  auto refused = app_->dispatch("applyTraceIndexRepair", {json::value(std::string(64, '0'))});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), operations::msg::kIndexChangedOutside);
  EXPECT_EQ(test::read_text(traces_ / "index.json"), before);
  // The digest is checked before the backup is made, so a refused repair leaves no backup file
  // behind.
  for (const auto& entry : fs::directory_iterator(traces_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("index-backup-")) << entry.path();
  }
}

TEST_F(TraceOperationsProgram, ClearHistoryRemovesEverySessionButNotWhileTracing) {
  seed_folder();
  // Brings the session file into the index first, so there is a listed session to clear.
  ASSERT_TRUE(app_->dispatch("applyTraceIndexRepair", {}));

  give_codex_its_own_key();
  auto on = app_->dispatch("toggleTracing", {true});
  ASSERT_TRUE(on) << on.error();
  // The refusal must come before anything is deleted, which the session file still being there
  // confirms.
  auto refused = app_->dispatch("clearHistory", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), operations::msg::kClearWhileTracing);
  EXPECT_TRUE(fs::exists(traces_ / kSessionName));
  ASSERT_TRUE(app_->dispatch("toggleTracing", {false, true}));

  auto cleared = app_->dispatch("clearHistory", {});
  ASSERT_TRUE(cleared) << cleared.error();
  // Counts the sessions that are left, not those removed: there was one before the call.
  EXPECT_EQ(cleared->at("sessions"), json::value(0));
  EXPECT_FALSE(fs::exists(traces_ / kSessionName));
  auto index = core::parse_json(test::read_text(traces_ / "index.json"));
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->at("sessions").as_array().empty());
  // if_contains gives a null pointer only for a missing key, so an empty "usageOnly" would fail
  // too.
  EXPECT_EQ(index->as_object().if_contains("usageOnly"), nullptr);
}


// Reads the file and not the App's memory, so it shows what was really saved. It returns a copy
// because the parsed document ends with this call. A missing key and a stored null both come back
// as null.
json::value settings_value(const fs::path& root, std::string_view key) {
  auto settings = core::parse_json(test::read_text(root / "settings.json"));
  EXPECT_TRUE(settings);
  const json::value* found = settings ? settings->as_object().if_contains(key) : nullptr;
  return found ? *found : json::value(nullptr);
}

TEST_F(TraceOperationsProgram, StoragePolicyKeepsTheDetailLimitWhileUsageOnly) {
  // Saves a detail limit of 2 first, so that the switch to zero has a value to remember.
  ASSERT_TRUE(app_->dispatch("setTraceStoragePolicy", {json::object{{"limitGB", 2}}}));
  seed_folder();
  ASSERT_TRUE(app_->dispatch("applyTraceIndexRepair", {}));

  // A limit of zero keeps usage only: traceWarningGB becomes 0, traceDetailLimitGB stays 2 and the
  // session's detail file is deleted.
  auto zero = app_->dispatch("setTraceStoragePolicy", {json::object{{"limitGB", 0}}});
  ASSERT_TRUE(zero) << zero.error();
  // to_number accepts an integer as well as a floating-point value, so it does not matter whether
  // the file holds 0 or 0.0.
  EXPECT_EQ(settings_value(root_, "traceWarningGB").to_number<double>(), 0.0);
  EXPECT_EQ(settings_value(root_, "traceDetailLimitGB").to_number<double>(), 2.0);
  EXPECT_FALSE(fs::exists(traces_ / kSessionName));

  // The request names no limit, so the remembered 2 comes back as traceWarningGB.
  auto back = app_->dispatch("setTraceStoragePolicy", {json::object{{"usageOnly", false}}});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(settings_value(root_, "traceWarningGB").to_number<double>(), 2.0);
  EXPECT_EQ(settings_value(root_, "traceUsageOnly"), json::value(false));
}

TEST_F(TraceOperationsProgram, StoragePolicyRefusesBadRequestsBeforeChangingAnything) {
  // A valid limit is saved first, so the comparison at the end starts from a file with a policy in
  // it.
  ASSERT_TRUE(app_->dispatch("setTraceStoragePolicy", {json::object{{"limitGB", 2}}}));
  const std::string before = test::read_text(root_ / "settings.json");
  // Each request is paired with its own message. The last one joins two values that are well
  // formed by themselves: clearing the usage is refused because the limit is 1 and not 0.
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
  // Compared as text, so a refused request may not rewrite the file even with equal values.
  EXPECT_EQ(test::read_text(root_ / "settings.json"), before);
}

TEST_F(TraceOperationsProgram, TraceFolderChangeCreatesTheFolderAndOpensTheStoreThere) {
  // Neither "x" nor "y" exists, so the operation has to create the parent as well.
  const fs::path folder = root_ / "x" / "y";
  auto moved = app_->dispatch("updateTraceDirectories", {json::object{{"traceRoot", folder.string()}}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(settings_value(root_, "traceRoot"), json::value(folder.string()));
  ASSERT_TRUE(app_->trace_store_for_test());
  // The open App has moved to the new folder; saving the setting alone would not pass.
  EXPECT_EQ(app_->trace_store_for_test()->trace_root, folder);
}

TEST_F(TraceOperationsProgram, FolderChangesAreRefusedWithoutTouchingTheDisk) {
  const fs::path folder = root_ / "x" / "y";
  // An empty request, a value that is not text and a relative path each have their own message.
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

  give_codex_its_own_key();
  ASSERT_TRUE(app_->dispatch("toggleTracing", {true}));
  // The path is one that the test above accepts, so tracing is the only reason left to refuse it.
  auto refused = app_->dispatch("updateTraceDirectories", {json::object{{"traceRoot", folder.string()}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), operations::msg::kStopTracingForFolders);
  // Checks the parent "x" and not just "y", so a half-created path would be noticed too.
  EXPECT_FALSE(fs::exists(root_ / "x"));
  ASSERT_TRUE(app_->dispatch("toggleTracing", {false, true}));
}

TEST_F(TraceOperationsProgram, SettingsEditedDuringTheFolderCheckRemoveTheCreatedFolders) {
  const fs::path folder = root_ / "x" / "y";
  // The edit adds only a newline. The JSON still means the same, so the operation has to compare
  // the text of the file and not its values to notice it.
  const std::string edited = test::read_text(root_ / "settings.json") + "\n";
  // The hook runs after the folder is created and before the settings are saved, the gap in which
  // an outside edit would otherwise be overwritten.
  operations::set_directory_check_hook_for_test([&] {
    // The new store is open in the new folder by now.
    EXPECT_TRUE(fs::is_directory(folder));
    test::write_text(root_ / "settings.json", edited);
  });
  auto refused = app_->dispatch("updateTraceDirectories", {json::object{{"traceRoot", folder.string()}}});
  // Cleared before the first fatal assertion, because the hook refers to locals of this test and
  // must not outlive them.
  operations::set_directory_check_hook_for_test({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), operations::msg::kSettingsChangedDuringFolders);
  // The rollback removes both created levels, not just the innermost folder.
  EXPECT_FALSE(fs::exists(root_ / "x"));
  EXPECT_EQ(test::read_text(root_ / "settings.json"), edited);
  // The store opened for the check is given up and the App goes on with the old one.
  EXPECT_EQ(app_->trace_store_for_test()->trace_root, traces_);
}

// One main-window operation through the dispatcher, as the page would call it.
operations::OperationResult window_call(App& app, test::FakeShell& shell, std::string name, json::array args = {}) {
  boost::asio::io_context runtime;
  auto answer = boost::asio::co_spawn(
      runtime,
      operations::vorna_rpc(app.registries(), shell, "main", app.core(), app.subsystems(), std::move(name),
                            std::move(args)),
      boost::asio::use_future);
  runtime.run();
  return answer.get();
}

TEST_F(TraceOperationsProgram, OpenDashboardBuildsTheWindowOnceAndThenShowsIt) {
  test::FakeShell shell;
  // The list holds no "dashboard", so the first call has to build the window.
  shell.windows = {"main", "tray-menu"};
  shell.webview_root = root_;
  // The area is at 100, 200 and measures 2560 x 1440 physical pixels with a scale of 2, so the
  // window's numbers below are half-size logical ones.
  shell.monitor = operations::MonitorArea{100, 200, 2560, 1440, 2.0};
  auto opened = window_call(*app_, shell, "openDashboard");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->is_null());
  // Asked for after the window was opened, so equal addresses mean that the window and this
  // operation share one running dashboard.
  auto address = app_->dispatch("getDashboardUrl", {});
  ASSERT_TRUE(address) << address.error();

  ASSERT_EQ(shell.built.size(), 1u);
  const operations::WebviewWindowSpec& window = shell.built.front();
  EXPECT_EQ(window.label, "dashboard");
  EXPECT_EQ(json::value(window.url), *address);
  EXPECT_EQ(window.title, "Qel Vask Trace");
  EXPECT_EQ(window.theme, operations::WindowTheme::light);
  // The monitor is 1280 x 720 logical pixels: the height keeps its margin, the width its cap.
  EXPECT_EQ(window.width, 1232);
  EXPECT_EQ(window.height, 648);
  // The origin 100, 200 is 50, 100 in logical pixels. The window is centred in the rest: (1280 -
  // 1232) / 2 = 24 and (720 - 648) / 2 = 36, which puts it at 74, 136.
  EXPECT_EQ(window.position, (std::pair<double, double>{50 + 24, 100 + 36}));
  EXPECT_EQ(window.min_width, 900);
  EXPECT_EQ(window.min_height, 600);
  EXPECT_EQ(shell.webview_dir_requests, std::vector<std::string>{"viewer-webview"});
  EXPECT_EQ(window.data_directory, root_ / "ephemeral-webview");

  // A minimised window must be brought back and not just counted as open: the second call leaves
  // one built window, one show and nothing minimised.
  shell.minimised.insert("dashboard");
  auto again = window_call(*app_, shell, "openDashboard");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(shell.built.size(), 1u);
  EXPECT_EQ(shell.shown, std::vector<std::string>{"dashboard"});
  EXPECT_TRUE(shell.minimised.empty());
}

TEST_F(TraceOperationsProgram, OpenDashboardWithoutAMonitorTakesTheFullSizeAndReportsWindowFailures) {
  test::FakeShell shell;
  shell.windows = {"main"};
  // The shell's own text becomes the operation's error unchanged, and no window is built without
  // its data folder.
  shell.webview_dir_failure = "隔离目录不存在";
  auto refused = window_call(*app_, shell, "openDashboard");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "隔离目录不存在");
  EXPECT_TRUE(shell.built.empty());

  // The same App opens the window once the folder is available, so the failed attempt leaves
  // nothing that blocks the next one.
  shell.webview_dir_failure.reset();
  // "night" selects the dark window theme; the test above sets no theme and gets the light one.
  ASSERT_TRUE(app_->dispatch("setTheme", {"night"}));
  auto opened = window_call(*app_, shell, "openDashboard");
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(shell.built.size(), 1u);
  EXPECT_EQ(shell.built.front().width, 1280);
  EXPECT_EQ(shell.built.front().height, 820);
  // Without a monitor there is nothing to centre on, so no position is passed at all.
  EXPECT_FALSE(shell.built.front().position);
  EXPECT_EQ(shell.built.front().theme, operations::WindowTheme::dark);
}

// The blank line ends the event. It only announces a response, and no completing event follows it.
constexpr const char* kStreamedEvent =
    "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\"}}\n\n";

// A finished conversation of the store, written as the gateway writes one.
fs::path seed_session(const fs::path& data_root) {
  const fs::path trace_root = data_root / "traces";
  auto store = traces::open_trace_store(trace_root, 1ULL << 40, false, data_root, "en");
  EXPECT_TRUE(store) << store.error();
  if (!store) return {};
  const std::uint64_t started = 1'700'000'000'000;
  json::object record{{"id", "seed-1"},
                      {"startedAtMs", started},
                      {"startedAt", traces::format_ms_rfc3339(started)},
                      {"completedAt", traces::format_ms_rfc3339(started)},
                      {"source", "codex-cli"},
                      {"clientConversationKey", "seeded"},
                      {"durationMs", 5}};
  record["request"] = json::object{{"method", "POST"}, {"model", "gpt-4.1"},
                                   {"body", json::object{{"model", "gpt-4.1"}, {"input", "seeded prompt"}}}};
  record["response"] = json::object{{"statusCode", 200}};
  record["usage"] = json::object{{"totalTokens", 3}};
  auto written = traces::write_trace_record(*store, std::move(record), "seeded");
  EXPECT_TRUE(written) << written.error();
  // The file name is derived from the same key, "seeded", that the record was written under; with
  // different keys the path would name no file.
  return trace_root / (traces::session_name_for_key("seeded") + ".jsonl");
}

TEST(TraceStoragePolicyProgram, ClearDetailsWhileAReplyStreamsSavesTheChoiceAndDeletesNothing) {
  test::TempDir dir;
  test::FakeUpstream fake;
  // The upstream holds back its answer until "finish" is opened, which keeps the request in
  // progress for as long as the test needs.
  fake.answer("POST", "/v1/responses", test::FakeAnswer::sse({kStreamedEvent}).hold_head_until("finish"));
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, dir.path(), fake.url("/v1"), "sk-storage-0123456789"), "");
  // The session is written before the program starts, so it is part of the store when the policy
  // change arrives.
  const fs::path session = seed_session(dir.path());
  ASSERT_TRUE(fs::exists(session));
  const std::string detail = test::read_text(session);

  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", dir.path().string(), "--rpc"});
  const std::uint16_t gateway = test::start_traced_gateway(program);
  ASSERT_NE(gateway, 0);
  // Sent from another thread because the call does not return before the reply, and the reply
  // waits for a gate that this thread opens.
  auto streaming = std::async(std::launch::async, [gateway] {
    return traces::test::dash_send(gateway, "POST", "/v1/responses", {{"content-type", "application/json"}},
                                   R"({"model":"gpt-4.1","input":"hello","stream":true})");
  });
  // The policy request may go out only when the reply is really under way; sent earlier, it could
  // meet an idle gateway and delete the details.
  ASSERT_TRUE(fake.wait_for_requests(1, 10s));

  program.write_input(
      R"({"requestId":2,"method":"setTraceStoragePolicy","args":[{"usageOnly":true,"clearDetails":true}]})" "\n");
  auto line = program.read_output_line(20s);
  // Opened ahead of the next assertions. If one of them ends the test early, the future's
  // destructor still waits for the request, which needs the gate open to finish.
  fake.open_gate("finish");
  ASSERT_TRUE(line);
  auto answer = core::parse_json(*line);
  ASSERT_TRUE(answer);
  // The answer is an error although half of the request was carried out: the session file is
  // unchanged, but traceUsageOnly is saved as true.
  EXPECT_EQ(core::json_str(*answer, "error"), operations::msg::kDetailsKeptWhileBusy) << *line;
  EXPECT_EQ(test::read_text(session), detail);
  auto settings = core::parse_json(test::read_text(dir / "settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(core::member_or_null(*settings, "traceUsageOnly"), json::value(true));

  // The client still gets its reply after the policy change. Only when it is complete does the
  // test wait for the program to end.
  EXPECT_EQ(streaming.get().status, 200u);
  EXPECT_EQ(program.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::app
