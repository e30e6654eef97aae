// Grok accounts through the real program in isolated line mode: the fake Grok
// Build (qel-fake-grok) as the test command and a fake Grok service on 127.0.0.1
// as the test endpoint.

#include <filesystem>
#include <string>

#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::read_text;
using test::write_text;

constexpr const char* kAccountId = "grok-0123456789abcdef0123456789abcdef0123";

const json::value& result_of(const json::value& answer) { return core::member_or_null(answer, "result"); }

// A data folder made the program's own by a first run, with one registration
// whose login lasts long enough to need no renewal.
struct GrokProgramFixture {
  test::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "run";
  fs::path home = root / "grok-accounts" / kAccountId;
  test::FakeUpstream upstream;

  GrokProgramFixture() {
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                   R"({"requestId":1,"method":"getState","args":[]})" "\n");
    EXPECT_EQ(first.exit_code, 0) << first.err;
    fs::create_directories(home);
    write_text(home / "auth.json",
               R"({"default":{"key":"grok-key","expires_at":"2099-01-01T00:00:00Z","email":"g@example.com"}})");
    write_text(home / "settings.json", "{}");
    write_text(root / "grok-accounts" / "accounts.json",
               std::string(R"([{"id":")") + kAccountId + R"(","label":"Grok-1","email":"g@example.com"}])");
  }

  test::RunningProgram start() {
    return test::RunningProgram(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc", "--subscription-test-endpoint",
                                                  upstream.url("/"), "--subscription-test-grok-cli", QV_FAKE_GROK});
  }
};

json::value grok_row(const json::value& view) {
  if (const json::array* rows = core::as_array(core::member(result_of(view), "accounts"))) {
    for (const json::value& row : *rows) {
      if (core::json_str(row, "platform") == "grok") return row;
    }
  }
  return nullptr;
}

TEST(GrokAccountsProgram, UsageRecordsTheUnusedCreditShareWithGrokBuildsIdentity) {
  GrokProgramFixture fx;
  fx.upstream.answer("GET", "/grok/v1/billing",
                     test::FakeAnswer::json(200, R"({"config":{"creditUsagePercent":35,)"
                                                 R"("currentPeriod":{"end":"2099-12-31T00:00:00Z"},)"
                                                 R"("billingPeriodEnd":"2099-06-01T00:00:00Z"}})"));
  auto program = fx.start();
  const json::value refreshed = ask(program, "refreshSubscriptionUsage", R"([{"platform":"grok"}])");
  EXPECT_EQ(core::member(refreshed, "error"), nullptr) << core::write_json(refreshed);
  const json::value row = grok_row(ask(program, "getSubscriptionAccounts", "[]"));
  EXPECT_EQ(core::as_number(core::at_path(row, {"quota", "remainingPercent"})), 65.0) << core::write_json(row);
  EXPECT_EQ(core::as_unsigned(core::at_path(row, {"quota", "resetsAt"})), 4102358400u);
  const auto requests = fx.upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.target, "/grok/v1/billing?format=credits");
  EXPECT_EQ(request.header("authorization"), "Bearer grok-key");
  EXPECT_EQ(request.header("x-grok-client-version"), "0.9.12");
  EXPECT_EQ(request.header("x-grok-client-mode"), "headless");
  EXPECT_TRUE(request.header("user-agent").starts_with("grok-shell/0.9.12 (linux; ")) << request.header("user-agent");
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST(GrokAccountsProgram, SignOutDeletesOnlyTheLoginAndKeepsTheRow) {
  GrokProgramFixture fx;
  auto program = fx.start();
  EXPECT_EQ(core::json_str(grok_row(ask(program, "getSubscriptionAccounts", "[]")), "status"), "connected");
  const json::value answer = ask(program, "signOutSubscriptionAccount", std::string("[\"") + kAccountId + "\"]");
  EXPECT_EQ(core::json_str(result_of(answer), "warning"), accounts::msg::kGrokSignOutWarning)
      << core::write_json(answer);
  EXPECT_FALSE(fs::exists(fx.home / "auth.json"));
  EXPECT_EQ(read_text(fx.home / "settings.json"), "{}");
  const json::value row = grok_row(ask(program, "getSubscriptionAccounts", "[]"));
  EXPECT_EQ(core::json_str(row, "status"), "signed-out") << core::write_json(row);
  EXPECT_EQ(core::json_str(row, "label"), "Grok-1");
  EXPECT_EQ(program.wait().exit_code, 0);
}

// A rename reaches Grok's own registration list, which the view then shows.
TEST(GrokAccountsProgram, RenameWritesTheRegistrationList) {
  GrokProgramFixture fx;
  auto program = fx.start();
  const json::value answer =
      ask(program, "renameSubscriptionAccount", std::string("[{\"accountId\":\"") + kAccountId + "\",\"label\":\" 工作 \"}]");
  EXPECT_EQ(core::member(answer, "error"), nullptr) << core::write_json(answer);
  EXPECT_NE(read_text(fx.root / "grok-accounts" / "accounts.json").find("\"label\":\"工作\""), std::string::npos);
  EXPECT_EQ(core::json_str(grok_row(ask(program, "getSubscriptionAccounts", "[]")), "label"), "工作");
  EXPECT_EQ(program.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::app
