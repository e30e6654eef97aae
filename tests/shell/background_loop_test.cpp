// The one-second loop on a clock that moves only when the loop sleeps: Trace is
// resumed once with its failure shown as the state's last error, the update state
// reaches the pages only when it changed, the automatic steps see the elapsed time
// and the night install window, and an installation they ask for ends the program.

#include "shell/background_loop.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/messages.hpp"
#include "operations/operations_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qv::shell {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using operations::testing::run_now;

// Sleeping moves the clock forward by the full duration and returns at once, so an hour of ticks
// takes no real time. The time of day does not move with it; it stays where the test puts it.
class StoppedClock final : public LoopClock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() override { return now; }
  int local_seconds_of_day() override { return seconds_of_day; }
  net::Awaitable<void> sleep_for(std::chrono::milliseconds duration) override {
    now += duration;
    co_return;
  }
  std::chrono::steady_clock::time_point now{};
  // Noon lies outside the install window, so a test that does not set the time runs with the
  // window closed.
  int seconds_of_day = 12 * 3600;
};

// The window runs from 02:00 up to but not including 05:00 and needs at least 900,000 ms without
// input. At 04:59:59 an idle time of 899,999 ms keeps it closed and one more millisecond opens it.
// An unknown idle time counts as not idle.
TEST(InstallWindow, OpenOnlyAtNightAfterFifteenMinutesWithoutInput) {
  struct Case {
    int at;
    std::optional<std::chrono::milliseconds> idle;
    bool open;
  } cases[] = {
      {3 * 3600 + 10 * 60, 20min, true},
      {1 * 3600 + 59 * 60, 20min, false},
      {5 * 3600, 20min, false},
      {3 * 3600 + 10 * 60, 14min, false},
      {3 * 3600 + 10 * 60, std::nullopt, false},
      {2 * 3600, 900'000ms, true},
      {4 * 3600 + 59 * 60 + 59, 899'999ms, false},
      {4 * 3600 + 59 * 60 + 59, 900'000ms, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_window_open(c.at, c.idle), c.open)
        << c.at << " s, idle " << (c.idle ? std::to_string(c.idle->count()) : "unknown");
  }
}

class BackgroundLoop : public operations::testing::OperationsTest {
 protected:
  // Connects the loop to the fixture, whose vectors record what it emits, installs and exits with.
  // The callbacks capture this, so the fixture must outlive the run, and changes to idle or
  // install_failure take effect while the loop is running. Steps are left for each test to add.
  LoopParts parts() {
    LoopParts parts;
    parts.registries = &registries;
    parts.core = core;
    parts.above = &above;
    parts.emit = [this](std::string_view event, const json::value& payload) { events.emplace_back(event, payload); };
    parts.clock = clock;
    parts.idle = [this] { return idle; };
    parts.install = [this](std::string path, json::value) -> net::Awaitable<std::expected<void, std::string>> {
      // Recorded before the outcome is decided, so installs lists attempts, failed ones included.
      installs.push_back(path);
      if (install_failure) co_return std::unexpected(*install_failure);
      co_return std::expected<void, std::string>();
    };
    parts.request_exit = [this](int code) { exits.push_back(code); };
    return parts;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& [name, payload] : events) all.push_back(name);
    return all;
  }

  std::shared_ptr<StoppedClock> clock = std::make_shared<StoppedClock>();
  std::optional<std::chrono::milliseconds> idle;
  std::vector<std::pair<std::string, json::value>> events;
  std::vector<std::string> installs;
  std::optional<std::string> install_failure;
  std::vector<int> exits;
};

TEST_F(BackgroundLoop, AnHourWithoutChangeSendsTheUpdateStateOnceAndAChangeOnceMore) {
  core::UpdateHandle updates;
  {
    // The core's lock is held only while the handle is copied out; the block ends before the loop
    // starts. Afterwards the update state is reached through the handle's own mutex.
    auto hold = core->try_lock();
    ASSERT_TRUE(hold);
    updates = core->state_while_held(*hold).updates;
  }
  std::vector<std::uint64_t> seen_elapsed;
  LoopParts loop = parts();
  loop.steps.push_back([&](std::uint64_t elapsed, std::optional<std::uint64_t>& last_check,
                           bool) -> net::Awaitable<std::optional<json::value>> {
    seen_elapsed.push_back(elapsed);
    if (!last_check) last_check = elapsed;
    EXPECT_EQ(*last_check, 1000u);  // the step's memory lasts from one tick to the next
    // Halfway through the 3600 ticks the status changes once, which accounts for the second update
    // event. The lock is released before the step returns.
    if (elapsed == 1800'000) {
      std::lock_guard lock(*updates.mutex);
      updates.state->state["status"] = "checking";
    }
    co_return std::nullopt;
  });
  run_now(background_loop(std::move(loop), 3600));
  ASSERT_EQ(names(), (std::vector<std::string>{"vorna-state", "vorna-update", "vorna-update"}));
  EXPECT_EQ(events[1].second.at("status"), json::value("idle"));
  EXPECT_EQ(events[2].second.at("status"), json::value("checking"));
  ASSERT_EQ(seen_elapsed.size(), 3600u);
  EXPECT_EQ(seen_elapsed.front(), 1000u);
  EXPECT_EQ(seen_elapsed.back(), 3600'000u);
}

TEST_F(BackgroundLoop, AFailingResumeReachesThePageOnceAsTheLastError) {
  // The extra newline changes the file but not the JSON in it, and that is enough for the resume
  // to fail.
  test::write_text(root() / "settings.json", test::read_text(root() / "settings.json") + "\n");
  run_now(background_loop(parts(), 1));
  ASSERT_EQ(names(), (std::vector<std::string>{"vorna-state", "vorna-update"}));
  EXPECT_EQ(events[0].second.at("lastError"), json::value(core::msg::kSettingsChangedOutside));
  // The error travels inside the full state, not as a bare message.
  EXPECT_TRUE(events[0].second.as_object().contains("tracingEnabled"));
}

TEST_F(BackgroundLoop, StepsSeeTheNightWindowAndOnlyASucceedingInstallationEndsTheProgram) {
  std::vector<bool> windows;
  // One answer per tick. The first asks for an installation that fails, so the loop goes on. The
  // second has no path and the third has a path that is not a string, so neither installs
  // anything. The fourth succeeds and requests exit with code 0.
  const std::vector<json::value> answers = {json::object{{"path", "/updates/a"}}, json::object{{"status", "idle"}},
                                            json::object{{"path", 7}}, json::object{{"path", "/updates/b"}}};
  LoopParts loop = parts();
  loop.steps.push_back([&](std::uint64_t, std::optional<std::uint64_t>&, bool window)
                           -> net::Awaitable<std::optional<json::value>> {
    windows.push_back(window);
    const std::size_t tick = windows.size() - 1;
    // The user leaves the machine after the first tick; the first installation fails.
    idle = std::optional(tick == 0 ? 20min : 1min);
    // Set inside the step, because the installation it asks for follows in the same tick.
    install_failure = tick == 0 ? std::optional<std::string>("安装包已被修改，未打开") : std::nullopt;
    co_return answers[tick];
  });
  clock->seconds_of_day = 3 * 3600 + 10 * 60;
  idle = 1min;
  run_now(background_loop(std::move(loop), 4));
  // The window is worked out before the step runs, so a new idle time shows one tick later: the 20
  // minutes set in tick 0 open the window in tick 1, and the 1 minute set there closes it again
  // for tick 2.
  EXPECT_EQ(windows, (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(installs, (std::vector<std::string>{"/updates/a", "/updates/b"}));
  EXPECT_EQ(exits, std::vector<int>{0});
}

}  // namespace
}  // namespace qv::shell
