/*
 * Checks how a catalog entry's capabilities are settled from registry model data, the entry's
 * native Codex values and fixed fallbacks. Most tests parse JSON literals into an entry and a
 * registry object, hand them with a capability cache to resolve_model_capabilities, and compare
 * the written result or single members of it. Each settled value is checked together with its
 * label in capabilitySources, because later resolutions read that label again. The last test
 * covers the helpers that turn model ids into match keys and rank effort names.
 */
#include "catalog/capability_resolution.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "catalog/builtin_tables.hpp"
#include "core/json.hpp"

namespace qv::catalog {
namespace {

namespace json = boost::json;

// EXPECT records a parse failure without ending the test, so a null value is returned instead of
// dereferencing an empty result.
json::value parsed(std::string_view text) {
  auto value = core::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::value();
}

// The text must hold a JSON object: as_object throws for any other kind, including the null that
// parsed returns after a failure.
json::object object_of(std::string_view text) { return parsed(text).as_object(); }

// A capability cache with registry model data, and one without.
const json::value kWithRegistry = json::object{{"version", 1}, {"parvex", json::array{}}};
// Differs from kWithRegistry only by lacking the "parvex" member. That member is an empty array
// there, so its presence alone counts as registry data.
const json::value kWithoutRegistry = json::object{{"version", 1}};

// Gives the whole entry as text for substring searches, which rely on write_json putting no space
// after a colon.
std::string resolved(std::string_view entry, std::string_view registry, const json::value& cache = kWithRegistry) {
  return core::write_json(resolve_model_capabilities(object_of(entry), cache, object_of(registry)));
}

// The entry's own vision, maxInputTokens and inputModalities carry no source label, so none of
// them reaches the result. Vision and inputModalities still get a "fallback" label and a place in
// missingCapabilities, although no value is written for them.
TEST(CapabilityResolution, EntryWithoutAnySourceTakesTheFallbacks) {
  auto entry = resolve_model_capabilities(object_of(R"({"id":"house-unknown-model","vision":true,
      "maxInputTokens":5,"inputModalities":["text"]})"), kWithRegistry, {});
  // The comparison is exact: object members are expected in alphabetical order, while the
  // missingCapabilities array keeps an order of its own.
  EXPECT_EQ(core::write_json(entry),
            R"({"capabilitySources":{"contextWindow":"fallback","inputModalities":"fallback","interleavedThinking":"fallback",)"
            R"("maxOutputTokens":"fallback","reasoning":"fallback","structuredOutput":"fallback","toolCalling":"fallback",)"
            R"("vision":"fallback"},"clients":["codex","claude"],"contextWindow":262144,"id":"house-unknown-model",)"
            R"("interleavedThinking":false,"maxOutputTokens":8192,"missingCapabilities":["contextWindow","maxOutputTokens",)"
            R"("vision","reasoning","toolCalling","structuredOutput","interleavedThinking","inputModalities"],)"
            R"("reasoning":false,"structuredOutput":false,"toolCalling":true})");
}

TEST(CapabilityResolution, SourcesAreTriedInOrderAndBadValuesPassedOver) {
  struct Case {
    const char* entry;
    const char* registry;
    const char* key;
    const char* value;   // written JSON; "" for absent
    const char* source;  // "" for absent
  };
  // In the first row the registry's window of 0 is unusable, so the native 64000 is taken and
  // labelled "codex". The string "true" is no boolean: with a native false the result is false,
  // without one vision has no value and only the "fallback" label. By contrast, maxInputTokens
  // accepts the string "any".
  const Case cases[] = {
      {R"({"id":"x","nativeCapabilities":{"contextWindow":64000}})", R"({"contextWindow":0})", "contextWindow",
       "64000", "codex"},
      {R"({"id":"x"})", R"({"vision":"true"})", "vision", "", "fallback"},
      {R"({"id":"x","nativeCapabilities":{"vision":false}})", R"({"vision":"true"})", "vision", "false", "codex"},
      // Vision from the registry without input kinds anywhere: text and image, under the registry's label.
      {R"({"id":"x"})", R"({"vision":true})", "inputModalities", R"(["text","image"])", "parvex"},
      {R"({"id":"x"})", R"({"vision":false,"inputModalities":["image","pdf"]})", "inputModalities", R"(["text"])",
       "parvex"},
      {R"({"id":"x"})", R"({"vision":true,"inputModalities":["text"]})", "inputModalities", R"(["text","image"])",
       "parvex"},
      // The entry's own optional value goes when no source has one.
      {R"({"id":"x","maxInputTokens":5})", "{}", "maxInputTokens", "", ""},
      {R"({"id":"x","maxInputTokens":5})", R"({"maxInputTokens":"any"})", "maxInputTokens", R"("any")", "parvex"},
      // Levels only for a reasoning model.
      {R"({"id":"x","reasoningLevels":["low"]})", R"({"reasoning":false,"levels":["high"]})", "reasoningLevels", "",
       ""},
      {R"({"id":"x"})", R"({"reasoning":true,"levels":["high"],"defaultLevel":"high"})", "defaultReasoningLevel",
       R"("high")", "parvex"},
  };
  for (const auto& c : cases) {
    auto entry = resolve_model_capabilities(object_of(c.entry), kWithRegistry, object_of(c.registry));
    // Written JSON is never empty text, so "" can stand for an absent member without being
    // mistaken for a value.
    const json::value* value = entry.if_contains(c.key);
    EXPECT_EQ(value ? core::write_json(*value) : std::string(), c.value) << c.entry << " " << c.registry;
    const json::value* source = entry.at("capabilitySources").as_object().if_contains(c.key);
    EXPECT_EQ(source ? std::string(source->as_string()) : std::string(), c.source) << c.entry << " " << c.registry;
  }
  // Registry vision also supplies the input kinds, so both names leave the missing list and six of
  // the eight remain.
  auto with_vision = resolve_model_capabilities(object_of(R"({"id":"x"})"), kWithRegistry, object_of(R"({"vision":true})"));
  EXPECT_EQ(core::write_json(with_vision.at("missingCapabilities")),
            R"(["contextWindow","maxOutputTokens","reasoning","toolCalling","structuredOutput","interleavedThinking"])");
}

// The entry looks like an earlier result whose window came from the registry. Without registry
// data its 500000 is kept; once the cache has registry data that says nothing about the model, the
// window drops to the fallback 262144.
TEST(CapabilityResolution, RegistryValueSurvivesOnlyWhileRegistryDataIsAbsent) {
  const char* entry = R"({"id":"x","contextWindow":500000,"capabilitySources":{"contextWindow":"parvex"}})";
  EXPECT_NE(resolved(entry, "{}", kWithoutRegistry).find(R"("contextWindow":500000)"), std::string::npos);
  EXPECT_NE(resolved(entry, "{}", kWithRegistry).find(R"("contextWindow":262144)"), std::string::npos);
  // A value the entry brought along under another label is never kept.
  EXPECT_NE(resolved(R"({"id":"x","contextWindow":500000,"capabilitySources":{"contextWindow":"codex"}})", "{}",
                     kWithoutRegistry)
                .find(R"("contextWindow":262144)"),
            std::string::npos);
}

// The protocols appear when protocolsDeclared is not true and catalogEndpoints is present and
// either empty or listing "openai". A missing catalogEndpoints is not the same as an empty one and
// yields nothing.
TEST(CapabilityResolution, OfficialProtocolsOnlyForUndeclaredOpenAiStyleEntries) {
  auto official = [](std::string_view entry) {
    auto resolved_entry = resolve_model_capabilities(object_of(entry), kWithRegistry, {});
    const json::value* value = resolved_entry.if_contains("officialProtocols");
    return value ? core::write_json(*value) : std::string();
  };
  EXPECT_EQ(official(R"({"id":"kimi-k2-experimental","protocolsDeclared":false,"catalogEndpoints":[]})"),
            R"(["chat-completions","anthropic-messages"])");
  EXPECT_EQ(official(R"({"id":"kimi-k2-experimental","protocolsDeclared":true,"catalogEndpoints":[]})"), "");
  EXPECT_EQ(official(R"({"id":"kimi-k2-experimental","catalogEndpoints":["anthropic"]})"), "");
  EXPECT_EQ(official(R"({"id":"kimi-k2-experimental"})"), "");
  EXPECT_NE(official(R"({"id":"kimi-k2-experimental","catalogEndpoints":["anthropic","openai"]})"), "");
}

TEST(CapabilityResolution, MatchKeysAndEffortRanks) {
  struct Case {
    const char* id;
    const char* key;
  };
  // The keys are lower case without path prefix or punctuation. A trailing "-ga", a full date and
  // the four digits "0520" are dropped, but the three digits "001" stay.
  const Case cases[] = {{"models/Claude-3-5-Sonnet-ga", "claude35sonnet"},
                        {"gpt-4o-2024-08-06", "gpt4o"},
                        {"vendor/glm-4-0520", "glm4"},
                        {"gemini-2.0-flash-001", "gemini20flash001"},
                        {"o3-mini-2025-01-31", "o3mini"}};
  for (const auto& c : cases) EXPECT_EQ(model_match_key(c.id), c.key) << c.id;
  EXPECT_EQ(reasoning_effort_rank("none"), 0u);
  EXPECT_EQ(reasoning_effort_rank("high"), 4u);
  EXPECT_EQ(reasoning_effort_rank("max"), 6u);
  // Ranks are looked up with case, and an unknown name gets the largest value, so it sorts behind
  // every known effort.
  EXPECT_EQ(reasoning_effort_rank("High"), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace qv::catalog
