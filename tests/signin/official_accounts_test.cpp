/*
 * Checks how stored ChatGPT logins are saved, refreshed, identified and found in use. The logins
 * come from login(), which packs a claims text into a token, so a test controls the name, email
 * and subject that the code reads back out. The store tests begin with a file and an in-memory
 * copy that agree, then change one side and look at what a save does. The remaining tests pass
 * logins straight to the identity functions, or write small files into a temporary folder and read
 * them through the code under test.
 */
#include "signin/official_accounts.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <filesystem>
#include <functional>
#include <string>

#include "accounts/messages.hpp"
#include "accounts/official_login.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "signin/messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::signin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::read_text;
using test::TempDir;
using test::write_text;

// Turns standard base64 into the URL alphabet and, unless told otherwise, strips the trailing `=`.
// For example `{}` encodes to `e30=` and comes out as `e30`. For empty input find_last_not_of
// gives npos, which wraps to 0 when 1 is added, so the erase is harmless.
std::string base64url(std::string_view bytes, bool keep_padding = false) {
  std::string text = core::encode_base64(bytes);
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!keep_padding) text.erase(text.find_last_not_of('=') + 1);
  return text;
}

// The claims need not be JSON, which lets a test build an unreadable payload. The parts around the
// payload are single letters, so nothing but the middle part carries data. `access` varies the
// login without touching its claims or its account id.
json::value login(std::string_view claims, std::string access = "at", bool padded = false) {
  const std::string id_token = "h." + base64url(claims, padded) + ".s";
  return json::object{{"auth_mode", "chatgpt"},
                      {"tokens", json::object{{"access_token", access}, {"id_token", id_token}, {"account_id", "acct"}}}};
}

// A store file as this process read it at start.
struct StoreFixture {
  TempDir data;
  accounts::OfficialPart official;
  StoreFixture() {
    official.store_path = data / "official-chatgpt-accounts.json";
    official.data_root = data.path();
    official.entries = {{"official-chatgpt-one", login(R"({"sub":"s1"})")}};
    // The remembered content and the file start out identical; a save is refused once the file no
    // longer matches what is remembered.
    official.content = official_store_text(official.entries);
    write_text(official.store_path, *official.content);
  }
};

TEST(OfficialStore, SavesOnlyWhileTheFileHoldsWhatThisProcessLastWrote) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> outside = {
      {"edited", [](const fs::path& path) { write_text(path, "[]"); }},
      {"deleted", [](const fs::path& path) { fs::remove(path); }},
  };
  for (const auto& [name, change] : outside) {
    SCOPED_TRACE(name);
    StoreFixture fx;
    change(fx.official.store_path);
    // Taken after the change, so it is true for the edited file and false for the deleted one. The
    // refused save must neither overwrite the first nor bring back the second.
    const bool existed = fs::exists(fx.official.store_path);
    auto saved = save_official_accounts(fx.official, {});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), msg::kOfficialStoreChangedOutside);
    EXPECT_EQ(fx.official.entries.size(), 1u);
    EXPECT_EQ(fs::exists(fx.official.store_path), existed);
    if (existed) {
      EXPECT_EQ(read_text(fx.official.store_path), "[]");
    }
  }

  StoreFixture fx;
  auto entries = fx.official.entries;
  entries.push_back({"official-chatgpt-two", login(R"({"sub":"s2"})")});
  ASSERT_TRUE(save_official_accounts(fx.official, entries));
  // The second save succeeds because the first one also updated the remembered content. If that
  // still held the old text, the process would take its own write for an outside edit.
  ASSERT_TRUE(save_official_accounts(fx.official, fx.official.entries));
  const auto parsed = core::parse_json(read_text(fx.official.store_path));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->as_array().size(), 2u);
  EXPECT_EQ(parsed->as_array()[1].at("id"), "official-chatgpt-two");
}

TEST(OfficialStore, RefreshedLoginsAreWrittenBackOnlyForTheSameStoredAccount) {
  StoreFixture fx;
  // The claims equal those of the stored login and the account id alone differs, which is enough
  // to count as another identity.
  auto other = login(R"({"sub":"s1"})");
  other.as_object()["tokens"].as_object()["account_id"] = "another";
  auto missing = update_official_account_auth(fx.official, "official-chatgpt-gone", login("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), msg::kOfficialAccountSignedOut);
  auto changed = update_official_account_auth(fx.official, "official-chatgpt-one", other);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), msg::kOfficialIdentityChanged);
  // The same login that was just refused for a stored account is accepted under the own login's
  // id, which has no entry in this store.
  EXPECT_TRUE(update_official_account_auth(fx.official, accounts::kOwnOfficialId, other));

  ASSERT_TRUE(update_official_account_auth(fx.official, "official-chatgpt-one", login(R"({"sub":"s1"})", "new")));
  EXPECT_NE(read_text(fx.official.store_path).find("\"new\""), std::string::npos);
  EXPECT_EQ(*find_stored_official_account(fx.official, "official-chatgpt-one"), login(R"({"sub":"s1"})", "new"));
  EXPECT_EQ(find_stored_official_account(fx.official, "official-chatgpt-x").error(), msg::kOfficialAccountMissing);

  // An unchanged login is still written: the write meets the outside edit.
  write_text(fx.official.store_path, "[]");
  auto same = update_official_account_auth(fx.official, "official-chatgpt-one", fx.official.entries[0].auth);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), msg::kOfficialStoreChangedOutside);
}

TEST(OfficialIdentity, EdgeCases) {
  struct Case {
    const char* name;
    json::value auth;
    std::string label;
    std::string email;
    std::string account_id;
  };
  json::value top_level_only = json::object{{"account_id", "top"}, {"tokens", json::object{{"access_token", ""}}}};
  json::value both = login(R"({})");
  both.as_object()["account_id"] = "top";
  const std::vector<Case> cases = {
      {"padded payload gives no claims", login(R"({"email":"a@b.c","sub":"xy"})", "at", true), "ChatGPT", "", "acct"},
      {"blank name falls back to email", login(R"({"name":"   ","email":"a@b.c"})"), "a@b.c", "a@b.c", "acct"},
      {"name kept untrimmed", login(R"({"name":" Ann ","email":"a@b.c"})"), " Ann ", "a@b.c", "acct"},
      {"no claims", login("not json"), "ChatGPT", "", "acct"},
      {"tokens account id wins", both, "ChatGPT", "", "acct"},
      {"top-level account id", top_level_only, "ChatGPT", "", "top"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = accounts::official_account_summary("official-chatgpt-a", c.auth);
    EXPECT_EQ(row.at("label"), c.label.c_str());
    EXPECT_EQ(row.at("email"), c.email.c_str());
    EXPECT_EQ(accounts::official_chatgpt_account_id(c.auth), c.account_id);
  }
  // Two access tokens with the same claims and account id give one key, so renewing a token does
  // not turn a login into another account.
  EXPECT_EQ(accounts::official_account_key(login(R"({"email":"a@b.c","sub":"x"})", "one")),
            accounts::official_account_key(login(R"({"email":"a@b.c","sub":"x"})", "two")));
  EXPECT_EQ(accounts::official_account_key(login(R"({"email":"a@b.c","sub":"xy"})", "at", true)),
            accounts::official_account_key(login("{}")));
  // The prefix with nothing after it already counts as an id, but its last hyphen is required.
  EXPECT_TRUE(accounts::is_official_account_id("official-chatgpt-"));
  EXPECT_FALSE(accounts::is_official_account_id("official-chatgptx"));
}

TEST(OfficialIdentity, UpstreamHeaderNeedsTheStoredToken) {
  const auto auth = login("{}", "stored");
  EXPECT_EQ(official_identity_headers(auth, "other").error(), accounts::msg::kOfficialLoginChanged);
  EXPECT_EQ(official_identity_headers(auth, "").error(), accounts::msg::kOfficialLoginChanged);
  auto headers = official_identity_headers(auth, "stored");
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ((*headers)[0], (std::pair<std::string, std::string>{"ChatGPT-Account-Id", "acct"}));
  // With no token passed and a login that names no account, the call succeeds with an empty list,
  // whereas the empty string above is a mismatch.
  EXPECT_TRUE(official_identity_headers(json::object{}, std::nullopt)->empty());
}

TEST(OfficialHome, AuthFilesReadFromAClientHome) {
  TempDir home;
  // A missing file is null to the reader but an error to the parser. Text that is not JSON is an
  // error to both.
  EXPECT_TRUE(read_official_home_auth(home.path())->is_null());
  EXPECT_EQ(parse_official_auth(home.path()).error(), msg::kOfficialAuthNotSaved);
  write_text(home / "auth.json", "{not json");
  EXPECT_EQ(read_official_home_auth(home.path()).error(), msg::kOfficialAuthUnrecognised);
  EXPECT_EQ(parse_official_auth(home.path()).error(), msg::kOfficialAuthUnrecognised);
  write_text(home / "auth.json", R"({"tokens":{}})");
  EXPECT_TRUE(parse_official_auth(home.path())->is_object());
}

TEST(OfficialHome, OwnLoginInUseAndImportedRecordsOfTheOwnLogin) {
  struct Case {
    const char* name;
    const char* settings;
    const char* routing;
    bool in_use;
  };
  // A null entry means that the file is not written at all. Being listed as excluded still counts
  // as use, ids that merely begin like the own id do not, and files that cannot be parsed count as
  // no use.
  const std::vector<Case> cases = {
      {"nothing", nullptr, nullptr, false},
      {"a connection", R"({"connections":[{"subscriptionAccountId":"official-chatgpt"}]})", nullptr, true},
      {"fixed account", nullptr, R"({"chatgpt":{"fixedAccountId":"official-chatgpt"}})", true},
      {"order", nullptr, R"({"chatgpt":{"accountOrder":["x","official-chatgpt"]}})", true},
      {"only excluded", nullptr, R"({"chatgpt":{"excludedAccountIds":["official-chatgpt"]}})", true},
      {"other accounts", R"({"connections":[{"subscriptionAccountId":"official-chatgpt-a"}]})",
       R"({"chatgpt":{"fixedAccountId":"official-chatgpt-b"}})", false},
      {"invalid files", "{", "[", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    if (c.settings) write_text(data / "settings.json", c.settings);
    if (c.routing) write_text(data / "subscription-routing.json", c.routing);
    EXPECT_EQ(official_account_in_use(data.path()), c.in_use);
  }

  // A match needs the record's id, its identity and its kind to agree. The three refusals below
  // each break one of these and keep the other two.
  const auto own = login(R"({"sub":"me"})");
  const json::value record = json::object{
      {"id", "official-chatgpt-import-1"}, {"kind", "official"}, {"identity", accounts::official_account_key(own)}};
  EXPECT_TRUE(matches_own_official_login("official-chatgpt-import-1", own, record));
  EXPECT_FALSE(matches_own_official_login("official-chatgpt-import-2", own, record));
  EXPECT_FALSE(matches_own_official_login("official-chatgpt-import-1", login(R"({"sub":"other"})"), record));
  json::value api = record;
  api.as_object()["kind"] = "api";
  EXPECT_FALSE(matches_own_official_login("official-chatgpt-import-1", own, api));
}

}  // namespace
}  // namespace qv::signin
