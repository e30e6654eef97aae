// What one metadata refresh makes of a registry catalogue and of a request: the
// reference price rules, the topics it acts on and the time texts of its files.

#include "catalog/metadata_refresh.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace qv::catalog {
namespace {

namespace json = boost::json;

// value() throws on malformed text, so a broken literal fails the test at once.
json::value js(std::string_view text) { return core::parse_json(text).value(); }

// Topic names are compared with case, so "Models" is dropped like the number 3, and the second
// "pricing" adds nothing. Input that is not an array, null included, gives an empty list instead
// of an error.
TEST(MetadataTopics, KeepsTheKnownTopicsOnceInFirstOrder) {
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> cases = {
      {R"(["pricing","models","pricing","Models",3])", {"pricing", "models"}},
      {R"(["capabilities"])", {"capabilities"}},
      {R"([])", {}},
      {R"("pricing")", {}},
      {R"(null)", {}},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_metadata_topics(js(input)), expected) << input;
}

// The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 120 ms is
// written ".120" and 5 µs ".000005".
TEST(MetadataTime, FractionDigitsFollowTheTime) {
  using namespace std::chrono;
  const sys_days day = 2026y / 3 / 9;
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {hours(1) + minutes(2) + seconds(3), "2026-03-09T01:02:03+00:00"},
      {seconds(3) + milliseconds(120), "2026-03-09T00:00:03.120+00:00"},
      {seconds(3) + microseconds(5), "2026-03-09T00:00:03.000005+00:00"},
      {seconds(3) + nanoseconds(7), "2026-03-09T00:00:03.000000007+00:00"},
  };
  for (const auto& [offset, expected] : cases) {
    // The cast cuts the offset to the clock's own tick, so the 7 ns row needs a system_clock that
    // counts in nanoseconds.
    const auto time = system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + offset));
    EXPECT_EQ(metadata_time_text(time), expected);
  }
}

TEST(RegistryPriceRules, OneRulePerCanonicalModelWithItsVendorPreferred) {
  // Three providers price openai/gpt-x, at inputs of 9, 1.25 and 2, and must collapse into one
  // rule. Neither "orphan", which names no canonical model, nor "claude-z" under "someone" yields
  // a rule.
  const json::value catalogue = js(R"({
    "zz-router": {"models": {
      "gpt-x": {"canonical_model_id": "openai/gpt-x", "cost": {"input": 9, "output": 9}},
      "orphan": {"cost": {"input": 1, "output": 1}}
    }},
    "openai": {"models": {
      "models/GPT-X": {"canonical_model_id": "openai/gpt-x", "cost": {"input": 1.25, "output": 10, "cache_read": 0.125}}
    }},
    "azure": {"models": {
      "gpt-x": {"canonical_model_id": "openai/gpt-x", "cost": {"input": 2, "output": 20}}
    }},
    "someone": {"models": {
      "claude-z": {"canonical_model_id": "Anthropic/claude-z", "cost": {"input": 3, "output": 15}}
    }}
  })");
  const json::array rules = registry_price_rules(catalogue);
  // ASSERT guards the access to the first rule below, and the written rules in the message show
  // what was produced instead.
  ASSERT_EQ(rules.size(), 1u) << core::write_json(rules);
  const json::object& rule = rules[0].as_object();
  // The registry's own vendor wins over the Azure copy; the router is never a candidate.
  EXPECT_EQ(rule.at("providerId"), "openai");
  // The catalogue key was "models/GPT-X": the prefix is removed and the rest put in lower case.
  EXPECT_EQ(rule.at("modelId"), "gpt-x");
  EXPECT_EQ(rule.at("tokens"), js(R"(["gpt-x"])"));
  EXPECT_EQ(rule.at("canonicalModelId"), "openai/gpt-x");
  EXPECT_EQ(rule.at("aliases"), js(R"(["gpt-x","openai/gpt-x"])"));
  EXPECT_EQ(rule.at("input"), json::value(1.25));
  EXPECT_EQ(rule.at("cacheRead"), json::value(0.125));
  EXPECT_EQ(rule.at("protocol"), "openai");
  EXPECT_EQ(rule.at("referencePriority"), 0);
  EXPECT_EQ(rule.at("match"), "exact");
  EXPECT_EQ(rule.at("source"), "parvex");
  EXPECT_EQ(rule.at("referenceOnly"), true);
}

// The Bedrock "claude-q" names no canonical model, but only anthropic has that key as a vendor, so
// it joins anthropic/claude-q. "dual" exists under both openai and xai, so its price cannot be
// assigned and is dropped.
TEST(RegistryPriceRules, UnnamedEntriesJoinTheOnlyCanonicalModelOfTheirKey) {
  // Only the Bedrock copies carry prices: a rule shows where each one went.
  const json::value catalogue = js(R"({
    "anthropic": {"models": {"claude-q": {"name": "no price"}}},
    "aws-bedrock": {"models": {
      "claude-q": {"cost": {"input": 4, "output": 16}},
      "dual": {"cost": {"input": 1, "output": 1}}
    }},
    "openai": {"models": {"dual": {"name": "no price"}}},
    "xai": {"models": {"dual": {"name": "no price"}}}
  })");
  const json::array rules = registry_price_rules(catalogue);
  ASSERT_EQ(rules.size(), 1u) << core::write_json(rules);
  EXPECT_EQ(rules[0].at("canonicalModelId"), "anthropic/claude-q");
  // The provider is the one whose price was used, while the protocol below is "anthropic", that of
  // the model's vendor. Priority 1 ranks this copy behind a vendor's own price, which has 0.
  EXPECT_EQ(rules[0].at("providerId"), "aws-bedrock");
  EXPECT_EQ(rules[0].at("referencePriority"), 1);
  EXPECT_EQ(rules[0].at("protocol"), "anthropic");
}

TEST(RegistryPriceRules, ContextTiersOrAnUnusableTierDropsTheModel) {
  auto rules_for = [](std::string_view tiers) {
    // The tiers are spliced in as raw JSON, and the five closing braces match the five objects
    // opened before them.
    const std::string text = std::string(R"({"openai":{"models":{"gpt-t":{"cost":{"input":1,"output":2,"tiers":)") +
                             std::string(tiers) + "}}}}}";
    return registry_price_rules(js(text));
  };
  const json::array tiered = rules_for(R"([{"tier":{"type":"context","size":200000},"input":2,"output":4}])");
  ASSERT_EQ(tiered.size(), 1u);
  // The base price becomes the tier starting at 0. A size of 200000 is the last count still
  // charged at the lower price, so the next tier starts at 200001.
  EXPECT_EQ(tiered[0].at("tiers"),
            js(R"([{"fromInputTokens":0,"input":1,"output":2},{"fromInputTokens":200001,"input":2,"output":4}])"));
  // The rows are a zero size, a tier type other than "context", the same size twice and a missing
  // output price. The base price is usable in each, yet no rule may remain, because a rule without
  // its tier would understate the cost of long inputs.
  for (std::string_view broken : {
           R"([{"tier":{"type":"context","size":0},"input":2,"output":4}])",
           R"([{"tier":{"type":"prompt","size":10},"input":2,"output":4}])",
           R"([{"tier":{"type":"context","size":10},"input":2,"output":4},{"tier":{"type":"context","size":10},"input":3,"output":5}])",
           R"([{"tier":{"type":"context","size":10},"input":2}])",
       }) {
    EXPECT_TRUE(rules_for(broken).empty()) << broken;
  }
}

}  // namespace
}  // namespace qv::catalog
