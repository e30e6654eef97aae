/*
 * Loads the account stores of a temporary data folder and checks the resulting state, or the
 * message that ended the load. Each test writes its files first and then calls
 * load_subscription_stores, which gives back either the complete stores or one error text. Loading
 * is expected to leave the folder as it was, so several tests compare listings or file contents
 * afterwards. The later tests cover the command line switches for a test endpoint:
 * subscription_test_endpoint checks and normalises the address, and the load derives the service
 * bases from it.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "accounts/subscription_stores.hpp"
#include "support/temp_dir.hpp"

namespace qv::accounts {
namespace {

namespace fs = std::filesystem;

// Names a run mode but no test switch, so the loads that use it keep their ordinary endpoints.
const core::CommandLine kNoSwitches({"qel-vask", "--rpc"});

// Directory iteration has no fixed order, so the paths are sorted to make two listings comparable.
// Only names are covered; a changed file needs a separate look at its content.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) names.push_back(entry.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SubscriptionStores, EmptyFolderLoadsWithoutCreatingAnything) {
  test::TempDir dir;
  auto stores = load_subscription_stores(dir.path(), true, kNoSwitches);
  ASSERT_TRUE(stores) << stores.error();
  EXPECT_TRUE(listing(dir.path()).empty());
  const SubscriptionStores& s = **stores;
  // With no vault file the load makes a fresh vault with a host id, but keeps it in memory only,
  // as the empty listing above shows.
  EXPECT_TRUE(s.vault.hostId.starts_with("urn:uuid:"));
  EXPECT_TRUE(s.vault.accounts.empty());
  EXPECT_TRUE(s.grok.registrations.empty() && s.copilot.accounts.empty() && s.claude.accounts.empty() &&
              s.cursor.accounts.empty() && s.official.entries.empty());
  EXPECT_FALSE(s.official.content);
  // An empty baseline means there was no routing file. A file holding "{}" also gives no policies,
  // but its text is kept as the baseline.
  EXPECT_FALSE(s.routing_baseline);
  EXPECT_TRUE(s.routing->policies.empty());
  // In isolation the official home lies inside the data folder, so the user's own one is not used.
  // The path is only computed; no folder is made.
  EXPECT_EQ(s.official.home, dir / "codex");
  EXPECT_EQ(s.login_platform, "chatgpt");
  EXPECT_FALSE(s.test_endpoint);
  EXPECT_EQ(s.copilot.http.total_timeout, std::chrono::seconds(25));
  EXPECT_EQ(s.cursor.http.total_timeout, std::chrono::seconds(30));
  EXPECT_FALSE(s.http.follow_redirects);
  EXPECT_FALSE(s.http.bypass_proxies);
}

// The prefix is followed by 36 hex digits in mixed case and without hyphens. The hyphenated id in
// the damaged cases below is just as long, so its length is not what gets it refused.
const std::string kGrokId = "grok-0123456789abcdefABCDEF0123456789abcd";

TEST(SubscriptionStores, ValidStoresOfEveryKindLoad) {
  test::TempDir dir;
  fs::create_directories(dir / "grok-accounts");
  test::write_text(dir / "grok-accounts" / "accounts.json",
                   R"([{"id":")" + kGrokId + R"(","label":"G","email":"g@x"}])");
  // This record is an array of values in field order instead of an object; the seventh value, 7,
  // becomes expires.
  test::write_text(dir / "copilot-accounts.json",
                   R"([["copilot-1","C","42","octo","gho","tok",7,"https://api.example",false]])");
  // The directory is the bare prefix "claude-" with nothing after it, the shortest name these
  // tests show to be accepted.
  test::write_text(dir / "claude-subscription-accounts.json",
                   R"([{"id":"claude-subscription-1","label":"","email":"c@x","directory":"claude-",)"
                   R"("signed_out":true}])");
  test::write_text(dir / "cursor-accounts.json",
                   R"([{"id":"cursor-1","label":"","email":"u@x","token":"t","expires":1,"signed_out":false}])");
  // The text is kept in a variable because the load must hand it back byte for byte in
  // official.content, beside the parsed entries.
  const std::string official = R"([{"id":"official-chatgpt-1","auth":{"tokens":{"access_token":"a"}}}])";
  test::write_text(dir / "official-chatgpt-accounts.json", official);
  test::write_text(dir / "subscription-routing.json", "{}");
  auto stores = load_subscription_stores(dir.path(), true, kNoSwitches);
  ASSERT_TRUE(stores) << stores.error();
  const SubscriptionStores& s = **stores;
  EXPECT_EQ(s.grok.registrations.at(0).id, kGrokId);
  EXPECT_EQ(s.copilot.accounts.at(0).expires, 7u);
  EXPECT_TRUE(s.claude.accounts.at(0).signed_out);
  EXPECT_EQ(s.cursor.accounts.at(0).token, "t");
  EXPECT_EQ(s.official.content, official);
  EXPECT_EQ(s.routing_baseline, "{}");
  EXPECT_TRUE(s.routing->policies.empty());
}

// Each row puts a single damaged file into a fresh folder, so the message can only come from that
// store. The load must fail without repairing, moving or deleting the file.
TEST(SubscriptionStores, EachDamagedStoreNamesItselfAndStaysAsItWas) {
  struct Case {
    const char* file;
    const char* content;
    const char* message;
  };
  // Most rows are well-formed JSON with one flaw, such as a repeated key, a missing field, a
  // negative expiry or the wrong outer type. The copilot record, for example, has eight of its
  // nine fields. A complete record with an unacceptable grok id or claude directory gets a message
  // of its own, not the general one for a damaged store. The directory check refuses "claude-a_b"
  // as well as "claude-../x", which would lead out of its folder.
  const Case cases[] = {
      {"subscription-accounts.json", R"({"hostId":"h","accounts":[],"accounts":[]})", msg::kVaultDamaged},
      {"grok-accounts/accounts.json", R"([{"id":"grok-1","label":""}])", msg::kGrokStoreDamaged},
      {"grok-accounts/accounts.json",
       R"([{"id":"grok-01234567-89ab-cdef-0123-456789abcdef","label":"","email":""}])", msg::kGrokIdInvalid},
      {"copilot-accounts.json", R"([{"id":"copilot-1","label":"","subject":"","login":"","github":"","access":"",)"
                                R"("expires":0,"api":""}])",
       msg::kCopilotStoreDamaged},
      {"claude-subscription-accounts.json", R"({"id":"claude-subscription-1"})", msg::kClaudeStoreDamaged},
      {"claude-subscription-accounts.json",
       R"([{"id":"claude-subscription-1","label":"","email":"","directory":"claude-a_b","signed_out":false}])",
       msg::kClaudeDirectoryInvalid},
      {"claude-subscription-accounts.json",
       R"([{"id":"claude-subscription-1","label":"","email":"","directory":"claude-../x","signed_out":false}])",
       msg::kClaudeDirectoryInvalid},
      {"cursor-accounts.json",
       R"([{"id":"cursor-1","label":"","email":"","token":"","expires":-1,"signed_out":false}])",
       msg::kCursorStoreDamaged},
      {"official-chatgpt-accounts.json", R"([{"id":"official-chatgpt-1"}])", msg::kOfficialStoreDamaged},
      {"subscription-routing.json", R"({"chatgpt":{"strategy":"fixed","strategy":"exhaust"}})",
       msg::kRoutingStoreDamaged},
      {"subscription-routing.json", R"({"chatgpt":{"accountOrder":[1]}})", msg::kRoutingStoreDamaged},
      {"subscription-routing.json", R"([])", msg::kRoutingStoreDamaged},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // Made for every row because two of them write into it. For the others it is an empty folder
    // that is already part of the listing taken before the load.
    fs::create_directories(dir / "grok-accounts");
    test::write_text(dir / c.file, c.content);
    const auto before = listing(dir.path());
    auto stores = load_subscription_stores(dir.path(), true, kNoSwitches);
    ASSERT_FALSE(stores) << c.file << " " << c.content;
    EXPECT_EQ(stores.error(), c.message) << c.file << " " << c.content;
    // The listing compares names only, so the content is checked separately.
    EXPECT_EQ(test::read_text(dir / c.file), c.content);
    EXPECT_EQ(listing(dir.path()), before);
  }
}

// Both files are broken, and only the grok message comes back. The grok store is therefore read
// before the cursor store, and the first failure ends the load.
TEST(SubscriptionStores, FirstDamagedStoreInOrderEndsTheLoad) {
  test::TempDir dir;
  fs::create_directories(dir / "grok-accounts");
  test::write_text(dir / "grok-accounts" / "accounts.json", "not json");
  test::write_text(dir / "cursor-accounts.json", "{");
  auto stores = load_subscription_stores(dir.path(), true, kNoSwitches);
  ASSERT_FALSE(stores);
  EXPECT_EQ(stores.error(), msg::kGrokStoreDamaged);
}

TEST(SubscriptionStores, StoreThroughALinkIsRefused) {
  test::TempDir dir;
  // The target is a valid empty store in the same folder, so the link itself is the only reason
  // left for the refusal.
  test::write_text(dir / "elsewhere.json", "[]");
  fs::create_symlink(dir / "elsewhere.json", dir / "cursor-accounts.json");
  auto stores = load_subscription_stores(dir.path(), true, kNoSwitches);
  ASSERT_FALSE(stores);
  EXPECT_EQ(stores.error(), "隔离目录内不允许符号链接");
}

TEST(SubscriptionStores, RoutingFileLetsALaterPlatformEntryReplaceAnEarlierOne) {
  test::TempDir dir;
  // A platform may appear twice at the top level, unlike a key repeated inside one policy, which
  // counts as damage. The unknown key "other" is ignored.
  const std::string content =
      R"({"chatgpt":{"strategy":"fixed","fixedAccountId":"A"},"cursor":{"strategy":"balanced",)"
      R"("accountOrder":["cursor-b","cursor-a"],"other":1},"chatgpt":{"strategy":"most-remaining"}})";
  test::write_text(dir / "subscription-routing.json", content);
  auto stores = load_subscription_stores(dir.path(), true, kNoSwitches);
  ASSERT_TRUE(stores) << stores.error();
  const auto& policies = (*stores)->routing->policies;
  // The later entry replaces the earlier one as a whole. Nothing is merged, so the fixed account
  // "A" is gone.
  EXPECT_EQ(policies.at("chatgpt"), (Policy{"most-remaining", "", {}, {}}));
  EXPECT_EQ(policies.at("cursor"), (Policy{"balanced", "", {}, {"cursor-b", "cursor-a"}}));
  // The baseline is the file's exact text, with the repeated platform and the unknown key still in
  // it.
  EXPECT_EQ((*stores)->routing_baseline, content);
}

TEST(SubscriptionStores, OfficialHomeOutsideIsolationFollowsCodexHome) {
  test::TempDir dir;
  test::TempDir home;
  // HOME points to a second temporary folder, so the default path can be checked without touching
  // the real home.
  test::ScopedEnv home_env("HOME", home.path().c_str());
  {
    // A value of blanks alone counts as not set, and the home falls back to .codex under HOME.
    test::ScopedEnv codex("CODEX_HOME", "   ");
    auto stores = load_subscription_stores(dir.path(), false, core::CommandLine({"qel-vask"}));
    ASSERT_TRUE(stores) << stores.error();
    EXPECT_EQ((*stores)->official.home, home / ".codex");
  }
  {
    // Blanks matter only for deciding whether the variable is set. A value with other characters
    // is used as it stands, leading space included.
    test::ScopedEnv codex("CODEX_HOME", " /somewhere/codex");
    auto stores = load_subscription_stores(dir.path(), false, core::CommandLine({"qel-vask"}));
    ASSERT_TRUE(stores) << stores.error();
    EXPECT_EQ((*stores)->official.home, fs::path(" /somewhere/codex"));
  }
}

TEST(SubscriptionTestEndpoint, OnlyAnIsolatedLoopbackServiceOfAVerificationRun) {
  struct Case {
    std::vector<std::string> args;
    bool isolated;
    std::optional<std::string> endpoint;  // nullopt: refused
  };
  // The address always lands at index 3, which is where the failure messages below read it.
  auto with = [](std::string mode, std::string value) {
    return std::vector<std::string>{"qel-vask", mode, "--subscription-test-endpoint", value};
  };
  const Case cases[] = {
      {with("--rpc", "http://127.0.0.1:4567/"), true, "http://127.0.0.1:4567"},
      {with("--smoke", "HTTP://127.0.0.1:80/"), true, "http://127.0.0.1"},
      {with("--rpc", "http://127.0.0.1:4567"), true, "http://127.0.0.1:4567"},
      {with("--rpc", "http://localhost:4567/"), true, std::nullopt},
      {with("--rpc", "https://127.0.0.1:4567/"), true, std::nullopt},
      {with("--rpc", "http://127.0.0.1:4567/v1"), true, std::nullopt},
      {with("--rpc", "http://127.0.0.1:4567/?a=1"), true, std::nullopt},
      {with("--rpc", "http://127.0.0.1:4567/#f"), true, std::nullopt},
      {with("--rpc", "http://user@127.0.0.1:4567/"), true, std::nullopt},
      {with("--rpc", "http://[::1]:4567/"), true, std::nullopt},
      {with("--rpc", "http://127.0.0.1:4567/"), false, std::nullopt},
      {with("--headless", "http://127.0.0.1:4567/"), true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto endpoint = subscription_test_endpoint(core::CommandLine(c.args), c.isolated);
    if (c.endpoint) {
      ASSERT_TRUE(endpoint) << c.args[3] << ": " << endpoint.error();
      EXPECT_EQ(*endpoint, c.endpoint) << c.args[3];
    } else {
      ASSERT_FALSE(endpoint) << c.args[3];
      EXPECT_EQ(endpoint.error(), msg::kTestEndpointRefused) << c.args[3];
    }
  }
  // A switch at the end of the line has no value. That counts as no endpoint at all: the call
  // succeeds with an empty result.
  auto last =
      subscription_test_endpoint(core::CommandLine({"qel-vask", "--rpc", "--subscription-test-endpoint"}), true);
  ASSERT_TRUE(last);
  EXPECT_FALSE(*last);
  // Text that is not a URL fails with a message other than the refusal, so a typing mistake can be
  // told from a forbidden address.
  auto no_url = subscription_test_endpoint(core::CommandLine(with("--rpc", "not a url")), true);
  ASSERT_FALSE(no_url);
  EXPECT_NE(no_url.error(), msg::kTestEndpointRefused);
}

TEST(SubscriptionTestEndpoint, MovesEveryBaseAndBypassesProxies) {
  test::TempDir dir;
  // Written without a slash but passed with one. The expected bases would contain a double slash
  // if the load did not strip it before adding paths such as "/v1".
  const std::string e = "http://127.0.0.1:4567";
  auto stores = load_subscription_stores(
      dir.path(), true, core::CommandLine({"qel-vask", "--rpc", "--subscription-test-endpoint", e + "/",
                                           "--claude-subscription-test-cli", "relative/claude"}));
  ASSERT_TRUE(stores) << stores.error();
  const SubscriptionStores& s = **stores;
  EXPECT_TRUE(s.test_endpoint);
  EXPECT_EQ(s.auth_base, e);
  EXPECT_EQ(s.api_base, e + "/v1");
  EXPECT_EQ(s.grok.base, e + "/grok/v1");
  EXPECT_EQ(s.copilot.github_api_base, e);
  EXPECT_EQ(s.copilot.github_web_base, e);
  EXPECT_EQ(s.copilot.copilot_api_base, e + "/v1");
  EXPECT_EQ(s.claude.anthropic_api_base, e + "/v1");
  EXPECT_EQ(s.claude.token_endpoint, e + "/claude/oauth/token");
  EXPECT_EQ(s.cursor.api_base, e);
  EXPECT_EQ(s.official.usage_url, e + "/backend-api/wham/usage");
  // The claude command is taken as given, even as a relative path; the grok command in the next
  // test must meet a stricter rule.
  EXPECT_EQ(s.claude.test_command, fs::path("relative/claude"));
  // All four option sets must bypass proxies, because a proxy left in one of them could take
  // requests meant for the local service.
  for (const auto* options : {&s.http, &s.copilot.http, &s.claude.http, &s.cursor.http}) {
    EXPECT_TRUE(options->bypass_proxies);
    EXPECT_FALSE(options->follow_redirects);
  }
}

// Without an endpoint the two switches behave differently: the claude command is dropped and the
// load goes on, while the grok command ends the load with an error.
TEST(SubscriptionTestEndpoint, TestCommandsNeedTheEndpoint) {
  test::TempDir dir;
  auto ignored = load_subscription_stores(
      dir.path(), true, core::CommandLine({"qel-vask", "--rpc", "--claude-subscription-test-cli", "/c"}));
  ASSERT_TRUE(ignored) << ignored.error();
  EXPECT_FALSE((*ignored)->claude.test_command);

  auto grok = load_subscription_stores(dir.path(), true,
                                       core::CommandLine({"qel-vask", "--rpc", "--subscription-test-grok-cli", "/g"}));
  ASSERT_FALSE(grok);
  EXPECT_EQ(grok.error(), msg::kGrokTestCliRefused);

  // The endpoint is valid here, so the relative path "g" is what gets the grok command refused.
  auto relative = load_subscription_stores(
      dir.path(), true,
      core::CommandLine({"qel-vask", "--rpc", "--subscription-test-endpoint", "http://127.0.0.1:1/",
                         "--subscription-test-grok-cli", "g"}));
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), msg::kGrokTestCliRefused);
}

}  // namespace
}  // namespace qv::accounts
