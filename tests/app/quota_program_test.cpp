// Account quotas through the real program in isolated line mode: the ChatGPT
// usage endpoint and the subscription upstream as one fake service on 127.0.0.1,
// and the fake official client for the rate limits of stored official accounts.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "accounts/official_login.hpp"
#include "accounts/official_usage.hpp"
#include "accounts/vault.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "support/dashboard_client.hpp"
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

using test::account_row;
using test::result_of;

// Every field is derived from n, so a token or header seen upstream can be traced to its account:
// "2" gives id acct-2, token access-2 and ChatGPT id cg-2. The checks below rely on these
// prefixes.
accounts::Account vault_account(const std::string& n) {
  accounts::Account a;
  a.id = "acct-" + n;
  a.label = "Work " + n;
  a.subject = "sub-" + n;
  a.email = n + "@example.com";
  a.clientId = "client";
  a.access = "access-" + n;
  a.refresh = "refresh-" + n;
  a.expires = 4'000'000'000;
  a.chatgptAccountId = "cg-" + n;
  return a;
}

// Builds a usage body with a single primary window of 18000 seconds, five hours. It states the
// share used, while the view reports the share left, so 70 here is expected back as 30.
std::string usage_answer(int used_percent, std::uint64_t reset_at) {
  return R"({"plan_type":"plus","rate_limit":{"allowed":true,"primary_window":{"used_percent":)" +
         std::to_string(used_percent) + R"(,"reset_at":)" + std::to_string(reset_at) +
         R"(,"limit_window_seconds":18000}}})";
}

TEST(QuotaProgram, ChatgptUsageLandsInTheViewAndSteersTheMostRemainingStrategy) {
  test::TempDir dir;
  test::FakeUpstream upstream;
  const fs::path root = dir / "run";
  // An empty string means the folder is ready. The test stops here otherwise, because
  // settings.json is read and changed next.
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, upstream.url("/v1"), "sk-unused-0123456789"), "");
  auto settings = core::parse_json(read_text(root / "settings.json")).value();
  // The connection names acct-1, yet acct-3 is expected to serve at the end, so a program that
  // merely followed this setting would fail the test.
  settings.as_object()["connections"].as_array()[0].as_object()["subscriptionAccountId"] = "acct-1";
  write_text(root / "settings.json", core::write_json(settings, core::JsonStyle::pretty));
  accounts::Vault vault = accounts::new_vault();
  vault.accounts = {vault_account("1"), vault_account("2"), vault_account("3")};
  write_text(root / "subscription-accounts.json", accounts::serialize_vault(vault));
  write_text(root / "subscription-routing.json", R"({"chatgpt":{"strategy":"most-remaining"}})");

  // This is the answer for requests that match no header rule, which here leaves acct-1. The two
  // rules after it single out cg-2 and cg-3 by their account header.
  upstream.answer("GET", "/backend-api/wham/usage", test::FakeAnswer::json(200, usage_answer(70, 4'000'000'000)));
  upstream.answer_when("GET", "/backend-api/wham/usage", "ChatGPT-Account-Id", "cg-2",
                       test::FakeAnswer::json(403, R"({"detail":"forbidden"})"));
  // 20 percent used leaves 80, the largest remainder of the three accounts.
  upstream.answer_when("GET", "/backend-api/wham/usage", "ChatGPT-Account-Id", "cg-3",
                       test::FakeAnswer::json(200, usage_answer(20, 4'000'000'100)));
  upstream.answer("POST", "/v1/responses",
                  test::FakeAnswer::json(200, R"({"object":"response","id":"resp_1","output":[]})"));

  // Started only now, because the settings, vault, routing file and fake answers must be in place
  // before the program runs.
  test::RunningProgram program(QV_PROGRAM_PATH,
                               {"--vorna-root", root.string(), "--rpc", "--subscription-test-endpoint", upstream.url("/")});
  const json::value refreshed = ask(program, "refreshSubscriptionUsage", R"([{"platform":"chatgpt"}])");
  // One refused account turns the whole answer into an error, but the figures of the other two are
  // still kept, as the view shows further down.
  EXPECT_EQ(core::json_str(refreshed, "error"),
            std::string(accounts::msg::kChatgptUsageStatusHead) + "403" + accounts::msg::kChatgptUsageStatusTail)
      << "the second account's failure is the answer";
  for (const test::RecordedRequest& request : upstream.requests()) {
    if (request.target != "/backend-api/wham/usage") continue;
    EXPECT_EQ(request.header("user-agent"), "Mje-Wnnz/1.1.7");
    // Token and account id must belong together: dropping the three characters of "cg-" from cg-2
    // leaves 2, so the token has to be access-2.
    EXPECT_EQ(request.header("authorization"), "Bearer access-" + request.header("chatgpt-account-id").substr(3));
  }

  const json::value view = result_of(ask(program, "getSubscriptionAccounts", "[]"));
  const json::value& first = account_row(view, "acct-1");
  // 100 minus the 70 percent used. The reset time on the next line is passed through unchanged.
  EXPECT_EQ(core::as_number(core::at_path(first, {"quota", "remainingPercent"})), 30.0) << core::write_json(view);
  EXPECT_EQ(core::as_unsigned(core::at_path(first, {"quota", "resetsAt"})), 4'000'000'000u);
  EXPECT_EQ(core::json_str(core::member_or_null(first, "quotaDetails"), "source"), "chatgpt-wham");
  EXPECT_EQ(core::as_unsigned(core::at_path(first, {"quotaDetails", "httpStatus"})), 200u);
  EXPECT_EQ(core::json_str(core::member_or_null(first, "quotaDetails"), "planType"), "plus");
  // A successful account has no quotaError member at all.
  EXPECT_EQ(core::member(first, "quotaError"), nullptr);

  const json::value& second = account_row(view, "acct-2");
  // A failed account gets no quota, but its details still record the status and an empty window
  // list, and its own error repeats the text of the refresh answer.
  EXPECT_EQ(core::member(second, "quota"), nullptr);
  EXPECT_EQ(core::as_unsigned(core::at_path(second, {"quotaDetails", "httpStatus"})), 403u) << core::write_json(second);
  EXPECT_EQ(core::write_json(core::value_or_null(core::at_path(second, {"quotaDetails", "windows"}))), "[]");
  EXPECT_EQ(core::json_str(second, "quotaError"), core::json_str(refreshed, "error"));
  EXPECT_EQ(core::as_number(core::at_path(account_row(view, "acct-3"), {"quota", "remainingPercent"})), 80.0);

  // The gateway starts after the refresh, so the remaining shares are known when the strategy
  // picks an account. Port 0 means it did not start.
  const std::uint16_t gateway = test::start_traced_gateway(program);
  ASSERT_NE(gateway, 0);
  auto reply = traces::test::dash_send(gateway, "POST", "/v1/responses", {{"content-type", "application/json"}},
                                       R"({"model":"gpt-5","input":"hello"})");
  EXPECT_EQ(reply.status, 200u) << reply.body;
  std::string served;
  for (const test::RecordedRequest& request : upstream.requests()) {
    // The upstream also recorded the usage requests, so the target is checked. If several match,
    // the last one counts.
    if (request.target == "/v1/responses") served = request.header("authorization");
  }
  // The candidates stand at 30 left for acct-1, no figure for acct-2 and 80 for acct-3.
  EXPECT_EQ(served, "Bearer access-3") << "the account with the most quota left serves";
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST(QuotaProgram, PlatformsWithoutAccountsOrReadableQuotasAnswerInTheirOwnWords) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  test::FakeUpstream upstream;
  // A complete run with one request goes first on the new root, and no account is added before the
  // second start.
  auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                 R"({"requestId":1,"method":"getState","args":[]})" "\n");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  test::RunningProgram program(QV_PROGRAM_PATH,
                               {"--vorna-root", root.string(), "--rpc", "--subscription-test-endpoint", upstream.url("/")});
  // claude is a known platform that merely lacks an account, while gemini is refused as
  // unsupported. A call without arguments gets the same answer as gemini.
  EXPECT_EQ(core::json_str(ask(program, "refreshSubscriptionUsage", R"([{"platform":"claude"}])"), "error"),
            accounts::msg::kQuotaNoConnectedAccount);
  EXPECT_EQ(core::json_str(ask(program, "refreshSubscriptionUsage", R"([{"platform":"gemini"}])"), "error"),
            accounts::msg::kQuotaPlatformUnsupported);
  EXPECT_EQ(core::json_str(ask(program, "refreshSubscriptionUsage", "[]"), "error"),
            accounts::msg::kQuotaPlatformUnsupported);
  EXPECT_EQ(program.wait().exit_code, 0);
  // Checked after the program has ended, so no late request can be missed: none of the three
  // refusals may reach the upstream.
  EXPECT_TRUE(upstream.requests().empty());
}

// Base64 in the URL alphabet without padding, as the parts of a JWT are written. The bytes FB FF
// encode to "+/8=" and come out as "-_8". Empty input stays empty, since the loop tests for that
// before looking at the last character.
std::string b64url(std::string_view bytes) {
  std::string text = core::encode_base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

TEST(QuotaProgram, AStoredOfficialAccountsRateLimitsLandInTheUsageCache) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  const fs::path log = dir / "fake-client.log";
  test::FakeUpstream upstream;
  auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                 R"({"requestId":1,"method":"getState","args":[]})" "\n");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  fs::create_directories(root / "codex");
  const json::object claims{{"sub", "sub-s1"}, {"email", "s1@example.com"}};
  // The id token has the three-part shape of a JWT, but only the middle part holds real content,
  // the claims. "h" and "s" just fill the places of header and signature.
  const json::object login{{"auth_mode", "chatgpt"},
                           {"tokens", json::object{{"access_token", "at"},
                                                   {"refresh_token", "refresh-s1"},
                                                   {"id_token", "h." + b64url(core::write_json(claims)) + ".s"},
                                                   {"account_id", "acct-s1"}}}};
  // The id stored beside the login is the key by which both the view row and the cache entry are
  // looked up below.
  write_text(root / "official-chatgpt-accounts.json",
             core::write_json(json::array{json::object{{"auth", login}, {"id", "official-chatgpt-s1"}}}));
  // These variables go to the program's environment and are meant for the fake client: where to
  // log, and which limits to report. 25 percent used should appear as 75 left.
  const std::map<std::string, std::string> env{
      {"QV_FAKE_APP_SERVER_LOG", log.string()},
      {"QV_FAKE_APP_SERVER_RATE_LIMITS",
       R"({"rateLimits":{"planType":"pro","primary":{"usedPercent":25,"resetsAt":4000000000,"windowDurationMins":300}}})"}};
  test::RunningProgram program(QV_PROGRAM_PATH,
                               {"--vorna-root", root.string(), "--rpc", "--official-chatgpt-test-cli", QV_FAKE_APP_SERVER,
                                "--subscription-test-endpoint", upstream.url("/")},
                               env);

  const json::value refreshed = ask(program, "refreshSubscriptionUsage", R"([{"platform":"chatgpt-official"}])");
  const json::value& row = account_row(result_of(refreshed), "official-chatgpt-s1");
  EXPECT_EQ(core::as_number(core::at_path(row, {"quota", "remainingPercent"})), 75.0) << core::write_json(refreshed);
  EXPECT_EQ(core::json_str(core::member_or_null(row, "quotaDetails"), "source"), "codex-app-server");
  // The log shows that the client really was asked for the limits.
  EXPECT_NE(read_text(log).find("account/rateLimits/read"), std::string::npos) << read_text(log);

  // The cache is read from disk while the program is still running, so the refresh must have
  // written it before it answered.
  const json::value cache = core::parse_json(read_text(accounts::official_usage_cache_path(root))).value();
  const json::value& entry = core::member_or_null(core::member_or_null(cache, "accounts"), "official-chatgpt-s1");
  // The key is computed from the same login that was stored, which ties the cached figures to that
  // login and not only to the row's id.
  EXPECT_EQ(core::json_str(entry, "accountKey"), accounts::official_account_key(login)) << core::write_json(cache);
  EXPECT_EQ(core::json_str(core::member_or_null(entry, "quotaDetails"), "source"), "codex-app-server");
  const json::array* windows = core::as_array(core::at_path(entry, {"quotaDetails", "windows"}));
  // Stops the test before the pointer is used if the list is missing. Only a primary limit was
  // reported, so exactly one window is expected.
  ASSERT_NE(windows, nullptr);
  EXPECT_EQ(windows->size(), 1u);
  EXPECT_EQ(program.wait().exit_code, 0);
  EXPECT_TRUE(upstream.requests().empty()) << "a stored account's limits come from the official client";
}

}  // namespace
}  // namespace qv::app
