/*
 * Checks how an account id decides its kind, and how the vault is read, written and saved.
 * parse_vault turns JSON text into a Vault and is strict about numbers, repeated keys and trailing
 * text; serialize_vault writes one fixed form in which defaults are spelled out. save_vault puts
 * that form on disk, so the tests compare the file with the serialised text. The parsing tests
 * work on strings alone and only the last test touches a folder.
 */
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "accounts/account_kind.hpp"
#include "accounts/vault.hpp"
#include "support/temp_dir.hpp"

namespace qv::accounts {
namespace {

// The two functions differ only for the official accounts, which account_platform keeps apart and
// platform_by_prefix counts as chatgpt. The hyphen belongs to the prefix: "grok-" matches with
// nothing after it, but "cursor" does not. "claude-1" lacks the longer prefix
// "claude-subscription-" and falls back to chatgpt, as does the empty id.
TEST(AccountKind, KindFollowsTheIdPrefixCaseSensitively) {
  struct Case {
    const char* id;
    const char* kind;
    const char* by_prefix;
  };
  const Case cases[] = {
      {"official-chatgpt", "chatgpt-official", "chatgpt"},
      {"official-chatgpt-import-7", "chatgpt-official", "chatgpt"},
      {"cursor-1", "cursor", "cursor"},
      {"cursor", "chatgpt", "chatgpt"},
      {"claude-subscription-1", "claude", "claude"},
      {"claude-1", "chatgpt", "chatgpt"},
      {"copilot-1", "copilot", "copilot"},
      {"Copilot-1", "chatgpt", "chatgpt"},
      {"grok-", "grok", "grok"},
      {"chatgpt-api-import-3", "chatgpt", "chatgpt"},
      {"", "chatgpt", "chatgpt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(account_platform(c.id), c.kind) << c.id;
    EXPECT_EQ(platform_by_prefix(c.id), c.by_prefix) << c.id;
  }
}

// The id holds a JSON escape for é and an escaped quote, so reading must decode both before the
// text can be written again.
constexpr const char* kFullStore =
    R"({"hostId":"urn:uuid:0","accounts":[{"id":"AAAA","label":"Work","subject":"sub","email":"a@b.c",)"
    R"("clientId":"cid","access":"at","refresh":"rt","idToken":"it","scopes":["openid","email"],"expires":17,)"
    R"("earliestRefreshAt":5,"needsLogin":true,"chatgptAccountId":"acc-\u00e9\"x"}],)"
    R"("lastLoginFailure":{"id":"flow","error":"登录已超时，请重试","at":9}})";

TEST(Vault, RoundTripIsByteIdentical) {
  auto vault = parse_vault(kFullStore);
  ASSERT_TRUE(vault) << vault.error();
  ASSERT_EQ(vault->accounts.size(), 1u);
  EXPECT_EQ(vault->accounts[0].chatgptAccountId, "acc-\xC3\xA9\"x");
  const std::string once = serialize_vault(*vault);
  auto again = parse_vault(once);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *vault);
  EXPECT_EQ(serialize_vault(*again), once);
  EXPECT_EQ(once, R"({"hostId":"urn:uuid:0","accounts":[{"id":"AAAA","label":"Work","subject":"sub","email":"a@b.c",)"
                  R"("clientId":"cid","access":"at","refresh":"rt","idToken":"it","scopes":["openid","email"],)"
                  R"("expires":17,"earliestRefreshAt":5,"needsLogin":true,"chatgptAccountId":"acc-é\"x"}],)"
                  R"("lastLoginFailure":{"id":"flow","error":"登录已超时，请重试","at":9}})");
}

// Key order in the input does not matter, and hostId is written first again. The three fields
// missing from the account come back with their defaults, while an absent login failure is left
// out, not written as null.
TEST(Vault, DefaultsAreWrittenOutAndUnknownKeysAndNullFailureDropped) {
  auto vault = parse_vault(
      R"({"accounts":[{"extra":1,"id":"x","label":"","subject":"s","email":"e","clientId":"c","access":"a",)"
      R"("refresh":"r","idToken":"i","scopes":[],"expires":0}],"hostId":"h","lastLoginFailure":null})");
  ASSERT_TRUE(vault) << vault.error();
  EXPECT_FALSE(vault->lastLoginFailure);
  EXPECT_EQ(serialize_vault(*vault),
            R"({"hostId":"h","accounts":[{"id":"x","label":"","subject":"s","email":"e","clientId":"c","access":"a",)"
            R"("refresh":"r","idToken":"i","scopes":[],"expires":0,"earliestRefreshAt":0,"needsLogin":false,)"
            R"("chatgptAccountId":""}]})");
}

TEST(Vault, RecordsMayBeArraysOfValuesInFieldOrder) {
  // Values are matched by position, so the 3 is expires and the 4 is earliestRefreshAt. Fields may
  // be missing at the end and then take their defaults, as needsLogin does here.
  auto vault = parse_vault(R"(["h",[["x","","s","e","c","a","r","i",["openid"],3,4]]])");
  ASSERT_TRUE(vault) << vault.error();
  EXPECT_EQ(vault->accounts.at(0).earliestRefreshAt, 4u);
  EXPECT_FALSE(vault->accounts.at(0).needsLogin);
}

TEST(Vault, AnythingTheProgramWouldNotHaveWrittenMakesTheStoreUnreadable) {
  // The account object is left open, so each tail below adds its own last fields and closes the
  // text.
  const std::string account_head = R"({"hostId":"h","accounts":[{"id":"x","label":"","subject":"s","email":"e",)"
                                   R"("clientId":"c","access":"a","refresh":"r","idToken":"i","scopes":[],)";
  // Whole numbers must be plain digits that fit 64 bits: 1e3 is refused despite its whole value,
  // and 18446744073709551616 is one too large. A repeated key is refused even when both values are
  // equal, or when the first one stands far back in the head. Null is no substitute for false in
  // needsLogin.
  const char* broken_tails[] = {
      R"("expires":-1}]})",
      R"("expires":1.5}]})",
      R"("expires":1e3}]})",
      R"("expires":18446744073709551616}]})",
      R"("expires":"1"}]})",
      R"("expires":1,"expires":1}]})",
      R"("expires":1,"needsLogin":null}]})",
      R"("expires":1}]} x)",
      R"("expires":1,"earliestRefreshAt":-5}]})",
      R"("label":"again","expires":1}]})",
  };
  for (const char* tail : broken_tails) {
    EXPECT_FALSE(parse_vault(account_head + tail)) << tail;
  }
  // The largest unsigned 64-bit number still fits, and blanks or a line break after the text do no
  // harm.
  EXPECT_TRUE(parse_vault(account_head + R"("expires":18446744073709551615}]} )" "\n"));
  EXPECT_FALSE(parse_vault(R"({"hostId":"h"})"));
  EXPECT_FALSE(parse_vault(R"({"hostId":"h","accounts":[],"lastLoginFailure":{"id":"f","error":"e","at":1.5}})"));
  EXPECT_FALSE(parse_vault(R"({"hostId":"h","hostId":"h","accounts":[]})"));
}

TEST(Vault, NewStoreHasAVersionFourHostId) {
  const std::regex form("urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The id is random, so a wrong version or variant digit could match by luck once, but hardly 32
  // times in a row. The length 45 is 9 for "urn:uuid:" and 36 for the UUID.
  for (int round = 0; round < 32; ++round) {
    const Vault vault = new_vault();
    EXPECT_EQ(vault.hostId.size(), 45u);
    EXPECT_TRUE(std::regex_match(vault.hostId, form)) << vault.hostId;
    EXPECT_TRUE(vault.accounts.empty());
  }
}

TEST(Vault, SaveWritesTheStoreAndRefusesAWaitingTemporary) {
  test::TempDir dir;
  const auto path = dir / "subscription-accounts.json";
  auto vault = parse_vault(kFullStore);
  ASSERT_TRUE(vault);
  ASSERT_TRUE(save_vault(path, *vault));
  EXPECT_EQ(test::read_text(path), serialize_vault(*vault));

  // A temporary file already waiting beside the store must make the save fail; the store must keep
  // its earlier content.
  test::write_text(dir / "subscription-accounts.vorna-tmp", "left over");
  // The vault is changed first. Otherwise the last check would pass even if the refused save had
  // written the file.
  vault->accounts.clear();
  auto refused = save_vault(path, *vault);
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::read_text(path), serialize_vault(*parse_vault(kFullStore)));
}

}  // namespace
}  // namespace qv::accounts
