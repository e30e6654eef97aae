// Cursor and GitHub Copilot accounts through the real program in isolated line
// mode, with one fake service on 127.0.0.1 as the test endpoint that stands in
// for the Cursor API and sign-in poll, GitHub's device flow and API, and the
// Copilot token and usage services.

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "core/base64.hpp"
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
using test::FakeAnswer;
using test::read_text;
using test::write_text;

// Ids have to be the same in the seeded files, in the lookups by account_row and in the sign-out
// calls, so they are kept here once.
constexpr const char* kCursorId = "cursor-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kCopilotId = "copilot-0123456789abcdef0123456789abcdef0123";

using test::account_row;
using test::result_of;
using test::error_of;

// The result refers into `view`, so the view must outlive it; the callers keep the view in a named
// local for that reason. If several rows share a platform, the first one is returned.
const json::value& platform_row(const json::value& view, std::string_view platform) {
  if (const json::array* rows = core::as_array(core::member(view, "accounts"))) {
    for (const json::value& row : *rows) {
      if (core::json_str(row, "platform") == platform) return row;
    }
  }
  // A static null value gives a platform with no row a valid reference to return. The caller's
  // comparison then fails with a readable message instead of reading through a dangling reference.
  static const json::value none;
  return none;
}

// Member order matters: `root` is built from `dir`, so `dir` must be declared first. Members are
// destroyed in reverse, so the fake service goes away before the temporary folder does.
struct ProgramFixture {
  test::TempDir dir;
  fs::path root = dir / "run";
  test::FakeUpstream upstream;

  // One short line-mode run on the root finishes before the constructor returns, so seeding cannot
  // overlap with it. The check is an EXPECT because the ASSERT macros use a return statement that
  // a constructor does not accept.
  ProgramFixture() {
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                   R"({"requestId":1,"method":"getState","args":[]})" "\n");
    EXPECT_EQ(first.exit_code, 0) << first.err;
  }
  void seed_accounts() {
    // This file counts `expires` in milliseconds, while the Copilot file below counts it in
    // seconds: 4102444800000 here and 4102444800 there are the same moment. Mixing the units up
    // would shift an expiry by a factor of 1000.
    write_text(root / "cursor-accounts.json", std::string(R"([{"id":")") + kCursorId +
                                                  R"(","label":"Cursor-1","email":"c@example.com","token":"cursor-token",)"
                                                  R"("expires":4102444800000,"signed_out":false}])");
    // The `api` address points at the fake service under /v1. The same address is expected to
    // survive the sign-out at the end of the seeded test.
    write_text(root / "copilot-accounts.json",
               std::string(R"([{"id":")") + kCopilotId +
                   R"(","label":"Copilot-octo","subject":"42","login":"octo","github":"gho_seed","access":"cop",)"
                   R"("expires":4102444800,"api":")" + upstream.url("/v1") + R"(","needs_login":false}])");
  }
  // The test endpoint sends the subscription traffic to the fake service. Answers should be
  // registered before this call, as both tests do, so that no request arrives ahead of its answer.
  test::RunningProgram start() {
    return test::RunningProgram(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc",
                                                  "--subscription-test-endpoint", upstream.url("/")});
  }
};

// The accounts view once the sign-in flow has left "waiting", at most `limit` later.
json::value view_after_flow(test::RunningProgram& program, std::chrono::seconds limit) {
  // The body runs before the deadline is checked, so there is at least one view to return. On a
  // timeout the last view comes back still waiting, and the caller's status check fails and prints
  // it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  json::value view;
  do {
    view = result_of(ask(program, "getSubscriptionAccounts", "[]"));
    if (core::json_str(core::member_or_null(view, "flow"), "status") != "waiting") return view;
  } while (std::chrono::steady_clock::now() < deadline);
  return view;
}

TEST(CursorCopilotProgram, UsageReadingsAndSignOutsOfSeededAccounts) {
  ProgramFixture fx;
  fx.seed_accounts();
  fx.upstream.answer("POST", "/aiserver.v1.DashboardService/GetCurrentPeriodUsage",
                     // Milliseconds as a decimal text; a reset still ahead, since the view hides past ones.
                     FakeAnswer::json(200, R"({"billingCycleEnd":"4102444800000","planUsage":{"totalPercentUsed":25}})"));
  // The snapshot holds just a chat entry at 100 percent remaining. The refresh is expected to
  // refuse it with kQuotaNoWindow, so a reply with status 200 can still be an error for the
  // caller.
  fx.upstream.answer("GET", "/copilot_internal/user",
                     FakeAnswer::json(200, R"({"quota_snapshots":{"chat":{"percent_remaining":100}}})"));
  auto program = fx.start();

  const json::value cursor = ask(program, "refreshSubscriptionUsage", R"([{"platform":"cursor"}])");
  EXPECT_EQ(error_of(cursor), "") << core::write_json(cursor);
  const json::value view = result_of(ask(program, "getSubscriptionAccounts", "[]"));
  const json::value& cursor_row = account_row(view, kCursorId);
  // The service reports the used share and the view shows the remaining one: 100 - 25 = 75. The
  // reset time is turned from milliseconds into seconds, 4102444800000 / 1000 = 4102444800.
  EXPECT_EQ(core::as_number(core::at_path(cursor_row, {"quota", "remainingPercent"})), 75.0) << core::write_json(cursor_row);
  EXPECT_EQ(core::as_unsigned(core::at_path(cursor_row, {"quota", "resetsAt"})), 4'102'444'800u);
  EXPECT_EQ(error_of(ask(program, "refreshSubscriptionUsage", R"([{"platform":"copilot"}])")),
            accounts::msg::kQuotaNoWindow);
  // The recorded requests show which credential went where. The Copilot usage call must carry the
  // seeded `github` value with the `token` scheme, not the `access` value, and whatever else was
  // requested is held to the Cursor headers.
  for (const test::RecordedRequest& request : fx.upstream.requests()) {
    if (request.target == "/copilot_internal/user") {
      EXPECT_EQ(request.header("authorization"), "token gho_seed");
      EXPECT_EQ(request.header("x-github-api-version"), "2026-01-09");
    } else {
      EXPECT_EQ(request.header("authorization"), "Bearer cursor-token");
      EXPECT_EQ(request.header("connect-protocol-version"), "1");
    }
  }

  // Both sign-outs are local: `revoked` is false and the answer carries the platform's own
  // warning. The row stays in the view with the status signed-out, so the lookup by id still has
  // to find it.
  for (const auto& [id, warning] : {std::pair<std::string, const char*>{kCursorId, accounts::msg::kCursorSignOutWarning},
                                    {kCopilotId, accounts::msg::kCopilotSignOutWarning}}) {
    const json::value answer = ask(program, "signOutSubscriptionAccount", "[\"" + id + "\"]");
    EXPECT_EQ(core::write_json(result_of(answer)),
              core::write_json(json::object{{"revoked", false}, {"warning", warning}}))
        << core::write_json(answer);
    const json::value after = result_of(ask(program, "getSubscriptionAccounts", "[]"));
    EXPECT_EQ(core::json_str(account_row(after, id), "status"), "signed-out");
  }
  // The searched text spans neighbouring fields, so it pins their order as well. Cursor loses its
  // token but keeps `expires`, whereas Copilot has both tokens emptied and `expires` set to 0 and
  // keeps `api`.
  EXPECT_NE(read_text(fx.root / "cursor-accounts.json").find(R"("token":"","expires":4102444800000,"signed_out":true)"),
            std::string::npos);
  EXPECT_NE(read_text(fx.root / "copilot-accounts.json")
                .find(R"("github":"","access":"","expires":0,"api":")" + fx.upstream.url("/v1") + R"(","needs_login":true)"),
            std::string::npos);
  EXPECT_EQ(error_of(ask(program, "signOutSubscriptionAccount", R"(["copilot-none"])")), accounts::msg::kCopilotMissing);
  EXPECT_EQ(program.wait().exit_code, 0);
}

// Turns standard base64 into the unpadded URL form used in JWT parts. The bytes FB FF encode to
// `+/8=`; dropping the padding and swapping the two special characters gives `-_8`.
std::string b64url(std::string_view bytes) {
  std::string text = core::encode_base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

TEST(CursorCopilotProgram, BothSignInsCompleteAgainstTheTestEndpoint) {
  ProgramFixture fx;
  // A token in three parts where just the middle one has content. Its `exp` of 4102444800 seconds
  // must end up in the accounts file as 4102444800000 milliseconds, which is checked after the
  // sign-in.
  const std::string token = "h." + b64url(R"({"exp":4102444800})") + ".s";
  // The poll is answered 404, then 500, then 200. The sign-in completes only if the program keeps
  // polling after both failures, so treating either as final would break this test.
  fx.upstream.answer_sequence("GET", "/auth/poll",
                              {FakeAnswer::json(404, "{}"), FakeAnswer::json(500, "{}"),
                               FakeAnswer::json(200, R"({"accessToken":")" + token + R"(","refreshToken":"r"})")});
  fx.upstream.answer("POST", "/aiserver.v1.DashboardService/GetMe", FakeAnswer::json(200, R"({"email":"me@example.com"})"));
  fx.upstream.answer("POST", "/login/device/code",
                     FakeAnswer::json(200, R"({"device_code":"dev","user_code":"WXYZ-0000",)"
                                           R"("verification_uri":"http://127.0.0.1/device","interval":0})"));
  fx.upstream.answer("POST", "/login/oauth/access_token", FakeAnswer::json(200, R"({"access_token":"gho_new"})"));
  fx.upstream.answer("GET", "/user", FakeAnswer::json(200, R"({"id":99,"login":"hubber"})"));
  fx.upstream.answer("GET", "/copilot_internal/v2/token",
                     FakeAnswer::json(200, R"({"token":"cop-new","expires_at":4102444800})"));
  auto program = fx.start();

  const json::value begun = ask(program, "beginSubscriptionSignIn", R"([{"platform":"cursor"}])");
  ASSERT_TRUE(core::member(begun, "result")) << core::write_json(begun);
  // The string is built inside the same expression that holds the temporary answer, so the text is
  // copied before that answer is destroyed. A missing result becomes an empty address and fails
  // the prefix check.
  const std::string address(
      core::as_string(core::member(ask(program, "subscriptionTestAuthorizationUrl", "[]"), "result")).value_or(""));
  EXPECT_TRUE(address.starts_with(fx.upstream.url("/loginDeepControl?challenge="))) << address;
  const json::value cursor_view = view_after_flow(program, 30s);
  EXPECT_EQ(core::json_str(core::member_or_null(cursor_view, "flow"), "status"), "complete") << core::write_json(cursor_view);
  const json::value& cursor_row = platform_row(cursor_view, "cursor");
  EXPECT_EQ(core::json_str(cursor_row, "status"), "connected") << core::write_json(cursor_view);
  EXPECT_EQ(core::json_str(cursor_row, "email"), "me@example.com");
  EXPECT_EQ(core::json_str(cursor_row, "label"), "Cursor-1");
  EXPECT_NE(read_text(fx.root / "cursor-accounts.json").find(R"("expires":4102444800000)"), std::string::npos);

  // The Cursor flow has finished by now, and the same `flow` entry next describes Copilot. The
  // user code checked below proves that the completed status belongs to this sign-in and is not
  // left over from the first.
  ASSERT_TRUE(core::member(ask(program, "beginSubscriptionSignIn", R"([{"platform":"copilot"}])"), "result"));
  const json::value copilot_view = view_after_flow(program, 30s);
  EXPECT_EQ(core::json_str(core::member_or_null(copilot_view, "flow"), "userCode"), "WXYZ-0000");
  EXPECT_EQ(core::json_str(core::member_or_null(copilot_view, "flow"), "status"), "complete") << core::write_json(copilot_view);
  const json::value& copilot_row = platform_row(copilot_view, "copilot");
  EXPECT_EQ(core::json_str(copilot_row, "status"), "connected") << core::write_json(copilot_view);
  EXPECT_EQ(core::json_str(copilot_row, "label"), "Copilot-hubber");
  // The token answer names no API address, so the stored one has to come from the test endpoint.
  // The closing quote in the searched text rules out a longer path after /v1.
  EXPECT_NE(read_text(fx.root / "copilot-accounts.json").find(R"("api":")" + fx.upstream.url("/v1") + "\""),
            std::string::npos)
      << read_text(fx.root / "copilot-accounts.json");
  EXPECT_EQ(program.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::app
