// The native-auth binding: its strict JSON form, its checks against settings.json
// on disk, and the token for it, against real data folders and a fake token
// service on 127.0.0.1.

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include "accounts/credentials.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/vault.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "signin/native_auth_binding.hpp"
#include "signin/native_auth_messages.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace qv::signin {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kTokenPath = "/api/accounts/oauth/token";

// Drives the coroutine to its end on the calling thread, in slices of at most 10 ms. The hook runs
// after every slice on that same thread, so it can change files or open a gate while the work
// waits on a socket, without locking. The loop has no time limit of its own: work that never
// finishes hangs the test. An exception thrown by the work comes out of future.get().
template <typename T>
T run(net::Awaitable<T> work, const std::function<void()>& between = {}) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  while (future.wait_for(0s) != std::future_status::ready) {
    io.run_one_for(10ms);
    if (between) between();
  }
  return future.get();
}

// The tokens are derived from the id, so a test can tell whose token it was given: "acct-1" holds
// "access-of-acct-1". The expiry is in Unix seconds.
accounts::Account vault_account(std::string id, std::uint64_t expires) {
  accounts::Account account;
  account.id = std::move(id);
  account.label = "Work";
  account.subject = "sub-" + account.id;
  account.email = "a@example.com";
  account.clientId = "client-1";
  account.access = "access-of-" + account.id;
  account.refresh = "refresh-of-" + account.id;
  account.idToken = "kept.id.token";
  account.expires = expires;
  account.chatgptAccountId = "cg-" + account.id;
  return account;
}

// A data folder with two ChatGPT OAuth accounts and settings.json holding one
// connection per account, each with its stored binding.
struct Folder {
  test::TempDir dir;
  // Declared before the stores, so it is destroyed after them; the stores are loaded with its
  // address.
  test::FakeUpstream upstream;
  std::shared_ptr<accounts::SubscriptionStores> stores;

  // The default expiry, an hour ahead, keeps the stored access token usable as it is, while tests
  // that need a refresh pass one a few seconds ahead. The order matters: the vault must be on disk
  // before the stores load, and the stores must exist before binding_of can build what
  // settings.json holds.
  explicit Folder(std::uint64_t expires = core::now_unix_secs() + 3600) {
    accounts::Vault vault = accounts::new_vault();
    vault.accounts = {vault_account("acct-1", expires), vault_account("acct-2", expires)};
    test::write_text(dir / "subscription-accounts.json", accounts::serialize_vault(vault));
    const core::CommandLine line({"qel-vask", "--vorna-root", dir.path().string(), "--rpc",
                                  "--subscription-test-endpoint", upstream.url("/")});
    auto loaded = accounts::load_subscription_stores(dir.path(), true, line);
    // The message is evaluated on failure alone, so error() is not read from a successful result.
    EXPECT_TRUE(loaded) << loaded.error();
    stores = std::move(*loaded);
    write_settings({connection("c1", "acct-1", binding_of("c1", "acct-1")),
                    connection("c2", "acct-2", binding_of("c2", "acct-2"))});
  }

  // Goes through the real builder, so the result equals what the code under test would build for
  // the same pair. The pair need not be in settings.json: a test can ask for c1 with acct-2 while
  // the disk still says acct-1.
  Binding binding_of(std::string connection_id, std::string account_id) const {
    core::Provider provider;
    provider.id = std::move(connection_id);
    provider.subscription_account_id = std::move(account_id);
    auto built = run(build_native_auth_binding(*stores, provider));
    EXPECT_TRUE(built) << built.error();
    return *built;
  }

  // The account and the stored binding are separate arguments so that a test can write a
  // connection whose two halves disagree.
  static json::object connection(std::string id, std::string account, const Binding& stored) {
    return json::object{{"id", id}, {"subscriptionAccountId", account}, {"nativeAuthBinding", binding_to_json(stored)}};
  }

  // Replaces the whole file, so a connection left out of the array no longer exists on disk.
  void write_settings(json::array connections) const {
    test::write_text(dir / "settings.json", core::write_json(json::object{{"connections", std::move(connections)}}));
  }

  // Counts from the start of the folder, so requests made while it was set up would show here too.
  std::size_t token_posts() const {
    std::size_t count = 0;
    for (const auto& request : upstream.requests()) count += request.target == kTokenPath ? 1 : 0;
    return count;
  }
};

TEST(NativeAuthBinding, StrictReaderAndBothWrittenForms) {
  // The headers are given as b, then A, so that the sorting in the written forms below can be
  // seen.
  const std::string good = R"({"connectionId":"c","accountId":"a","baseUrl":"u","headers":{"b":"2","A":"1"}})";
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {good, true},
      {R"({"headers":{},"baseUrl":"u","accountId":"a","connectionId":"c"})", true},
      {R"({"connectionId":"c","accountId":"a","baseUrl":"u"})", false},
      {R"({"connectionId":"c","accountId":"a","baseUrl":"u","headers":{},"extra":1})", false},
      {R"({"connectionId":"c","connectionId":"c","accountId":"a","baseUrl":"u","headers":{}})", false},
      {R"({"connectionId":"c","accountId":"a","baseUrl":"u","headers":{"x":"1","x":"2"}})", false},
      {R"({"connectionId":"c","accountId":"a","baseUrl":"u","headers":{"x":1}})", false},
      {R"({"connectionId":"c","accountId":"a","baseUrl":"u","headers":[]})", false},
      {R"({"connectionId":1,"accountId":"a","baseUrl":"u","headers":{}})", false},
      {R"(["c","a","u",{}])", false},
  };
  // The four keys may come in any order, but a missing, repeated or additional one fails, as does
  // a repeated header name or a header value that is not a string.
  for (const auto& c : cases) EXPECT_EQ(parse_binding(c.text).has_value(), c.valid) << c.text;

  const Binding binding = parse_binding(good).value();
  // The record form has a fixed key order with connectionId first, whereas the settings form below
  // sorts its keys by name. Both put header A before b, in byte order. Changing either order
  // breaks these exact comparisons.
  EXPECT_EQ(binding_record_text(binding),
            R"({"connectionId":"c","accountId":"a","baseUrl":"u","headers":{"A":"1","b":"2"}})");
  EXPECT_EQ(core::write_json(binding_to_json(binding)),
            R"({"accountId":"a","baseUrl":"u","connectionId":"c","headers":{"A":"1","b":"2"}})");
  EXPECT_EQ(parse_binding(binding_record_text(binding)).value(), binding);

  // A stored binding with a fifth key loses the reader's own detail.
  json::object kept{{"nativeAuthBinding", json::object{{"connectionId", "c"}, {"accountId", "a"}, {"baseUrl", "u"},
                                                        {"headers", json::object{}}, {"x", 1}}}};
  EXPECT_EQ(read_native_auth_binding(kept).error(), msg::kBindingInvalid);
  // A missing binding has its own error, distinct from one that is present but malformed.
  EXPECT_EQ(read_native_auth_binding(json::object{}).error(), msg::kBindingMissing);
}

TEST(NativeAuthBinding, CapablePlatformsAndUsableTokens) {
  for (auto [id, capable] : {std::pair{"", false}, {"cursor-1", false}, {"claude-subscription-1", false},
                             {"official-chatgpt", true}, {"copilot-1", true}, {"grok-1", true}, {"acct-1", true}}) {
    EXPECT_EQ(is_native_auth_platform(id), capable) << id;
  }
  // The limit is inclusive: kMaxTokenBytes bytes pass and one more fails. Space, line feed and
  // 0x7f are refused, while bytes from 0x80 up are let through.
  for (auto [token, usable] : {std::pair{std::string(kMaxTokenBytes, 'a'), true},
                               {std::string(kMaxTokenBytes + 1, 'a'), false},
                               {std::string(), false},
                               {std::string("tok\n"), false},
                               {std::string("to k"), false},
                               {std::string("tok\x7f"), false},
                               {std::string("tok\x80\xff"), true}}) {
    EXPECT_EQ(token_is_usable(token), usable) << token.size();
  }
}

TEST(NativeAuthBinding, BuildAttachAndMatch) {
  Folder folder;
  const Binding oauth = folder.binding_of("c1", "acct-1");
  EXPECT_TRUE(oauth.headers.empty());
  // The binding must carry the same base address the stores give for that account.
  EXPECT_EQ(oauth.base_url, run(accounts::subscription_upstream_base(*folder.stores, "acct-1")).value());

  core::Provider claude;
  claude.id = "c3";
  claude.subscription_account_id = "claude-subscription-1";
  // For a platform without native auth, building is an error but attaching succeeds and leaves the
  // provider untouched, so a caller can attach to any connection without checking its platform
  // first.
  EXPECT_EQ(run(build_native_auth_binding(*folder.stores, claude)).error(), msg::kNoNativeAuth);
  ASSERT_TRUE(run(attach_native_auth_binding(*folder.stores, claude)));
  EXPECT_TRUE(claude.kept.empty());
  EXPECT_FALSE(binding_matches_connection(claude));

  core::Provider provider;
  provider.id = "c1";
  provider.subscription_account_id = "acct-1";
  // A plain string is no binding object, so it matches nothing, and attaching has to overwrite it
  // rather than keep it.
  provider.kept["nativeAuthBinding"] = "stale";
  EXPECT_FALSE(binding_matches_connection(provider));
  ASSERT_TRUE(run(attach_native_auth_binding(*folder.stores, provider)));
  EXPECT_EQ(read_native_auth_binding(provider.kept).value(), oauth);
  EXPECT_TRUE(binding_matches_connection(provider));
  // Switching the account alone is enough to break the match, since the stored binding still names
  // acct-1.
  provider.subscription_account_id = "acct-2";
  EXPECT_FALSE(binding_matches_connection(provider));
}

TEST(NativeAuthBinding, FindConnectionOnDisk) {
  Folder folder;
  const Binding b1 = folder.binding_of("c1", "acct-1");
  EXPECT_EQ(find_binding_connection(folder.dir.path(), b1).value().id, "c1");

  Binding other_headers = b1;
  // The connection id is still on disk here, so a differing header counts as a changed connection;
  // the unknown id below counts as a removed one.
  other_headers.headers["X-Other"] = "1";
  Binding missing = b1;
  missing.connection_id = "gone";
  EXPECT_EQ(find_binding_connection(folder.dir.path(), other_headers).error(), msg::kConnectionChanged);
  EXPECT_EQ(find_binding_connection(folder.dir.path(), missing).error(), msg::kConnectionRemoved);

  // The connection now uses another account while its old binding stays.
  folder.write_settings({Folder::connection("c1", "acct-2", b1)});
  EXPECT_EQ(find_binding_connection(folder.dir.path(), b1).error(), msg::kConnectionChanged);
  // The account is right again but no binding is stored, which is reported as missing and not as a
  // change.
  folder.write_settings({json::object{{"id", "c1"}, {"subscriptionAccountId", "acct-1"}}});
  EXPECT_EQ(find_binding_connection(folder.dir.path(), b1).error(), msg::kBindingMissing);

  test::write_text(folder.dir / "settings.json", "{not json");
  EXPECT_EQ(find_binding_connection(folder.dir.path(), b1).error(), msg::kSettingsDamaged);
  // A damaged file must stay byte for byte as it was; the lookup may not repair or replace it.
  EXPECT_EQ(test::read_text(folder.dir / "settings.json"), "{not json");
  std::filesystem::remove(folder.dir / "settings.json");
  EXPECT_EQ(find_binding_connection(folder.dir.path(), b1).error(), msg::kSettingsAbsent);
}

TEST(NativeAuthToken, GivesTheBoundAccountsTokenOnly) {
  Folder folder;
  const Binding b1 = folder.binding_of("c1", "acct-1");
  const Binding b2 = folder.binding_of("c2", "acct-2");
  // The expiry is an hour away, so this is the token from the vault, with no token answer set up
  // in the fake service.
  EXPECT_EQ(run(native_auth_token_for_binding(folder.dir.path(), *folder.stores, b1)).value(), "access-of-acct-1");
  EXPECT_EQ(run(native_auth_token_for_binding(folder.dir.path(), *folder.stores, b2)).value(), "access-of-acct-2");

  // A binding naming connection c1 with c2's account never yields a token.
  Binding crossed = b2;
  // Connection c1 exists but its stored binding names acct-1, so the lookup finds it and the
  // comparison fails.
  crossed.connection_id = "c1";
  EXPECT_EQ(run(native_auth_token_for_binding(folder.dir.path(), *folder.stores, crossed)).error(),
            msg::kConnectionChanged);
}

TEST(NativeAuthToken, ChangedHeadersRefuseBeforeAnyRefresh) {
  Folder folder(core::now_unix_secs() + 5);  // due for a refresh
  Binding presented = folder.binding_of("c1", "acct-1");
  presented.headers["X-Stale"] = "1";
  // The altered binding is also written to disk, so the presented and stored copies agree. The
  // mismatch shows only against a freshly built binding, whose headers are empty, hence a
  // different error from the one for changed settings.
  folder.write_settings({Folder::connection("c1", "acct-1", presented)});
  EXPECT_EQ(run(native_auth_token_for_binding(folder.dir.path(), *folder.stores, presented)).error(),
            msg::kBindingChangedBefore);
  // The token has five seconds left and would need a refresh, so zero posts shows that the refusal
  // came first.
  EXPECT_EQ(folder.token_posts(), 0u);
}

TEST(NativeAuthToken, SettingsChangedDuringRefreshGivesNoToken) {
  Folder folder(core::now_unix_secs() + 5);
  // The answer is held until the "switched" gate opens, which keeps the refresh in flight while
  // the settings change.
  folder.upstream.answer(
      "POST", std::string(kTokenPath),
      test::FakeAnswer::json(200, R"({"access_token":"fresh","refresh_token":"r2","token_type":"Bearer",)"
                                  R"("expires_in":3600,"scope":"openid chatgpt.tokens.use.direct resource.invoke","id_token":"x.y.z"})")
          .wait_for("switched"));
  const Binding b1 = folder.binding_of("c1", "acct-1");
  const Binding moved = folder.binding_of("c1", "acct-2");
  bool switched = false;
  auto result = run(native_auth_token_for_binding(folder.dir.path(), *folder.stores, b1), [&] {
    // Waits for the first request to arrive. Switching sooner would trip the check made before the
    // refresh, and the one after it would go untested. Any request counts, so this relies on
    // building the two bindings above sending none.
    if (switched || folder.upstream.requests().empty()) return;
    // The user points the connection at the other account while the refresh runs.
    folder.write_settings({Folder::connection("c1", "acct-2", moved)});
    // Opened after the write, so the fresh token cannot arrive before the new settings are on
    // disk.
    folder.upstream.open_gate("switched");
    switched = true;
  });
  // Without this, a refusal before the refresh would give the same error and the test would pass
  // for the wrong reason.
  ASSERT_TRUE(switched);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), msg::kConnectionChanged);
}

}  // namespace
}  // namespace qv::signin
