// The core dispatcher's guards, in their order, before any arm runs.

#include "operations/core_dispatcher.hpp"

#include <gtest/gtest.h>

#include "core/messages.hpp"
#include "operations/messages.hpp"
#include "operations_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qv::operations {
namespace {

namespace json = boost::json;
using testing::run_now;

// Sends operation names and argument lists to the core dispatcher and compares the exact error
// text, since that text shows which guard answered first. Tests go through run, which uses the
// locked entry on the fixture's core; one builds a plain Vorna of its own and calls
// dispatch_core_operation directly. State such as the resetting flag, an edited settings.json or a
// running gateway has to be put in place before the call it should affect.
const std::string kUnsupported = core::msg::kUnsupportedOperation;
// Kept as std::string so that a case can append the refused name with +.
const std::string kNotAvailable = core::msg::kOperationNotAvailable;

class CoreDispatcher : public testing::OperationsTest {
 protected:
  OperationResult run(std::string_view name, json::array args = {}) {
    return run_now(dispatch_core_locked(registries, core, above, std::string(name), std::move(args)));
  }
};

TEST_F(CoreDispatcher, NamesCompareExactlyAndUnbuiltArmsChangeNothing) {
  struct Case {
    const char* name;
    std::string error;  // empty: answers a value
  } cases[] = {
      {"getState", ""},
      {"GetState", kUnsupported + "GetState"},
      {"getState ", kUnsupported + "getState "},
      {"", kUnsupported},
      {"migrateWebCryptoKey", kUnsupported + "migrateWebCryptoKey"},
      {"minimizeWindow", kUnsupported + "minimizeWindow"},
      {"getProviders", kNotAvailable + "getProviders"},
      // Isolated runs know the storage trial; it is refused before it does anything.
      {"smokeStorageMigration", msg::kMissingIsolatedDestination},
  };
  // Snapshot of the file's text; comparing it after the loop shows that neither the refused names
  // nor getState wrote settings.
  const std::string before = test::read_text(root() / "settings.json");
  for (const auto& c : cases) {
    // No arguments are passed, which is why smokeStorageMigration stops at its missing
    // destination.
    auto answer = run(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << c.name << ": " << answer.error();
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), c.error) << c.name;
    }
  }
  EXPECT_EQ(test::read_text(root() / "settings.json"), before);
}

// A destination must lie strictly below the root: the root itself and its parent are refused.
// "moved/../.." starts inside but resolves to the parent, and "-sibling/x" shares the root's
// leading characters without being under it, so a bare text prefix comparison would wrongly accept
// both.
TEST_F(CoreDispatcher, TheStorageTrialStaysInsideTheIsolatedRoot) {
  const std::string outside = msg::kTrialOutsideIsolatedRoot;
  struct Case {
    json::value argument;
    std::string error;
  } cases[] = {
      {json::value(nullptr), msg::kMissingIsolatedDestination},
      {json::object{{"destination", 5}}, msg::kMissingIsolatedDestination},
      {json::value("elsewhere"), msg::kMissingIsolatedDestination},
      {json::object{{"destination", dir.path().string()}}, outside},
      {json::object{{"destination", root().string()}}, outside},
      {json::object{{"destination", (root() / "..").string() + "/run-other"}}, outside},
      {json::object{{"destination", (root() / "moved" / ".." / "..").string()}}, outside},
      {json::object{{"destination", root().string() + "-sibling/x"}}, outside},
      {json::object{{"destination", "run/moved"}}, outside},
      // Inside the root: the guard lets it pass to the trial itself.
      {json::object{{"destination", (root() / "moved").string()}}, kNotAvailable + "smokeStorageMigration"},
  };
  for (const auto& c : cases) {
    auto answer = run("smokeStorageMigration", json::array{c.argument});
    // Even the accepted destination ends in an error, because no arm answers the trial here; only
    // the text tells the guard's refusal from a pass.
    ASSERT_FALSE(answer) << c.argument;
    EXPECT_EQ(answer.error(), c.error) << c.argument;
  }
}

// The destination is one the isolated guard would accept, so the isolated flag alone decides, and
// the answer is the same as for an unknown name.
TEST_F(CoreDispatcher, OutsideIsolatedRunsTheStorageTrialIsUnknown) {
  core::Vorna plain;
  plain.data_root = root();
  plain.isolated = false;
  auto answer = run_now(dispatch_core_operation(registries, plain, above, "smokeStorageMigration",
                                                json::array{json::object{{"destination", (root() / "x").string()}}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kUnsupported + "smokeStorageMigration");
}

TEST_F(CoreDispatcher, AResettingCoreRefusesEveryName) {
  core->with([](core::Vorna& state) { state.resetting = true; });
  // "frobnicate" gets the reset message instead of the unsupported one, so the reset guard comes
  // before the name lookup.
  for (const char* name : {"getState", "setTheme", "frobnicate"}) {
    auto answer = run(name, json::array{"night"});
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), core::msg::kResetInProgress) << name;
  }
}

TEST_F(CoreDispatcher, SettingsChangedOnDiskRefuseOnlyMarkedNames) {
  test::write_text(root() / "settings.json", "{\"theme\": \"edited\"}");
  // Marked, with an arm and without one: both refused before the arm is looked at.
  for (const char* name : {"setTheme", "saveProvider"}) {
    auto answer = run(name, json::array{"night"});
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), core::msg::kSettingsChangedOutside) << name;
  }
  // An unmarked name still answers, and the edit on disk is left as it was.
  EXPECT_TRUE(run("getState"));
  EXPECT_EQ(test::read_text(root() / "settings.json"), "{\"theme\": \"edited\"}");
}

TEST_F(CoreDispatcher, TheGatewayProcedureTakesMarkedNamesOnlyWhileTheGatewayRuns) {
  std::vector<std::string> through;
  // The procedure receives the arm and must call it itself; recording the name first shows which
  // calls were routed through it.
  registries.gateway_procedure = [&through](CoreCall& call, const CoreArm& arm) {
    through.emplace_back(call.name);
    return arm(call);
  };
  auto arm = blocking_arm([](CoreCall&) -> OperationResult { return json::value("done"); });
  ASSERT_TRUE(registries.core.add_arm("saveProvider", arm));
  ASSERT_TRUE(registries.core.add_arm("getProviders", arm));

  EXPECT_TRUE(run("saveProvider"));
  // No gateway is running yet, so the marked name reached its arm directly.
  EXPECT_TRUE(through.empty());
  core->with([](core::Vorna& state) { state.running_gateway = std::make_shared<test::StandInGateway>(40001); });
  EXPECT_TRUE(run("saveProvider"));
  EXPECT_TRUE(run("getProviders"));
  // Three calls leave one entry: the first had no gateway, and the third, getProviders, is not
  // marked.
  EXPECT_EQ(through, std::vector<std::string>{"saveProvider"});
}

}  // namespace
}  // namespace qv::operations
