// The subscription operations of the real program in line mode over a Vault
// fixture, with a fake token service on 127.0.0.1 as every subscription service.

#include <chrono>
#include <string>

#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include "accounts/vault.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

accounts::Account account(std::string id, std::string refresh) {
  accounts::Account a;
  a.id = std::move(id);
  a.label = "Work";
  a.subject = "sub";
  a.email = "a@example.com";
  a.clientId = "client";
  a.access = "access";
  a.refresh = std::move(refresh);
  a.expires = 4'000'000'000;
  a.chatgptAccountId = "cg";
  return a;
}

// Sends one request and gives its answer line as JSON.
json::value ask(test::RunningProgram& program, const std::string& method, const std::string& args) {
  program.write_input(R"({"requestId":1,"method":")" + method + R"(","args":)" + args + "}\n");
  auto line = program.read_output_line(20s);
  if (!line) return nullptr;
  return core::parse_json(*line).value_or(nullptr);
}

struct ProgramFixture {
  test::TempDir dir;
  test::FakeUpstream upstream;

  ProgramFixture() {
    accounts::Vault vault = accounts::new_vault();
    vault.accounts = {account("acct-1", "refresh"), account("acct-gone", "")};
    test::write_text(dir / "subscription-accounts.json", accounts::serialize_vault(vault));
    test::write_text(dir / "subscription-routing.json", R"({"chatgpt":{"strategy":"exhaust","note":"mine"}})");
  }

  test::RunningProgram start() {
    return test::RunningProgram(QV_PROGRAM_PATH, {"--vorna-root", dir.path().string(), "--rpc",
                                                  "--subscription-test-endpoint", upstream.url("/")});
  }
};

TEST(SubscriptionProgram, AccountsViewListsTheVaultAccount) {
  ProgramFixture fixture;
  auto program = fixture.start();
  json::value answer = ask(program, "getSubscriptionAccounts", "[]");
  const json::value* view = core::member(answer, "result");
  ASSERT_TRUE(view) << core::write_json(answer);
  const json::array& rows = view->at("accounts").as_array();
  ASSERT_EQ(rows.size(), 1u) << core::write_json(*view);
  EXPECT_EQ(rows[0].at("id"), json::value("acct-1"));
  EXPECT_EQ(rows[0].at("status"), json::value("connected"));
  EXPECT_EQ(core::json_str(rows[0], "accountKey").size(), 64u);
  EXPECT_EQ(view->at("routing").as_object().size(), 6u);
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST(SubscriptionProgram, RoutingPolicyWritesKeepOtherKeysAndRefuseOutsideEdits) {
  ProgramFixture fixture;
  auto program = fixture.start();
  json::value foreign = ask(program, "setSubscriptionRouting",
                            R"([{"platform":"cursor","policy":{"accountOrder":["claude-subscription-1"]}}])");
  EXPECT_EQ(core::json_str(foreign, "error"), "策略中的账号不属于此订阅");

  json::value written = ask(program, "setSubscriptionRouting",
                            R"([{"platform":"chatgpt","policy":{"strategy":"fixed","fixedAccountId":"acct-1"}}])");
  ASSERT_TRUE(core::is_true(core::member(written, "ok"))) << core::write_json(written);
  auto file = core::parse_json(test::read_text(fixture.dir / "subscription-routing.json")).value();
  EXPECT_EQ(file.at("chatgpt").at("note"), json::value("mine"));
  EXPECT_EQ(file.at("chatgpt").at("strategy"), json::value("fixed"));

  const std::string edited = R"({"chatgpt":{"strategy":"balanced"}})";
  test::write_text(fixture.dir / "subscription-routing.json", edited);
  json::value refused =
      ask(program, "setSubscriptionRouting", R"([{"platform":"chatgpt","policy":{"strategy":"exhaust"}}])");
  EXPECT_EQ(core::json_str(refused, "error"), "账号策略已在外部修改，原文件已保留。请重新打开应用后重试。");
  EXPECT_EQ(test::read_text(fixture.dir / "subscription-routing.json"), edited);

  json::value credit = ask(program, "consumeOfficialChatgptResetCredit",
                           R"([{"accountId":"official-chatgpt-1","creditId":"c","idempotencyKey":")" +
                               std::string(35, 'a') + R"("}])");
  EXPECT_EQ(core::json_str(credit, "error"), "请选择重置卡后重试");
  EXPECT_TRUE(ask(program, "getSubscriptionNotices", "[]").at("result").as_array().empty());
  EXPECT_EQ(program.wait().exit_code, 0);
  EXPECT_TRUE(fixture.upstream.requests().empty());
}

}  // namespace
}  // namespace qv::app
