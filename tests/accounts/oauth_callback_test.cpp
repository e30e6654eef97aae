// The callback of a ChatGPT sign-in against a fake authorization service: an
// account signed in again keeps its id and loses its "sign in again" cooldown.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>

#include "accounts/messages.hpp"
#include "accounts/oauth_login.hpp"
#include "accounts/subscription_stores.hpp"
#include "core/json.hpp"
#include "support/fake_upstream.hpp"
#include "support/id_token_signer.hpp"
#include "support/temp_dir.hpp"

namespace qv::accounts {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

template <typename T>
T run(asio::io_context& io, net::Awaitable<T> task) {
  // With use_future the coroutine's result, or an exception it throws, lands in the future, and
  // get() below returns or rethrows it in the test body.
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // A context whose run() has used up its work stays stopped. Without restart() the second call on
  // the same io would return from run() at once, and get() would wait for ever.
  io.restart();
  io.run();
  return future.get();
}

TEST(OauthCallback, SigningInAgainKeepsTheAccountAndDropsItsSignInCooldown) {
  test::TempDir dir;
  test::FakeUpstream upstream;
  test::IdTokenSigner signer;
  upstream.answer("GET", "/.well-known/jwks.json", test::FakeAnswer::json(200, signer.key_set()));

  auto stores = std::make_shared<SubscriptionStores>();
  stores->vault_path = dir / "subscription-accounts.json";
  stores->auth_base = upstream.url("/");
  while (stores->auth_base.ends_with('/')) stores->auth_base.pop_back();
  stores->vault = new_vault();
  // The account starts out signed out: needsLogin is set here and a sign-in cooldown is added
  // below, so the checks at the end hold only if the callback clears both.
  Account stored;
  stored.id = "acct-1";
  stored.label = "Work";
  stored.subject = "user-1";
  stored.clientId = "client-1";
  stored.needsLogin = true;
  stores->vault.accounts.push_back(stored);
  stores->routing->state.cooldowns["acct-1"] = Cooldown{4'000'000'000, msg::kReasonSignInNeeded};

  asio::io_context io;
  auto started = run(io, start_chatgpt_oauth_login(stores, "acct-1"));
  ASSERT_TRUE(started) << started.error();
  // A copy, because the flow in the stores changes when the callback completes, while id, state
  // and nonce are needed again for the late call.
  const LoginFlow flow = *stores->login_flow;
  EXPECT_EQ(flow.status, "waiting");

  // The claims have to fit this very sign-in: iss repeats auth_base without its trailing slash,
  // aud is the client id stored with the account, and nonce comes from the flow just started. That
  // is why the token answer can be set up only after the start.
  json::object claims{{"iss", stores->auth_base}, {"aud", "client-1"}, {"sub", "user-1"},
                      {"exp", 4'000'000'000},      {"nonce", flow.nonce}};
  json::object answer{{"access_token", "a"},     {"refresh_token", "r"}, {"id_token", signer.token(claims)},
                      {"token_type", "bearer"},  {"expires_in", 3600},
                      {"scope", "resource.invoke chatgpt.tokens.use.direct"}};
  upstream.answer("POST", "/api/accounts/oauth/token", test::FakeAnswer::json(200, core::write_json(answer)));

  CallbackAnswer page = run(io, handle_oauth_callback(stores, flow.id, "code=c&state=" + flow.state));
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(stores->login_flow->status, "complete");
  EXPECT_EQ(stores->login_flow->accountId, "acct-1");
  // Still one account: the sign-in updated acct-1 in place and did not append a second entry for
  // user-1, and the label given earlier survived.
  ASSERT_EQ(stores->vault.accounts.size(), 1u);
  EXPECT_EQ(stores->vault.accounts[0].label, "Work");
  EXPECT_FALSE(stores->vault.accounts[0].needsLogin);
  EXPECT_FALSE(stores->routing->state.cooldowns.contains("acct-1"));

  // The same id, code and state once more. The flow is already complete, so the repeat gets the
  // message for a finished login.
  CallbackAnswer late = run(io, handle_oauth_callback(stores, flow.id, "code=c&state=" + flow.state));
  EXPECT_EQ(late.body, msg::kCallbackLoginOver);
}

}  // namespace
}  // namespace qv::accounts
