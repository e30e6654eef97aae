// The official catalogue of Codex's own sign-in: its address, the two answer
// forms, the configured model kept choosable, and the request against a real
// service on 127.0.0.1.

#include "clients/official_catalog.hpp"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "clients/messages.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "support/fake_upstream.hpp"

namespace qv::clients {
namespace {

namespace json = boost::json;
using test::FakeAnswer;
using test::FakeUpstream;

// Runs a coroutine to its end on the calling thread. The order matters: io.run() does the work and
// returns when none is left, and only then is the future ready; calling get() first would block
// for good. An exception from the coroutine is rethrown by get().
template <typename T>
T run(net::Awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// Turns either outcome into one string, so a single comparison covers both, and an unexpected
// error shows its message in the failure output.
std::string text_of(const std::expected<json::array, std::string>& entries) {
  return entries ? core::write_json(json::value(*entries)) : entries.error();
}

// The codex segment needs both the login flag and a backend-api address: the second case lacks the
// flag, the third the address. Trailing slashes are stripped first, two of them in the first case,
// so the joined path has no empty segment.
TEST(OfficialCatalog, TheCodexPathOnlyForAChatgptLoginOnTheBackend) {
  struct Case {
    const char* base;
    bool chatgpt;
    const char* url;
  };
  const Case cases[] = {
      {"https://chatgpt.com/backend-api//", true, "https://chatgpt.com/backend-api/codex/models"},
      {"https://chatgpt.com/backend-api", false, "https://chatgpt.com/backend-api/models"},
      {"https://proxy.example/v1/", true, "https://proxy.example/v1/models"},
      {"https://api.openai.com/v1", false, "https://api.openai.com/v1/models"},
  };
  for (const Case& c : cases) {
    core::Provider upstream;
    upstream.base_url = c.base;
    upstream.uses_official_login = c.chatgpt;
    EXPECT_EQ(official_catalog_url(upstream), c.url) << c.base;
  }
}

TEST(OfficialCatalog, TheChatgptFormTakesListedModelsWithTheirDetails) {
  // Two of the five survive: "gpt-hidden" is not listed, "gpt-no-api" is ruled out for the API,
  // and the third has an empty slug. An absent supported_in_api does not count against a model.
  const json::value document = core::parse_json(R"({"models":[
      {"slug":"gpt-a","visibility":"list","display_name":"GPT A","context_window":272000,
       "input_modalities":["text","image"],"supported_reasoning_levels":["low",{"effort":"high"},{"other":1}],
       "default_reasoning_level":"low"},
      {"slug":"gpt-hidden","visibility":"hide"},
      {"slug":"gpt-no-api","visibility":"list","supported_in_api":false},
      {"slug":"","visibility":"list"},
      {"slug":"gpt-b","visibility":"list","context_window":0,"supported_reasoning_levels":[{"x":1}]}]})").value();
  // The configured "gpt-b" is already listed, so it must not be added a second time; the size
  // check below would then see three.
  auto entries = map_official_chatgpt_catalog(document, "gpt-b", true);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u) << text_of(entries);
  const json::value& first = (*entries)[0];
  EXPECT_EQ(core::json_str(first, "id"), "gpt-a");
  EXPECT_EQ(core::json_str(first, "displayName"), "GPT A");
  EXPECT_EQ(core::json_str(first, "vendor"), "OpenAI");
  EXPECT_EQ(core::json_str(first, "codexContextWindowSource"), "codex");
  // One context_window value is written under all three keys.
  for (const char* key : {"contextWindow", "codexContextWindow", "nativeCodexContextWindow"}) {
    EXPECT_EQ(core::as_unsigned(core::member(first, key)), 272000u) << key;
  }
  // A level may be a plain string or an object with an effort. The object without one is skipped,
  // which leaves low and high in their given order.
  EXPECT_EQ(core::write_json(core::member_or_null(first, "reasoningLevels")), R"(["low","high"])");
  EXPECT_EQ(core::write_json(core::member_or_null(first, "inputModalities")), R"(["text","image"])");
  EXPECT_EQ(core::json_str(first, "defaultReasoningLevel"), "low");
  EXPECT_EQ(core::write_json(core::member_or_null(first, "protocols")), R"(["openai-responses"])");
  EXPECT_EQ(core::write_json(core::member_or_null(first, "clients")), R"(["codex"])");
  EXPECT_EQ(core::member(first, "providerCapabilities"), nullptr);
  const json::value& second = (*entries)[1];
  // A window of 0 and a level list with nothing usable leave their keys out, so readers see "not
  // stated" rather than a zero or an empty list.
  EXPECT_EQ(core::member(second, "contextWindow"), nullptr);
  EXPECT_EQ(core::member(second, "reasoningLevels"), nullptr);
}

TEST(OfficialCatalog, TheConfiguredModelIsAddedWhenNotListedAndMissingListsAreRefused) {
  // The one listed model is hidden, so the result holds just the configured "m1". Its vendor label
  // 已配置 means "configured" and marks it as not coming from the catalogue.
  const json::value hidden = core::parse_json(R"({"models":[{"slug":"gpt-a","visibility":"hide"}]})").value();
  EXPECT_EQ(text_of(map_official_chatgpt_catalog(hidden, "m1", true)),
            R"([{"clients":["codex"],"id":"m1","protocols":["openai-responses"],"vendor":"已配置"}])");
  // An empty object with no configured model is an error, while the null document below still
  // yields an entry for "m1".
  EXPECT_EQ(text_of(map_official_chatgpt_catalog(json::object{}, "", true)), msg::kOfficialCatalogNoPlan);
  EXPECT_EQ(text_of(map_official_chatgpt_catalog(json::value(), "m1", false)),
            R"([{"clients":["codex"],"id":"m1","protocols":["openai-responses"],"vendor":"已配置"}])");

  // The API form keeps its models under "data". "m1" is found there, so it carries the OpenAI
  // vendor and protocolsDeclared, unlike the added entry above. The empty and the absent id are
  // skipped.
  const json::value api = core::parse_json(R"({"data":[{"id":"m1"},{"id":""},{"name":"x"}]})").value();
  EXPECT_EQ(text_of(map_official_api_catalog(api, "m1")),
            R"([{"clients":["codex"],"id":"m1","protocols":["openai-responses"],"protocolsDeclared":true,)"
            R"("vendor":"OpenAI"}])");
  // A "models" list is the other form's shape, so it is refused here even though it is a valid
  // array.
  EXPECT_EQ(text_of(map_official_api_catalog(json::object{{"models", json::array{}}}, "")),
            msg::kOfficialApiCatalogUnreadable);
}

// The address is on the loopback host but keeps the backend-api path and a trailing slash, which
// is enough to get the codex address. The snapshot holds just the address, so the fake must
// outlive the fetch.
CodexLoginSnapshot chatgpt_snapshot(const FakeUpstream& fake) {
  CodexLoginSnapshot snapshot;
  snapshot.account_id = "acct-9";
  snapshot.model = "m1";
  core::Provider upstream;
  upstream.base_url = fake.url("/backend-api/");
  upstream.bearer_token = "chatgpt-token";
  upstream.uses_official_login = true;
  snapshot.official_target = upstream;
  return snapshot;
}

TEST(OfficialCatalog, AChatgptLoginAsksTheCodexCatalogueWithItsAccount) {
  FakeUpstream fake;
  fake.answer("GET", "/backend-api/codex/models",
              FakeAnswer::json(200, R"({"models":[{"slug":"m1","visibility":"list"}]})"));
  auto entries = run(fetch_official_model_catalog(chatgpt_snapshot(fake)));
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(core::json_str((*entries)[0], "vendor"), "OpenAI");
  ASSERT_EQ(fake.requests().size(), 1u);
  // The answer is registered under the path alone; the client_version query is added by the fetch.
  EXPECT_EQ(fake.requests()[0].target, "/backend-api/codex/models?client_version=1.0.0");
  EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer chatgpt-token");
  EXPECT_EQ(fake.requests()[0].header("chatgpt-account-id"), "acct-9");
}

// Each answer set for the path takes the place of the one before, so one fake serves the failures
// in turn. The status number is set between the two halves of its message.
TEST(OfficialCatalog, FailuresOfTheServiceAreItsMessages) {
  FakeUpstream fake;
  const std::string path = "/backend-api/codex/models";
  fake.answer("GET", path, FakeAnswer::json(401, "{}"));
  EXPECT_EQ(text_of(run(fetch_official_model_catalog(chatgpt_snapshot(fake)))),
            std::string(msg::kOfficialCatalogStatusBefore) + "401" + msg::kOfficialCatalogStatusAfter);
  fake.answer("GET", path, FakeAnswer::text(200, "text/plain", "not json"));
  EXPECT_EQ(text_of(run(fetch_official_model_catalog(chatgpt_snapshot(fake)))), msg::kOfficialCatalogUnreadable);
  fake.answer("GET", path, FakeAnswer::json(200, R"({"models":[]})"));
  OfficialCatalogLimits small;
  // The body {"models":[]} is valid JSON of 13 bytes, so the cap of 8 is what makes it unreadable.
  small.body_cap = 8;
  EXPECT_EQ(text_of(run(fetch_official_model_catalog(chatgpt_snapshot(fake), small))),
            msg::kOfficialCatalogUnreadable);

  CodexLoginSnapshot gone = chatgpt_snapshot(fake);
  {
    // The inner block takes the fake's address and then destroys it, so the fetch after the block
    // finds no service there. Fetching inside the block would reach a live one.
    FakeUpstream closed;
    gone.official_target->base_url = closed.url("/backend-api");
  }
  EXPECT_EQ(text_of(run(fetch_official_model_catalog(gone))), msg::kOfficialCatalogUnreachable);
}

// With no official_target set, the list comes from models_cache and passes through the same rules:
// the listed "m1" first, then the configured "m2" added at the end.
TEST(OfficialCatalog, WithoutAnUpstreamCodexsOwnCacheAnswers) {
  CodexLoginSnapshot snapshot;
  snapshot.model = "m2";
  snapshot.models_cache = core::parse_json(R"({"models":[{"slug":"m1","visibility":"list"}]})").value();
  auto entries = run(fetch_official_model_catalog(snapshot));
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(core::json_str((*entries)[0], "id"), "m1");
  EXPECT_EQ(core::json_str((*entries)[1], "vendor"), "已配置");
}

}  // namespace
}  // namespace qv::clients
