// The program's own wiring: the snapshot shows the figures of the trace store the
// program opened, and the tracing operations start and stop the real gateway.

#include "app/app.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "traces/statistics.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

core::CommandLine line_mode(const fs::path& root) {
  return core::CommandLine({"qel-vask", "--vorna-root", root.string(), "--rpc"});
}

std::unique_ptr<App> open_app(const fs::path& root) {
  auto opened = App::open(root, line_mode(root));
  EXPECT_TRUE(opened) << opened.error();
  return opened ? std::move(*opened) : nullptr;
}

TEST(App, SnapshotShowsTheTraceStoreOfTheDataFolder) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  ASSERT_TRUE(open_app(root));  // a first isolated run needs an empty folder
  const std::string index = R"({"version":1,"sessions":[{"id":"a","traceCount":2},{"id":"b","traceCount":3}]})";
  test::write_text(root / "traces" / "index.json", index);

  auto app = open_app(root);
  ASSERT_TRUE(app);
  auto state = app->dispatch("getState", {});
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->at("sessions"), json::value(2));
  EXPECT_EQ(state->at("traces"), json::value(5));
  EXPECT_EQ(state->at("traceStorageBytes"), json::value(index.size()));
  EXPECT_TRUE(state->at("traceStorageNotice").is_null());
  EXPECT_TRUE(state->at("lastError").is_null());
}

TEST(App, TracingStartsTheGatewayAndTheLineModeEndStopsIt) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  // Tracing needs a client to serve: a connection selected for Codex.
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, "http://127.0.0.1:9/v1", "sk-app-0123456789"), "");
  auto app = open_app(root);
  ASSERT_TRUE(app);

  auto on = app->dispatch("toggleTracing", {true});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->at("tracingEnabled"), json::value(true));
  const std::string address = core::json_str(*on, "localBaseUrl");
  EXPECT_TRUE(address.starts_with("http://127.0.0.1:")) << address;
  auto statistics = app->dispatch("getTraceStats", {});
  ASSERT_TRUE(statistics) << statistics.error();
  EXPECT_EQ(statistics->at("total").at("tokens"), json::value(0));

  std::ostringstream err;
  EXPECT_EQ(app->close_after_line_requests(err), 0);
  EXPECT_EQ(err.str(), "");
  // The gateway is gone and the folder is free for the next instance.
  auto state = app->dispatch("getState", {});
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->at("tracingEnabled"), json::value(false));
  EXPECT_TRUE(core::open_vorna(root, line_mode(root)));
}

}  // namespace
}  // namespace qv::app

namespace qv::app {
namespace {

TEST(App, SnapshotHistoryRevisionMovesWhenTheStatisticsAreRebuilt) {
  test::TempDir dir;
  auto app = open_app(dir / "run");
  ASSERT_TRUE(app);
  auto before = app->dispatch("getState", {});
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->at("traceHistoryRevision"), json::value(0));

  const traces::TraceStoreHandle& store = app->trace_store_for_test();
  ASSERT_TRUE(store);
  {
    std::lock_guard lock(store->mutex);
    traces::rebuild_trace_statistics(*store);
  }
  traces::join_statistics_workers();
  auto after = app->dispatch("getState", {});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->at("traceHistoryRevision"), json::value(1));
  EXPECT_EQ(after->at("revision"), json::value(2));
}

}  // namespace
}  // namespace qv::app
