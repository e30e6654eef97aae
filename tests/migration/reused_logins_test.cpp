// Logins that other applications keep, offered as reused logins: the official
// Codex client's auth.json and Tolvan's login list. What each becomes, which are
// passed over, and that the tokens stay where they are.

#include "migration/reused_logins.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "core/json.hpp"
#include "migration/folder_snapshot.hpp"
#include "migration/item_checks.hpp"
#include "migration/messages.hpp"
#include "support/id_token_signer.hpp"
#include "support/temp_dir.hpp"

namespace qv::migration {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Token expiry counts in seconds since 1970, so this value falls in 2096 and the other in January
// 1970: neither outcome depends on the day the test runs. 4,000,000,000 doesn't fit a signed
// 32-bit integer, hence the 64-bit type.
constexpr std::int64_t kFuture = 4'000'000'000;
constexpr std::int64_t kPast = 1'000'000;

// The claims are what the program reads; the signature is the source's business.
std::string token_with(const json::object& claims) { return "hdrsecret." + test::b64url(core::write_json(claims)) + ".s"; }

// The marker and the expiry go only into the access token. Two calls with different markers
// therefore give different access tokens for the same person and account, which is what a renewal
// looks like.
json::object official_auth(std::string_view access_marker, std::int64_t expiry) {
  return json::object{
      {"auth_mode", "chatgpt"},
      {"tokens", json::object{{"id_token", token_with({{"sub", "s1"}, {"email", "o@example.com"}, {"name", "Olga"}})},
                              {"access_token", token_with({{"exp", expiry}, {"marker", access_marker}})},
                              {"refresh_token", "refresh-secret"},
                              {"account_id", "acct-1"}}}};
}

// The subject is built from the id, so "a1" gives "s-a1" and each entry is a separate identity.
// The id token has no name claim, which leaves the address as the only thing to label the item
// with.
json::object api_login(std::string_view id, std::string_view user, std::int64_t expiry) {
  return json::object{
      {"agent", "chatgpt-api"},
      {"id", id},
      {"user", user},
      {"auth", json::object{{"idToken", token_with({{"sub", std::string("s-") + std::string(id)}, {"email", user}})},
                            {"access", token_with({{"exp", expiry}})},
                            {"scopes", json::array{"chatgpt.tokens.use.direct"}},
                            {"clientId", "cid"}}}};
}

TEST(ReusedLogins, CodexAuthFileIsRecordedNotCopied) {
  test::TempDir dir;
  const fs::path auth = dir / "auth.json";
  test::write_text(auth, core::write_json(official_auth("first", kFuture)));
  // Taken after the file is written and before the import, so the later comparison shows that
  // reading changes nothing in the folder.
  const auto before = snapshot(dir.path());

  auto item = import_codex_login(auth);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(seen(*item), (Seen{"Olga", "o@example.com", "", "new", msg::kReusedLogin}));
  ASSERT_TRUE(item->registration);
  // A reused login yields a registration that points at the file, never a candidate, which is the
  // form that carries a key of its own.
  EXPECT_FALSE(item->candidate);
  EXPECT_EQ(item->registration->kind, "official");
  EXPECT_EQ(item->registration->agent, "auth-file");
  EXPECT_EQ(item->registration->path, auth.string());
  EXPECT_TRUE(item->registration->id.starts_with("official-chatgpt-import-"));
  expect_secret_kept_out({*item}, "refresh-secret");
  // Every token built by token_with starts with this text, so one search covers both the id token
  // and the access token. The refresh token is plain text and needs the separate search above.
  expect_secret_kept_out({*item}, "hdrsecret");
  EXPECT_EQ(snapshot(dir.path()), before);

  // The source renews its tokens on its own; the item stays the same one.
  test::write_text(auth, core::write_json(official_auth("renewed", kFuture)));
  // Only the access token's text differs from the first import. A fingerprint that took it in
  // would make each renewal look like another login.
  auto renewed = import_codex_login(auth);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->fingerprint, item->fingerprint);

  // An expired login is still returned as an item, with a state that asks for a new login, and
  // isn't an error. The expiry can only come from the access token, as the id token has none.
  test::write_text(auth, core::write_json(official_auth("old", kPast)));
  auto expired = import_codex_login(auth);
  ASSERT_TRUE(expired);
  EXPECT_EQ(seen(*expired), (Seen{"Olga", "o@example.com", "", "needs-login", accounts::msg::kSourceExpired}));

  json::object no_account = official_auth("x", kFuture);
  no_account["tokens"].as_object().erase("account_id");
  // With a single file there is no item to fall back on: a missing account id fails the whole
  // import.
  test::write_text(auth, core::write_json(no_account));
  EXPECT_EQ(error_of(import_codex_login(auth)), accounts::msg::kIdentityIncomplete);

  // The item from the first import is still used here, unaffected by the later rewrites. Comparing
  // vectors fixes the order of the keys as well as their names.
  const json::object registration = serialize_import_registration(*item->registration);
  std::vector<std::string> keys;
  for (const auto& member : registration) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "label", "email", "identity", "path", "agent", "recordId",
                                            "user", "clientId"}));
}

TEST(ReusedLogins, TolvanLoginList) {
  test::TempDir dir;
  const fs::path list = dir / "logins.json";
  // The entry is switched off but its tokens are valid, so it comes out as paused. Its label is
  // "Olga" from the id token, not the entry's own "olga".
  json::object codex_off{{"agent", "codex"}, {"id", "c1"}, {"user", "olga"}, {"on", false},
                         {"auth", official_auth("a", kFuture)}};
  // Hidden is tried both as text and as a boolean; neither entry may show up in the result.
  json::object hidden_text = api_login("h1", "h@example.com", kFuture);
  hidden_text["hidden"] = "yes";
  json::object hidden_flag = api_login("h2", "h2@example.com", kFuture);
  hidden_flag["hidden"] = true;
  json::object faceless = api_login("f1", "faceless", kFuture);
  // Without a subject or an email the login can't be tied to anyone. It is still listed, as
  // unsupported and under its user name, rather than dropped.
  faceless["auth"].as_object()["idToken"] = token_with({{"name", "No one"}});
  const json::array logins{
      codex_off,
      api_login("a1", "p@example.com", kFuture),
      api_login("a2", "q@example.com", kPast),
      json::object{{"agent", "claude"}, {"id", "x"}, {"user", "c"}, {"auth", json::object{}}},
      hidden_text,
      hidden_flag,
      faceless,
  };
  test::write_text(list, core::write_json(logins));
  const auto before = snapshot(dir.path());

  auto items = read_tolvan_logins(list);
  ASSERT_TRUE(items) << items.error();
  // Seven entries give four items in list order: the claude entry and the two hidden ones leave no
  // trace. Where the label is already the address, the second field stays empty.
  EXPECT_EQ(seen(*items), (std::vector<Seen>{
                              {"Olga", "o@example.com", "", "paused", msg::kReusedLogin},
                              {"p@example.com", "", "", "new", msg::kReusedLogin},
                              {"q@example.com", "", "", "needs-login", accounts::msg::kSourceExpired},
                              {"faceless", "", "", "unsupported", accounts::msg::kIdentityIncomplete},
                          }));
  EXPECT_EQ((*items)[0].registration->kind, "official");
  // The same kind of login read straight from auth.json has "auth-file" here. In a list the record
  // id is also needed to find the entry again.
  EXPECT_EQ((*items)[0].registration->agent, "codex");
  EXPECT_EQ((*items)[0].registration->recordId, "c1");
  EXPECT_EQ((*items)[1].registration->kind, "api");
  EXPECT_FALSE((*items)[3].registration);
  expect_secret_kept_out(*items, "hdrsecret");
  expect_secret_kept_out(*items, "refresh-secret");
  EXPECT_EQ(snapshot(dir.path()), before);

  // This is valid JSON, but the list has to be the top-level array; an object around it counts as
  // no list at all.
  test::write_text(list, R"({"logins": []})");
  EXPECT_EQ(error_of(read_tolvan_logins(list)), msg::kTolvanLoginsMissing);
}

}  // namespace
}  // namespace qv::migration
