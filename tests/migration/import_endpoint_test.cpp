// The one gate every imported connection passes: which keys and addresses are
// refused and in what order, what is completed, and the identities and digests
// that the preview and the import compare.

#include "migration/import_endpoint.hpp"

#include <array>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "migration/messages.hpp"
#include "migration/item_checks.hpp"

namespace qv::migration {
namespace {

namespace json = boost::json;

constexpr std::array<std::uint16_t, 3> kPorts = {15721, 3425, 8888};

core::Provider candidate(std::string_view base, std::string_view key, std::string_view preset = "") {
  core::Provider c;
  c.base_url = std::string(base);
  c.bearer_token = std::string(key);
  c.adapter = "responses";
  c.provider_preset = std::string(preset);
  return c;
}

TEST(ImportEndpoint, RefusalsInOrderAndWhatPasses) {
  struct Case {
    std::string_view base;
    std::string_view key;
    std::string status;
    std::string reason;
    std::string base_after;
  };
  const std::string kNew(status::kNew);
  const std::string kRefused(status::kUnsupported);
  const Case cases[] = {
      {"https://api.example.com//", "k1", kNew, "", "https://api.example.com"},
      // A key that is only a reference is refused before the address is looked at.
      {"not a url", "$OPENAI_API_KEY", kRefused, msg::kKeyIsReference, ""},
      {"::", "{env:DEEPSEEK_KEY}", kRefused, msg::kKeyIsReference, ""},
      {"https://api.example.com", "{file:~/.key}", kRefused, msg::kKeyIsReference, ""},
      {"https://api.example.com", "`pass show k`", kRefused, msg::kKeyIsReference, ""},
      {"not a url", "k1", kRefused, msg::kAddressInvalid, ""},
      {"http://127.0.0.1:70000/v1", "k1", kRefused, msg::kAddressInvalid, ""},
      {"https://api.example.com/v1?region=eu", "k1", kRefused, msg::kAddressHasCredentials, ""},
      {"https://user:pw@api.example.com/v1", "k1", kRefused, msg::kAddressHasCredentials, ""},
      {"https://api.example.com/v1#top", "k1", kRefused, msg::kAddressHasCredentials, ""},
      {"ftp://api.example.com/v1", "k1", kRefused, msg::kAddressHasCredentials, ""},
      // Other tools' proxies, this program's gateway and the ports above it.
      {"http://127.0.0.1:15721/v1", "k1", kRefused, msg::kLocalProxy, ""},
      {"http://localhost:3425", "k1", kRefused, msg::kLocalProxy, ""},
      {"http://localhost:8888/v1", "k1", kRefused, msg::kLocalProxy, ""},
      {"http://[::1]:45233/v1", "k1", kRefused, msg::kLocalProxy, ""},
      {"http://127.0.0.1:45242/v1", "", kRefused, msg::kLocalProxy, ""},
      // A local model server needs no key; an address without a port is no proxy.
      {"http://127.0.0.1:11434/v1/", "", kNew, "", "http://127.0.0.1:11434/v1"},
      {"http://LOCALHOST/v1", "", kNew, "", "http://LOCALHOST/v1"},
      {"http://127.0.0.1:45243/v1", "k1", kNew, "", "http://127.0.0.1:45243/v1"},
      // Services that only open to the user's own subscription sign-in.
      {"https://chatgpt.com/backend-api/codex", "k1", kRefused, msg::kNeedsSubscriptionLogin, ""},
      {"https://api.githubcopilot.com", "k1", kRefused, msg::kNeedsSubscriptionLogin, ""},
      {"https://api.business.githubcopilot.com", "k1", kRefused, msg::kNeedsSubscriptionLogin, ""},
      {"https://api2.cursor.sh", "k1", kRefused, msg::kNeedsSubscriptionLogin, ""},
      {"https://GROK.com/rest", "k1", kRefused, msg::kNeedsSubscriptionLogin, ""},
      {"https://api.anthropic.com", "sk-ant-oat01-abc", kRefused, msg::kNeedsSubscriptionLogin, ""},
      {"https://api.example.com", "", kRefused, msg::kNoApiKey, ""},
      {"https://api.example.com", "PROXY_MANAGED", kRefused, msg::kPlaceholderKey, ""},
      {"https://api.example.com", "TOLVAN_MANAGED", kRefused, msg::kPlaceholderKey, ""},
  };
  const json::value raw = json::object{{"entry", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " / " + std::string(c.key));
    ImportItem item = classify_import_endpoint("N", candidate(c.base, c.key), {"m1"}, raw, false, kPorts);
    EXPECT_EQ(item.status, c.status);
    EXPECT_EQ(item.reason, c.reason);
    EXPECT_EQ(item.base_url, c.base_after);
    if (c.status == kRefused) {
      EXPECT_FALSE(item.candidate);
      EXPECT_TRUE(item.models.empty());
      EXPECT_EQ(item.fingerprint, json_fingerprint(raw));
    } else {
      ASSERT_TRUE(item.candidate);
      EXPECT_EQ(item.candidate->base_url, c.base_after);
      EXPECT_EQ(item.models, std::vector<std::string>{"m1"});
    }
  }
}

TEST(ImportEndpoint, CompletionAndCodingPlans) {
  ImportItem item = classify_import_endpoint("Zhipu", candidate("https://api.z.ai/api/coding/paas/v4/", "k", "custom"),
                                             {}, nullptr, true, kPorts);
  ASSERT_TRUE(item.candidate);
  EXPECT_EQ(seen(item), (Seen{"Zhipu", "https://api.z.ai/api/coding/paas/v4", "responses", "paused",
                              msg::kPausedInSource}));
  EXPECT_EQ(item.candidate->display_name, "Zhipu");
  EXPECT_EQ(item.candidate->codex_provider_id, "qel_vask");
  EXPECT_EQ(item.candidate->codex_api_format, "responses");
  EXPECT_EQ(item.candidate->provider_preset, "zai-coding-plan");

  const struct {
    std::string_view base;
    std::string_view preset;
    std::string_view expected;
  } presets[] = {
      {"https://api.z.ai/api/coding/paas/v4", "", "zai-coding-plan"},
      {"https://open.bigmodel.cn/api/anthropic", "custom", "zhipu-coding-plan"},
      {"https://coding.dashscope.aliyuncs.com/apps/anthropic", "", "qwen-coding-plan"},
      {"https://api.kimi.com/coding/v1", "", "kimi-coding-plan"},
      {"https://api.z.ai/api/paas/v4", "", "custom"},
      {"https://api.z.ai/api/coding/paas/v4", "openai", "openai"},
  };
  for (const auto& p : presets) {
    auto completed = classify_import_endpoint("N", candidate(p.base, "k", p.preset), {}, nullptr, false, kPorts);
    ASSERT_TRUE(completed.candidate) << p.base;
    EXPECT_EQ(completed.candidate->provider_preset, p.expected) << p.base;
  }
}

TEST(ImportEndpoint, FingerprintsAndEndpointIdentity) {
  // The digest is over the project's compact writer: sorted keys, no white space.
  EXPECT_EQ(json_fingerprint(json::object{{"b", json::object{{"d", 1.5}, {"c", nullptr}}}, {"a", json::array{true, "x"}}}),
            "2f549b82676df203b827a78287519cbd2ae0b1c63d18c04583d393eb200fe73d");
  EXPECT_EQ(import_endpoint_key(candidate("https://api.example.com//", "k1")),
            "b43dc6b7ff5b4f905c61f1d46fa4400ea2c2e6ed750cdb8c2cc7cea1c46de142");

  const json::value raw = json::object{{"apiKey", "k1"}};
  const auto first = classify_import_endpoint("N", candidate("https://api.example.com", "k1"), {}, raw, false, kPorts);
  const auto again = classify_import_endpoint("N", candidate("https://api.example.com", "k1"), {}, raw, false, kPorts);
  const auto rekeyed = classify_import_endpoint("N", candidate("https://api.example.com", "k2"), {}, raw, false, kPorts);
  EXPECT_EQ(first.fingerprint, again.fingerprint);
  EXPECT_NE(first.fingerprint, rekeyed.fingerprint);
  expect_secret_kept_out({first, rekeyed}, "k1");

  core::Provider saved = candidate("https://api.example.com/", "k1");
  EXPECT_TRUE(is_same_import_endpoint(saved, candidate("https://api.example.com", "k1")));
  EXPECT_FALSE(is_same_import_endpoint(saved, candidate("https://api.example.com", "K1")));
  core::Provider other_adapter = candidate("https://api.example.com", "k1");
  other_adapter.adapter = "chat-completions";
  EXPECT_FALSE(is_same_import_endpoint(saved, other_adapter));
  saved.subscription_account_id = "acct-1";
  EXPECT_FALSE(is_same_import_endpoint(saved, candidate("https://api.example.com", "k1")));
}

TEST(ImportEndpoint, SharedReaders) {
  const json::value entry = json::object{{"a", 7}, {"b", "  \t"}, {"c", " text "}, {"d", "later"}};
  EXPECT_EQ(first_text_field(entry, {"a", "b", "missing", "c", "d"}), "text");
  EXPECT_EQ(first_text_field(entry, {"a", "b"}), "");
  EXPECT_EQ(first_text_field(json::array{"c"}, {"c"}), "");

  EXPECT_EQ(collect_model_ids(json::object{{"b", 1}, {"a", 2}}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(collect_model_ids(json::array{"z", json::object{{"id", "a"}}, "", json::object{{"id", 3}}, "z", 4}),
            (std::vector<std::string>{"a", "z"}));
  EXPECT_TRUE(collect_model_ids("m").empty());

  const ImportItem refused = unsupported_import_item("N", json::array{1}, "why");
  EXPECT_EQ(seen(refused), (Seen{"N", "", "", "unsupported", "why"}));
  EXPECT_EQ(refused.fingerprint, json_fingerprint(json::array{1}));
}

}  // namespace
}  // namespace qv::migration
