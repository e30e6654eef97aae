// toggleTracing and resumeTracing over stand-in subsystems: when they start or
// stop the gateway, with which force, and what they remember in the settings.

#include <gtest/gtest.h>

#include "core/guarded_file.hpp"
#include "core/guarded_temp.hpp"
#include "core/messages.hpp"
#include "operations/core_dispatcher.hpp"
#include "operations_fixture.hpp"

namespace qv::operations {
namespace {

namespace json = boost::json;
using core::Vorna;
using testing::kBusy;
using testing::run_now;

class TracingOperations : public testing::OperationsTest {
 protected:
  OperationResult run(std::string_view name, json::array args = {}) {
    return run_now(dispatch_core_locked(registries, core, above, std::string(name), std::move(args)));
  }
  json::value desired() {
    return core->with([](Vorna& state) {
      const json::value* value = state.settings.kept.if_contains("traceDesiredEnabled");
      return value ? *value : json::value();
    });
  }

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

TEST_F(TracingOperations, AFailedSaveAfterTheSwitchAnswersTheNewStateWithTheReason) {
  const std::filesystem::path settings = root() / "settings.json";
  // Starting checks freshness first; a leftover temporary fails only the save.
  test::write_text(core::guarded_temp_path(settings), "left over");
  auto on = run("toggleTracing", {true});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->at("tracingEnabled"), json::value(true));
  EXPECT_EQ(on->at("lastError"), json::value(core::temp_exists_message(core::guarded_temp_path(settings))));
  EXPECT_EQ(test::read_text(settings).find("traceDesiredEnabled"), std::string::npos);
  std::filesystem::remove(core::guarded_temp_path(settings));

  // Stopping does not check freshness beforehand: the stop happens, the save refuses.
  test::write_text(settings, "{}");
  auto off = run("toggleTracing", {false});
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->at("tracingEnabled"), json::value(false));
  EXPECT_EQ(off->at("lastError"), json::value(core::msg::kSettingsChangedOutside));
  EXPECT_EQ(stops, std::vector<bool>{false});
  EXPECT_EQ(test::read_text(settings), "{}");

  // Starting again is refused before anything starts.
  auto refused = run("toggleTracing", {true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::msg::kSettingsChangedOutside);
  EXPECT_EQ(starts, 1);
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
}  // namespace qv::operations
