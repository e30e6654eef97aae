// Official ChatGPT accounts through the real program in isolated line mode: the
// fake official client (qel-fake-app-server) as the test client, and a fake
// ChatGPT usage service on 127.0.0.1 as the subscription test endpoint.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "accounts/official_login.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "signin/messages.hpp"
#include "accounts/official_usage.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace msg = signin::msg;
using namespace std::chrono_literals;
using test::ask;
using test::read_text;
using test::write_text;

// Base64 in the URL alphabet without padding, as the parts of a JWT use it. The bytes FB FF encode
// to "+/8=", lose the "=" and become "-_8".
std::string b64url(std::string_view bytes) {
  std::string text = core::encode_base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// An official client's auth document of one ChatGPT account.
json::object login_document(const std::string& account, const std::string& access = "at") {
  // Subject and email follow from the account name, so two documents with different names are two
  // different logins. The claims travel in the middle part of id_token; "h" and "s" only fill the
  // places of header and signature. The "extra" member lets the tests see whether fields outside
  // the login survive.
  const json::object claims{{"sub", "sub-" + account}, {"email", account + "@example.com"}};
  return json::object{{"auth_mode", "chatgpt"},
                      {"OPENAI_API_KEY", nullptr},
                      {"last_refresh", "2026-01-01T00:00:00Z"},
                      {"extra", json::object{{"kept", true}}},
                      {"tokens", json::object{{"access_token", access},
                                              {"refresh_token", "refresh-" + account},
                                              {"id_token", "h." + b64url(core::write_json(claims)) + ".s"},
                                              {"account_id", account}}}};
}

// The struct starts zeroed, so a file that cannot be examined gives mode 0 and fails the
// comparison. The mask drops the file type bits.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Has to be the last use of the program in a test, as it waits for the process to end; the error
// output is shown if the exit code is not 0.
void expect_clean_exit(test::RunningProgram& program) {
  const test::ProgramResult ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

using test::result_of;
using test::error_of;

// A data folder made the program's own by a first run, the fake client's record
// and the fake usage service.
struct OfficialFixture {
  // The members are initialised in this order and build on each other: root and log need dir,
  // own_auth needs root and env needs log. The log lies beside the data folder, not in it.
  test::TempDir dir;
  fs::path root = dir / "run";
  fs::path log = dir / "fake-client.log";
  fs::path own_auth = root / "codex" / "auth.json";
  test::FakeUpstream upstream;
  std::map<std::string, std::string> env{{"QV_FAKE_APP_SERVER_LOG", log.string()}};

  OfficialFixture() {
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                   R"({"requestId":1,"method":"getState","args":[]})" "\n");
    EXPECT_EQ(first.exit_code, 0) << first.err;
    // Made here so that a test can write own_auth directly before it starts the program.
    fs::create_directories(root / "codex");
  }

  // The environment is handed over at the start, so a test must fill env before this call; later
  // changes do not reach the running program. Without the test endpoint the switch for the fake
  // client is still passed, which is the case one test is about.
  test::RunningProgram start(bool test_endpoint = true) {
    std::vector<std::string> args{"--vorna-root", root.string(), "--rpc", "--official-chatgpt-test-cli",
                                  QV_FAKE_APP_SERVER};
    if (test_endpoint) {
      args.emplace_back("--subscription-test-endpoint");
      args.emplace_back(upstream.url("/"));
    }
    return test::RunningProgram(QV_PROGRAM_PATH, args, env);
  }

  // A missing log reads as an empty record, since a client that was not started has written none.
  std::string client_record() const { return fs::exists(log) ? read_text(log) : std::string(); }
};

// The official flow once the completion task has written its outcome.
json::value settled_flow(test::RunningProgram& program) {
  // Asks up to 200 times with 100 ms between, so it gives up after at least 20 s. The null
  // returned then has no status "complete", and the caller's assertion fails.
  for (int attempt = 0; attempt < 200; ++attempt) {
    json::value view = ask(program, "getSubscriptionAccounts", "[]");
    // The view stays in a local while flow is in use, and the return copies the flow out before
    // the view is gone.
    const json::value& flow = core::member_or_null(result_of(view), "flow");
    if (core::json_str(flow, "status") != "waiting") return flow;
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

TEST(OfficialProgram, SignInStoresTheAccountOnceAndRefusesTheClientsRequestsWhileItWaits) {
  OfficialFixture fx;
  fx.env["QV_FAKE_APP_SERVER_SCENARIO"] = "login";
  fx.env["QV_FAKE_APP_SERVER_AUTH_URL"] = fx.upstream.url("/oauth/authorize?client=codex");
  // This is the login the fake client is to end up with; the store is compared against the same
  // document further down.
  fx.env["QV_FAKE_APP_SERVER_LOGIN_AUTH"] = core::write_json(login_document("acct-a"));
  auto program = fx.start();
  const fs::path store = fx.root / "official-chatgpt-accounts.json";

  ASSERT_TRUE(core::member(ask(program, "beginSubscriptionSignIn", R"([{"platform":"chatgpt-official"}])"), "result"));
  const json::value first = settled_flow(program);
  ASSERT_EQ(core::json_str(first, "status"), "complete") << core::write_json(first);
  const std::string account_id = core::json_str(first, "accountId");
  // The id of a new account comes from the flow that created it, which is why the second sign-in
  // below, with a flow id of its own, can show that the entry was reused.
  EXPECT_EQ(account_id, "official-chatgpt-" + core::json_str(first, "id"));
  // The store holds refresh tokens, so only the owner may read it.
  EXPECT_EQ(mode_of(store), 0600u);
  // The whole document must be stored, including the "extra" member, with nothing added but the
  // id.
  EXPECT_EQ(read_text(store), core::write_json(json::array{
                                  json::object{{"auth", login_document("acct-a")}, {"id", account_id}}}));
  // The completion notice of another sign-in came first and was passed over; the
  // client's request during the wait got the refusal.
  EXPECT_NE(fx.client_record().find(
                R"({"error":{"code":-32000,"message":"Refresh credentials in the official client, then retry"},)"
                R"("id":"srv-login"})"),
            std::string::npos)
      << fx.client_record();

  ASSERT_TRUE(core::member(ask(program, "beginSubscriptionSignIn", R"([{"platform":"chatgpt-official"}])"), "result"));
  const json::value second = settled_flow(program);
  ASSERT_EQ(core::json_str(second, "status"), "complete") << core::write_json(second);
  // Both halves count: the flow id is new, yet the account id is still the one made from the first
  // flow. Otherwise a repeated sign-in would leave two entries for one account.
  EXPECT_NE(core::json_str(second, "id"), core::json_str(first, "id"));
  EXPECT_EQ(core::json_str(second, "accountId"), account_id) << "the same account keeps its entry";
  const json::value stored = core::parse_json(read_text(store)).value();
  ASSERT_EQ(stored.as_array().size(), 1u);

  // A store edited outside is never overwritten.
  const std::string edited = "[]";
  // An empty list is valid JSON, so the refusal cannot come from a file that fails to parse: the
  // program notices that the content is not what it last knew. The edit is made while it runs.
  write_text(store, edited);
  EXPECT_EQ(error_of(ask(program, "signOutSubscriptionAccount", "[\"" + account_id + "\"]")),
            msg::kOfficialStoreChangedOutside);
  EXPECT_EQ(read_text(store), edited);
  expect_clean_exit(program);
}

TEST(OfficialProgram, TheTestClientSwitchIsIgnoredWithoutTheTestEndpoint) {
  OfficialFixture fx;
  auto program = fx.start(/*test_endpoint=*/false);
  EXPECT_EQ(error_of(ask(program, "beginSubscriptionSignIn", R"([{"platform":"chatgpt-official"}])")),
            msg::kOfficialCliMissingForSignIn);
  EXPECT_EQ(error_of(ask(program, "getOfficialChatgptResetCredits", R"(["official-chatgpt"])")),
            msg::kOfficialCliMissing);
  EXPECT_EQ(core::member_or_null(result_of(ask(program, "getSubscriptionAccounts", "[]")), "officialLoginInstalled"),
            json::value(false));
  expect_clean_exit(program);
  // The fake client writes this log when it runs, so its absence proves that none of the three
  // calls started it although its path was on the command line.
  EXPECT_FALSE(fs::exists(fx.log)) << "the fake client was started: " << fx.client_record();
}

TEST(OfficialProgram, SigningTheOwnLoginOutClearsOnlyTheLoginTheUserConfirmed) {
  OfficialFixture fx;
  const json::object own = login_document("acct-own");
  const std::string before = core::write_json(own);
  write_text(fx.own_auth, before);
  // A mode other than the 0600 of the account store, so the check after the sign-out shows that
  // the file's own mode was kept.
  fs::permissions(fx.own_auth, fs::perms(0640));
  auto program = fx.start();
  // The account key says which login the user confirmed; the program compares it with the login
  // that is in the file now.
  auto sign_out = [&](const std::string& key) {
    return ask(program, "signOutSubscriptionAccount",
               core::write_json(json::array{json::object{{"accountId", "official-chatgpt"}, {"accountKey", key}}}));
  };

  // A key made from another account stands for a login that was exchanged after the user looked.
  // The sign-out is refused and the file stays the same to the byte.
  EXPECT_EQ(error_of(sign_out(accounts::official_account_key(login_document("acct-other")))),
            msg::kOfficialSignOutChanged);
  EXPECT_EQ(read_text(fx.own_auth), before);

  const json::value done = sign_out(accounts::official_account_key(own));
  EXPECT_EQ(core::write_json(result_of(done)), R"({"localCredentialsCleared":true,"revoked":false})")
      << core::write_json(done);
  // Of the five members auth_mode, last_refresh and tokens are gone, while the API key entry and
  // the unknown "extra" stay.
  EXPECT_EQ(read_text(fx.own_auth), R"({"OPENAI_API_KEY":null,"extra":{"kept":true}})");
  EXPECT_EQ(mode_of(fx.own_auth), 0640u);
  // The same key a second time no longer matches, for the file holds no login any more, so a
  // repeated sign-out is refused and not reported as done.
  EXPECT_EQ(error_of(sign_out(accounts::official_account_key(own))), msg::kOfficialSignOutChanged);
  expect_clean_exit(program);
  // No request reached the fake service, in line with the "revoked":false of the answer: the
  // sign-out was local.
  EXPECT_TRUE(fx.upstream.requests().empty());
}

// Both windows reset an hour after the given time, so they are still running while the test reads
// them.
std::string usage_answer(std::uint64_t now) {
  const std::string reset = std::to_string(now + 3600);
  return R"({"plan_type":"plus","rate_limit":{"allowed":true,"primary_window":{"used_percent":30,"reset_at":)" + reset +
         R"(},"secondary_window":{"used_percent":55,"reset_at":)" + reset + "}}}";
}

TEST(OfficialProgram, TheOwnLoginsUsageIsReadCachedAndDroppedByStatus) {
  OfficialFixture fx;
  // An access token of its own, so the Authorization header checked below can only come from this
  // file.
  const json::object own = login_document("acct-own", "own-access");
  write_text(fx.own_auth, core::write_json(own));
  auto program = fx.start();
  const fs::path cache = accounts::official_usage_cache_path(fx.root);
  const std::string usage = usage_answer(core::now_unix_secs());
  // A missing cache file counts as no reading; otherwise the entry of the own login decides, not
  // the mere existence of the file.
  auto cached = [&] {
    if (!fs::exists(cache)) return false;
    return core::member(core::parse_json(read_text(cache)).value().at("accounts"), "official-chatgpt") != nullptr;
  };

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::uint64_t http_status;
    const char* quota_error;  // empty: none
    bool cached_after;
  };
  // The order matters, as each case starts with the cache the one before it left. The 500 shows
  // details with status 200 because the first case stored them; the 401 removes the entry, the 201
  // brings it back and the 403 removes it again. So the last case starts without an entry and ends
  // with one, although it reports an error. Its body is 1,048,579 bytes long.
  const Case cases[] = {
      {"a usage reading is kept", 200, usage, 200, "", true},
      // Shown from the cache: the details are the cached reading's.
      {"a server failure keeps the cached reading", 500, "{}", 200, "读取官方额度失败（HTTP 500），请稍后重试", true},
      {"401 drops the cached reading", 401, "{}", 401, msg::kOwnUsageUnauthorised, false},
      {"201 with JSON counts as 200", 201, usage, 200, "", true},
      {"403 drops the cached reading", 403, "{}", 403, "读取官方额度失败（HTTP 403），请稍后重试", false},
      {"an answer over 1 MiB is not read", 200, std::string(1024 * 1024 + 1, ' ') + "{}", 200,
       msg::kOwnUsageUnrecognised, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.upstream.answer("GET", "/backend-api/wham/usage", test::FakeAnswer::json(c.status, c.body));
    const json::value row = result_of(ask(program, "getOfficialChatgptAccount", R"([{"refresh":true}])"));
    EXPECT_EQ(core::json_str(row, "id"), "official-chatgpt");
    EXPECT_EQ(core::json_str(row, "quotaError"), c.quota_error) << core::write_json(row);
    EXPECT_EQ(core::as_unsigned(core::at_path(row, {"quotaDetails", "httpStatus"})), c.http_status);
    EXPECT_EQ(cached(), c.cached_after);
  }
  const auto requests = fx.upstream.requests();
  // One request for each case, so a failed reading is not tried again by itself. The ASSERT also
  // protects the index into the list below.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer own-access");
  EXPECT_EQ(requests[0].header("user-agent"), "Mje-Wnnz/1.1.7");
  EXPECT_EQ(requests[0].header("ChatGPT-Account-Id"), "acct-own");

  // The quick view asks nothing and shows the cached reading.
  fx.upstream.answer("GET", "/backend-api/wham/usage", test::FakeAnswer::json(200, usage));
  // The call without options does ask the service, which puts a fresh reading into the cache for
  // the quick view after it. That makes the one request on top of the table's in the count below.
  ASSERT_TRUE(core::json_str(ask(program, "getOfficialChatgptAccount", "[]"), "error").empty());
  const json::value quick = result_of(ask(program, "getOfficialChatgptAccount", R"([{"refresh":false}])"));
  EXPECT_EQ(core::member_or_null(quick, "quotaCached"), json::value(true)) << core::write_json(quick);
  EXPECT_EQ(fx.upstream.requests().size(), std::size(cases) + 1);

  // The login replaced while its usage was read: the reading may be another login's.
  fx.upstream.answer("GET", "/backend-api/wham/usage", test::FakeAnswer::json(200, usage).hold_head_until("replaced"));
  // Written without waiting for the answer, unlike ask: the answer is held back until the file has
  // been changed.
  program.write_input(R"({"requestId":2,"method":"getOfficialChatgptAccount","args":[{"refresh":true}]})" "\n");
  // Once the request has arrived the program has already read the login for it, so the write below
  // surely falls between that reading and the answer. Writing sooner could let the program start
  // with the new file and notice nothing.
  ASSERT_TRUE(fx.upstream.wait_for_requests(std::size(cases) + 2, 10s));
  // The line feed alone changes the file, not the login in it. Even so the reading is refused: a
  // changed file is enough.
  write_text(fx.own_auth, core::write_json(own) + "\n");
  fx.upstream.open_gate("replaced");
  auto line = program.read_output_line(20s);
  ASSERT_TRUE(line);
  EXPECT_EQ(error_of(core::parse_json(*line).value()), msg::kOwnLoginChanged);
  expect_clean_exit(program);
}

TEST(OfficialProgram, AccountCallsRunThroughTheOfficialClientWithTheAccountsLogin) {
  OfficialFixture fx;
  const json::object own = login_document("acct-own");
  write_text(fx.own_auth, core::write_json(own));
  const json::object stored = login_document("acct-stored");
  // A second login beside the own one, so the calls below cover both sources: codex/auth.json and
  // an entry of the account store.
  write_text(fx.root / "official-chatgpt-accounts.json",
             core::write_json(json::array{json::object{{"auth", stored}, {"id", "official-chatgpt-s1"}}}));
  fx.env["QV_FAKE_APP_SERVER_RATE_LIMITS"] =
      R"({"rateLimits":{"planType":"pro","primary":{"usedPercent":20,"resetsAt":4000000000}},)"
      R"("rateLimitResetCredits":{"availableCount":1,"credits":[{"id":"c1","title":"Reset"}]}})";
  auto program = fx.start();
  const std::string key(36, 'a');
  // The login passed in only supplies the account key; the call always names the own account,
  // "official-chatgpt".
  auto consume = [&](const json::object& login) {
    return ask(program, "consumeOfficialChatgptResetCredit",
               core::write_json(json::array{json::object{{"accountId", "official-chatgpt"},
                                                         {"creditId", "c1"},
                                                         {"idempotencyKey", key},
                                                         {"accountKey", accounts::official_account_key(login)}}}));
  };

  const json::value consumed = consume(own);
  EXPECT_EQ(core::json_str(result_of(consumed), "method"), "account/rateLimitResetCredit/consume")
      << core::write_json(consumed);
  // The client is given the own login with an empty refresh token and everything else unchanged,
  // so the refresh token itself is not handed over.
  json::object handed = own;
  handed["tokens"].as_object()["refresh_token"] = "";
  const std::string record = fx.client_record();
  EXPECT_NE(record.find("auth: " + core::write_json(handed) + "\n"), std::string::npos) << record;
  // The pattern closes the params right after idempotencyKey, so an account id or account key sent
  // along would break the match.
  EXPECT_NE(record.find(R"("params":{"creditId":"c1","idempotencyKey":")" + key + R"("}})"), std::string::npos)
      << "the account key stays on this side";

  const json::value limits = ask(program, "getOfficialChatgptResetCredits", R"(["official-chatgpt-s1"])");
  const json::value& row = result_of(limits);
  EXPECT_EQ(core::json_str(row, "id"), "official-chatgpt-s1") << core::write_json(limits);
  // The client reports 20 percent used, and the row shows what is left: 100 - 20 = 80.
  EXPECT_EQ(core::as_number(core::at_path(row, {"quota", "remainingPercent"})), 80.0) << core::write_json(row);
  // The fake's credit has neither an expiry nor a status; both appear as null instead of being
  // left out.
  EXPECT_EQ(core::write_json(core::value_or_null(core::at_path(row, {"quotaDetails", "resetCredits"}))),
            R"([{"expiresAt":null,"id":"c1","status":null,"title":"Reset"}])");

  // An own login whose tokens are not an object: nothing is handed to the client.
  json::object odd = own;
  // The account key is computed from this same document, so it fits and the refusal is about the
  // form of the tokens, not about a changed login.
  odd["tokens"] = "opaque";
  write_text(fx.own_auth, core::write_json(odd));
  // The record grows when the client is used, so an equal size afterwards shows that it was not
  // started for this call.
  const std::size_t started_before = fx.client_record().size();
  EXPECT_EQ(error_of(consume(odd)), msg::kOfficialAuthUnrecognised);
  EXPECT_EQ(fx.client_record().size(), started_before);
  expect_clean_exit(program);
}

}  // namespace
}  // namespace qv::app
