// The main-window dispatcher over a recording shell: the caller check and the gate
// before anything else, the tray state around every core call, the theme step
// and the new state sent to the windows.

#include "operations/window_dispatcher.hpp"

#include <gtest/gtest.h>

#include "core/messages.hpp"
#include "operations/exit_operations.hpp"
#include "operations/messages.hpp"
#include "operations/operation_gate.hpp"
#include "operations_fixture.hpp"
#include "support/fake_shell.hpp"

namespace qv::operations {
namespace {

namespace json = boost::json;
using testing::run_now;

// Every test sends an operation name through vorna_rpc and then reads what the fake shell
// recorded: tray states, events, window themes, login requests and exit requests. A call passes
// the caller check, then the reset gate, then the window lookup, and only then reaches an
// operation, so an early refusal leaves no trace in the shell. The records pile up over a test,
// which is why they are cleared before a count that concerns one call. Checks that
// active_operations() is zero show that refused and failed calls also give their ticket back.
class WindowDispatcher : public testing::OperationsTest {
 protected:
  OperationResult call(std::string name, json::array args = {}, std::string caller = "main") {
    return run_now(vorna_rpc(registries, shell, std::move(caller), core, above, std::move(name), std::move(args)));
  }

  test::FakeShell shell;
};

TEST_F(WindowDispatcher, OnlyTheMainWindowPassesAndRefusalsComeBeforeAnyWork) {
  auto from_tray = call("getState", {}, "tray-menu");
  ASSERT_FALSE(from_tray);
  EXPECT_EQ(from_tray.error(), msg::kOnlyFromMainWindow);
  EXPECT_EQ(active_operations(), 0u);
  {
    // The tray's caller check takes no ticket: a reset still passes while it answers.
    auto reset = begin_operation("resetApplication");
    ASSERT_TRUE(reset);
    shell.main_window = false;
    auto held_back = call("getState");
    ASSERT_FALSE(held_back);
    EXPECT_EQ(held_back.error(), core::msg::kResetInProgress);  // before the window lookup
  }
  // The reset's ticket ended with the block above while main_window is still false, so this call
  // passes the gate and fails at the window lookup instead.
  auto no_window = call("getState");
  ASSERT_FALSE(no_window);
  EXPECT_EQ(no_window.error(), msg::kMainWindowMissing);
  EXPECT_EQ(active_operations(), 0u);
  EXPECT_TRUE(shell.tray.empty());
  EXPECT_TRUE(shell.events.empty());
}

TEST_F(WindowDispatcher, OwnNamesWithoutTheirArmAnswerWhatIsMissing) {
  // The fixture registers no window or exit arms, so each name falls through to its refusal. The
  // prefix tells the kinds apart: needs a desktop window, not available, or unsupported by the
  // core.
  struct Case {
    const char* name;
    std::string error;
    bool core_path;
  } cases[] = {
      {"minimizeWindow", std::string(msg::kNeedsDesktopWindow) + "minimizeWindow", false},
      {"openDashboard", std::string(core::msg::kOperationNotAvailable) + "openDashboard", false},
      {"acknowledgeApplicationResetResult",
       std::string(core::msg::kOperationNotAvailable) + "acknowledgeApplicationResetResult", false},
      // Verification names answer as outside verification runs: through the core path.
      {"smokeNotice", std::string(core::msg::kUnsupportedOperation) + "smokeNotice", true},
      {"migrateWebCryptoKey", std::string(core::msg::kUnsupportedOperation) + "migrateWebCryptoKey", true},
  };
  for (const auto& c : cases) {
    // Cleared in each round so that the size below counts the tray states of this one call.
    shell.tray.clear();
    auto answer = call(c.name);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    // A failed core call still publishes the tray state; the dispatcher's own names do not.
    EXPECT_EQ(shell.tray.size(), c.core_path ? 1u : 0u) << c.name;
  }
  EXPECT_TRUE(shell.events.empty());
  EXPECT_EQ(active_operations(), 0u);
}

TEST_F(WindowDispatcher, ToggleTracingPublishesTheTrayBusyThenAsItIs) {
  auto on = call("toggleTracing", {true});
  ASSERT_TRUE(on) << on.error();
  ASSERT_EQ(shell.tray.size(), 2u);
  EXPECT_TRUE(shell.tray[0].busy);
  // The first tray state is taken before the gateway starts: it is marked busy and still shows
  // tracing off. Publishing it after the start would hide the transition from the tray.
  EXPECT_EQ(shell.tray[0].snapshot.at("tracingEnabled"), json::value(false));
  EXPECT_FALSE(shell.tray[1].busy);
  EXPECT_EQ(shell.tray[1].snapshot.at("tracingEnabled"), json::value(true));
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].first, "vorna-state");
  // The windows receive the very object the caller gets, so the page and the other windows cannot
  // disagree.
  EXPECT_EQ(shell.events[0].second, *on);
}

TEST_F(WindowDispatcher, SetThemeGivesEveryWindowTheThemeAndItsFailureIsTheAnswer) {
  auto night = call("setTheme", {"night"});
  ASSERT_TRUE(night) << night.error();
  // The setting's word "night" is translated to the window theme "dark", and all three windows get
  // it, not just the caller.
  EXPECT_EQ(shell.window_themes, (std::map<std::string, std::string>{
                                     {"dashboard", "dark"}, {"main", "dark"}, {"tray-menu", "dark"}}));
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].first, "vorna-state");

  // Saving comes before the theme step, so one refusing window turns the answer into an error
  // without undoing the stored choice.
  shell.refusing_window = "tray-menu";
  auto refused = call("setTheme", {"day"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "窗口 tray-menu 拒绝主题");
  // The choice was saved all the same.
  EXPECT_NE(test::read_text(root() / "settings.json").find("\"theme\": \"day\""), std::string::npos);

  // An operation that fails sends no state, but the tray still follows the core.
  shell.events.clear();
  shell.tray.clear();
  auto invalid = call("setTheme", {"neon"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), msg::kInvalidTheme);
  EXPECT_TRUE(shell.events.empty());
  EXPECT_EQ(shell.tray.size(), 1u);
  EXPECT_EQ(active_operations(), 0u);
}

TEST_F(WindowDispatcher, StateAndStartupAskTheShellWhetherTheProgramLaunchesAtLogin) {
  // Dereferences the answer unchecked, so each use needs an ASSERT_TRUE on that answer before it.
  const auto startup_of = [](const OperationResult& answer) { return answer->at("startup").as_object(); };

  // Isolated runs answer the snapshot's own startup object and ask the shell nothing.
  auto isolated = call("getState");
  ASSERT_TRUE(isolated) << isolated.error();
  EXPECT_EQ(startup_of(isolated).at("warning"), core::msg::kIsolatedNoLoginItem);
  auto refused = call("setStartupEnabled", {true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::msg::kIsolatedNoLoginItem);
  EXPECT_EQ(shell.login_queries, 0);
  EXPECT_TRUE(shell.login_requests.empty());

  // Changes the live state, so from here on the same operations do consult the shell.
  core->with([](core::Vorna& state) { state.isolated = false; });
  shell.tray.clear();
  shell.login_registered = true;
  auto registered = call("refresh");
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ(startup_of(registered).at("enabled"), true);
  EXPECT_EQ(startup_of(registered).at("executableWillLaunchAtLogin"), true);
  EXPECT_EQ(shell.tray.size(), 1u);
  EXPECT_TRUE(shell.events.empty());  // the page asked; nothing is broadcast

  // login_registered is still true here, yet enabled comes back false: a failed query counts as
  // not registered and its reason becomes the warning, while the call itself succeeds.
  shell.login_query_failure = "无法读取登录项";
  auto unreadable = call("getState");
  ASSERT_TRUE(unreadable) << unreadable.error();
  EXPECT_EQ(startup_of(unreadable).at("enabled"), false);
  EXPECT_EQ(startup_of(unreadable).at("warning"), "无法读取登录项");
  // Cleared so that the next warning can only come from the failed registration.
  shell.login_query_failure.reset();

  // A registration that fails is a warning; the choice is saved all the same.
  shell.login_registered = false;
  shell.login_set_failure = "拒绝写入";
  auto warned = call("setStartupEnabled", {true});
  ASSERT_TRUE(warned) << warned.error();
  // The answer reports what the shell says about the login item, not the saved wish. The two
  // differ here: false in the answer, true in settings.json.
  EXPECT_EQ(startup_of(warned).at("enabled"), false);
  EXPECT_EQ(startup_of(warned).at("warning"), json::value(std::string(msg::kLoginItemFailed) + "拒绝写入"));
  EXPECT_NE(test::read_text(root() / "settings.json").find("\"startupEnabled\": true"), std::string::npos);
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].first, "vorna-state");
  EXPECT_EQ(shell.events[0].second, *warned);

  shell.login_set_failure.reset();
  auto off = call("setStartupEnabled", {false});
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(startup_of(off).at("enabled"), false);
  EXPECT_EQ(startup_of(off).at("warning"), nullptr);
  // The failed registration is recorded as well, but the call refused in the isolated run never
  // reached the shell.
  EXPECT_EQ(shell.login_requests, (std::vector<bool>{true, false}));
  EXPECT_EQ(active_operations(), 0u);
}

TEST_F(WindowDispatcher, AConfirmedExitStopsTheGatewayByForceOrKeepsRunningWhenItCannot) {
  // Without these arms confirmApplicationExit would have no implementation to run.
  add_exit_arms(registries);
  ASSERT_TRUE(call("toggleTracing", {true}));
  above.stops.clear();
  struct Case {
    bool stop_fails;
    std::vector<int> exits;
  } cases[] = {{true, {}}, {false, {0}}};
  // The failing round has to come first: it requests no exit and leaves the gateway running, so
  // the second round still has something to stop.
  for (const auto& c : cases) {
    shell.exit_requests.clear();
    above.stop_failure = c.stop_fails ? std::optional<std::string>("无法恢复客户端配置") : std::nullopt;
    auto answer = call("confirmApplicationExit");
    EXPECT_EQ(answer.has_value(), !c.stop_fails);
    if (c.stop_fails) {
      EXPECT_EQ(answer.error(), "无法恢复客户端配置");
    }
    EXPECT_EQ(shell.exit_requests, c.exits);
    // Both rounds ask for a forced stop, whether or not the stop succeeds.
    EXPECT_EQ(above.stops.back(), true);
  }
  EXPECT_EQ(core->with([](core::Vorna& state) { return state.running_gateway == nullptr; }), true);
}

}  // namespace
}  // namespace qv::operations
