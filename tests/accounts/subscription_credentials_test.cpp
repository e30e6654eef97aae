// Tokens, answers of the authorization service, imported logins, the accounts
// view and per-account connections, against real files and a fake token service
// on 127.0.0.1.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include "accounts/account_connection.hpp"
#include "accounts/accounts_view.hpp"
#include "accounts/credentials.hpp"
#include "accounts/imported_accounts.hpp"
#include "accounts/messages.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/token_endpoint.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/guarded_temp.hpp"
#include "core/import_file.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/sha256.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace qv::accounts {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTokenPath = "/api/accounts/oauth/token";
// The id_token in this answer must not replace the one already stored with the account.
const std::string kGoodAnswer =
    R"({"access_token":"new-access","refresh_token":"new-refresh","token_type":"Bearer","expires_in":3600,)"
    R"("scope":"openid chatgpt.tokens.use.direct resource.invoke","id_token":"replaced.id.token"})";

// Runs coroutines on one thread until all of them are done.
template <typename T>
std::vector<T> run_all(std::vector<net::Awaitable<T>> works) {
  asio::io_context io;
  // Keeps run_one_for waiting when no handler is ready. Without the guard the context could stop
  // for lack of work, and each later call would return at once until a restart.
  auto guard = asio::make_work_guard(io);
  std::vector<std::future<T>> futures;
  // Spawned before the loop below starts, so the coroutines overlap on this one thread; the
  // shared-refresh test depends on that.
  for (auto& work : works) futures.push_back(asio::co_spawn(io, std::move(work), asio::use_future));
  std::vector<T> results;
  // Futures are polled with a zero wait because this thread also runs the handlers: a blocking
  // get() on an unfinished one would stop all progress. Results come back in the order of the
  // works, whichever ends first.
  for (auto& future : futures) {
    while (future.wait_for(0s) != std::future_status::ready) io.run_one_for(20ms);
    results.push_back(future.get());
  }
  return results;
}

template <typename T>
T run(net::Awaitable<T> work) {
  std::vector<net::Awaitable<T>> works;
  works.push_back(std::move(work));
  return std::move(run_all(std::move(works)).front());
}

std::size_t token_posts(const test::FakeUpstream& upstream) {
  std::size_t count = 0;
  for (const auto& request : upstream.requests()) count += request.target == kTokenPath ? 1 : 0;
  return count;
}

// One complete account whose values other tests repeat: the account key in the settings tests is
// built from this subject, email and ChatGPT id, so they must change together. An expiry of 0
// stands for a token that ran out long ago.
Account vault_account(std::uint64_t expires) {
  Account account;
  account.id = "acct-1";
  account.label = "Work";
  account.subject = "sub-1";
  account.email = "a@example.com";
  account.clientId = "client-1";
  account.access = "old-access";
  account.refresh = "old-refresh";
  account.idToken = "kept.id.token";
  account.expires = expires;
  account.chatgptAccountId = "cg-1";
  return account;
}

// A data folder with a Vault of the given accounts, loaded with the fake as
// every service.
struct VaultFixture {
  test::TempDir dir;
  test::FakeUpstream upstream;
  std::shared_ptr<SubscriptionStores> stores;

  explicit VaultFixture(std::vector<Account> accounts) {
    Vault vault = new_vault();
    vault.accounts = std::move(accounts);
    // Written before loading, since the stores take the Vault from disk. What a test writes after
    // construction, such as settings.json, has an effect only if the called function reads it
    // then.
    test::write_text(dir / "subscription-accounts.json", serialize_vault(vault));
    const core::CommandLine line({"qel-vask", "--vorna-root", dir.path().string(), "--rpc",
                                  "--subscription-test-endpoint", upstream.url("/")});
    auto loaded = load_subscription_stores(dir.path(), true, line);
    EXPECT_TRUE(loaded) << loaded.error();
    stores = std::move(*loaded);
  }

  // Parsed anew from the file on each call, so a comparison with stores->vault tells whether
  // memory and disk agree.
  Vault on_disk() const { return parse_vault(test::read_text(dir / "subscription-accounts.json")).value(); }
};

// A body that is not JSON gives the invalid-data message with its status, even at 200 and when
// empty. For refusals the code is read from "error" itself or from its "code" and compared with
// letter case: "Invalid_Grant" is not invalid_grant and lands at the general retry message, as do
// an array and an object without "error".
TEST(TokenAnswer, StatusAndBodyBecomeValueOrMessage) {
  struct Case {
    int status;
    std::string body;
    std::string message;  // empty: a value
  } cases[] = {
      {200, "", "授权服务返回无效数据（HTTP 200）"},
      {200, R"({"a":1})", ""},
      {400, R"({"error":"invalid_grant"})", "需要重新登录：invalid_grant"},
      {400, R"({"error":{"code":"token_expired"}})", "需要重新登录：token_expired"},
      {400, R"({"error":"Invalid_Grant"})", "授权服务请求失败（HTTP 400），请稍后重试"},
      {403, R"({"error":"access_denied"})", msg::kAccessDenied},
      {400, R"({"error":"invalid_scope"})", msg::kInvalidScope},
      {401, R"({"message":"no"})", "授权服务请求失败（HTTP 401），请稍后重试"},
      {401, R"([1,2])", "授权服务请求失败（HTTP 401），请稍后重试"},
      {500, "<html>down</html>", "授权服务返回无效数据（HTTP 500）"},
  };
  for (const Case& c : cases) {
    auto result = token_answer_value(c.status, c.body);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << c.status << " " << c.body;
    } else {
      ASSERT_FALSE(result) << c.status << " " << c.body;
      EXPECT_EQ(result.error(), c.message) << c.status << " " << c.body;
    }
  }
}

TEST(TokenAnswer, CapIsExactlyOneMebibyteWhileReading) {
  VaultFixture fixture({});
  for (std::size_t size : {kTokenAnswerCap, kTokenAnswerCap + 1}) {
    // The two quotes count towards the size: for 10 bytes there would be 8 letters between them.
    // The result is a valid JSON string, so only its length can cause a refusal.
    const std::string body = "\"" + std::string(size - 2, 'a') + "\"";
    // A chunked answer declares no total length, so the limit has to be applied to the bytes as
    // they arrive.
    fixture.upstream.answer("POST", std::string(kTokenPath),
                            test::FakeAnswer::chunked(200, "application/json").chunk(body.substr(0, 1000)).chunk(body.substr(1000)));
    auto result = run(request_token_endpoint(*fixture.stores, {{"grant_type", "x"}}));
    if (size == kTokenAnswerCap) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), msg::kAuthAnswerTooLarge);
    }
  }
}

TEST(VaultToken, ConcurrentRequestsShareOneRefreshAndTheFileHoldsIt) {
  const std::uint64_t now = core::now_unix_secs();
  // 30 seconds left is inside the 60-second refresh margin, so both calls want a new token.
  VaultFixture fixture({vault_account(now + 30)});
  // The pause keeps the first refresh open while the second call arrives; that call must wait for
  // it and take its result, which the single post below proves.
  fixture.upstream.answer("POST", std::string(kTokenPath),
                          test::FakeAnswer::chunked(200, "application/json").pause(300ms).chunk(kGoodAnswer));
  std::vector<net::Awaitable<std::expected<std::string, std::string>>> works;
  works.push_back(subscription_access_token(*fixture.stores, "acct-1"));
  works.push_back(subscription_access_token(*fixture.stores, "acct-1"));
  auto results = run_all(std::move(works));
  for (const auto& result : results) EXPECT_EQ(result.value_or(result.error()), "new-access");
  EXPECT_EQ(token_posts(fixture.upstream), 1u);

  const test::RecordedRequest post = fixture.upstream.requests().front();
  EXPECT_EQ(post.body, "grant_type=refresh_token&client_id=client-1&refresh_token=old-refresh&resource=https%3A%2F%2Fapi.openai.com%2Fv1");
  const Account stored = fixture.on_disk().accounts.front();
  EXPECT_EQ(stored.access, "new-access");
  EXPECT_EQ(stored.refresh, "new-refresh");
  EXPECT_EQ(stored.idToken, "kept.id.token");
  EXPECT_EQ(fixture.stores->vault.accounts.front(), stored);
}

TEST(VaultToken, RefusedGrantMarksSignInAndLaterCallsStayOffline) {
  const std::uint64_t now = core::now_unix_secs();
  VaultFixture fixture({vault_account(now + 10)});
  fixture.upstream.answer("POST", std::string(kTokenPath), test::FakeAnswer::json(400, R"({"error":"invalid_grant"})"));
  auto first = run(subscription_access_token(*fixture.stores, "acct-1"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "需要重新登录：invalid_grant");
  // The mark is saved to disk too. The next call is refused because of it, with another message
  // and no second post.
  EXPECT_TRUE(fixture.on_disk().accounts.front().needsLogin);

  auto second = run(subscription_access_token(*fixture.stores, "acct-1"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), msg::kAccountNeedsLogin);
  EXPECT_EQ(token_posts(fixture.upstream), 1u);

  auto view = run(subscription_accounts_snapshot(*fixture.stores));
  EXPECT_EQ(json::value(view.at("accounts").at(0).at("status")), "signed-out");
}

TEST(VaultToken, RefusedSaveKeepsTheOldTokenInMemoryAndOnDisk) {
  const std::uint64_t now = core::now_unix_secs();
  VaultFixture fixture({vault_account(now + 10)});
  fixture.upstream.answer("POST", std::string(kTokenPath), test::FakeAnswer::json(200, kGoodAnswer));
  const std::string before = test::read_text(fixture.dir / "subscription-accounts.json");
  // A file already lies at the temporary name used for saving, so the save is refused rather than
  // overwriting it. The token service has answered with success by then, but the caller still gets
  // an error.
  test::write_text(fixture.dir / "subscription-accounts.vorna-tmp", "left by another writer");
  auto result = run(subscription_access_token(*fixture.stores, "acct-1"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), core::temp_exists_message(fixture.dir / "subscription-accounts.vorna-tmp"));
  // New tokens may enter memory only once they are on disk, otherwise the two would disagree until
  // the next load.
  EXPECT_EQ(fixture.stores->vault.accounts.front().access, "old-access");
  EXPECT_EQ(test::read_text(fixture.dir / "subscription-accounts.json"), before);
}

TEST(VaultToken, RefreshMargins) {
  const std::uint64_t now = core::now_unix_secs();
  // 60 seconds left triggers a refresh and 61 does not. A later earliestRefreshAt holds the
  // refresh back: the token with 30 seconds left is still handed out, while the expired one gives
  // the message to wait.
  struct Case {
    std::uint64_t expires;
    std::uint64_t earliest;
    bool posts;
    std::string result;
  } cases[] = {
      {now + 61, 0, false, "old-access"},
      {now + 60, 0, true, "new-access"},
      {now - 1, now + 100, false, msg::kAccountExpiredWait},
      {now + 30, now + 100, false, "old-access"},
  };
  for (const Case& c : cases) {
    Account account = vault_account(c.expires);
    account.earliestRefreshAt = c.earliest;
    VaultFixture fixture({account});
    fixture.upstream.answer("POST", std::string(kTokenPath), test::FakeAnswer::json(200, kGoodAnswer));
    // The time is passed in; with the real clock, the one-second step between 60 and 61 could be
    // missed on a slow run.
    auto result = run(subscription_access_token_at(*fixture.stores, "acct-1", now));
    EXPECT_EQ(result.value_or(result.error()), c.result) << c.expires - now;
    EXPECT_EQ(token_posts(fixture.upstream), c.posts ? 1u : 0u) << c.expires - now;
  }
}

TEST(TokenResponse, LifetimeAndTokenTypeChecks) {
  // A lifetime of 0 or 86,401 is refused and 86,400 is taken. The token type matches in mixed
  // case, and a missing plan scope and an empty refresh token each have their own message.
  struct Case {
    std::string answer;
    std::string message;
  } cases[] = {
      {R"({"access_token":"a","refresh_token":"r","token_type":"bearer","expires_in":0,"scope":"chatgpt.tokens.use.direct resource.invoke"})",
       msg::kNoTokenLifetime},
      {R"({"access_token":"a","refresh_token":"r","token_type":"bearer","expires_in":86401,"scope":"chatgpt.tokens.use.direct resource.invoke"})",
       msg::kNoTokenLifetime},
      {R"({"access_token":"a","refresh_token":"r","token_type":"bearer","expires_in":60,"scope":"resource.invoke"})",
       msg::kNoPlanScope},
      {R"({"access_token":"a","refresh_token":"","token_type":"bearer","expires_in":60,"scope":"chatgpt.tokens.use.direct resource.invoke"})",
       msg::kIncompleteCredentials},
      {R"({"access_token":"a","refresh_token":"r","token_type":"BeArEr","expires_in":86400,"scope":" chatgpt.tokens.use.direct  resource.invoke "})",
       ""},
  };
  for (const Case& c : cases) {
    Account account = vault_account(0);
    // Kept to show that a refused answer changes no field: the parser works on the account it is
    // given, so a half-applied answer would show up as a difference here.
    const Account before = account;
    auto applied = parse_token_response(account, core::parse_json(c.answer).value(), 1000);
    if (c.message.empty()) {
      ASSERT_TRUE(applied) << applied.error();
      EXPECT_EQ(account.expires, 1000u + 86400u);
      // The scope text has spaces at both ends and a doubled one in the middle; splitting must
      // yield no empty entries.
      EXPECT_EQ(account.scopes, (std::vector<std::string>{"chatgpt.tokens.use.direct", "resource.invoke"}));
    } else {
      ASSERT_FALSE(applied) << c.answer;
      EXPECT_EQ(applied.error(), c.message);
      EXPECT_EQ(account, before);
    }
  }
}

std::string base64url(std::string_view bytes) {
  // Turns standard Base64 into the form tokens use: no padding, "-" for "+" and "_" for "/". The
  // single byte "a" gives "YQ==" and from that "YQ".
  std::string text = core::encode_base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : (c == '/' ? '_' : c);
  return text;
}

// Only the middle part carries data; the first and last are placeholders, enough for code that
// reads claims alone.
std::string token_with(const json::value& claims) { return "h." + base64url(core::write_json(claims)) + ".s"; }

TEST(ImportedAccounts, KeyAndClaims) {
  // The length is given because the text holds zero bytes and would otherwise end at the first
  // one. Three letters, three separators and three one-letter parts make 9; with empty parts 6
  // remain, so a separator is written even for an empty part.
  EXPECT_EQ(account_key("s", "e", "a"), core::sha256_hex(std::string("api\0s\0e\0a", 9)));
  EXPECT_EQ(account_key("", "", ""), core::sha256_hex(std::string("api\0\0\0", 6)));
  EXPECT_EQ(jwt_claims(token_with(json::object{{"sub", "x"}})), (json::object{{"sub", "x"}}));
  EXPECT_TRUE(jwt_claims("h." + core::encode_base64("{\"a\":1}") + ".s").is_null());  // padded
  EXPECT_TRUE(jwt_claims("h.%%%.s").is_null());
}

TEST(ImportFiles, PathWithinAndReadRefusals) {
  test::TempDir dir;
  test::TempDir outside;
  const fs::path root = dir / "root";
  fs::create_directory(root);
  test::write_text(root / "in.json", R"({"a":1})");
  test::write_text(outside / "out.json", R"({"b":2})");
  fs::create_symlink(outside / "out.json", root / "link.json");
  struct Within {
    fs::path path;
    bool inside;
  } within[] = {
      {root / "in.json", true},
      {root / "not-yet.json", true},
      {root / "sub" / ".." / "in.json", false},
      {outside / "out.json", false},
      {root / "link.json", false},  // the link's target lies outside
  };
  // A file need not exist to count as inside. The path with ".." is refused although by its text
  // it leads back to in.json, so the form of a path matters as well as its target.
  for (const Within& c : within) EXPECT_EQ(core::is_path_within(c.path, root), c.inside) << c.path;

  test::write_text(root / "bad.json", "{oops");
  // One byte over the cap. Spaces alone would fail as JSON too, but the expected message is that
  // of the file check, so the size is looked at before parsing.
  test::write_text(root / "big.json", std::string(core::kImportFileCap + 1, ' '));
  struct Read {
    fs::path path;
    std::string message;  // empty: read
  } reads[] = {
      {root / "in.json", ""},
      {root / "missing.json", core::msg::kImportFileUnreadable},
      {root, core::msg::kImportFileNotRegular},
      {root / "link.json", core::msg::kImportFileNotRegular},
      {root / "big.json", core::msg::kImportFileNotRegular},
      {root / "bad.json", core::msg::kImportJsonInvalid},
  };
  for (const Read& c : reads) {
    auto read = core::read_import_json_file(c.path);
    EXPECT_EQ(read ? std::string() : read.error(), c.message) << c.path;
  }
}

// An API login list with one entry, and its registration.
struct ImportFixture {
  test::TempDir dir;
  json::object login;
  json::object entry;
  ImportedRegistration registration;

  // exp goes into the claims of the access token and lapsed into the list entry, the two things
  // that can end a login here. An empty lapsed text means it has not lapsed.
  explicit ImportFixture(std::uint64_t exp, std::string lapsed = "") {
    login = json::object{{"idToken", token_with(json::object{{"sub", "s1"}, {"email", "i@example.com"}})},
                         {"access", token_with(json::object{{"exp", exp}})},
                         {"scopes", json::array{"chatgpt.tokens.use.direct"}},
                         {"clientId", "cid"}};
    entry = json::object{{"agent", "chatgpt-api"}, {"id", "r1"}, {"user", "u"}, {"auth", login}, {"lapsed", lapsed}};
    const fs::path source = dir / "logins.json";
    registration = read_codex_auth_identity(source.string(), entry, "chatgpt-api", login).value();
    test::write_text(source, core::write_json(json::array{entry}));
  }
};

TEST(ImportedAccounts, SourceCases) {
  const std::uint64_t now = 2'000'000'000;
  {
    ImportFixture fixture(now + 100, "");
    auto checked = check_import_source_login_at(fixture.registration, fixture.dir.path(), true, now);
    EXPECT_TRUE(checked) << checked.error();
    EXPECT_EQ(fixture.registration.id.size(), std::string("chatgpt-api-import-").size() + 24);
  }
  {
    ImportFixture fixture(now + 100, "yes");
    auto checked = check_import_source_login_at(fixture.registration, fixture.dir.path(), true, now);
    EXPECT_EQ(checked.error(), msg::kSourceLapsed);
  }
  {
    // An expiry equal to the current time already counts as expired.
    ImportFixture fixture(now);
    auto checked = check_import_source_login_at(fixture.registration, fixture.dir.path(), true, now);
    EXPECT_EQ(checked.error(), msg::kSourceExpired);
  }
  {
    ImportFixture fixture(now + 100);
    test::TempDir other;
    auto checked = check_import_source_login_at(fixture.registration, other.path(), true, now);
    EXPECT_EQ(checked.error(), msg::kIsolatedOutsideFile);
    // Unlike the check, the view does not fail on a source outside the folder: it returns a row
    // with the reason, an unknown source login and the status signed-out.
    auto view = imported_account_view(fixture.registration, other.path(), true);
    EXPECT_EQ(view.at("sourceError"), msg::kIsolatedOutsideFile);
    EXPECT_EQ(view.at("sourceLogin"), "unknown");
    EXPECT_EQ(view.at("status"), "signed-out");
  }
}

TEST(AccountsView, HideShowAndQuotaFreshness) {
  const std::uint64_t now = core::now_unix_secs();
  Account kept = vault_account(now + 1000);
  // Shares its identity with kept, so both have the same key. The settings below hide acct-2 by id
  // and key together, while the entry for acct-1 carries a different key and has no effect. acct-3
  // is left out because it has no refresh token.
  Account removed = vault_account(now + 1000);
  removed.id = "acct-2";
  Account no_refresh = vault_account(now + 1000);
  no_refresh.id = "acct-3";
  no_refresh.refresh = "";
  VaultFixture fixture({kept, removed, no_refresh});
  const std::string key = account_key(kept.subject, kept.email, kept.chatgptAccountId);
  test::write_text(fixture.dir / "settings.json",
                   R"({"removedSubscriptionAccounts":[{"id":"acct-1","accountKey":"other"},)"
                   R"({"id":"acct-2","accountKey":")" + key + R"("}]})");
  {
    std::lock_guard lock(fixture.stores->routing->state_mutex);
    // 240 seconds is recent enough for the row to show its quota; at 300, set below, the quota is
    // left out.
    fixture.stores->routing->state.snapshots["acct-1"] = QuotaSnapshot{50, 0, now - 240};
  }
  auto view = run(subscription_accounts_snapshot(*fixture.stores));
  const json::array& rows = view.at("accounts").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("id"), "acct-1");
  EXPECT_EQ(rows[0].at("accountKey"), json::value(key));
  EXPECT_TRUE(rows[0].as_object().contains("quota"));
  EXPECT_EQ(view.at("routing").as_object().size(), 6u);
  EXPECT_TRUE(view.at("flow").is_null());

  {
    std::lock_guard lock(fixture.stores->routing->state_mutex);
    fixture.stores->routing->state.snapshots["acct-1"].checkedAt = now - 300;
  }
  view = run(subscription_accounts_snapshot(*fixture.stores));
  EXPECT_FALSE(view.at("accounts").at(0).as_object().contains("quota"));
}

TEST(AccountsView, FlowFollowsTheCurrentSignInPlatform) {
  // An empty platform is treated like chatgpt. The flow comes from the failure the Vault
  // remembers, and without one it is null.
  struct Case {
    std::string platform;
    bool failure;
    json::value flow;
  } cases[] = {
      {"chatgpt", false, nullptr},
      {"", false, nullptr},
      {"chatgpt", true,
       json::object{{"id", "F"}, {"platform", "chatgpt"}, {"status", "failed"}, {"error", "登录已超时，请重试"}}},
      {"", true,
       json::object{{"id", "F"}, {"platform", "chatgpt"}, {"status", "failed"}, {"error", "登录已超时，请重试"}}},
      // A platform whose sign-ins are not built yet has no flow, whatever the Vault remembers.
      {"grok", true, nullptr},
  };
  for (const Case& c : cases) {
    VaultFixture fixture({vault_account(0)});
    if (c.failure) fixture.stores->vault.lastLoginFailure = LoginFailure{"F", "登录已超时，请重试", 1};
    fixture.stores->login_platform = c.platform;
    auto view = run(subscription_accounts_snapshot(*fixture.stores));
    EXPECT_EQ(view.at("flow"), c.flow) << c.platform << " " << c.failure;
    EXPECT_EQ(view.at("grokInstalled"), json::value(false));
  }
}

TEST(AccountsView, SettingsDecideWhatIsHidden) {
  const std::string key = account_key("sub-1", "a@example.com", "cg-1");
  // Missing or broken settings hide nothing. A removal counts only when id and key both match, and
  // a saved connection that names the account outweighs it.
  struct Case {
    const char* name;
    std::string settings;
    bool listed;
  } cases[] = {
      {"no settings", "", true},
      {"not JSON", "{oops", true},
      {"removed with its key", R"({"removedSubscriptionAccounts":[{"id":"acct-1","accountKey":")" + key + R"("}]})",
       false},
      {"removed with another key", R"({"removedSubscriptionAccounts":[{"id":"acct-1","accountKey":"x"}]})", true},
      {"removed but a saved connection names it",
       R"({"connections":[{"subscriptionAccountId":"acct-1"}],"removedSubscriptionAccounts":[{"id":"acct-1","accountKey":")" +
           key + R"("}]})",
       true},
  };
  for (const Case& c : cases) {
    VaultFixture fixture({vault_account(0)});
    if (!c.settings.empty()) test::write_text(fixture.dir / "settings.json", c.settings);
    auto view = run(subscription_accounts_snapshot(*fixture.stores));
    EXPECT_EQ(view.at("accounts").as_array().size(), c.listed ? 1u : 0u) << c.name;
  }
  // A removal entry without a key hides an account whose key is empty.
  json::object keyless{{"id", "acct-9"}};
  // Neither side has a key here; two missing keys count as equal.
  EXPECT_FALSE(is_visible_account(core::parse_json(R"({"removedSubscriptionAccounts":[{"id":"acct-9"}]})").value(),
                                  keyless));
}

TEST(AccountsView, AnImportedIdentityIsListedOnce) {
  VaultFixture fixture({vault_account(0)});
  const std::string vault_key = account_key("sub-1", "a@example.com", "cg-1");
  const std::string other_key(64, 'b');
  json::array records;
  // The first import has the identity of the Vault account and gives way to it. The other two
  // share an identity, and the earlier in the list stays, so two rows remain.
  for (const auto& [id, identity] : {std::pair{"chatgpt-api-import-a", vault_key},
                                     std::pair{"chatgpt-api-import-b", other_key},
                                     std::pair{"chatgpt-api-import-c", other_key}}) {
    // A record may be an array with its ten values by position: id, kind, label, email, identity,
    // path, agent, record id, user, client id. The connection test writes the same fields as an
    // object.
    records.emplace_back(json::array{id, "api", "L", "e", identity, (fixture.dir / "gone.json").string(), "auth-file",
                                     "", "", "cid"});
  }
  test::write_text(fixture.dir / "settings.json",
                   core::write_json(json::object{{"importedSubscriptionAccounts", records}}));
  auto view = run(subscription_accounts_snapshot(*fixture.stores));
  const json::array& rows = view.at("accounts").as_array();
  ASSERT_EQ(rows.size(), 2u) << core::write_json(view);
  EXPECT_EQ(rows[0].at("id"), "acct-1");
  EXPECT_EQ(rows[1].at("id"), "chatgpt-api-import-b");
  // Its source is gone: listed, but signed out with the reason.
  EXPECT_EQ(rows[1].at("status"), "signed-out");
  EXPECT_EQ(rows[1].at("sourceError"), msg::kSourceUnreadable);
}

TEST(AccountConnection, PerKind) {
  // The token expired long ago and the fake has no answer set, yet the connection is built: it
  // needs no valid token at this point.
  VaultFixture fixture({vault_account(0)});
  auto vault = run(subscription_connection(*fixture.stores, "acct-1"));
  ASSERT_TRUE(vault) << vault.error();
  EXPECT_EQ(vault->id, "subscription-acct-1");
  EXPECT_EQ(vault->adapter, "responses");
  EXPECT_EQ(vault->provider_preset, "auto");
  EXPECT_EQ(vault->claude_models.as_object().size(), 4u);
  EXPECT_EQ(vault->base_url, fixture.stores->api_base);

  // Imported logins, each the source file itself, registered in settings.json.
  const json::object official_login{
      {"tokens", json::object{{"id_token", token_with(json::object{{"sub", "s2"}, {"email", "o@example.com"}})},
                              {"account_id", "cg-2"},
                              {"access_token", token_with(json::object{{"exp", 4'000'000'000}})}}}};
  // The two layouts name the same things differently: the first nests snake_case fields under
  // "tokens", this one is flat and adds scopes and a client id. The expiry of 4,000,000,000
  // seconds falls in 2096, so checks against the real clock pass until then.
  const json::object api_login{{"idToken", token_with(json::object{{"sub", "s3"}, {"email", "p@example.com"}})},
                               {"access", token_with(json::object{{"exp", 4'000'000'000}})},
                               {"scopes", json::array{"chatgpt.tokens.use.direct"}},
                               {"clientId", "cid"}};
  json::array registrations;
  std::vector<std::string> imported_ids;
  for (const auto& [layout, login] : {std::pair{"codex", official_login}, std::pair{"chatgpt-api", api_login}}) {
    const fs::path source = fixture.dir / (std::string(layout) + "-auth.json");
    test::write_text(source, core::write_json(login));
    ImportedRegistration r = read_codex_auth_identity(source.string(), json::object{}, layout, login).value();
    imported_ids.push_back(r.id);
    registrations.emplace_back(json::object{{"id", r.id},         {"kind", r.kind},         {"label", r.label},
                                            {"email", r.email},   {"identity", r.identity}, {"path", r.path},
                                            {"agent", "auth-file"}, {"recordId", r.recordId}, {"user", r.user},
                                            {"clientId", r.clientId}});
  }
  // Written after the stores were loaded, so the connection lookup has to read the settings at the
  // time of the call.
  test::write_text(fixture.dir / "settings.json",
                   core::write_json(json::object{{"importedSubscriptionAccounts", registrations}}));
  auto official = run(subscription_connection(*fixture.stores, imported_ids[0]));
  ASSERT_TRUE(official) << official.error();
  EXPECT_EQ(official->display_name, "o@example.com");
  // Official logins use the sign-in base with a path of its own, not the API base, and carry
  // neither preset nor model table.
  EXPECT_EQ(official->base_url, fixture.stores->auth_base + "/backend-api");
  EXPECT_EQ(official->provider_preset, "");
  EXPECT_TRUE(official->claude_models.is_null());
  auto api = run(subscription_connection(*fixture.stores, imported_ids[1]));
  ASSERT_TRUE(api) << api.error();
  EXPECT_EQ(api->id, "subscription-" + imported_ids[1]);
  EXPECT_EQ(api->account_label, "p@example.com");
  EXPECT_EQ(api->base_url, fixture.stores->api_base);
  EXPECT_EQ(api->provider_preset, "auto");

  // The prefix of the id selects the message. "cursor" without the dash is not taken for a Cursor
  // id and falls to the general one.
  struct Case {
    std::string id;
    std::string message;
  } missing[] = {{"cursor", msg::kAccountMissing},
                 {"cursor-1", msg::kCursorMissing},
                 {"claude-subscription-1", msg::kClaudeMissing},
                 {"copilot-1", msg::kCopilotMissing},
                 {"grok-1", msg::kGrokMissing},
                 {"chatgpt-api-import-1", msg::kImportedAccountRemoved}};
  for (const Case& c : missing) {
    auto result = run(subscription_connection(*fixture.stores, c.id));
    ASSERT_FALSE(result) << c.id;
    EXPECT_EQ(result.error(), c.message) << c.id;
  }
}

TEST(ResetCredit, MalformedRequestIsRefusedBeforeAnyCall) {
  // A key is 36 characters of hex digits and dashes. Where the dashes stand is not checked, since
  // 36 dashes pass; 35 or 37 characters or a "g" fail, as does an empty credit id.
  const std::string hex36(36, 'a');
  struct Case {
    std::string credit;
    std::string key;
    bool passes;
  } cases[] = {{"c", hex36, true},          {"c", std::string(36, '-'), true}, {"c", std::string(35, 'a'), false},
               {"c", std::string(37, 'a'), false}, {"c", std::string(35, 'a') + "g", false}, {"", hex36, false}};
  for (const Case& c : cases) {
    auto checked = check_reset_credit_request(json::object{{"creditId", c.credit}, {"idempotencyKey", c.key}});
    EXPECT_EQ(checked.has_value(), c.passes) << c.key;
    if (!c.passes) {
      EXPECT_EQ(checked.error(), msg::kResetCreditNotChosen);
    }
  }
}

}  // namespace
}  // namespace qv::accounts
