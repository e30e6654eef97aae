// The model catalogue of a subscription account: the per-platform mapping, and a
// Copilot account's catalogue read from a real service on 127.0.0.1 and kept as
// the account connection's cache file only when the whole answer mapped.

#include "clients/subscription_catalog.hpp"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "catalog/catalog_identity.hpp"
#include "clients/messages.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace json = boost::json;
using test::FakeAnswer;
using test::FakeUpstream;

// Each call gets its own io_context, so no pending work passes from one fetch to the next. The
// task is moved into co_spawn because an awaitable has a single owner.
template <typename T>
T run(net::Awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// id, displayName, vendor and protocols of every entry, or the message.
std::string brief(std::string_view account_id, const char* document) {
  // A test document that does not parse throws here, so it cannot be mistaken for a catalogue that
  // the mapping refused.
  auto entries = map_subscription_catalog(account_id, core::parse_json(document).value());
  if (!entries) return entries.error();
  std::string text;
  for (const json::value& entry : *entries) {
    if (!text.empty()) text += " | ";
    // Id and displayName are written as JSON, so an absent name shows as a bare null, as with
    // "gpt-b"; the vendor is plain text and shows without quotes.
    text += core::write_json(core::member_or_null(entry, "id")) + " " +
            core::write_json(core::member_or_null(entry, "displayName")) + " " + core::json_str(entry, "vendor") + " " +
            core::write_json(core::member_or_null(entry, "protocols"));
    // These two fields are the same on each platform, so they are checked here for every mapped
    // entry and left out of the expected texts.
    EXPECT_TRUE(core::is_true(core::member(entry, "protocolsDeclared")));
    EXPECT_EQ(core::write_json(core::member_or_null(entry, "clients")), R"(["codex","claude"])");
  }
  return text;
}

// The account id alone picks the mapping: the prefixes cursor-, claude-subscription-, copilot- and
// grok- have their own, while "acct-1" and "official-chatgpt" both use the ChatGPT one. A document
// without that platform's list gives that platform's own message.
TEST(SubscriptionCatalog, EachPlatformMapsItsOwnList) {
  struct Case {
    const char* account;
    const char* document;
    std::string expected;
  };
  // Cursor's "default" gets the id "auto", and supportsAgent drops a model only when it is false,
  // not when absent. Copilot endpoints map one by one with or without /v1, repeats included, so
  // "both" lists openai-responses twice and loses "/other"; no endpoints means chat-completions. A
  // model switched off in the picker stays if it has a category, as "picked" does, but not with an
  // empty one.
  const Case cases[] = {
      {"cursor-1",
       R"({"models":[{"name":"default","clientDisplayName":"Auto"},{"name":"c2"},{"name":"h","isHidden":true},
          {"name":"x","isChatOnly":true},{"name":"k","onlySupportsCmdK":true},{"name":"a","supportsAgent":false},
          {"name":"b","supportsAgent":true},{"clientDisplayName":"no name"}]})",
       R"("auto" "Auto" Cursor ["chat-completions"] | "c2" "c2" Cursor ["chat-completions"] | )"
       R"("b" "b" Cursor ["chat-completions"])"},
      {"cursor-1", R"({"data":[]})", msg::kCursorCatalogInvalid},
      {"claude-subscription-1", R"({"data":[{"id":"claude-a","display_name":"Claude A"},{"id":"claude-b"},{"x":1}]})",
       R"("claude-a" "Claude A" Anthropic ["anthropic-messages"] | "claude-b" "claude-b" Anthropic ["anthropic-messages"])"},
      {"claude-subscription-1", R"({"models":[]})", msg::kClaudeCatalogInvalid},
      {"copilot-1",
       R"({"data":[{"id":"plain"},
          {"id":"both","name":"Both","supported_endpoints":["/responses","/v1/responses","/other"]},
          {"id":"all","supported_endpoints":["/v1/chat/completions","/messages","/v1/messages"]},
          {"id":"hidden","model_picker_enabled":false,"model_picker_category":""},
          {"id":"picked","model_picker_enabled":false,"model_picker_category":"powerful"},
          {"id":"embed","capabilities":{"type":"embeddings"}},
          {"id":"chat","capabilities":{"type":"chat"}},
          {"id":"exp","vendor":"Experimental"},
          {"id":"off","policy":{"state":"disabled"}},
          {"id":"on","policy":{"state":"enabled"}}]})",
       R"("plain" "plain" GitHub Copilot ["chat-completions"] | )"
       R"("both" "Both" GitHub Copilot ["openai-responses","openai-responses"] | )"
       R"("all" "all" GitHub Copilot ["chat-completions","anthropic-messages","anthropic-messages"] | )"
       R"("picked" "picked" GitHub Copilot ["chat-completions"] | "chat" "chat" GitHub Copilot ["chat-completions"] | )"
       R"("on" "on" GitHub Copilot ["chat-completions"])"},
      {"copilot-1", R"({"data":{}})", msg::kCopilotCatalogInvalid},
      {"grok-1", R"({"data":[{"id":"grok-4","name":"Grok 4"},{"id":"grok-3"}]})",
       R"("grok-4" "Grok 4" xai ["openai-responses"] | "grok-3" "grok-3" xai ["openai-responses"])"},
      {"grok-1", "[]", msg::kGrokCatalogInvalid},
      {"acct-1",
       R"({"models":[{"slug":"gpt-a","visibility":"list","display_name":"GPT A"},{"slug":"gpt-b","visibility":"list"},
          {"slug":"gpt-h","visibility":"hide"},{"visibility":"list"}]})",
       R"("gpt-a" "GPT A" openai ["openai-responses"] | "gpt-b" null openai ["openai-responses"])"},
      {"official-chatgpt", R"({"data":[]})", msg::kChatgptCatalogInvalid},
  };
  // The document is printed too, because several cases share an account id.
  for (const Case& c : cases) EXPECT_EQ(brief(c.account, c.document), c.expected) << c.account << " " << c.document;
}

// Joins a stored Copilot account, the connection that refers to it and a fake service. The account
// is found through subscription_account_id, which must equal the account's id. The fake is a
// member so that it keeps listening for as long as the fixture lives.
struct CopilotCatalog {
  test::TempDir dir;
  FakeUpstream fake;
  accounts::SubscriptionStores stores;
  core::Provider connection;

  CopilotCatalog() {
    accounts::CopilotAccount account;
    account.id = "copilot-1";
    account.label = "Copilot";
    account.github = "gho-github";
    account.access = "copilot-token";
    account.expires = 4'000'000'000;
    account.api = fake.url("/api");
    // The list holds a copy, so later changes to the account have to go through stores, as the
    // unreachable case below does.
    stores.copilot.accounts.push_back(account);
    stores.data_root = dir.path();
    connection.id = "subscription-copilot-1";
    connection.base_url = fake.url("/api");
    connection.adapter = "auto";
    connection.subscription_account_id = "copilot-1";
  }
  std::expected<json::value, std::string> fetch() {
    return run(fetch_subscription_model_catalog(stores, dir.path(), connection));
  }
  // Derives the path from the connection id with the catalogue's own function, so the tests look
  // where that naming rule puts the file.
  std::filesystem::path cache() const { return catalog::model_cache_file_name(dir.path(), connection.id); }
};

// The account's access value is sent as the bearer token, not its github one. The stored file
// repeats the adapter and base address of the connection beside the same entries the caller
// receives.
TEST(SubscriptionCatalog, ACopilotCatalogueIsAskedWithTheAccountsTokenAndKeptAsItsCache) {
  CopilotCatalog fx;
  fx.fake.answer("GET", "/api/models",
                 FakeAnswer::json(200, R"({"data":[{"id":"gpt-x","supported_endpoints":["/responses"]}]})"));
  auto entries = fx.fetch();
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->as_array().size(), 1u);
  ASSERT_EQ(fx.fake.requests().size(), 1u);
  EXPECT_EQ(fx.fake.requests()[0].header("authorization"), "Bearer copilot-token");
  EXPECT_EQ(fx.fake.requests()[0].header("copilot-integration-id"), "vscode-chat");

  const std::string leaf = fx.cache().filename().string();
  // The fixed parts make 21 characters, so the whole name must have 21 + 24 = 45. The length alone
  // is checked, not which characters fill the gap.
  EXPECT_EQ(leaf.size(), std::string("provider--models.json").size() + 24) << leaf;
  const std::string stored = test::read_text(fx.cache());
  // An exact text comparison, so the order of the keys and the lack of spacing count as well as
  // the values.
  EXPECT_EQ(stored, core::write_json(json::object{
                        {"adapter", "auto"}, {"baseUrl", fx.connection.base_url}, {"entries", *entries}}));
  EXPECT_EQ(stored.find('\n'), std::string::npos) << "compact";
}

// Three failures in a row on one fixture: an error status, a 200 answer of the wrong shape and a
// service that is gone. The cache must stay absent throughout, since a file left by an earlier
// step would spoil the later checks.
TEST(SubscriptionCatalog, NothingIsWrittenWhenTheCatalogueFails) {
  CopilotCatalog fx;
  fx.fake.answer("GET", "/api/models", FakeAnswer::json(500, R"({"error":"server_error"})"));
  auto failed = fx.fetch();
  ASSERT_FALSE(failed);
  // For the error status it is enough that some message comes back; its wording is left open.
  EXPECT_FALSE(failed.error().empty());
  fx.fake.answer("GET", "/api/models", FakeAnswer::json(200, R"({"models":[]})"));
  failed = fx.fetch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), msg::kCopilotCatalogInvalid);
  EXPECT_FALSE(std::filesystem::exists(fx.cache()));
  {
    FakeUpstream closed;
    // Only the account's address is changed, while connection.base_url still points at the live
    // fake. The unreachable message therefore also shows that the request goes to the account's
    // address. The inner block ends the closed service before the fetch.
    fx.stores.copilot.accounts[0].api = closed.url("/api");
  }
  failed = fx.fetch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), msg::kSubscriptionCatalogUnreachable);
  EXPECT_FALSE(std::filesystem::exists(fx.cache()));
}

}  // namespace
}  // namespace qv::clients
