// The subscription and sign-in operations as the main window and the line mode
// perform them in the real program's tables: the browser handed the address of a
// sign-in that waits, a slow quota refresh that holds nobody up, and the edge
// cases of these operations through both native dispatchers.

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "accounts/vault.hpp"
#include "app/app.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "operations/line_dispatcher.hpp"
#include "operations/messages.hpp"
#include "operations/window_dispatcher.hpp"
#include "support/fake_shell.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using operations::OperationResult;

// Nothing but the id varies, which is enough for a fixture that stores a single account.
accounts::Account vault_account(const std::string& id) {
  accounts::Account a;
  a.id = id;
  a.label = "Work";
  a.subject = "sub";
  a.email = "a@example.com";
  a.clientId = "client";
  a.access = "access";
  a.refresh = "refresh";
  a.expires = 4'000'000'000;
  a.chatgptAccountId = "cg-1";
  return a;
}

// The program's own tables over a data folder with one API-key connection "c1"
// and one ChatGPT account, every subscription service on a fake at 127.0.0.1.
struct WindowFixture {
  test::TempDir dir;
  fs::path root = dir / "run";
  test::FakeUpstream upstream;
  // Declared after the folder and the fake service, so the app is destroyed before either of them.
  std::unique_ptr<App> app;
  test::FakeShell shell;
  // Declared last and so destroyed first, together with operations still pending on it, which
  // refer to the app and the shell.
  boost::asio::io_context runtime;

  WindowFixture() {
    EXPECT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, upstream.url("/v1"), "sk-unused-0123456789"), "");
    auto settings = core::parse_json(test::read_text(root / "settings.json")).value();
    // "gone" matches no saved connection, so the app opens with a switching order that names a
    // missing one.
    settings.as_object()["serviceSwitching"] =
        json::object{{"codex", json::object{{"enabled", true}, {"providerIds", json::array{"gone"}}}}};
    // This record gives the sign-out case of the last test something to unlink.
    settings.as_object()["importedSubscriptionAccounts"] =
        json::array{json::object{{"id", "chatgpt-api-import-x"}, {"kind", "api"}, {"path", "/nowhere/auth.json"}}};
    test::write_text(root / "settings.json", core::write_json(settings, core::JsonStyle::pretty));
    accounts::Vault vault = accounts::new_vault();
    vault.accounts = {vault_account("acct-1")};
    test::write_text(root / "subscription-accounts.json", accounts::serialize_vault(vault));
    // The settings and the store are written before this point, so that the app opens with them in
    // place.
    auto opened = App::open(root, core::CommandLine({"qel-vask", "--vorna-root", root.string(), "--rpc",
                                                     "--subscription-test-endpoint", upstream.url("/")}));
    EXPECT_TRUE(opened) << opened.error();
    // On failure app stays null and the constructor still finishes, which is why the tests assert
    // fixture.app before anything else.
    if (opened) app = std::move(*opened);
  }

  // Queues the operation without running it: nothing happens until some thread runs runtime. Name
  // and arguments are moved into the coroutine, so they live as long as it does.
  std::future<OperationResult> spawn_window(std::string name, json::array args) {
    return boost::asio::co_spawn(runtime,
                                 operations::vorna_rpc(app->registries(), shell, "main", app->core(),
                                                       app->subsystems(), std::move(name), std::move(args)),
                                 boost::asio::use_future);
  }

  // Runs one operation to its end on the calling thread. It must not be used while another thread
  // is running runtime, because restart() is not allowed then; the slow-refresh test calls
  // spawn_window for that reason.
  OperationResult window(std::string name, json::array args) {
    auto answer = spawn_window(std::move(name), std::move(args));
    // An io_context that ran out of work stays stopped, and run() would return at once without
    // this, leaving get() to wait forever.
    runtime.restart();
    runtime.run();
    return answer.get();
  }

  // Builds the object that a parsed request line would give and hands it to the line dispatcher,
  // so the result can be compared directly with that of window().
  OperationResult line(std::string name, json::array args) {
    json::value request = json::object{{"method", name}, {"args", std::move(args)}};
    auto answer = boost::asio::co_spawn(
        runtime, operations::dispatch_line_rpc(app->registries(), app->core(), app->subsystems(), std::move(request)),
        boost::asio::use_future);
    runtime.restart();
    runtime.run();
    return answer.get();
  }
};

TEST(AccountWindowProgram, SignInFromTheMainWindowOpensTheAddressThatWaits) {
  WindowFixture fixture;
  ASSERT_TRUE(fixture.app);
  auto begun = fixture.window("beginSubscriptionSignIn", {json::object{{"platform", "chatgpt"}, {"accountId", ""}}});
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ(core::json_str(core::member_or_null(*begun, "flow"), "status"), "waiting");
  // Asks for the address of the waiting flow independently, to compare it with the one the shell
  // was told to open.
  auto address = fixture.window("subscriptionTestAuthorizationUrl", {});
  ASSERT_TRUE(address) << address.error();
  ASSERT_EQ(fixture.shell.opened.size(), 1u);
  EXPECT_EQ(json::value(fixture.shell.opened.front()), *address);

  // The line mode has no browser to hand it to; a refused sign-in opens nothing.
  ASSERT_TRUE(fixture.line("beginSubscriptionSignIn", {json::object{{"platform", "chatgpt"}}}));
  auto refused = fixture.window("beginSubscriptionSignIn", {json::object{{"platform", "gemini"}}});
  ASSERT_FALSE(refused);
  // The count of one covers both calls above: the sign-in begun through the line dispatcher and
  // the refused one from the window.
  EXPECT_EQ(fixture.shell.opened.size(), 1u);
  ASSERT_TRUE(fixture.window("cancelSubscriptionSignIn", {}));
}

// Runs two operations side by side on one background thread. The usage answer is held back at a
// gate, so getState can finish only if the refresh gives up the thread while it waits.
TEST(AccountWindowProgram, ASlowQuotaRefreshLeavesTheStateAnswering) {
  WindowFixture fixture;
  ASSERT_TRUE(fixture.app);
  fixture.upstream.answer(
      "GET", "/backend-api/wham/usage",
      test::FakeAnswer::json(200, R"({"rate_limit":{"primary_window":{"used_percent":10,"reset_at":4000000000}}})")
          .hold_head_until("usage"));

  auto refresh = fixture.spawn_window("refreshSubscriptionUsage", {json::object{{"platform", "chatgpt"}}});
  // Keeps run() from returning in a moment without pending work, so getState can still be queued
  // from this thread.
  auto work = boost::asio::make_work_guard(fixture.runtime);
  std::thread runner([&] { fixture.runtime.run(); });
  // Once the request has arrived, the refresh is known to be waiting for its answer when getState
  // is queued.
  ASSERT_TRUE(fixture.upstream.wait_for_requests(1, 30s));
  auto state = fixture.spawn_window("getState", {});
  // Both observations are stored and judged after the join. An assertion that left the test here
  // would destroy a running thread and end the whole process.
  const bool answered = state.wait_for(30s) == std::future_status::ready;
  // Has to be read before the gate opens, since afterwards the refresh may finish at any time. A
  // wait of zero seconds only polls.
  const bool refresh_waiting = refresh.wait_for(0s) != std::future_status::ready;
  fixture.upstream.open_gate("usage");
  const auto refreshed = refresh.get();
  // Without releasing the guard, run() would never return and the join would hang.
  work.reset();
  runner.join();
  EXPECT_TRUE(answered) << "getState waited for the quota refresh";
  EXPECT_TRUE(refresh_waiting);
  ASSERT_TRUE(refreshed) << refreshed.error();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(state.get());
}

// The whole table runs twice on one fixture, first through the window and then through the line
// dispatcher. The second round meets the state the first one saved, so a case must give the same
// answer when repeated.
TEST(AccountWindowProgram, EdgeCasesAnswerAlikeThroughBothNativeDispatchers) {
  WindowFixture fixture;
  ASSERT_TRUE(fixture.app);
  // A switching order may name the missing connection "gone" but not "c1" twice, and "Codex" with
  // a capital is no client. A Cursor policy that lists a Claude account and a fixed strategy
  // without an account share one message. Signing out "chatgpt-api-import-x" reports unlinked in
  // the second round too, when its record is already gone.
  struct Case {
    const char* name;
    const char* args;
    std::string error;   // empty: the call succeeds
    std::string result;  // when it succeeds and this is not empty: the answer as JSON text
  } cases[] = {
      {"setServiceSwitching", R"([{"client":"codex","policy":{"enabled":true,"providerIds":["c1","c1"]}}])",
       operations::msg::kSwitchingOrderInvalid, ""},
      {"setServiceSwitching", R"([{"client":"codex","policy":{"enabled":true,"providerIds":["gone","c1"]}}])", "",
       R"({"codex":{"enabled":true,"providerIds":["gone","c1"]}})"},
      {"setServiceSwitching", R"([{"client":"Codex","policy":{"enabled":true}}])", operations::msg::kInvalidClient, ""},
      {"setSubscriptionRouting", R"([{"platform":"cursor","policy":{"accountOrder":["claude-subscription-1"]}}])",
       accounts::msg::kPolicyAccountForeign, ""},
      {"setSubscriptionRouting", R"([{"platform":"chatgpt","policy":{"strategy":"fixed"}}])",
       accounts::msg::kPolicyAccountForeign, ""},
      {"setSubscriptionRouting", R"([{"platform":"chatgpt","policy":{"strategy":"fastest"}}])",
       accounts::msg::kPolicyInvalid, ""},
      {"getSubscriptionNotices", "[]", "", "[]"},
      {"getSubscriptionNotices", "[]", "", "[]"},
      {"beginSubscriptionSignIn", R"([{"platform":"gemini"}])", accounts::msg::kSignInPlatformUnsupported, ""},
      {"signOutSubscriptionAccount", R"(["chatgpt-api-import-x"])", "", R"({"revoked":false,"unlinked":true})"},
      {"signOutSubscriptionAccount", "[5]", accounts::msg::kInvalidSubscriptionAccount, ""},
      {"signOutSubscriptionAccount", R"([{"accountId":"cursor-1"}])", accounts::msg::kInvalidOfficialAccount, ""},
      // Without a refresh the login is summarised from its file alone: no request leaves.
      {"getOfficialChatgptAccount", R"([{"refresh":false}])", "", ""},
  };
  for (const char* dispatcher : {"window", "line"}) {
    for (const Case& c : cases) {
      // Parsed afresh for each round, so neither dispatcher sees arguments that the other has
      // used.
      json::array args = core::parse_json(c.args).value().as_array();
      const OperationResult answer = std::string_view(dispatcher) == "window" ? fixture.window(c.name, args)
                                                                              : fixture.line(c.name, args);
      const std::string label = std::string(dispatcher) + " " + c.name + " " + c.args;
      if (!c.error.empty()) {
        ASSERT_FALSE(answer) << label;
        EXPECT_EQ(answer.error(), c.error) << label;
      } else {
        ASSERT_TRUE(answer) << label << ": " << answer.error();
        if (!c.result.empty()) {
          EXPECT_EQ(core::write_json(*answer), c.result) << label;
        }
      }
    }
  }
  // Counts from the creation of the fixture, so opening the app must not have sent a request
  // either.
  EXPECT_TRUE(fixture.upstream.requests().empty()) << "none of these reaches a service";
  const json::value settings = core::parse_json(test::read_text(fixture.root / "settings.json")).value();
  EXPECT_EQ(core::write_json(settings.at("importedSubscriptionAccounts")), "[]");
}

}  // namespace
}  // namespace qv::app
