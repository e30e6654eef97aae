// Starting the platform sign-ins through the real program in isolated line mode:
// the fake official client, Claude Code and Grok Build as the test commands, and
// one fake service on 127.0.0.1 as the test endpoint that stands in for Cursor,
// GitHub and the authorization server.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "signin/messages.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::ask;
using test::FakeAnswer;
using test::read_text;
using test::write_text;

// Both addresses are compared as whole strings once the program has reported them, so a query part
// lost or altered on the way shows up as a failure.
constexpr const char* kClaudeAddress = "http://127.0.0.1:9/oauth/authorize?code=true&state=s1";
constexpr const char* kGrokAddress = "http://127.0.0.1:9/device?user_code=ABCD-1234";

using test::account_row;
using test::result_of;
using test::error_of;
// The result may refer into `answer`, so the answer has to outlive it. Callers keep the answer in
// a variable or copy the flow within the same expression.
const json::value& flow_of(const json::value& answer) { return core::member_or_null(result_of(answer), "flow"); }

// A process that has exited but has not yet been reaped (state Z) counts as dead, because its
// entry under /proc stays until its parent collects it.
bool process_alive(pid_t pid) {
  const fs::path stat = fs::path("/proc") / std::to_string(pid) / "stat";
  std::error_code error;
  if (!fs::exists(stat, error)) return false;
  const std::string text = read_text(stat);
  // The process name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the search runs from the end.
  const std::size_t close = text.rfind(')');
  // The state letter follows the closing parenthesis and one space. In "123 (x) Z 1" the
  // parenthesis is at index 6 and the letter at 8. The size check keeps a cut-off text from being
  // read past its end.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Polls `done` about every 20 ms until it holds. The limit bounds the polling and not a single
// call, so a slow `done` can run past it.
template <typename Done>
bool eventually(Done done, std::chrono::seconds limit = 30s) {
  // The steady clock keeps a change of the system time from shortening or stretching the wait.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the limit catches a condition that came true during the final sleep.
  return done();
}

// Reads numbers parted by white space, in the order they were written, and stops at the first text
// that is not a number. A missing file gives an empty list, which the callers read as "no client
// was started".
std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> pids;
  std::istringstream text(fs::exists(file) ? read_text(file) : std::string());
  for (pid_t pid = 0; text >> pid;) pids.push_back(pid);
  return pids;
}

// A folder that is missing or cannot be opened gives an empty list instead of an exception. An
// empty result therefore means "nothing in there", whether or not the folder was ever made.
std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) found.push_back(entry.path());
  return found;
}

// Turns standard base64 into the form that token parts use: no padding, and '-' and '_' in place
// of '+' and '/'. The bytes FB FF encode to "+/8=" and come out as "-_8".
std::string b64url(std::string_view bytes) {
  std::string text = core::encode_base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// A data folder made the program's own by a first run, the fake service, and
// the environment the fake clients read.
struct PlatformFixture {
  // Members are initialised in the order written: the paths below need `dir`, and `env` needs the
  // paths. `dir` comes first and is therefore destroyed last, after the fake service has gone.
  test::TempDir dir;
  // Links in the temporary path are resolved up front, because the program's address capture
  // refuses an address file that is reached through a linked folder.
  fs::path root = fs::canonical(dir.path()) / "run";
  // One path serves all three fake clients, as a test case starts just one of them. The file does
  // not exist until release_file writes it.
  fs::path release = dir / "release";
  fs::path pidfile = dir / "pids";
  fs::path claude_log = dir / "claude.log";
  test::FakeUpstream upstream;
  // Tests add to or erase from this map before start(); a program that is already running does not
  // see later changes.
  std::map<std::string, std::string> env{{"QV_FAKE_CLAUDE_RELEASE", release.string()},
                                         {"QV_FAKE_GROK_RELEASE", release.string()},
                                         {"QV_FAKE_APP_SERVER_RELEASE", release.string()},
                                         {"QV_FAKE_CLAUDE_LOG", claude_log.string()}};
  // Kept as fields so that a test can point them elsewhere before start(). The first run in the
  // constructor uses the built program regardless.
  fs::path program = QV_PROGRAM_PATH;
  fs::path grok = QV_FAKE_GROK;

  // A constructor cannot use the ASSERT macros, since they return from the function. A failed
  // first run is therefore reported while the test body still goes on.
  PlatformFixture() {
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                   R"({"requestId":1,"method":"getState","args":[]})" "\n");
    EXPECT_EQ(first.exit_code, 0) << first.err;
  }

  // Takes `program`, `grok` and `env` as they stand at the call. The fixture must outlive the
  // returned program, which talks to `upstream` and works inside `dir`; declaring the program
  // after the fixture gives that order.
  test::RunningProgram start() {
    return test::RunningProgram(program,
                                {"--vorna-root", root.string(), "--rpc", "--subscription-test-endpoint",
                                 upstream.url("/"), "--official-chatgpt-test-cli", QV_FAKE_APP_SERVER,
                                 "--claude-subscription-test-cli", QV_FAKE_CLAUDE, "--subscription-test-grok-cli",
                                 grok.string()},
                                env);
  }
};

// The flow once it has left "waiting", at most `limit` later.
json::value settled_flow(test::RunningProgram& program, std::chrono::seconds limit = 90s) {
  // Holds the last flow seen. When the limit passes it is returned still "waiting", so callers
  // have to check the status themselves.
  json::value flow;
  eventually(
      [&] {
        // The answer is a temporary, so the flow is copied out of it before the expression ends.
        flow = flow_of(ask(program, "getSubscriptionAccounts", "[]"));
        // Leaving "waiting" in any direction ends the polling, so a cancelled sign-in is reported
        // at once rather than after the whole limit.
        return core::json_str(flow, "status") != "waiting";
      },
      limit);
  return flow;
}

// Builds the login file content that the fake official client is given. The identity sits in the
// middle part of the dotted id_token, as unpadded base64url JSON; the parts around it are single
// letters.
std::string official_login() {
  const json::object claims{{"sub", "sub-acct"}, {"email", "acct@example.com"}};
  return core::write_json(json::object{
      {"auth_mode", "chatgpt"},
      {"tokens", json::object{{"access_token", "at"},
                              {"refresh_token", "rt"},
                              {"id_token", "h." + b64url(core::write_json(claims)) + ".s"},
                              {"account_id", "acct"}}}});
}

// One platform's sign-in: what the fakes are told before the start, what the
// address must look like, and what lets the fake complete.
struct PlatformCase {
  const char* platform;
  const char* store;  // inside the data folder
  // Runs before start(), because environment variables reach the program and its clients only when
  // they are started.
  std::function<void(PlatformFixture&)> prepare;
  std::function<void(PlatformFixture&, const std::string&)> check_address;
  // Called once the flow has been seen waiting, so that the waiting state and its address can be
  // checked without racing the completion.
  std::function<void(PlatformFixture&)> complete;
};

void release_file(PlatformFixture& fx) { write_text(fx.release, "go"); }

// The challenge and the uuid differ from run to run, so the address is checked part by part. A
// failed ASSERT here leaves just this function, and the calling test carries on.
void check_cursor_address(PlatformFixture& fx, const std::string& address) {
  auto url = boost::urls::parse_uri(address);
  ASSERT_TRUE(url) << address;
  // Everything before the query is put together again and must equal the fake service's address
  // exactly, port included.
  EXPECT_EQ(std::string(url->scheme()) + "://" + std::string(url->encoded_host_and_port()) +
                std::string(url->encoded_path()),
            fx.upstream.url("/loginDeepControl"));
  std::vector<std::pair<std::string, std::string>> params;
  // Boost.URL yields the pairs in the order of the address with percent escapes decoded; the
  // checks below rely on that order.
  for (const auto& param : url->params()) params.emplace_back(param.key, param.value);
  // This has to be fatal, since the lines below index elements 0 to 3.
  ASSERT_EQ(params.size(), 4u) << address;
  EXPECT_EQ(params[0].first, "challenge");
  // 43 characters is the length of 32 bytes in unpadded base64url: 256 bits at 6 bits a character
  // is 42.67, rounded up.
  EXPECT_TRUE(std::regex_match(params[0].second, std::regex("[A-Za-z0-9_-]{43}"))) << params[0].second;
  EXPECT_EQ(params[1].first, "uuid");
  // The fixed 4 and the choice of 8, 9, a or b are the version and variant digits of a random
  // (version 4) UUID.
  EXPECT_TRUE(std::regex_match(params[1].second,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << params[1].second;
  EXPECT_EQ(params[2], (std::pair<std::string, std::string>{"mode", "login"}));
  EXPECT_EQ(params[3], (std::pair<std::string, std::string>{"redirectTarget", "cli"}));
}

// The functions get the fixture as a parameter and capture nothing, because each case runs with a
// fixture of its own.
std::vector<PlatformCase> platform_cases() {
  return {
      {"chatgpt-official", "official-chatgpt-accounts.json",
       [](PlatformFixture& fx) {
         fx.env["QV_FAKE_APP_SERVER_SCENARIO"] = "login";
         // The address lies on the fake service, since an official sign-in address outside the
         // test endpoint is refused.
         fx.env["QV_FAKE_APP_SERVER_AUTH_URL"] = fx.upstream.url("/oauth/authorize?client=codex");
         fx.env["QV_FAKE_APP_SERVER_LOGIN_AUTH"] = official_login();
       },
       [](PlatformFixture& fx, const std::string& address) {
         EXPECT_EQ(address, fx.upstream.url("/oauth/authorize?client=codex"));
       },
       release_file},
      {"claude", "claude-subscription-accounts.json",
       [](PlatformFixture& fx) {
         // Claude Code runs the program itself as its browser.
         fx.env["QV_FAKE_CLAUDE_SCENARIO"] = "browser";
         fx.env["QV_FAKE_CLAUDE_URL"] = kClaudeAddress;
       },
       [](PlatformFixture&, const std::string& address) { EXPECT_EQ(address, kClaudeAddress); }, release_file},
      {"grok", "grok-accounts/accounts.json",
       // Grok Build prints it between colour codes and followed by a comma.
       [](PlatformFixture& fx) { fx.env["QV_FAKE_GROK_URL"] = kGrokAddress; },
       [](PlatformFixture&, const std::string& address) { EXPECT_EQ(address, kGrokAddress); }, release_file},
      {"cursor", "cursor-accounts.json",
       [](PlatformFixture& fx) {
         // A 404 from the poll address means "not signed in yet", which keeps the flow waiting
         // until `complete` replaces this answer.
         fx.upstream.answer("GET", "/auth/poll", FakeAnswer::json(404, "{}"));
         fx.upstream.answer("POST", "/aiserver.v1.DashboardService/GetMe",
                            FakeAnswer::json(200, R"({"email":"me@example.com"})"));
       },
       check_cursor_address,
       [](PlatformFixture& fx) {
         // The token needs a readable payload with an expiry far ahead; the dots give it the usual
         // three parts.
         const std::string token = "h." + b64url(R"({"exp":4102444800})") + ".s";
         // Setting the same method and path again takes the place of the 404, so the next poll
         // finds the tokens.
         fx.upstream.answer("GET", "/auth/poll",
                            FakeAnswer::json(200, R"({"accessToken":")" + token + R"(","refreshToken":"r"})"));
       }},
      {"copilot", "copilot-accounts.json",
       [](PlatformFixture& fx) {
         // An interval of 0 asks for no pause between polls, which keeps the test short.
         fx.upstream.answer("POST", "/login/device/code",
                            FakeAnswer::json(200, R"({"device_code":"dev","user_code":"WXYZ-0000",)"
                                                  R"("verification_uri":"http://127.0.0.1/device","interval":0})"));
         // In the device flow GitHub reports a pending grant with status 200 and an error field,
         // so it is the body that must keep the program polling.
         fx.upstream.answer("POST", "/login/oauth/access_token",
                            FakeAnswer::json(200, R"({"error":"authorization_pending"})"));
         // The user and the Copilot token answers are the same before and after the grant, so they
         // can be set now; `complete` changes the access token answer alone.
         fx.upstream.answer("GET", "/user", FakeAnswer::json(200, R"({"id":99,"login":"hubber"})"));
         fx.upstream.answer("GET", "/copilot_internal/v2/token",
                            FakeAnswer::json(200, R"({"token":"cop-new","expires_at":4102444800})"));
       },
       [](PlatformFixture&, const std::string& address) { EXPECT_EQ(address, "http://127.0.0.1/device"); },
       [](PlatformFixture& fx) {
         fx.upstream.answer("POST", "/login/oauth/access_token", FakeAnswer::json(200, R"({"access_token":"gho_new"})"));
       }},
  };
}

TEST(PlatformSignInProgram, EachStartWaitsWithItsAddressAndTheCompletedAccountIsListedInAPrivateStore) {
  for (const PlatformCase& c : platform_cases()) {
    SCOPED_TRACE(c.platform);
    // A new fixture for each platform gives it an empty set of accounts and a fake service without
    // answers from the case before.
    PlatformFixture fx;
    c.prepare(fx);
    auto program = fx.start();

    const json::value begun = ask(program, "beginSubscriptionSignIn", std::string(R"([{"platform":")") + c.platform + "\"}]");
    const json::value& flow = flow_of(begun);
    // A failure here ends the whole test, so the platforms after this one are not tried.
    ASSERT_EQ(core::json_str(flow, "status"), "waiting") << core::write_json(begun);
    // The address has to be asked for while the sign-in is pending, that is, before `complete`.
    const json::value address = result_of(ask(program, "subscriptionTestAuthorizationUrl", "[]"));
    ASSERT_TRUE(address.is_string()) << core::write_json(address);
    c.check_address(fx, std::string(address.as_string()));

    c.complete(fx);
    const json::value done = settled_flow(program);
    ASSERT_EQ(core::json_str(done, "status"), "complete") << core::write_json(done);
    // Equal ids show that the start's own flow was finished and not a second one begun in the
    // meantime.
    EXPECT_EQ(core::json_str(done, "id"), core::json_str(flow, "id")) << "the flow the start left";
    const json::value view = result_of(ask(program, "getSubscriptionAccounts", "[]"));
    // The row refers into `view`, which is why the answer is kept in a variable.
    const json::value& row = account_row(view, core::json_str(done, "accountId"));
    EXPECT_TRUE(row.is_object()) << core::write_json(view);
    // The store holds sign-in data, so its owner alone may read or write it.
    EXPECT_EQ(test::mode_of(fx.root / c.store), 0600u);
    EXPECT_EQ(program.wait().exit_code, 0);
  }
}

// Claude Code or Grok Build that ends with 0 at once, before any address was
// seen, has stored the account; the start still answers that it had no address
// to show.
TEST(PlatformSignInProgram, AClientThatEndsAtOnceWithoutAnAddressStillSignsTheAccountIn) {
  const struct {
    const char* platform;
    const char* store;
    std::string start_error;
  } cases[] = {{"claude", "claude-subscription-accounts.json", signin::msg::kClaudeNoLoginAddress},
               {"grok", "grok-accounts/accounts.json", signin::msg::kGrokNoLoginAddress}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    PlatformFixture fx;
    // Both platforms get this variable, although it concerns the Claude Code fake alone.
    fx.env["QV_FAKE_CLAUDE_SCENARIO"] = "no-address";
    fx.env.erase("QV_FAKE_GROK_RELEASE");  // and no QV_FAKE_GROK_URL: nothing to open
    auto program = fx.start();
    const json::value begun = ask(program, "beginSubscriptionSignIn", std::string(R"([{"platform":")") + c.platform + "\"}]");
    // The error answers the start call but does not end the sign-in: the flow goes on in the
    // background and the next lines wait for it to complete.
    ASSERT_EQ(error_of(begun), c.start_error) << core::write_json(begun);
    const json::value done = settled_flow(program);
    ASSERT_EQ(core::json_str(done, "status"), "complete") << core::write_json(done);
    const json::value view = result_of(ask(program, "getSubscriptionAccounts", "[]"));
    EXPECT_EQ(core::json_str(account_row(view, core::json_str(done, "accountId")), "status"), "connected")
        << core::write_json(view);
    EXPECT_EQ(test::mode_of(fx.root / c.store), 0600u);
    EXPECT_EQ(program.wait().exit_code, 0);
  }
}

// The start waits its whole 20 s for the address here.
TEST(PlatformSignInProgram, AClaudeCodeThatNeverShowsAnAddressIsEndedWithItsProcessGroup) {
  PlatformFixture fx;
  fx.env["QV_FAKE_CLAUDE_SCENARIO"] = "silent";
  fx.env["QV_FAKE_CLAUDE_PIDFILE"] = fx.pidfile.string();
  auto program = fx.start();
  // The longer limit leaves room for the 20 s that the start itself takes before it answers.
  const json::value begun = ask(program, "beginSubscriptionSignIn", R"([{"platform":"claude"}])", 120s);
  EXPECT_EQ(error_of(begun), signin::msg::kClaudeNoLoginAddress) << core::write_json(begun);
  const std::vector<pid_t> pids = pids_in(fx.pidfile);
  // Fatal, because both entries are indexed below: first Claude Code, then the process it started.
  ASSERT_EQ(pids.size(), 2u) << "Claude Code and its grandchild";
  // Checked once and without polling, so the client must already be gone when the answer arrives.
  EXPECT_FALSE(process_alive(pids[0])) << "the start answered before Claude Code was ended";
  // The grandchild gets up to 10 s, since no promise is tested that it has ended by the time of
  // the answer.
  EXPECT_TRUE(eventually([&] { return !process_alive(pids[1]); }, 10s));
  // The flow stays listed as "cancelled", unlike a refused official sign-in, which leaves no flow
  // at all.
  EXPECT_EQ(core::json_str(flow_of(ask(program, "getSubscriptionAccounts", "[]")), "status"), "cancelled");
  EXPECT_TRUE(entries_of(fx.root / "claude-subscription-homes").empty());
  EXPECT_FALSE(fs::exists(fx.root / "claude-subscription-accounts.json"));
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST(PlatformSignInProgram, OfficialRefusalsStartNothingOrEndTheClient) {
  {
    PlatformFixture fx;
    // The file appears when the fake client runs, so its absence after the program has ended
    // proves that no client was started.
    fx.env["QV_FAKE_APP_SERVER_PIDFILE"] = fx.pidfile.string();
    auto program = fx.start();
    EXPECT_EQ(error_of(ask(program, "beginSubscriptionSignIn",
                           R"([{"platform":"chatgpt-official","accountId":"official-chatgpt"}])")),
              signin::msg::kOfficialOwnLoginManaged);
    EXPECT_EQ(program.wait().exit_code, 0);
    EXPECT_FALSE(fs::exists(fx.pidfile)) << "the official client was started";
  }
  // The first address is on another host. With "@" the endpoint becomes user name and password of
  // another host, and with "." it is merely the beginning of a longer text, so comparing prefixes
  // would accept both. The last address is acceptable and fails for want of a login id.
  const struct {
    std::string auth_url;  // "<endpoint>" stands for the test endpoint
    const char* login_id;  // nullptr: the fake's own; "none": no login id
  } cases[] = {
      {"https://elsewhere.example/oauth/authorize", nullptr},
      {"<endpoint>@elsewhere.example/oauth/authorize", nullptr},
      {"<endpoint>.elsewhere.example/oauth/authorize", nullptr},
      {"<endpoint>/oauth/authorize", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth_url);
    PlatformFixture fx;
    std::string endpoint = fx.upstream.url("/");
    // Drops the closing slash so that the case's own text follows the port directly; otherwise the
    // "@" and "." cases would land in the path.
    endpoint.pop_back();
    std::string auth_url = c.auth_url;
    // 10 is the length of the marker text.
    if (auth_url.starts_with("<endpoint>")) auth_url.replace(0, 10, endpoint);
    fx.env["QV_FAKE_APP_SERVER_SCENARIO"] = "login";
    fx.env["QV_FAKE_APP_SERVER_AUTH_URL"] = auth_url;
    fx.env["QV_FAKE_APP_SERVER_PIDFILE"] = fx.pidfile.string();
    // With nullptr the variable stays unset and the fake uses its own id.
    if (c.login_id != nullptr) fx.env["QV_FAKE_APP_SERVER_LOGIN_ID"] = c.login_id;
    auto program = fx.start();
    EXPECT_EQ(error_of(ask(program, "beginSubscriptionSignIn", R"([{"platform":"chatgpt-official"}])")),
              signin::msg::kOfficialAuthUrlUnrecognised);
    const std::vector<pid_t> pids = pids_in(fx.pidfile);
    ASSERT_EQ(pids.size(), 1u);
    // No polling here either: the refusal may be answered only after the client has ended.
    EXPECT_FALSE(process_alive(pids[0])) << "the official client still runs";
    // A null flow shows that the refused start left nothing waiting behind.
    EXPECT_EQ(core::member_or_null(result_of(ask(program, "getSubscriptionAccounts", "[]")), "flow"), nullptr);
    EXPECT_EQ(program.wait().exit_code, 0);
  }
}

// With the test endpoint in force the device page may be the local fake; an
// answer without a usable address or codes is refused all the same.
TEST(PlatformSignInProgram, CopilotRefusesADeviceAnswerWithoutAddressOrCodes) {
  // In the first case address and codes are both unusable and the address error is expected, which
  // fixes the order of the checks. The last case has a good address, so the empty device code is
  // what gets refused.
  const struct {
    const char* answer;
    const char* error;
  } cases[] = {
      {R"({"device_code":"","user_code":"","verification_uri":"::"})", signin::msg::kGithubNoVerificationAddress},
      {R"({"device_code":"dev","user_code":"WXYZ-0000"})", signin::msg::kGithubNoVerificationAddress},
      {R"({"device_code":"","user_code":"WXYZ-0000","verification_uri":"http://127.0.0.1/device"})",
       signin::msg::kGithubDeviceCodeInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    PlatformFixture fx;
    fx.upstream.answer("POST", "/login/device/code", FakeAnswer::json(200, c.answer));
    auto program = fx.start();
    EXPECT_EQ(error_of(ask(program, "beginSubscriptionSignIn", R"([{"platform":"copilot"}])")), c.error);
    // A refused device answer must not leave a half-started sign-in whose address could still be
    // asked for.
    EXPECT_EQ(error_of(ask(program, "subscriptionTestAuthorizationUrl", "[]")), accounts::msg::kNoPendingCopilotLogin);
    EXPECT_EQ(program.wait().exit_code, 0);
  }
}

// Whether Grok Build is there is asked before the account is looked up, so an
// unknown account gets the installation hint too.
TEST(PlatformSignInProgram, WithoutGrokBuildTheStartAsksForItBeforeLookingAtTheAccount) {
  PlatformFixture fx;
  // Replaced before start(), which passes the path on the command line. Nothing exists there.
  fx.grok = fx.dir / "no-grok-here";
  auto program = fx.start();
  for (const char* account : {"", "grok-0123456789abcdef0123456789abcdef0123"}) {
    EXPECT_EQ(error_of(ask(program, "beginSubscriptionSignIn",
                           std::string(R"([{"platform":"grok","accountId":")") + account + "\"}]")),
              signin::msg::kGrokInstallFirst)
        << account;
  }
  EXPECT_TRUE(entries_of(fx.root / "grok-accounts").empty());
  EXPECT_EQ(program.wait().exit_code, 0);
}

// Claude Code hands its browser command to a shell: a program whose path a
// shell would expand is refused before a home is made or Claude Code runs.
TEST(PlatformSignInProgram, AProgramInAFolderNamedWithADollarRefusesTheClaudeStart) {
  PlatformFixture fx;
  // The text $HOME is literally part of the folder name; a shell would put the variable's value in
  // its place.
  const fs::path folder = fx.dir / "tools$HOME";
  fs::create_directories(folder);
  fx.program = folder / "qel-vask";
  std::error_code linked;
  // A hard link avoids copying the program but works within one file system only, so the copy
  // below covers a temporary folder on another one.
  fs::create_hard_link(QV_PROGRAM_PATH, fx.program, linked);
  if (linked) fs::copy_file(QV_PROGRAM_PATH, fx.program);
  auto program = fx.start();
  EXPECT_EQ(error_of(ask(program, "beginSubscriptionSignIn", R"([{"platform":"claude"}])")),
            signin::msg::kClaudeProgramPathUnsafe);
  EXPECT_TRUE(entries_of(fx.root / "claude-subscription-homes").empty());
  EXPECT_EQ(program.wait().exit_code, 0);
  // A missing log means that Claude Code did not run at all. Other runs of it may be logged, so
  // the check looks for the login command alone.
  const std::string runs = fs::exists(fx.claude_log) ? read_text(fx.claude_log) : std::string();
  EXPECT_EQ(runs.find("auth login"), std::string::npos) << runs;
}

}  // namespace
}  // namespace qv::app
