// Signing a ChatGPT account out against a fake authorization service: only a 200
// from the service's own revocation endpoint confirms, and the local sign-out
// happens whatever the service says.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>

#include "accounts/messages.hpp"
#include "accounts/oauth_login.hpp"
#include "accounts/sign_out.hpp"
#include "accounts/subscription_stores.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace qv::accounts {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

template <typename T>
T run(asio::io_context& io, net::Awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // Needed for the second call on the same context, as in the last test: run() leaves the context
  // stopped, and a stopped one would not run the new coroutine.
  io.restart();
  io.run();
  return future.get();
}

// One signed-in account in memory, with both tokens filled in, so that an empty refresh token
// afterwards shows that the sign-out cleared it.
std::shared_ptr<SubscriptionStores> stores_with_account(const std::filesystem::path& folder, std::string auth_base) {
  auto stores = std::make_shared<SubscriptionStores>();
  stores->vault_path = folder / "subscription-accounts.json";
  stores->auth_base = std::move(auth_base);
  stores->vault = new_vault();
  Account account;
  account.id = "acct-1";
  account.subject = "user-1";
  account.clientId = "client-1";
  account.access = "access";
  account.refresh = "refresh";
  stores->vault.accounts.push_back(account);
  return stores;
}

TEST(OauthSignOut, OnlyAConfirmedRevocationAtTheServiceItselfCounts) {
  struct Case {
    std::string name;
    std::string endpoint;  // "{base}" stands for the fake service
    int status;
    bool revoked;
    // Whether a request reached /revoke at all. It separates an answer that doesn't confirm (204,
    // called) from an endpoint refused beforehand (not called).
    bool called;
  };
  // The last three rows have the fake ready to answer 200, so revoked can be false there only
  // because the endpoint itself was turned down.
  const std::vector<Case> cases = {
      {"200 confirms", "{base}/revoke", 200, true, true},
      {"204 does not", "{base}/revoke", 204, false, true},
      {"another host", "http://localhost:{port}/revoke", 200, false, false},
      {"with a user", "http://me@127.0.0.1:{port}/revoke", 200, false, false},
      {"with a query", "{base}/revoke?x=1", 200, false, false},
  };
  for (const Case& test : cases) {
    test::TempDir dir;
    test::FakeUpstream upstream;
    std::string base = upstream.url("/");
    while (base.ends_with('/')) base.pop_back();
    std::string endpoint = test.endpoint;
    // Both placeholders are six characters long, which is the 6 in the two replace calls. The rows
    // with {port} spell out the host themselves but keep the fake's port, so that a request sent
    // there by mistake could still show up in its list.
    if (auto at = endpoint.find("{base}"); at != std::string::npos) endpoint.replace(at, 6, base);
    if (auto at = endpoint.find("{port}"); at != std::string::npos) {
      endpoint.replace(at, 6, std::to_string(upstream.port()));
    }
    // The sign-out learns the revocation address from this discovery document, which is how each
    // row gets its endpoint in.
    upstream.answer("GET", "/.well-known/openid-configuration",
                    test::FakeAnswer::json(200, core::write_json(json::object{{"revocation_endpoint", endpoint}})));
    upstream.answer("POST", "/revoke", test::FakeAnswer::json(test.status, "{}"));
    auto stores = stores_with_account(dir.path(), base);

    asio::io_context io;
    auto answer = run(io, sign_out_subscription_account(*stores, json::value("acct-1")));
    ASSERT_TRUE(answer) << test.name << ": " << answer.error();
    EXPECT_EQ(core::member_or_null(*answer, "revoked"), json::value(test.revoked)) << test.name;
    EXPECT_EQ(core::json_str(*answer, "warning"), test.revoked ? "" : msg::kSignOutUnconfirmedWarning) << test.name;
    bool called = false;
    // A prefix match, so that a call to /revoke?x=1 would be counted too.
    for (const auto& request : upstream.requests()) called = called || request.target.starts_with("/revoke");
    EXPECT_EQ(called, test.called) << test.name;
    // Checked in every row: the local sign-out doesn't depend on what the service answered or
    // whether it was asked.
    EXPECT_TRUE(stores->vault.accounts[0].refresh.empty()) << test.name;
    EXPECT_TRUE(stores->vault.accounts[0].needsLogin) << test.name;
  }
}

TEST(OauthSignOut, WithoutTheServiceTheAccountIsSignedOutAndItsSignInCancelled) {
  test::TempDir dir;
  // Nothing listens on port 9 of the loopback address.
  auto stores = stores_with_account(dir.path(), "http://127.0.0.1:9");
  asio::io_context io;
  // Opens a sign-in that is still waiting, so that the sign-out has one to cancel. Starting it
  // succeeds although no service can be reached.
  ASSERT_TRUE(run(io, start_chatgpt_oauth_login(stores, "acct-1")));
  auto answer = run(io, sign_out_subscription_account(*stores, json::value("acct-1")));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(core::json_str(*answer, "warning"), msg::kSignOutUnconfirmedWarning);
  // Signing out also ends the open sign-in for the account.
  EXPECT_EQ(stores->login_flow->status, "cancelled");
  EXPECT_TRUE(stores->vault.accounts[0].refresh.empty());
}

}  // namespace
}  // namespace qv::accounts
