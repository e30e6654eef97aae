// Claude subscription accounts through the real program in isolated line mode:
// the fake Claude Code (qel-fake-claude) as the test command, the program itself
// as its browser, and a fake Anthropic service on 127.0.0.1 as the test endpoint.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "signin/messages.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

// The same text goes into the seeded store and into the argument of the sign-out request, so both
// must come from this constant for the request to reach the account.
constexpr const char* kAccountId = "claude-subscription-0123456789abcdef0123456789abcdef0123";
constexpr const char* kDirectory = "claude-seeded-home";

using test::result_of;
using test::error_of;

// A data folder made the program's own by a first run.
struct ClaudeProgramFixture {
  test::TempDir dir;
  // canonical needs an existing path, so it resolves the temporary folder, and "run" is appended
  // afterwards because the first run has yet to create it. dir must stay declared above the
  // members whose initialisers use it.
  fs::path root = fs::canonical(dir.path()) / "run";
  fs::path homes = root / "claude-subscription-homes";
  fs::path store = root / "claude-subscription-accounts.json";
  fs::path release = dir / "release";
  test::FakeUpstream upstream;
  // The release file does not exist yet. A test that holds a login open creates it when the login
  // may go on; further scenario variables join this map before start(), which hands the map over
  // at that moment.
  std::map<std::string, std::string> env{{"QV_FAKE_CLAUDE_RELEASE", release.string()}};

  ClaudeProgramFixture() {
    // The first run needs an empty folder, so this happens before a test seeds files into it. The
    // check below is an EXPECT because an ASSERT contains a return that a constructor does not
    // allow.
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                   R"({"requestId":1,"method":"getState","args":[]})" "\n");
    EXPECT_EQ(first.exit_code, 0) << first.err;
  }

  // One signed-in account with a credential file in its home.
  void seed_account(const std::string& credentials) {
    fs::create_directories(homes / kDirectory);
    // The credential text is written as given, so a test decides by its JSON whether the token is
    // expired, valid or missing altogether.
    write_text(homes / kDirectory / ".credentials.json", credentials);
    // The whole store is replaced by one entry with signed_out false. A second call therefore also
    // brings an account back that an earlier program marked as signed out.
    write_text(store, std::string(R"([{"id":")") + kAccountId + R"(","label":"Claude-1","email":"a@example.com",)" +
                          R"("directory":")" + kDirectory + R"(","signed_out":false}])");
  }

  test::RunningProgram start() {
    // The two test options belong together: the test command counts only when the test endpoint is
    // given too.
    return test::RunningProgram(QV_PROGRAM_PATH,
                                {"--vorna-root", root.string(), "--rpc", "--subscription-test-endpoint",
                                 upstream.url("/"), "--claude-subscription-test-cli", QV_FAKE_CLAUDE},
                                env);
  }
};

// Gives the first Claude row of a getSubscriptionAccounts answer. A missing list or a list without
// such a row gives a JSON null, so the caller's comparison of the status or address has nothing to
// match.
json::value claude_row(const json::value& view) {
  if (const json::array* rows = core::as_array(core::member(result_of(view), "accounts"))) {
    for (const json::value& row : *rows) {
      if (core::json_str(row, "platform") == "claude") return row;
    }
  }
  return nullptr;
}

TEST(ClaudeAccountsProgram, ClaudeCodeHandsTheAddressToTheProgramAsItsBrowserAndTheLoginCompletes) {
  ClaudeProgramFixture fx;
  fx.env["QV_FAKE_CLAUDE_SCENARIO"] = "browser";
  fx.env["QV_FAKE_CLAUDE_URL"] = "http://127.0.0.1:9/oauth/authorize?code=true&state=s1";
  fx.env["QV_FAKE_CLAUDE_EMAIL"] = "person@example.com";
  auto program = fx.start();

  // ask has no using line in this file; the test::RunningProgram argument brings the test
  // namespace into the lookup.
  const json::value begun = ask(program, "beginSubscriptionSignIn", R"([{"platform":"claude"}])");
  // The login must still be open here, since the address is asked for next and the release file is
  // written after that. Anything but "waiting" makes the remaining steps pointless, hence the
  // ASSERT.
  ASSERT_EQ(core::json_str(core::member_or_null(result_of(begun), "flow"), "status"), "waiting")
      << core::write_json(begun);
  EXPECT_EQ(result_of(ask(program, "subscriptionTestAuthorizationUrl", "[]")),
            json::value("http://127.0.0.1:9/oauth/authorize?code=true&state=s1"));

  write_text(fx.release, "go");
  json::value flow;
  // Up to 200 polls with 100 ms between them, so at least 20 s before giving up. A failed login
  // also leaves the loop, as it is no longer "waiting", and the check below tells it from a
  // completed one.
  for (int attempt = 0; attempt < 200; ++attempt) {
    flow = core::member_or_null(result_of(ask(program, "getSubscriptionAccounts", "[]")), "flow");
    if (core::json_str(flow, "status") != "waiting") break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(core::json_str(flow, "status"), "complete") << core::write_json(flow);
  const json::value row = claude_row(ask(program, "getSubscriptionAccounts", "[]"));
  // The finished flow and the account list must name the same account; the address beside it is
  // the one given to the fake through its environment.
  EXPECT_EQ(core::json_str(row, "id"), core::json_str(flow, "accountId"));
  EXPECT_EQ(core::json_str(row, "email"), "person@example.com");
  EXPECT_EQ(core::json_str(row, "status"), "connected");
  // The store may be read and written by its owner alone.
  EXPECT_EQ(test::mode_of(fx.store), 0600u);
  program.close_input();
  EXPECT_EQ(program.wait().exit_code, 0);
}

// The user's own Claude Code on the PATH, with the user's proxy: an isolated run
// without the test endpoint neither shows it as installed nor starts it.
TEST(ClaudeAccountsProgram, AnIsolatedRunWithoutTheTestEndpointNeverUsesTheUsersClaudeCode) {
  ClaudeProgramFixture fx;
  const fs::path bin = fx.dir / "bin";
  const fs::path log = fx.dir / "claude.log";
  fs::create_directories(bin);
  // The link carries the plain name "claude" and its folder comes first on the PATH, so a lookup
  // by name would find the fake before a real installation.
  fs::create_symlink(QV_FAKE_CLAUDE, bin / "claude");
  // getenv gives null when PATH is unset, and adding null to a string is undefined, so a usual
  // default stands in.
  const char* path = std::getenv("PATH");
  fx.env["PATH"] = bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  fx.env["HTTPS_PROXY"] = "http://127.0.0.1:3128";
  fx.env["QV_FAKE_CLAUDE_LOG"] = log.string();
  fx.env["QV_FAKE_CLAUDE_SCENARIO"] = "fail";
  // The test command counts only on the test endpoint, so it is no way in either.
  test::RunningProgram program(QV_PROGRAM_PATH,
                               {"--vorna-root", fx.root.string(), "--rpc", "--claude-subscription-test-cli",
                                QV_FAKE_CLAUDE},
                               fx.env);

  // Both ways to the command are tried before the log is looked at: the listing, which could probe
  // for an installation, and the sign-in, which could start one.
  const json::value view = ask(program, "getSubscriptionAccounts", "[]");
  EXPECT_EQ(core::value_or_null(core::member(result_of(view), "claudeInstalled")), json::value(false))
      << core::write_json(view);
  const json::value begun = ask(program, "beginSubscriptionSignIn", R"([{"platform":"claude"}])");
  EXPECT_EQ(error_of(begun), signin::msg::kClaudeNotInstalled) << core::write_json(begun);
  // The log would be the trace of a started command. The streamed read_text runs only when the
  // expectation fails, which is when the file exists.
  EXPECT_FALSE(fs::exists(log)) << read_text(log);
  // A refused sign-in must not leave an account store behind.
  EXPECT_FALSE(fs::exists(fx.store));
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST(ClaudeAccountsProgram, SignOutRemovesTheHomeButNeverFollowsAHomeReplacedByALink) {
  ClaudeProgramFixture fx;
  fx.seed_account(R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r","expiresAt":0}})");
  {
    // The block bounds this program's lifetime, so that the folder is seeded again and opened by a
    // second program after it.
    auto program = fx.start();
    const json::value answer = ask(program, "signOutSubscriptionAccount", std::string("[\"") + kAccountId + "\"]");
    // Signing out succeeds although nothing was revoked; the warning tells the user so instead of
    // an error.
    EXPECT_EQ(core::write_json(result_of(answer)),
              core::write_json(json::object{{"revoked", false}, {"warning", accounts::msg::kClaudeSignOutWarning}}))
        << core::write_json(answer);
    EXPECT_FALSE(fs::exists(fx.homes / kDirectory));
    // The entry stays in the store with its mark, which is why the account is listed as
    // "signed-out" after its home is gone.
    EXPECT_NE(read_text(fx.store).find(R"("signed_out":true)"), std::string::npos);
    EXPECT_EQ(core::json_str(claude_row(ask(program, "getSubscriptionAccounts", "[]")), "status"), "signed-out");
    EXPECT_EQ(error_of(ask(program, "signOutSubscriptionAccount", R"(["claude-subscription-none"])")),
              accounts::msg::kClaudeMissing);
  }

  // An empty credential object is enough for the account to count as connected at the start.
  fx.seed_account("{}");
  auto program = fx.start();
  ASSERT_EQ(core::json_str(claude_row(ask(program, "getSubscriptionAccounts", "[]")), "status"), "connected");
  // Replaced while the program runs: a start refuses a credential path through a link.
  const fs::path outside = fx.dir / "outside";
  fs::create_directories(outside);
  write_text(outside / "keep.txt", "mine");
  // The real home has to go first, because a link cannot be created under a name that is taken.
  fs::remove_all(fx.homes / kDirectory);
  fs::create_directory_symlink(outside, fx.homes / kDirectory);
  const json::value answer = ask(program, "signOutSubscriptionAccount", std::string("[\"") + kAccountId + "\"]");
  EXPECT_EQ(core::json_str(result_of(answer), "warning"), accounts::msg::kClaudeSignOutWarning) << core::write_json(answer);
  // A removal that followed the link would have deleted this file. The link itself stays too, and
  // the answer carries the same warning as an ordinary sign-out.
  EXPECT_EQ(read_text(outside / "keep.txt"), "mine");
  EXPECT_TRUE(fs::is_symlink(fx.homes / kDirectory));
}

TEST(ClaudeAccountsProgram, UsageOfASeededAccountRecordsItsLowestWindow) {
  ClaudeProgramFixture fx;
  // expiresAt is in milliseconds and lies at the start of the year 2100, so the token is used as
  // it is and no refresh request comes before the usage request.
  fx.seed_account(R"({"claudeAiOauth":{"accessToken":"live-token","refreshToken":"r","expiresAt":4102444800000}})");
  fx.upstream.answer("GET", "/api/oauth/usage",
                     test::FakeAnswer::json(200, R"({"five_hour":{"utilization":20,"resets_at":"2099-12-31T00:00:00Z"},)"
                                                 R"("seven_day":{"utilization":90,"resets_at":"2100-01-01T00:00:00Z"}})"));
  auto program = fx.start();
  const json::value refreshed = ask(program, "refreshSubscriptionUsage", R"([{"platform":"claude"}])");
  EXPECT_EQ(core::member(refreshed, "error"), nullptr) << core::write_json(refreshed);
  const json::value row = claude_row(ask(program, "getSubscriptionAccounts", "[]"));
  // The service reports use, the row what is left: 20 used leaves 80, 90 used leaves 10, and the
  // smaller remainder wins.
  EXPECT_EQ(core::as_number(core::at_path(row, {"quota", "remainingPercent"})), 10.0) << core::write_json(row);
  // The reset time comes from the same window as the 10 percent: 2100-01-01T00:00:00Z is
  // 4102444800 s. The five-hour window's reset, a day earlier, would be 4102358400.
  EXPECT_EQ(core::as_unsigned(core::at_path(row, {"quota", "resetsAt"})), 4102444800u);
  // The exact count shows that no further request was made, and the ASSERT guards the index below.
  ASSERT_EQ(fx.upstream.requests().size(), 1u);
  EXPECT_EQ(fx.upstream.requests()[0].header("authorization"), "Bearer live-token");
}

}  // namespace
}  // namespace qv::app
