/*
 * Checks what a request costs under JSON price rules and how a rule is found for a model name. A
 * table drives price_usage with one rule and one usage per case, covering tiers, peak hours, cache
 * traffic and reasoning tokens. Further tests cover matching names against reference records, the
 * built-in price list, and the cache file that can replace that list. Throughout, a cost that
 * cannot be settled has to come back as no value, which is distinct from a cost of zero.
 */
#include "traces/pricing.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "traces/digests.hpp"
#include "traces/reference_match.hpp"
#include "json_fixture.hpp"

namespace qv::traces {
namespace {

using test::js;

// A usage as normalisation writes it for a fully reported request.
std::string usage(std::uint64_t uncached, std::uint64_t output, std::string extra = "") {
  // `extra` comes last so that it can repeat a key already written, such as
  // "cacheCreationTokens":100 after the 0 above it. The cases count on the later value winning
  // when the text is parsed. It must start with a comma.
  return "{\"inputUncachedTokens\":" + std::to_string(uncached) + ",\"inputTotalTokens\":" + std::to_string(uncached) +
         ",\"outputTokens\":" + std::to_string(output) +
         ",\"cacheReadTokens\":0,\"cacheCreationTokens\":0,\"inputIncludesCache\":true,\"incompleteFields\":[]" + extra +
         "}";
}

// Only for valid times from 1970 on: the optional is dereferenced unchecked, and a negative time
// would wrap in the unsigned cast.
std::uint64_t at(const char* text) { return static_cast<std::uint64_t>(*parse_rfc3339_ms(text)); }

// One row of the table. An empty `expected` means that price_usage must refuse to give a price,
// while 0.0 means that the request is priced and costs nothing, as under the "free" cache write
// policy.
struct PriceCase {
  const char* name;
  std::string rule;  // fields besides the identity; the model is always "m"
  std::string usage;
  std::uint64_t billing_ms;
  std::optional<double> expected;
};

// Prices are per million tokens: 1000 input and 500 output tokens cost 0.001 + 0.001 = 0.002. The
// braces are left out so that a case can append more fields after a comma.
const std::string kBase = R"("input":1,"output":2)";
// The window holds UTC hours and excludes its end: 07:59 is peak and 08:00 is not. Off peak, 1000
// input tokens at 1 per million cost 0.0005 instead of 0.001.
const std::string kPeak = R"("peak":{"peakWindowsUtc":[[0,8]],"offPeakMultiplier":0.5})";

// A tier's price covers the whole input, not just the part above its boundary: 32000 tokens cost
// 0.032, but 32001 cost 32001 * 2 / 1e6 = 0.064002. The short output price includes its limit, so
// 100 tokens still get it. Holiday ranges go by the local date: with an offset of 8 hours, 16:00
// UTC on 30 September is already 1 October and off peak, while 15:59 is not.
TEST(PriceUsage, TableOfCases) {
  const std::uint64_t wednesday = at("2026-10-14T03:00:00Z");
  // An unknown amount is tolerated only where it cannot change the cost: an unknown cache read is
  // priced when cacheRead equals the input price of 1, and refused when it is 0.1. Reasoning
  // tokens are part of the output, so only their surcharge is added: 100 output tokens at 2, of
  // which 20 are reasoning at 3, give 200 + 20 * (3 - 2) = 220 millionths. One-hour Anthropic
  // writes cost twice the input price of 3, so 1000 tokens come to 0.006 whatever cacheWrite says.
  const std::vector<PriceCase> cases = {
      {"plain input and output", kBase, usage(1000, 500), wednesday, 1000 * 1.0 / 1e6 + 500 * 2.0 / 1e6},
      // Tiers: the boundary belongs to the upper tier.
      {"tier below boundary", R"("output":0,"tiers":[{"fromInputTokens":0,"input":1},{"fromInputTokens":32001,"input":2}])",
       usage(32000, 0), wednesday, 0.032},
      {"tier at boundary", R"("output":0,"tiers":[{"fromInputTokens":0,"input":1},{"fromInputTokens":32001,"input":2}])",
       usage(32001, 0), wednesday, 0.064002},
      {"tiers need the input total", R"("input":1,"output":0,"tiers":[{"fromInputTokens":0}])",
       R"({"inputUncachedTokens":5,"inputTotalTokens":null,"outputTokens":0,"incompleteFields":[]})", wednesday,
       std::nullopt},
      {"short output price of a tier", R"("input":1,"output":10,"tiers":[{"fromInputTokens":0,"shortOutput":{"atMostTokens":100,"output":4}}])",
       usage(0, 100), wednesday, 100 * 4.0 / 1e6},
      // Peak windows at their minute edges.
      {"inside peak window", kBase + "," + kPeak, usage(1000, 0), at("2026-10-14T07:59:00Z"), 0.001},
      {"first minute off peak", kBase + "," + kPeak, usage(1000, 0), at("2026-10-14T08:00:00Z"), 0.0005},
      {"weekend is off peak at any hour", kBase + R"(,"peak":{"peakWindowsUtc":[[0,24]],"peakDaysUtc":[1,2,3,4,5],"offPeakMultiplier":0.5})",
       usage(1000, 0), at("2026-10-17T03:00:00Z"), 0.0005},
      {"weekday keeps the peak", kBase + R"(,"peak":{"peakWindowsUtc":[[0,24]],"peakDaysUtc":[1,2,3,4,5],"offPeakMultiplier":0.5})",
       usage(1000, 0), at("2026-10-16T03:00:00Z"), 0.001},
      {"empty peak days make every day off peak", kBase + R"(,"peak":{"peakWindowsUtc":[[0,24]],"peakDaysUtc":[],"offPeakMultiplier":0.5})",
       usage(1000, 0), wednesday, 0.0005},
      {"local date enters the holiday range",
       kBase + R"(,"peak":{"peakWindowsUtc":[[0,24]],"calendarUtcOffsetHours":8,"offPeakDateRanges":[["2026-10-01","2026-10-07"]],"offPeakMultiplier":0.5})",
       usage(1000, 0), at("2026-09-30T16:00:00Z"), 0.0005},
      {"local date before the holiday range",
       kBase + R"(,"peak":{"peakWindowsUtc":[[0,24]],"calendarUtcOffsetHours":8,"offPeakDateRanges":[["2026-10-01","2026-10-07"]],"offPeakMultiplier":0.5})",
       usage(1000, 0), at("2026-09-30T15:59:00Z"), 0.001},
      {"billing time past the calendar", kBase, usage(1, 1), kLastCalendarMs + 1, std::nullopt},
      // Cache writes.
      {"anthropic one-hour writes at twice the input", R"("protocol":"anthropic","input":3,"output":15,"cacheWrite":3.75)",
       R"({"inputUncachedTokens":0,"inputTotalTokens":1000,"outputTokens":0,"cacheReadTokens":0,"cacheCreationTokens":1000,"cacheCreation5mTokens":0,"cacheCreation1hTokens":1000,"inputIncludesCache":false,"incompleteFields":[]})",
       wednesday, 1000 * 6.0 / 1e6},
      {"anthropic split must add up", R"("protocol":"anthropic","input":3,"output":15,"cacheWrite":3.75)",
       R"({"inputUncachedTokens":0,"outputTokens":0,"cacheCreationTokens":1000,"cacheCreation5mTokens":10,"cacheCreation1hTokens":0,"incompleteFields":[]})",
       wednesday, std::nullopt},
      {"policy free", kBase + R"(,"cacheWritePolicy":"free")", usage(0, 0, R"(,"cacheCreationTokens":100)"), wednesday, 0.0},
      {"policy input", kBase + R"(,"cacheWritePolicy":"input")", usage(0, 0, R"(,"cacheCreationTokens":100)"), wednesday, 100 / 1e6},
      {"deepseek writes at input price", kBase + R"(,"providerId":"deepseek")", usage(0, 0, R"(,"cacheCreationTokens":100)"),
       wednesday, 100 / 1e6},
      {"no cache write price", kBase, usage(0, 0, R"(,"cacheCreationTokens":100)"), wednesday, std::nullopt},
      {"storage-billed cache", kBase + R"(,"cacheWrite":1,"cacheStoragePerHour":1)", usage(0, 0, R"(,"cacheCreationTokens":100)"),
       wednesday, std::nullopt},
      {"unknown cache write tolerated under official free policy with tiers",
       R"("input":1,"output":2,"cacheWritePolicy":"free","cacheWritePolicySource":"official","tiers":[{"fromInputTokens":0}])",
       R"({"inputUncachedTokens":10,"inputTotalTokens":10,"outputTokens":0,"cacheReadTokens":0,"inputIncludesCache":true,"incompleteFields":["cacheWrite","total"]})",
       wednesday, 10 / 1e6},
      {"unknown cache write not tolerated otherwise", kBase + R"(,"cacheWritePolicy":"free")",
       R"({"inputUncachedTokens":10,"inputTotalTokens":10,"outputTokens":0,"cacheReadTokens":0,"inputIncludesCache":true,"incompleteFields":["cacheWrite"]})",
       wednesday, std::nullopt},
      // Cache reads.
      {"unknown cache read tolerated at input price", kBase + R"(,"cacheRead":1)",
       R"({"inputUncachedTokens":10,"outputTokens":0,"cacheCreationTokens":0,"inputIncludesCache":true,"incompleteFields":["cacheRead"]})",
       wednesday, 10 / 1e6},
      {"unknown cache read at a cheaper price", kBase + R"(,"cacheRead":0.1)",
       R"({"inputUncachedTokens":10,"outputTokens":0,"cacheCreationTokens":0,"inputIncludesCache":true,"incompleteFields":["cacheRead"]})",
       wednesday, std::nullopt},
      {"cache reads need their price", kBase, usage(0, 0, R"(,"cacheReadTokens":10)"), wednesday, std::nullopt},
      // Reasoning surcharge.
      {"same reasoning price needs no split", kBase + R"(,"reasoning":2)", usage(0, 100), wednesday, 200 / 1e6},
      {"dearer reasoning needs the split", kBase + R"(,"reasoning":3)", usage(0, 100), wednesday, std::nullopt},
      {"dearer reasoning priced from the split", kBase + R"(,"reasoning":3)", usage(0, 100, R"(,"reasoningTokens":20)"),
       wednesday, (100 * 2.0 + 20 * 1.0) / 1e6},
      {"reasoning above output", kBase + R"(,"reasoning":3)", usage(0, 10, R"(,"reasoningTokens":20)"), wednesday,
       std::nullopt},
      // Missing inputs give nothing, never a partial number.
      {"no uncached input", kBase, R"({"outputTokens":1,"incompleteFields":["input"]})", wednesday, std::nullopt},
      {"contradictory usage", kBase, usage(1, 1, R"(,"invalidFields":["cacheWriteTtl"])"), wednesday, std::nullopt},
      {"missing output price", R"("input":1)", usage(1, 1), wednesday, std::nullopt},
      {"incomplete output", kBase, usage(1, 1, R"(,"incompleteFields":["output"])"), wednesday, std::nullopt},
      {"only the total incomplete", kBase, usage(1000, 0, R"(,"incompleteFields":["total"])"), wednesday, 0.001},
  };
  for (const auto& c : cases) {
    auto rules = js("[{\"modelId\":\"m\"," + c.rule + "}]").as_array();
    auto got = price_usage(rules, "m", js(c.usage), c.billing_ms);
    // Checked before the values are compared, since the comparison below dereferences both. A
    // mismatch ends the whole test, so later rows do not run.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      // The tolerance only absorbs floating-point rounding: one token at a price of 1 per million
      // is 1e-6, a million times larger.
      EXPECT_NEAR(*got, *c.expected, 1e-12) << c.name;
    }
  }
}

TEST(PriceUsage, UnknownModelHasNoPrice) {
  auto rules = js(R"([{"modelId":"m","input":1,"output":1}])").as_array();
  // A model without a rule gets no value rather than zero, so its use cannot pass for free.
  EXPECT_FALSE(price_usage(rules, "other", js(usage(1, 1)), 0).has_value());
}

TEST(ReferenceMatch, PrefersTheMakerAndRefusesTies) {
  auto rules = js(R"([
    {"modelId":"gpt-x","canonicalModelId":"host/gpt-x","referencePriority":2},
    {"modelId":"gpt-x","canonicalModelId":"openai/gpt-x","referencePriority":0},
    {"modelId":"dup","canonicalModelId":"a/dup"},
    {"modelId":"dup","canonicalModelId":"b/dup"},
    {"modelId":"claude-x-20250101","canonicalModelId":"anthropic/claude-x-20250101"}
  ])").as_array();
  // The "models/" prefix and the letter case do not count in the match. Two records then fit, and
  // the one with referencePriority 0 wins although it is listed after the one with 2.
  auto* found = match_reference_records(rules, "models/GPT-X");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->at("canonicalModelId"), "openai/gpt-x");
  // Both records fit equally well and nothing ranks one above the other, so neither is returned;
  // taking the first would make the price depend on list order.
  EXPECT_EQ(match_reference_records(rules, "dup"), nullptr);
  EXPECT_NE(match_reference_records(rules, "claude-x"), nullptr);  // date stamp dropped
  // A six-digit stamp counts too, here 29 February 2024. The next two names stay whole: one has a
  // date written with hyphens, the other a month 13, which is no date.
  EXPECT_EQ(strip_date_suffix("model_240229"), "model");
  EXPECT_EQ(strip_date_suffix("gpt-4o-2024-08-06"), "gpt-4o-2024-08-06");
  EXPECT_EQ(strip_date_suffix("x-20241322"), "x-20241322");
}

TEST(ReferencePrices, BuiltInListPricesKnownModels) {
  const auto& rules = builtin_reference_prices();
  ASSERT_GT(rules.size(), 100u);
  // A rule that fails is printed as JSON, which shows the entry of the list to look at.
  for (const auto& rule : rules) EXPECT_TRUE(find_exact_reference_rule(rule)) << core::write_json(rule);
  auto sonnet = reference_rule_for_model(rules, "claude-sonnet-4-20250514");
  ASSERT_TRUE(sonnet.is_object());
  EXPECT_EQ(sonnet.at("protocol"), "anthropic");
  auto priced = price_usage(rules, "gpt-4o", js(usage(1'000'000, 0)), at("2026-10-14T03:00:00Z"));
  ASSERT_TRUE(priced.has_value());
  // Only the sign is checked, so a changed list price does not break the test.
  EXPECT_GT(*priced, 0.0);
}

TEST(ReferencePrices, CacheFileReplacesTheBuiltInListOnlyWhenUsable) {
  qv::test::TempDir data;
  std::filesystem::create_directories(data / "pricing-cache");
  const auto file = price_cache_path(data.path());
  // Carries no cacheWritePolicy, so the one seen at the end must have been added while loading.
  const std::string good_rule =
      R"({"match":"exact","source":"parvex","referenceOnly":true,"tokens":["gpt-4o"],"modelId":"gpt-4o","providerId":"openai","input":9,"output":9})";

  // With no cache file yet, the built-in list is used. Comparing sizes is enough to tell the two
  // apart, as that list has over 100 rules and each file below holds at most one.
  EXPECT_EQ(load_reference_price_cache(data.path()).size(), builtin_reference_prices().size());
  // The rule itself is usable; the same text is accepted below with version 2, so it is the
  // version that turns this file down.
  qv::test::write_text(file, "{\"version\":1,\"rules\":[" + good_rule + "]}");
  EXPECT_EQ(load_reference_price_cache(data.path()).size(), builtin_reference_prices().size());
  // Now the version is right but the only rule is not usable, which must lead back to the built-in
  // list and not to an empty one.
  qv::test::write_text(file, R"({"version":2,"rules":[{"match":"exact","source":"parvex","referenceOnly":true,"tokens":["a","b"],"input":1,"output":1}]})");
  EXPECT_EQ(load_reference_price_cache(data.path()).size(), builtin_reference_prices().size());
  qv::test::write_text(file, "not json");
  EXPECT_EQ(load_reference_price_cache(data.path()).size(), builtin_reference_prices().size());

  qv::test::write_text(file, "{\"version\":2,\"rules\":[" + good_rule + "]}");
  auto rules = load_reference_price_cache(data.path());
  ASSERT_EQ(rules.size(), 1u);
  // The registry rule gets the official cache-write policy of its provider and model.
  EXPECT_EQ(rules[0].at("cacheWritePolicy"), "input");
  // The price comes from the file unchanged, which shows that its rule took the place of the list.
  EXPECT_EQ(rules[0].at("input"), 9);
}

}  // namespace
}  // namespace qv::traces
