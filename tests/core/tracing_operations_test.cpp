// toggleTracing and resumeTracing over stand-in subsystems: when they start or
// stop the gateway, with which force, and what they remember in the settings.

#include <gtest/gtest.h>

#include "core/core_operations.hpp"
#include "core/subsystems.hpp"
#include "core/vorna.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

namespace json = boost::json;

constexpr const char* kBusy = "2 个回复正在生成或连接仍在使用。";

// A gateway that starts on port 40001 and refuses an unforced stop while `busy`,
// and a trace store that answers statistics once `statistics` is set.
class StandInSubsystems final : public Subsystems {
 public:
  bool gateway_running() const override { return running; }
  std::expected<void, std::string> start_gateway(const Vorna&) override {
    ++starts;
    running = true;
    return {};
  }
  std::expected<void, std::string> stop_gateway(bool force) override {
    stops.push_back(force);
    if (!force && busy) return std::unexpected(std::string(kBusy));
    running = false;
    return {};
  }
  std::optional<json::value> trace_usage_statistics() override { return statistics; }
  SnapshotInputs snapshot_inputs() override {
    SnapshotInputs inputs;
    if (running) inputs.gateway = GatewayFigures{.port = 40001};
    return inputs;
  }

  bool running = false;
  int starts = 0;
  std::vector<bool> stops;
  bool busy = false;
  std::optional<json::value> statistics;
};

class TracingOperations : public ::testing::Test {
 protected:
  TracingOperations() {
    auto opened = open_vorna(dir.path() / "run", CommandLine({"qel-vask", "--vorna-root",
                                                               (dir.path() / "run").string(), "--rpc"}));
    EXPECT_TRUE(opened) << opened.error();
    core = *opened;
  }

  OperationResult run(std::string_view name, json::array args = {}) {
    return core->with([&](Vorna& state) { return dispatch_core_operation(state, above, name, args); });
  }
  json::value desired() {
    return core->with([](Vorna& state) {
      const json::value* value = state.settings.kept.if_contains("traceDesiredEnabled");
      return value ? *value : json::value();
    });
  }

  test::TempDir dir;
  CoreHandle core;
  StandInSubsystems above;
  int& starts = above.starts;
  std::vector<bool>& stops = above.stops;
  bool& busy = above.busy;
};

TEST_F(TracingOperations, ToggleStartsAndStopsAndRemembersTheChoice) {
  auto on = run("toggleTracing");
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->at("tracingEnabled"), json::value(true));
  EXPECT_EQ(on->at("localBaseUrl"), json::value("http://127.0.0.1:40001"));
  EXPECT_EQ(desired(), json::value(true));

  // Already on: succeeds without a second start.
  ASSERT_TRUE(run("toggleTracing", {true}));
  EXPECT_EQ(starts, 1);

  // A refused unforced stop leaves tracing on and the choice as it was.
  busy = true;
  auto refused = run("toggleTracing", {false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kBusy);
  EXPECT_EQ(desired(), json::value(true));

  // A string is no boolean: it toggles, and a string force means no force.
  EXPECT_FALSE(run("toggleTracing", {"true", "yes"}));
  auto off = run("toggleTracing", {false, true});
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->at("tracingEnabled"), json::value(false));
  EXPECT_EQ(stops, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(desired(), json::value(false));
}

TEST_F(TracingOperations, ResumeFollowsTheRememberedChoiceAndNeverStops) {
  // Nothing selected and no choice stored: nothing starts.
  ASSERT_TRUE(run("resumeTracing"));
  EXPECT_EQ(starts, 0);

  core->with([](Vorna& state) { state.settings.kept["traceDesiredEnabled"] = true; });
  auto resumed = run("resumeTracing");
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->at("tracingEnabled"), json::value(true));
  ASSERT_TRUE(run("resumeTracing"));
  EXPECT_EQ(starts, 1);

  ASSERT_TRUE(run("toggleTracing", {false}));
  EXPECT_EQ(desired(), json::value(false));
  ASSERT_TRUE(run("resumeTracing"));
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(stops.size() == 1);
}

TEST_F(TracingOperations, TraceStatisticsAnswerOnlyOnceTheStoreIsOpen) {
  auto missing = run("getTraceStats");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("getTraceStats"), std::string::npos);

  above.statistics = json::value(json::object{{"total", json::object{{"tokens", 22}}}});
  auto answered = run("getTraceStats");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->at("total").at("tokens"), json::value(22));
}

}  // namespace
}  // namespace qv::core
