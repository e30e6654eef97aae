/*
 * Checks how a traced request is turned into a cost snapshot and how usage is then summed over
 * requests. Most cases build a small JSON record, pass it with a list of price rules to
 * build_cost_snapshot, and compare the resulting cost, completeness flags and reasons. The refresh
 * case feeds such a snapshot back inside a record to see whether it is kept or priced again. The
 * aggregate cases instead fold hand-written records into one accumulator, so there the order of
 * calls matters.
 */
#include "traces/cost_snapshot.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "traces/usage_aggregates.hpp"
#include "json_fixture.hpp"

namespace qv::traces {
namespace {

using test::js;
namespace json = boost::json;

// With 1000 input and 1000 output tokens and no cache traffic, prices per million tokens of i and
// o give (i + o) / 1000 dollars, which is where the expected costs below come from.
const char* kFullUsage =
    R"({"inputUncachedTokens":1000,"inputTotalTokens":1000,"outputTokens":1000,"cacheReadTokens":0,"cacheCreationTokens":0,"totalTokens":2000,"inputIncludesCache":true,"incompleteFields":[]})";

// Splices extra in as raw text just before the closing brace, so it must be empty or start with a
// comma. The fixed startedAtMs of 1000 is the billing time that later cases expect.
json::value record_with(const std::string& extra, const char* usage = kFullUsage) {
  return js(R"({"request":{"model":"m","apiType":"responses"},"startedAtMs":1000,"usage":)" + std::string(usage) +
            extra + "}");
}

TEST(CostSnapshot, FrozenRuleBeatsCurrentRules) {
  const auto current = js(R"([{"modelId":"m","input":100,"output":100}])").as_array();
  auto record = record_with(R"(,"referencePriceVersion":1,"referencePrice":{"modelId":"m","input":1,"output":2})");
  auto snapshot = build_cost_snapshot(current, record);
  // Frozen prices 1 and 2 give (1000 * 1 + 1000 * 2) / 1e6 = 0.003; the current rule would give
  // 0.2, as the unfrozen record shows.
  EXPECT_EQ(snapshot.at("costUsd").as_double(), 0.003);
  EXPECT_EQ(snapshot.at("priceRule").at("input"), 1);
  EXPECT_EQ(snapshot.at("billingAtMs"), 1000);
  EXPECT_EQ(snapshot.at("unpricedReasons"), js("[]"));

  auto unfrozen = build_cost_snapshot(current, record_with(""));
  EXPECT_EQ(unfrozen.at("costUsd").as_double(), 0.2);
}

TEST(CostSnapshot, UnpricedModelIsNeverACostOfZero) {
  // The model matches, but the unit is per_token, so the price is not used and the cost stays null
  // rather than zero.
  auto record = record_with(R"(,"providerPrice":{"source":"provider","currency":"USD","unit":"per_token","modelId":"m","input":1,"output":1})");
  auto snapshot = build_cost_snapshot(json::array{}, record);
  EXPECT_TRUE(snapshot.at("priceRule").is_null());
  EXPECT_TRUE(snapshot.at("costUsd").is_null());
  EXPECT_TRUE(snapshot.at("knownCostUsd").is_null());
  EXPECT_EQ(snapshot.at("costComplete"), false);
  EXPECT_EQ(snapshot.at("unpricedReasons"), js(R"(["missing_price"])"));

  // A connection's own price in the expected unit serves when no reference rule does.
  auto own = record_with(R"(,"providerPrice":{"source":"provider","currency":"USD","unit":"per_million_tokens","modelId":"m","input":1,"output":1})");
  EXPECT_EQ(build_cost_snapshot(json::array{}, own).at("costUsd").as_double(), 0.002);
}

TEST(CostSnapshot, ContradictoryCacheSplitKeepsTheKnownParts) {
  const auto rules = js(R"([{"modelId":"m","protocol":"anthropic","input":1,"output":2,"cacheRead":0.5,"cacheWrite":10}])").as_array();
  // The two cache write lifetimes add up to 600 + 100 = 700, not the 1000 tokens reported as
  // written.
  auto record = record_with("", R"({"inputUncachedTokens":1000,"inputTotalTokens":3000,"outputTokens":1000,"cacheReadTokens":1000,"cacheCreationTokens":1000,"cacheCreation5mTokens":600,"cacheCreation1hTokens":100,"totalTokens":4000,"inputIncludesCache":false,"incompleteFields":[],"invalidFields":["cacheWriteTtl"]})");
  auto snapshot = build_cost_snapshot(rules, record);
  EXPECT_TRUE(snapshot.at("costUsd").is_null());
  // Input, output and cache reads still sum to 0.0035. Cache writes, which would add 0.01 at a
  // price of 10, are left out, and costUsd stays null so the partial sum can't pass for a full
  // one.
  EXPECT_NEAR(snapshot.at("knownCostUsd").as_double(), (1000 * 1 + 1000 * 2 + 1000 * 0.5) / 1e6, 1e-12);
  EXPECT_EQ(snapshot.at("unpricedReasons"), js(R"(["invalid_usage"])"));
}

TEST(CostSnapshot, ExplicitCacheStorageLeavesTheCostOpen) {
  const auto rules = js(R"([{"modelId":"m","input":1,"output":2,"cacheStorageScope":"explicit","cacheStoragePerHour":1}])").as_array();
  // Caching enabled in the request body meets a rule that charges storage by the hour, and the
  // record gives no duration. Token cost is therefore complete at 0.003 while the total is not.
  auto record = record_with(R"(,"upstream":{"requestBody":{"caching":{"type":"enabled"}}})");
  auto snapshot = build_cost_snapshot(rules, record);
  EXPECT_EQ(snapshot.at("tokenCostComplete"), true);
  EXPECT_EQ(snapshot.at("costComplete"), false);
  EXPECT_TRUE(snapshot.at("costUsd").is_null());
  EXPECT_EQ(snapshot.at("knownCostUsd").as_double(), 0.003);
  EXPECT_EQ(snapshot.at("unpricedReasons"), js(R"(["missing_storage_duration"])"));
}

TEST(CostSnapshot, BillsAtCompletionWhenTheRuleSaysSo) {
  const auto rules = js(R"([{"modelId":"m","input":1,"output":2,"billingTime":"completedAt"}])").as_array();
  auto completed = build_cost_snapshot(rules, record_with(R"(,"completedAt":"1970-01-01T00:00:05.000Z")"));
  EXPECT_EQ(completed.at("billingAtMs"), 5000);
  // A completion time before 1970 is not used for billing, which falls back to startedAtMs.
  auto before_epoch = build_cost_snapshot(rules, record_with(R"(,"completedAt":"1969-01-01T00:00:00Z")"));
  EXPECT_EQ(before_epoch.at("billingAtMs"), 1000);
}

TEST(RefreshCostSnapshot, KeepsACurrentSnapshotAndRepricesOlderOnes) {
  const auto rules = js(R"([{"modelId":"m","input":1,"output":2}])").as_array();
  auto stored = build_cost_snapshot(rules, record_with(""));
  auto record = record_with(R"(,"costSnapshot":)" + core::write_json(stored));
  record.as_object()["request"].as_object()["model"] = "m";
  auto other_rules = js(R"([{"modelId":"m","input":50,"output":50}])").as_array();
  // Repricing under other_rules would give 0.1, so equality shows the stored snapshot was
  // returned. It has been through text and back, so its numbers must also survive serialization.
  EXPECT_EQ(refresh_cost_snapshot(other_rules, record), stored);

  // Version 0 counts as outdated, so the record is priced again: (1000 * 50 + 1000 * 50) / 1e6 =
  // 0.1.
  auto legacy = record_with(R"(,"costSnapshot":{"version":0})");
  EXPECT_EQ(refresh_cost_snapshot(other_rules, legacy).at("costUsd").as_double(), 0.1);

  auto needs = js(R"({"version":1,"priceRule":{"providerId":"volcengine","source":"parvex","referenceOnly":true}})");
  EXPECT_TRUE(needs_price_correction(needs));
  // Adding a cacheWrite price is the only change, and it alone turns the answer to false.
  needs.as_object()["priceRule"].as_object()["cacheWrite"] = 1;
  EXPECT_FALSE(needs_price_correction(needs));
}

TEST(UsageAggregates, FoldsRecordsPerModel) {
  // Starts as null; the first add_model_usage call has to create both the object and the entry for
  // the model.
  json::value by_model;
  auto first = js(R"({"request":{"model":"m","apiType":"responses"},
    "usage":{"inputUncachedTokens":10,"inputTotalTokens":30,"cacheReadTokens":20,"cacheCreationTokens":0,"outputTokens":5,"totalTokens":35,"reasoningTokens":0,"inputIncludesCache":true,"incompleteFields":[]},
    "costSnapshot":{"knownCostUsd":0.001,"costComplete":true}})");
  add_model_usage(by_model, first);
  // A reported zero is still a known value, so cacheWrite is counted once although cacheCreation
  // is 0.
  auto expected = js(R"({"version":2,"apiType":"responses","input":10,"inputTotal":30,"inputTotalComplete":true,"output":5,
    "cacheRead":20,"cacheCreation":0,"total":35,"reasoning":0,"reasoningComplete":true,
    "capturedCost":{"cost":0.001,"complete":true},
    "knownFieldCounts":{"input":1,"cacheRead":1,"cacheWrite":1,"output":1,"total":1},
    "incompleteFields":[],"invalidFields":[]})");
  EXPECT_EQ(by_model.at("m"), expected) << core::write_json(by_model);

  auto second = js(R"({"request":{"model":"m"},
    "usage":{"inputUncachedTokens":1,"inputTotalTokens":1,"outputTokens":40,"cacheReadTokens":0,"cacheCreationTokens":null,"inputIncludesCache":true,"incompleteFields":["cacheWrite","total"],"invalidFields":["cacheWriteTtl"]},
    "costSnapshot":{"knownCostUsd":0.002,"costComplete":false}})");
  add_model_usage(by_model, second);
  const auto& entry = by_model.at("m");
  EXPECT_NEAR(entry.at("capturedCost").at("cost").as_double(), 0.003, 1e-12);
  EXPECT_EQ(entry.at("capturedCost").at("complete"), false);
  EXPECT_EQ(entry.at("reasoningComplete"), false);
  // The second record's cacheCreationTokens is null and listed as incomplete, so the count stays
  // at 1. Its missing reasoningTokens likewise clears reasoningComplete for the whole entry.
  EXPECT_EQ(entry.at("knownFieldCounts").at("cacheWrite"), 1);
  EXPECT_EQ(entry.at("incompleteFields"), js(R"(["cacheWrite","total"])"));
  EXPECT_EQ(entry.at("invalidFields"), js(R"(["cacheWriteTtl"])"));
}

TEST(UsageAggregates, CountsCacheHitsOnlyForKnownRequests) {
  json::value acc;
  count_known_usage_fields(acc, js(R"({"inputTotalTokens":100,"cacheReadTokens":40,"inputIncludesCache":true,"incompleteFields":[]})"));
  count_known_usage_fields(acc, js(R"({"inputTotalTokens":100,"cacheReadTokens":40,"inputIncludesCache":false,"incompleteFields":["cacheWrite"]})"));
  // Cache reads of 40 exceed the total input of 10, so the request is excluded. Excluded requests
  // add nothing to the token sums, which remain those of the first call.
  count_known_usage_fields(acc, js(R"({"inputTotalTokens":10,"cacheReadTokens":40,"inputIncludesCache":true,"incompleteFields":[]})"));
  EXPECT_EQ(acc, js(R"({"inputTokens":100,"cacheReadTokens":40,"knownRequests":1,"excludedRequests":2})"));
}

}  // namespace
}  // namespace qv::traces
