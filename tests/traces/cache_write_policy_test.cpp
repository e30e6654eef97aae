/*
 * Checks how a price rule gets its cache-write policy and how model ids are compared and matched
 * to reference records. The first test reads the built-in table directly; the second applies it to
 * whole rules and to a rule list. The last two cover the id form used for comparing and the lookup
 * that goes from exact to looser matches. The tests share no state; each builds its own data in
 * place.
 */
#include "traces/cache_write_policy.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "json_fixture.hpp"
#include "traces/reference_match.hpp"

namespace qv::traces {
namespace {

using test::js;

// Provider names must match in case, model names need not: OpenAI has no row while GPT-4o does
// under openai. Families are bounded too, so gpt-4.1 gets a policy and gpt-4.2 none, while google
// answers even for a model called anything.
TEST(CacheWritePolicy, TableAnswersByProviderAndModelFamily) {
  struct Case {
    const char* provider;
    const char* model;
    const char* policy;  // nullptr: no row applies
  };
  const Case cases[] = {
      {"openai", "gpt-4o-mini", "input"},  {"openai", "gpt-4-turbo", "input"}, {"openai", "gpt-4.1", "input"},
      {"openai", "gpt-3.5-turbo", "input"}, {"openai", "gpt-5.5-mini", "input"}, {"openai", "o1", "input"},
      {"openai", "o3-mini", "input"},      {"openai", "GPT-4o", "input"},       {"openai", "gpt-4.2", nullptr},
      {"openai", "gpt-5.6", nullptr},      {"openai", "gpt-6", nullptr},        {"openai", "chatgpt-4o", nullptr},
      {"openai", "o2", nullptr},           {"google", "gemini-2.5-pro", "storage"}, {"google", "anything", "storage"},
      {"azure", "gpt-4o", nullptr},        {"deepseek", "deepseek-chat", "input"}, {"OpenAI", "gpt-4o", nullptr},
  };
  // Pins the table's size, so a row added or removed must be matched here.
  EXPECT_EQ(cache_write_policy_rows().size(), 6u);
  for (const auto& item : cases) {
    auto policy = embedded_cache_write_policy(item.provider, item.model);
    if (item.policy == nullptr) {
      EXPECT_FALSE(policy.has_value()) << item.provider << " " << item.model;
    } else {
      // ASSERT, not EXPECT, because the next line reads the optional.
      ASSERT_TRUE(policy.has_value()) << item.provider << " " << item.model;
      EXPECT_EQ(*policy, item.policy) << item.provider << " " << item.model;
    }
  }
}

TEST(CacheWritePolicy, RegistryRulesGetThePolicyOnlyWithoutTheirOwnPrice) {
  // Has no braces, so that each rule below can add its own fields before closing the object.
  const std::string base = R"("match":"exact","source":"parvex","referenceOnly":true,"input":1,"output":2)";
  auto volcengine = apply_cache_write_policy(js("{" + base + R"(,"tokens":["doubao-x"],"providerId":"volcengine"})"));
  EXPECT_EQ(volcengine.at("cacheWritePolicy"), "input");
  EXPECT_EQ(volcengine.at("cacheWritePolicySource"), "official");
  EXPECT_EQ(volcengine.at("cacheStorageScope"), "explicit");

  // A price of its own, even 0, leaves no stale policy behind.
  auto priced = apply_cache_write_policy(js("{" + base +
      R"(,"tokens":["gpt-4o"],"providerId":"openai","cacheWrite":0,"cacheWritePolicy":"free","cacheWritePolicySource":"official"})"));
  EXPECT_FALSE(priced.as_object().contains("cacheWritePolicy"));
  EXPECT_FALSE(priced.as_object().contains("cacheWritePolicySource"));

  // A provider without a row keeps no policy either.
  auto other = apply_cache_write_policy(js("{" + base + R"(,"tokens":["m"],"providerId":"azure","cacheWritePolicy":"input"})"));
  EXPECT_FALSE(other.as_object().contains("cacheWritePolicy"));

  // A rule whose source is provider comes back unchanged, although openai and gpt-4o have a row in
  // the table.
  const auto provider = js(R"({"source":"provider","providerId":"openai","modelId":"gpt-4o","input":1,"output":2})");
  EXPECT_EQ(apply_cache_write_policy(provider), provider);

  // Two rules go in and one comes out: the provider rule is dropped, the other gains its policy.
  auto rules = price_rules_with_cache_policy(js("[{" + base + R"(,"tokens":["gpt-4o"],"providerId":"openai"},{"source":"provider"}])").as_array());
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].at("cacheWritePolicy"), "input");
}

// Spaces and the prefix go before lowering, so MODELS/x keeps its prefix and becomes models/x,
// while models/models/x loses it twice. Lowering reaches beyond ASCII.
TEST(ModelIds, ComparisonFormLowersAfterTheModelsPrefixGoes) {
  const std::pair<const char*, const char*> cases[] = {
      {" models/Gemini-2.5-Pro ", "gemini-2.5-pro"}, {"models/models/x", "x"},   {"models/", ""},
      {"MODELS/x", "models/x"},                      {"ÉCLAIR-Ünï", "éclair-ünï"}, {"Ωmega", "ωmega"},
  };
  for (const auto& [id, form] : cases) EXPECT_EQ(strip_models_prefix(id), form) << id;
  EXPECT_EQ(last_path_segment("accounts/fireworks/models/glm-5p3"), "glm-5p3");
  EXPECT_EQ(last_path_segment("vendor/"), "");
}

TEST(ReferenceMatch, LevelsFromExactToLoose) {
  auto records = js(R"([
    {"modelId":"claude-sonnet-4-5","canonicalModelId":"anthropic/claude-sonnet-4-5","referencePriority":0},
    {"modelId":"anthropic/claude-sonnet-4-5","canonicalModelId":"router/claude-sonnet-4-5","referencePriority":99},
    {"modelId":"vendor/model-x"},
    {"modelId":"gpt-4.1","canonicalModelId":"openai/gpt-4.1"},
    {"modelId":"gpt-4o","canonicalModelId":"openai/gpt-4o"},
    {"modelId":"claude-3-5-sonnet","canonicalModelId":"anthropic/claude-3-5-sonnet"}
  ])").as_array();
  auto id_of = [&](std::string_view query) -> std::string {
    const auto* found = match_reference_records(records, query);
    if (found == nullptr) return "none";
    const auto* canonical = found->if_contains("canonicalModelId");
    return std::string(canonical ? canonical->as_string() : found->at("modelId").as_string());
  };
  EXPECT_EQ(id_of("claude-sonnet-4-5"), "anthropic/claude-sonnet-4-5");  // the maker beats the router
  EXPECT_EQ(id_of("model-x"), "none");                                     // a bare id never reaches vendor/model-x
  EXPECT_EQ(id_of("vendor/model-x"), "vendor/model-x");
  // A dash stands for the dot here, and further down a date at the end is ignored; -mini is not,
  // so gpt-4o-mini finds nothing.
  EXPECT_EQ(id_of("gpt-4-1"), "openai/gpt-4.1");
  EXPECT_EQ(id_of("GPT-4o"), "openai/gpt-4o");
  EXPECT_EQ(id_of("gpt-4o-mini"), "none");
  EXPECT_EQ(id_of("claude-3-5-sonnet-20241022"), "anthropic/claude-3-5-sonnet");

  // Two records equal in id and priority give no match, not the first. With 2 against 0 the lower
  // number wins.
  auto tie = js(R"([{"modelId":"gpt-4o","canonicalModelId":"openai/gpt-4o","referencePriority":0},
                    {"modelId":"gpt-4o","canonicalModelId":"azure/gpt-4o","referencePriority":0}])").as_array();
  EXPECT_EQ(match_reference_records(tie, "gpt-4o"), nullptr);
  tie[1].as_object()["referencePriority"] = 2;
  ASSERT_NE(match_reference_records(tie, "gpt-4o"), nullptr);
  EXPECT_EQ(match_reference_records(tie, "gpt-4o")->at("canonicalModelId"), "openai/gpt-4o");
}

}  // namespace
}  // namespace qv::traces
