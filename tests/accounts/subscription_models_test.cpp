// The model list of a subscription connection over two ChatGPT accounts, with a
// stand-in for the client integration's catalogue request.

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "accounts/subscription_models.hpp"
#include "accounts/subscription_stores.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace qv::accounts {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Runs one coroutine to its end on an io_context of its own. io.run() returns only when no work is
// left, so the future is ready by the time get() is called, and an exception that left the
// coroutine is thrown again there and fails the test.
template <typename T>
T run(net::Awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

// Nearly every text field is built from the id, so a value taken from the wrong account shows up
// in a comparison: "acct-1" gives "access-acct-1" and "cg-acct-1".
Account vault_account(const std::string& id) {
  Account account;
  account.id = id;
  account.label = id;
  account.subject = "sub-" + id;
  account.email = id + "@example.com";
  account.clientId = "client";
  account.access = "access-" + id;
  account.refresh = "refresh-" + id;
  account.expires = 4'000'000'000;
  account.chatgptAccountId = "cg-" + id;
  return account;
}

struct ModelsFixture {
  test::TempDir dir;
  std::shared_ptr<SubscriptionStores> stores = std::make_shared<SubscriptionStores>();
  core::Provider connection;
  int asked = 0;
  std::string asked_for;       // the account of the last catalogue request
  // Stays at -1 until a request is made, which keeps "never asked" apart from 0, "asked while
  // nothing was counted as in flight".
  long active_while_asked = -1;  // the account's requests in flight during the request
  std::expected<json::value, std::string> answer = json::value(nullptr);

  ModelsFixture() {
    stores->data_root = dir.path();
    stores->vault_path = dir / "subscription-accounts.json";
    stores->vault = new_vault();
    stores->auth_base = "http://127.0.0.1:9";
    stores->api_base = "http://127.0.0.1:9/v1";
    stores->vault.accounts = {vault_account("acct-1"), vault_account("acct-2")};
    // The order puts acct-1 ahead of the connection's own account. A fetch that asks for acct-1
    // therefore shows that the routing made the choice, not the connection.
    stores->routing->policies["chatgpt"].accountOrder = {"acct-1", "acct-2"};
    connection.id = "c1";
    // The connection's own account is never filtered by its model set, so it comes second.
    connection.subscription_account_id = "acct-2";
    // The closure is kept in stores, so its captured this stays valid while the coroutine runs.
    // Folder and account are taken by value and live in the coroutine's own frame.
    stores->fetch_subscription_model_catalog =
        [this](SubscriptionStores& s, std::filesystem::path folder,
               core::Provider account) -> net::Awaitable<std::expected<json::value, std::string>> {
      ++asked;
      EXPECT_EQ(folder, dir.path());
      asked_for = account.subscription_account_id;
      // The routing state is read under its mutex, and nothing is awaited while the lock is held.
      std::lock_guard lock(s.routing->state_mutex);
      auto active = s.routing->state.activeRequests.find(asked_for);
      active_while_asked = active == s.routing->state.activeRequests.end() ? 0 : long(active->second);
      co_return answer;
    };
  }

  std::expected<json::value, std::string> fetch() { return run(fetch_subscription_models(*stores, connection)); }
  RoutingState& state() { return stores->routing->state; }
  // An account without an entry counts as 0, so the tests accept a release that erases the entry
  // as well as one that leaves a zero. No lock is needed because run() has finished by then.
  std::uint64_t active(const std::string& id) {
    auto found = state().activeRequests.find(id);
    return found == state().activeRequests.end() ? 0 : found->second;
  }
};

TEST(SubscriptionModels, TheChosenAccountRemembersItsModelsAndTheRoutingSkipsItForOthers) {
  ModelsFixture fx;
  // Only entries with a string id enter the model set: the number 7 and the entry without an id
  // are passed over, which leaves gpt-a and gpt-b. The returned catalogue still holds all four
  // entries.
  fx.answer = core::parse_json(R"([{"id":"gpt-a"},{"id":7},{"name":"no id"},{"id":"gpt-b"}])").value();
  auto models = fx.fetch();
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(*models, *fx.answer) << "the catalogue comes back unchanged";
  EXPECT_EQ(fx.asked_for, "acct-1");
  EXPECT_EQ(fx.active_while_asked, 1) << "the chosen account is in use during the fetch";
  EXPECT_EQ(fx.active("acct-1"), 0u);
  EXPECT_EQ(fx.state().modelSets.at("acct-1"), (std::unordered_set<std::string>{"gpt-a", "gpt-b"}));

  const json::value view = core::parse_json(
      R"({"accounts":[{"id":"acct-1","status":"connected"},{"id":"acct-2","status":"connected"}]})").value();
  // acct-1 comes first in the order, but its remembered set {gpt-a, gpt-b} lacks gpt-z, so the
  // choice moves on to acct-2.
  auto lacking = select_subscription_account(fx.stores->routing, SelectionRequest{"acct-2", &view, "", "gpt-z", {}});
  ASSERT_TRUE(lacking) << lacking.error();
  EXPECT_EQ(lacking->account_id(), "acct-2") << "an account whose known models lack the one asked for is skipped";
  // The first selection is handed back before the next one, so acct-2 is not still held when the
  // second choice is made.
  lacking->release();
  // gpt-b is in the remembered set, so the order decides again and acct-1 wins.
  auto offered = select_subscription_account(fx.stores->routing, SelectionRequest{"acct-2", &view, "", "gpt-b", {}});
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->account_id(), "acct-1");
}

TEST(SubscriptionModels, FailuresAndOtherAnswersKeepTheEarlierModelSetAndReleaseTheAccount) {
  ModelsFixture fx;
  // A set from an earlier fetch is put in place so that a wrongly emptied or replaced set can be
  // told from one that was left alone.
  fx.state().modelSets["acct-1"] = {"gpt-old"};
  fx.answer = std::unexpected(std::string("订阅模型目录请求失败"));
  auto failed = fx.fetch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "订阅模型目录请求失败");
  // An object is not taken as a model list, even with an array under "data". The fetch succeeds
  // and passes it on, but the remembered set stays.
  fx.answer = json::value(json::object{{"data", json::array{}}});
  auto other = fx.fetch();
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->is_object());
  // Both fetches reached the catalogue, so the unchanged set is not the result of a skipped
  // request.
  EXPECT_EQ(fx.asked, 2);
  EXPECT_EQ(fx.state().modelSets.at("acct-1"), std::unordered_set<std::string>{"gpt-old"});
  EXPECT_EQ(fx.active("acct-1"), 0u);
}

TEST(SubscriptionModels, NoUsableAccountGivesTheSelectionsMessageAndFetchesNothing) {
  ModelsFixture fx;
  // The policy still lists both ids. An order that names accounts the vault no longer holds must
  // not make them usable.
  fx.stores->vault.accounts.clear();
  auto none = fx.fetch();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "此订阅暂无可用账号，请检查登录和套餐用量");
  EXPECT_EQ(fx.asked, 0);
}

}  // namespace
}  // namespace qv::accounts
