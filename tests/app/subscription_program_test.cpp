// The subscription operations of the real program in line mode over a Vault
// fixture, with a fake token service on 127.0.0.1 as every subscription service.

#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include "accounts/imported_accounts.hpp"
#include "accounts/vault.hpp"
#include "app/app.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "operations/window_dispatcher.hpp"
#include "support/fake_shell.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::ask;

// Accounts made here differ only in id and refresh token, so a difference in how the program
// treats two of them comes from one of those.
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
// A data folder that a first line-mode run made the program's own, then given a
// Vault and a routing file.
struct ProgramFixture {
  // Members are initialised in this order and root is built from dir, so dir has to stay ahead of
  // it.
  test::TempDir dir;
  std::filesystem::path root = dir / "run";
  test::FakeUpstream upstream;

  // The first run ends before the Vault and the routing file are written, so the program started
  // by a test meets them as files already in place.
  ProgramFixture() {
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                   R"({"requestId":1,"method":"getState","args":[]})" "\n");
    EXPECT_EQ(first.exit_code, 0) << first.err;
    accounts::Vault vault = accounts::new_vault();
    // The second account has no refresh token. The accounts view leaves it out, and the tests
    // expect a single row.
    vault.accounts = {account("acct-1", "refresh"), account("acct-gone", "")};
    test::write_text(root / "subscription-accounts.json", accounts::serialize_vault(vault));
    // "note" is a key of no routing policy; it is there to show that a policy write keeps what it
    // does not know.
    test::write_text(root / "subscription-routing.json", R"({"chatgpt":{"strategy":"exhaust","note":"mine"}})");
  }

  // The endpoint argument points the subscription services at the fake upstream, so a request the
  // program sends there shows up in upstream.requests(). The program name is not included; the
  // main-window test adds it itself.
  std::vector<std::string> arguments() const {
    return {"--vorna-root", root.string(), "--rpc", "--subscription-test-endpoint", upstream.url("/")};
  }

  test::RunningProgram start() { return test::RunningProgram(QV_PROGRAM_PATH, arguments()); }
};

TEST(SubscriptionProgram, AccountsViewListsTheVaultAccount) {
  ProgramFixture fixture;
  auto program = fixture.start();
  json::value answer = ask(program, "getSubscriptionAccounts", "[]");
  const json::value* view = core::member(answer, "result");
  ASSERT_TRUE(view) << core::write_json(answer);
  const json::array& rows = view->at("accounts").as_array();
  // A fatal check, because rows[0] is read next. The Vault holds two accounts, but only the one
  // with a refresh token is listed.
  ASSERT_EQ(rows.size(), 1u) << core::write_json(*view);
  EXPECT_EQ(rows[0].at("id"), json::value("acct-1"));
  EXPECT_EQ(rows[0].at("status"), json::value("connected"));
  // The key comes from the subject, the email and the ChatGPT account id, not from the Vault's own
  // id.
  EXPECT_EQ(rows[0].at("accountKey"), json::value(accounts::account_key("sub", "a@example.com", "cg")));
  // Comparing arrays also checks the order of the keys. The routing file names only "chatgpt", so
  // the view itself supplies the other five.
  json::array kinds;
  for (const auto& entry : view->at("routing").as_object()) kinds.emplace_back(entry.key());
  EXPECT_EQ(kinds, (json::array{"chatgpt", "chatgpt-official", "claude", "copilot", "cursor", "grok"}));
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST(SubscriptionProgram, RoutingPolicyWritesKeepOtherKeysAndRefuseOutsideEdits) {
  ProgramFixture fixture;
  auto program = fixture.start();
  // The policy is well formed but names an account of another platform, which gives a different
  // message from the invalid-policy one in the next test.
  json::value foreign = ask(program, "setSubscriptionRouting",
                            R"([{"platform":"cursor","policy":{"accountOrder":["claude-subscription-1"]}}])");
  EXPECT_EQ(core::json_str(foreign, "error"), "策略中的账号不属于此订阅");

  // The write merges into the stored policy: strategy turns from "exhaust" to "fixed", while
  // "note" stays.
  json::value written = ask(program, "setSubscriptionRouting",
                            R"([{"platform":"chatgpt","policy":{"strategy":"fixed","fixedAccountId":"acct-1"}}])");
  ASSERT_TRUE(core::is_true(core::member(written, "ok"))) << core::write_json(written);
  auto file = core::parse_json(test::read_text(fixture.root / "subscription-routing.json")).value();
  EXPECT_EQ(file.at("chatgpt").at("note"), json::value("mine"));
  EXPECT_EQ(file.at("chatgpt").at("strategy"), json::value("fixed"));

  // Changes the file behind the running program, which has just written it. The next write has to
  // notice that and leave these bytes alone, even though its policy is valid.
  const std::string edited = R"({"chatgpt":{"strategy":"balanced"}})";
  test::write_text(fixture.root / "subscription-routing.json", edited);
  json::value refused =
      ask(program, "setSubscriptionRouting", R"([{"platform":"chatgpt","policy":{"strategy":"exhaust"}}])");
  EXPECT_EQ(core::json_str(refused, "error"), "账号策略已在外部修改，原文件已保留。请重新打开应用后重试。");
  EXPECT_EQ(test::read_text(fixture.root / "subscription-routing.json"), edited);

  // The idempotency key is 35 characters long. The main-window test sends 36 characters with an
  // empty creditId and gets the same message.
  json::value credit = ask(program, "consumeOfficialChatgptResetCredit",
                           R"([{"accountId":"official-chatgpt-1","creditId":"c","idempotencyKey":")" +
                               std::string(35, 'a') + R"("}])");
  EXPECT_EQ(core::json_str(credit, "error"), "请选择重置卡后重试");
  EXPECT_TRUE(ask(program, "getSubscriptionNotices", "[]").at("result").as_array().empty());
  EXPECT_EQ(program.wait().exit_code, 0);
  // Read after the program has ended, so no late request can be missed: the refusals were decided
  // without asking the service.
  EXPECT_TRUE(fixture.upstream.requests().empty());
}

// Every policy the operation cannot take is refused in the page's words, whatever the
// strict reader found wrong with it, and before its accounts are looked at.
TEST(SubscriptionProgram, RoutingPoliciesThatCannotBeTakenAreInvalidInOneWord) {
  ProgramFixture fixture;
  // Compared byte for byte once the program has ended, so a refused policy may not even reformat
  // the file.
  const std::string before = test::read_text(fixture.root / "subscription-routing.json");
  auto program = fixture.start();
  // The cases cover wrong types, a list or a string in place of the policy, no policy at all, and
  // a platform without routing. The last one joins an unknown strategy with a foreign account; it
  // gets the invalid message and not the foreign-account one, which shows that the policy is
  // checked first.
  for (const char* args : {
           R"([{"platform":"chatgpt","policy":{"strategy":7}}])",
           R"([{"platform":"chatgpt","policy":{"fixedAccountId":["acct-1"]}}])",
           R"([{"platform":"chatgpt","policy":{"excludedAccountIds":"acct-1"}}])",
           R"([{"platform":"chatgpt","policy":{"accountOrder":["acct-1",2]}}])",
           R"([{"platform":"chatgpt","policy":["exhaust","","",[],"extra"]}])",
           R"([{"platform":"chatgpt","policy":"exhaust"}])",
           R"([{"platform":"chatgpt"}])",
           R"([{"platform":"gemini","policy":{"accountOrder":["acct-1"]}}])",
           R"([{"platform":"gemini","policy":{"strategy":"fixed","fixedAccountId":"acct-1"}}])",
           R"([{"platform":"chatgpt","policy":{"strategy":"fastest","accountOrder":["claude-subscription-1"]}}])",
       }) {
    // A non-fatal check that prints its arguments, so one wrong answer does not hide the remaining
    // cases.
    EXPECT_EQ(core::json_str(ask(program, "setSubscriptionRouting", args), "error"), "无效账号策略") << args;
  }
  EXPECT_EQ(program.wait().exit_code, 0);
  EXPECT_EQ(test::read_text(fixture.root / "subscription-routing.json"), before);
}

TEST(SubscriptionProgram, MainWindowPerformsTheAccountsViewAndTheCreditCheckItself) {
  ProgramFixture fixture;
  // CommandLine expects the program name as its first word, whereas RunningProgram takes the path
  // separately.
  std::vector<std::string> words{"qel-vask"};
  for (const std::string& word : fixture.arguments()) words.push_back(word);
  auto app = App::open(fixture.root, core::CommandLine(words));
  ASSERT_TRUE(app) << app.error();
  test::FakeShell shell;
  // Each call runs its own io_context to the end, so nothing is pending when the answer is read
  // and the shell is checked.
  auto call = [&](std::string name, json::array args) {
    boost::asio::io_context runtime;
    auto answer = boost::asio::co_spawn(runtime,
                                        operations::vorna_rpc((*app)->registries(), shell, "main", (*app)->core(),
                                                              (*app)->subsystems(), std::move(name), std::move(args)),
                                        boost::asio::use_future);
    runtime.run();
    return answer.get();
  };

  auto view = call("getSubscriptionAccounts", {});
  ASSERT_TRUE(view) << view.error();
  ASSERT_EQ(view->at("accounts").as_array().size(), 1u);
  EXPECT_EQ(view->at("accounts").at(0).at("id"), json::value("acct-1"));
  // Here the key has 36 characters and the creditId is empty, and the refusal is the one that line
  // mode gives.
  auto credit = call("consumeOfficialChatgptResetCredit",
                     {json::object{{"accountId", "official-chatgpt-1"}, {"creditId", ""},
                                   {"idempotencyKey", std::string(36, 'a')}}});
  ASSERT_FALSE(credit);
  EXPECT_EQ(credit.error(), "请选择重置卡后重试");
  // Both are the window's own arms: neither goes through the core path, which publishes the tray.
  EXPECT_TRUE(shell.tray.empty());
  EXPECT_TRUE(fixture.upstream.requests().empty());
}

}  // namespace
}  // namespace qv::app
