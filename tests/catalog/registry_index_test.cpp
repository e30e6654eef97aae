/*
 * Follows registry data from a raw catalog to an answer about one model. Catalog entries become
 * capability records, the records are indexed under several spellings of their names, and a lookup
 * returns the preferred record or null if the name is unknown or disputed. Further tests cover the
 * cached document, which gives way to a built-in snapshot when unusable, and the helpers that read
 * costs and rank priced entries.
 */
#include "catalog/registry_index.hpp"

#include <string>

#include <gtest/gtest.h>

#include "catalog/registry_prices.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace qv::catalog {
namespace {

namespace json = boost::json;

// Takes the value without checking for a parse error, so it is meant for literals that are valid
// JSON.
json::value js(std::string_view text) { return core::parse_json(text).value(); }

TEST(RegistryRecords, ReadFromARegistryCatalog) {
  // Only three of these models yield records: "bare" has no capability, the empty model id is
  // skipped, and "aaa-no-models" has no models object although it sorts first.
  const json::value catalog = js(R"({
    "openai": {"models": {
      "models/GPT-4o": {"limit": {"context": 131072.7, "input": 0, "output": 16384},
                        "modalities": {"input": ["TEXT", "Image_URL", "text", ""], "output": ["text"]},
                        "tool_call": true, "reasoning_options": []},
      "bare": {"name": "no capability"},
      "": {"tool_call": true}
    }},
    "router": {"models": {"vendor/x": {"reasoning": {"effort": ["low", "HIGH"]}, "canonical_model_id": "vendor/x"},
                          "unranked": {"temperature": true}}},
    "aaa-no-models": {"list": []}
  })");
  const json::array records = read_model_capability(catalog);
  ASSERT_EQ(records.size(), 3u);  // providers and models in key order, empty capabilities skipped

  const json::object& gpt = records[0].as_object();
  // The modelId is the lookup form, without the "models/" prefix and in lower case, while sourceId
  // and the aliases keep the registry's spelling.
  EXPECT_EQ(gpt.at("modelId"), "gpt-4o");
  EXPECT_EQ(gpt.at("sourceId"), "openai/models/GPT-4o");
  EXPECT_EQ(gpt.at("providerId"), "openai");
  EXPECT_EQ(gpt.at("canonicalModelId"), "openai/models/GPT-4o");
  EXPECT_EQ(gpt.at("aliases"), js(R"(["openai/models/GPT-4o","GPT-4o"])"));
  EXPECT_EQ(gpt.at("referencePriority"), 0);
  // The fraction of 131072.7 is cut off and the input limit of 0 is left out. Modalities are
  // lower-cased before duplicates and blanks go, so "TEXT" and "text" become one, and "image_url"
  // is enough to set vision. An empty reasoning_options still produces two empty lists. JSON
  // objects compare equal whatever their member order.
  EXPECT_EQ(gpt.at("capability"), js(R"({"contextWindow":131072,"maxOutputTokens":16384,
      "inputModalities":["text","image_url"],"vision":true,"outputModalities":["text"],"toolCalling":true,
      "reasoningOptions":[],"levels":[]})"));

  // Within "router", "unranked" sorts before "vendor/x", so it is the second record.
  EXPECT_EQ(records[1].at("modelId"), "unranked");
  EXPECT_EQ(records[1].at("referencePriority"), 99);
  // Reasoning efforts give the levels, lower-cased; a router is not the model's vendor.
  EXPECT_EQ(records[2].at("capability"), js(R"({"reasoningOptions":["low","HIGH"],"levels":["low","high"]})"));
  EXPECT_EQ(records[2].at("referencePriority"), 99);
  EXPECT_TRUE(read_model_capability(js("[]")).empty());
}

// A lower number is preferred. The maker's own provider gets 0, and a regional name such as
// "moonshotai-cn" still counts as the maker; bedrock gets 1, azure 2 and a router 99.
TEST(RegistryRecords, PriorityFollowsTheModelsOwnVendor) {
  EXPECT_EQ(reference_priority("moonshotai-cn", "moonshotai/kimi-k2"), 0u);
  EXPECT_EQ(reference_priority("bedrock", "anthropic/claude"), 1u);
  EXPECT_EQ(reference_priority("azure", "openai/gpt-4o"), 2u);
  EXPECT_EQ(reference_priority("openrouter", "openai/gpt-4o"), 99u);
  // Lower-casing comes before the duplicate check, so "A" and "a" leave one entry; the blank
  // string is dropped.
  EXPECT_EQ(normalize_string_list(js(R"(["A","a"," ","B"])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(normalize_string_list(js(R"("text")")).empty());
}

TEST(RegistryIndex, FindsAModelInTheFormsItIsSpelled) {
  // Each record has its own contextWindow from 1 to 6, so the number a lookup returns tells which
  // record was found.
  const json::value document = js(R"({"version":1,"parvex":[
    {"modelId":"gpt-4o","canonicalModelId":"openai/gpt-4o","aliases":["openai/gpt-4o","gpt-4o"],"referencePriority":0,
     "capability":{"contextWindow":1}},
    {"modelId":"gpt-4o-2024-08-06","canonicalModelId":"openai/gpt-4o-2024-08-06","referencePriority":0,
     "capability":{"contextWindow":2}},
    {"modelId":"claude-3-5-sonnet","canonicalModelId":"anthropic/claude-3-5-sonnet","referencePriority":0,
     "capability":{"contextWindow":3}},
    {"modelId":"gpt-4o-mini","canonicalModelId":"azure/gpt-4o-mini","referencePriority":2,"capability":{"contextWindow":4}},
    {"modelId":"vendor/model-x","canonicalModelId":null,"capability":{"contextWindow":5}},
    {"modelId":"router-copy","canonicalModelId":"openai/gpt-4o","referencePriority":99,"capability":{"contextWindow":6}}
  ]})");
  const RegistryIndex index = build_registry_index(document);
  // Returns 0 for no match, which cannot be confused with a record because the windows above start
  // at 1.
  auto window = [&](std::string_view id) -> int {
    const json::object* found = registry_index_lookup(index, id);
    return found ? static_cast<int>(found->at("capability").at("contextWindow").to_number<double>()) : 0;
  };
  EXPECT_EQ(window("GPT-4o-2024-08-06"), 2);        // its own name, map 0
  EXPECT_EQ(window("claude-3-5-sonnet-20241022"), 3);  // without the date stamp, map 3
  EXPECT_EQ(window("openai/gpt-4o"), 1);             // a canonical name is a primary name
  EXPECT_EQ(window("other/gpt-4o"), 1);              // only through the compact key
  EXPECT_EQ(window("model-x"), 0);                   // a vendor id without canonical id needs its vendor
  EXPECT_EQ(window("vendor/model-x"), 5);
  EXPECT_EQ(window(""), 0);
  // The router's copy points at the maker's record.
  EXPECT_EQ(registry_capability(index, "router-copy").at("contextWindow"), 1);
  // An unknown id gives an empty object here, whereas registry_index_lookup gives null.
  EXPECT_TRUE(registry_capability(index, "unknown").empty());
}

TEST(RegistryIndex, EquallyPreferredClaimsOfDifferentModelsGiveNoAnswer) {
  // The first two records claim "gpt-4o" with the same priority but different canonical ids, so
  // neither can win. The third reaches that name only once its date stamp is removed.
  const json::value document = js(R"({"version":1,"parvex":[
    {"modelId":"gpt-4o","canonicalModelId":"openai/gpt-4o","referencePriority":0,"capability":{"contextWindow":1}},
    {"modelId":"gpt-4o","canonicalModelId":"other/gpt-4o","referencePriority":0,"capability":{"contextWindow":2}},
    {"modelId":"gpt-4o-20240513","canonicalModelId":"third/gpt-4o-20240513","referencePriority":0,
     "capability":{"contextWindow":3}}
  ]})");
  const RegistryIndex index = build_registry_index(document);
  // The strongest map is ambiguous for gpt-4o; the lookup stops there, although the
  // dated record alone holds the weakest map's key.
  EXPECT_EQ(registry_index_lookup(index, "gpt-4o"), nullptr);
  // The dated id is still found, because only one record bears it as its own name and the dispute
  // over the short name does not touch it.
  ASSERT_NE(registry_index_lookup(index, "gpt-4o-20240513"), nullptr);
  // A lower priority takes the key back without ambiguity.
  json::value ranked = document;
  // Raising the number from 0 to 1 demotes the second record, which leaves the openai record as
  // the single best claim.
  ranked.at("parvex").at(1).as_object()["referencePriority"] = 1;
  const RegistryIndex preferred = build_registry_index(ranked);
  ASSERT_NE(registry_index_lookup(preferred, "gpt-4o"), nullptr);
  EXPECT_EQ(registry_index_lookup(preferred, "gpt-4o")->at("canonicalModelId"), "openai/gpt-4o");
}

TEST(CapabilitiesCache, OnlyAUsableFileReplacesTheSnapshot) {
  qv::test::TempDir data;
  const auto file = data.path() / std::string(kCapabilitiesCacheFile);
  // The version is 1 and the record carries both modelId and canonicalModelId. The extra "litellm"
  // member shows that loading drops what it does not need, while fetchedAt is kept.
  const std::string usable = R"({"version":1,"parvex":[{"modelId":"m","canonicalModelId":"v/m","capability":{"vision":true}}],
                                "litellm":{"x":1},"fetchedAt":"t"})";
  qv::test::write_text(file, usable);
  auto loaded = load_model_capabilities_cache(data.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->at("parvex").as_array().size(), 1u);
  EXPECT_FALSE(loaded->as_object().contains("litellm"));
  EXPECT_EQ(loaded->at("fetchedAt"), "t");

  // Each text fails for a different reason: another version number, a sole record without
  // canonicalModelId, and text that is not JSON.
  for (const char* unusable : {R"({"version":2,"parvex":[{"modelId":"m","canonicalModelId":"v/m"}]})",
                               R"({"version":1,"parvex":[{"modelId":"m"}]})", "not json"}) {
    qv::test::write_text(file, unusable);
    // A bad file is not reported as an error; the load succeeds with the snapshot, so a caller
    // cannot tell the two apart by success alone.
    auto fallback = load_model_capabilities_cache(data.path());
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(fallback->at("version"), 1) << unusable;
    // The built-in snapshot's records, which know gpt-4o.
    EXPECT_GT(fallback->at("parvex").as_array().size(), 100u) << unusable;
    EXPECT_FALSE(registry_capability(build_registry_index(*fallback), "gpt-4o").empty()) << unusable;
  }
}

TEST(RegistryPrices, CostsCandidatesAndTopics) {
  // Unusable optional costs are dropped one by one, so -1 and "x" vanish while input and output
  // survive. Negative zero is not below zero and stays.
  auto fields = registry_cost_fields(js(R"({"input":3,"output":15,"cache_read":-1,"cache_write":-0.0,"reasoning":"x"})"));
  ASSERT_TRUE(fields);
  EXPECT_EQ(json::value(*fields), js(R"({"input":3,"output":15,"cacheWrite":-0.0})"));
  // Input and output are both required; one alone gives no cost fields.
  EXPECT_FALSE(registry_cost_fields(js(R"({"input":3})")));
  EXPECT_FALSE(registry_cost_fields(js("null")));

  const std::vector<RegistryEntry> entries = {
      {"openai", "gpt-4o", js(R"({"cost":{"input":1,"output":2}})")},
      {"azure", "gpt-4o", js(R"({"cost":{"input":1,"output":2}})")},
      {"openrouter", "openai/gpt-4o", js(R"({"cost":{"input":1,"output":2}})")},
      {"openai", "gpt-4o-free", js(R"({"cost":{"input":1}})")},
  };
  // The positions index into entries, and the result keeps their given order, so azure at 1 comes
  // before openai at 0. Position 3 has no output cost and position 2 belongs to a router; both are
  // left out.
  auto candidates = priced_registry_candidates({3, 2, 1, 0}, entries, "openai/gpt-4o");
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].position, 1u);
  EXPECT_EQ(candidates[0].priority, 2u);
  // Set because azure is not the vendor named in "openai/gpt-4o"; the openai entry below has it
  // cleared.
  EXPECT_TRUE(candidates[0].other_provider);
  EXPECT_EQ(candidates[1].position, 0u);
  EXPECT_FALSE(candidates[1].other_provider);

  // Unknown topics and values that are not strings are skipped, and the rest keep their order.
  EXPECT_EQ(metadata_topics(js(R"(["pricing","usage","models",3])")), (std::vector<std::string>{"pricing", "models"}));
  EXPECT_TRUE(tier_before(js(R"({"fromInputTokens":0})"), js(R"({"fromInputTokens":200000})")));
  // The flag is compared before the text: false sorts ahead of true even though "b" comes after
  // "a".
  EXPECT_LT((RecordFlagKey{1, false, "b"}), (RecordFlagKey{1, true, "a"}));
}

}  // namespace
}  // namespace qv::catalog
