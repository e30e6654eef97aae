/*
 * Holds the catalog's built-in tables to known figures: row counts, chosen rows and the answers of
 * the lookups built over them. Small helpers turn JSON nodes into plain strings, so that a wrong
 * value shows up as a readable mismatch. The lookup maps of the verified models store positions in
 * one shared list, and the tests go from key to position to row. Many expected values are literal
 * copies of the data, so a change to the tables has to be made here as well. The last test checks
 * that threads asking at the same moment all get the same objects.
 */
#include "catalog/builtin_tables.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "core/embedded_text.hpp"
#include "core/json_access.hpp"
#include "traces/pricing.hpp"
#include "traces/reference_match.hpp"

namespace qv::catalog {
namespace {

namespace json = boost::json;

// A value that is not a string reads as "", so an expected "" could not tell an absent member from
// an empty one.
std::string text_of(const json::value* value) { return std::string(core::as_string(value).value_or("")); }

// Anything but an array gives an empty list. An item that is not a string keeps its place under a
// marker text, so the length and the order of the rest stay comparable.
std::vector<std::string> texts_of(const json::value* value) {
  std::vector<std::string> out;
  if (const json::array* list = core::as_array(value)) {
    for (const auto& item : *list) out.emplace_back(item.is_string() ? item.get_string() : "<not a string>");
  }
  return out;
}

// Goes through the exact-id map to a position in the list and returns a pointer into the shared
// table, not a copy; nullptr means the id has no row. get_array() does not check the type, so the
// test that uses this first asserts that the list is an array.
const json::object* verified_row(std::string_view model_id) {
  const VerifiedModels& models = verified_models();
  auto found = models.by_model_id.find(std::string(model_id));
  if (found == models.by_model_id.end()) return nullptr;
  return &models.list.get_array()[found->second].get_object();
}

TEST(BuiltinTables, ModelRulesDocumentHoldsEveryTranscribedRow) {
  const json::value& rules = model_rules();
  ASSERT_TRUE(rules.is_object());
  EXPECT_EQ(core::as_count(core::member(rules, "version")), 1u);
  EXPECT_EQ(text_of(core::member(rules, "verifiedAt")), "2026-10-18");
  const json::object* sources = core::as_object(core::member(rules, "sources"));
  ASSERT_NE(sources, nullptr);
  EXPECT_EQ(sources->size(), 52u);
  EXPECT_EQ(text_of(core::at_path(rules, {"sources", "zai-api", "label"})),
            "the API guide of the international Zhipu service");

  const json::array* models = core::as_array(core::member(rules, "models"));
  const json::array* defaults = core::as_array(core::member(rules, "providerDefaults"));
  const json::array* model_rules_rows = core::as_array(core::member(rules, "modelRules"));
  // The three pointers are read without further checks from here on, so the test stops if one of
  // the tables is missing.
  ASSERT_TRUE(models && defaults && model_rules_rows);
  EXPECT_EQ(models->size(), 48u);
  EXPECT_EQ(defaults->size(), 38u);
  EXPECT_EQ(model_rules_rows->size(), 20u);

  // Every source id a row names is one of the document's sources.
  for (const auto* table : {models, defaults, model_rules_rows}) {
    for (const auto& row : *table) {
      for (const auto& id : texts_of(core::member(row, "sourceIds"))) EXPECT_TRUE(sources->contains(id)) << id;
    }
  }

  // Document order decides, so the first and last rules must be where the table puts them.
  EXPECT_EQ(texts_of(core::member(model_rules_rows->front(), "prefix")), std::vector<std::string>{"gpt-3.5"});
  EXPECT_EQ(texts_of(core::member(model_rules_rows->back(), "contains")), std::vector<std::string>{"grok"});
  // Index 12 is the thirteenth of the 20 rules. Moving a rule across this place fails here even
  // when the first and the last stay where they are.
  EXPECT_EQ(texts_of(core::member((*model_rules_rows)[12], "contains")), std::vector<std::string>{"kimi-k2"});

  // Both members are optional in a row, so the counts fix how many rows have them: 3 of the 48
  // carry notes, and 8 lack a capability, which leaves 40 with one.
  int with_notes = 0;
  int without_capability = 0;
  for (const auto& row : *models) {
    if (core::member(row, "notes") != nullptr) ++with_notes;
    if (core::member(row, "capability") == nullptr) ++without_capability;
  }
  EXPECT_EQ(with_notes, 3);
  EXPECT_EQ(without_capability, 8);
  const json::value& first = models->front();
  EXPECT_EQ(text_of(core::member(first, "modelId")), "deepseek-flash");
  EXPECT_EQ(core::as_count(core::at_path(first, {"capability", "maxOutputTokens"})), 393216u);
}

// An id without an alias comes back unchanged whether it is embedded or not: "meta" and
// "openrouter" both map to themselves, yet only the first is embedded. An alias counts as embedded
// too, as "zai" does through "zhipuai".
TEST(BuiltinTables, ProviderIdsFollowTheAliasTable) {
  // Kept in a named variable because texts_of takes a pointer to the value.
  const json::value list = embedded_provider_list();
  const auto providers = texts_of(&list);
  // Has to stop the test on a wrong count, since front() and back() are undefined on an empty
  // vector.
  ASSERT_EQ(providers.size(), 18u);
  EXPECT_EQ(providers.front(), "anthropic");
  EXPECT_EQ(providers.back(), "bailing");

  struct Case {
    std::string_view id, canonical;
    bool embedded;
  } cases[] = {
      {"zai", "zhipuai", true},
      {"bytedance-seed", "volcengine", true},
      {"meituan", "longcat", true},
      {"moonshotai-cn", "moonshotai", true},
      {"alibaba-cn", "alibaba", true},
      {"google-vertex", "google", true},
      {"MOONSHOTAI-CN", "MOONSHOTAI-CN", false},  // aliases compare case-sensitively
      {"meta", "meta", true},
      {"tencent", "tencent", true},
      {"Meta", "Meta", false},
      {"openrouter", "openrouter", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_provider_id(c.id), c.canonical) << c.id;
    EXPECT_EQ(is_embedded_provider(c.id), c.embedded) << c.id;
  }
}

TEST(BuiltinTables, VerifiedListCarriesTheTellingRows) {
  const VerifiedModels& models = verified_models();
  ASSERT_TRUE(models.list.is_array());
  const json::array& rows = models.list.get_array();
  // A lower bound only, unlike the exact counts of the rules document, so the list may grow
  // without a change here.
  EXPECT_GT(rows.size(), 100u);
  // The map holds one entry per id, so two rows with the same modelId would leave it smaller than
  // the list.
  EXPECT_EQ(models.by_model_id.size(), rows.size()) << "modelId must be unique";
  EXPECT_EQ(verified_row("kimi-k2-experimental"), nullptr);
  for (const auto& row : rows) EXPECT_EQ(text_of(core::member(row, "verifiedAt")), "2026-10-18");

  struct Case {
    std::string_view id, vendor;
    std::vector<std::string> protocols;
    std::string_view codex;
    std::uint64_t context_window;
  } cases[] = {
      {"gpt-4o", "OpenAI", {"openai-responses", "chat-completions"}, "responses", 128000},
      {"claude-sonnet-4-5", "Anthropic", {"anthropic-messages"}, "anthropic-messages", 200000},
      {"anthropic/claude-sonnet-4.5", "OpenRouter", {"chat-completions", "anthropic-messages"}, "chat-completions",
       1000000},
      {"deepseek-v4-pro", "DeepSeek", {"openai-responses", "chat-completions", "anthropic-messages"}, "responses",
       1000000},
      {"glm-5.3-flashx", "Zhipu", {"chat-completions"}, "chat-completions", 1000000},
  };
  for (const auto& c : cases) {
    const json::object* row = verified_row(c.id);
    ASSERT_NE(row, nullptr) << c.id;
    // Copies the row into a json::value, the type that the lookups below are given.
    const json::value value(*row);
    EXPECT_EQ(text_of(core::member(value, "vendor")), c.vendor) << c.id;
    EXPECT_EQ(texts_of(core::member(value, "protocols")), c.protocols) << c.id;
    // The same protocols are read twice, from the row and through the direct lookup. Vectors
    // compare in order, so the order of the protocols counts as well.
    EXPECT_EQ(verified_model_protocols(c.id), c.protocols) << c.id;
    EXPECT_EQ(text_of(core::member(value, "codexRecommendedProtocol")), c.codex) << c.id;
    EXPECT_EQ(core::as_count(core::at_path(value, {"capability", "contextWindow"})), c.context_window) << c.id;
  }

  // The loop above has already asserted that this row and the deepseek-v4-pro row exist, so
  // neither pointer is null here.
  const json::value gpt4o(*verified_row("gpt-4o"));
  EXPECT_TRUE(core::is_true(core::member(gpt4o, "generated")));
  EXPECT_EQ(texts_of(core::at_path(gpt4o, {"capability", "inputModalities"})),
            (std::vector<std::string>{"text", "image", "pdf"}));
  EXPECT_EQ(core::as_count(core::at_path(gpt4o, {"capability", "maxOutputTokens"})), 16384u);
  const json::value deepseek(*verified_row("deepseek-v4-pro"));
  EXPECT_EQ(texts_of(core::member(deepseek, "claudeOneMillionRoles")), (std::vector<std::string>{"opus", "sonnet"}));
  EXPECT_EQ(text_of(core::at_path(deepseek, {"capability", "defaultLevel"})), "high");
  EXPECT_EQ(texts_of(core::at_path(deepseek, {"capability", "levels"})),
            (std::vector<std::string>{"none", "low", "high", "max"}));
  // An unknown id gives no value at all, which differs from a model with an empty protocol list.
  EXPECT_EQ(verified_model_protocols("GPT-4o"), std::nullopt) << "the exact lookup does not fold case";
}

TEST(BuiltinTables, LookupMapsKeepTheFirstRowOfEachKey) {
  const VerifiedModels& models = verified_models();
  ASSERT_TRUE(models.list.is_array());
  const json::array& rows = models.list.get_array();

  // Recompute each map's answer the slow way: the first row that gives the key.
  auto first_row = [&](auto key_of, bool direct_only, const std::string& key) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string id = text_of(core::member(rows[i], "modelId"));
      if (direct_only && id.find('/') != std::string::npos) continue;
      if (key_of(id) == key) return i;
    }
    return std::nullopt;
  };
  auto stripped = [](const std::string& id) { return traces::strip_models_prefix(id); };
  auto match_key = [](const std::string& id) { return model_match_key(id); };
  for (const auto& [key, position] : models.by_stripped_id) EXPECT_EQ(first_row(stripped, false, key), position) << key;
  for (const auto& [key, position] : models.by_match_key) EXPECT_EQ(first_row(match_key, false, key), position) << key;
  // Here a row with a slash in its id may not hold a key, even when it comes before the row
  // without one.
  for (const auto& [key, position] : models.by_direct_match_key) {
    EXPECT_EQ(first_row(match_key, true, key), position) << key;
  }

  // claude-sonnet-4-5 and anthropic/claude-sonnet-4.5 share a key; the earlier row keeps it.
  const auto shared = models.by_match_key.find("claudesonnet45");
  ASSERT_NE(shared, models.by_match_key.end());
  EXPECT_EQ(text_of(core::member(rows[shared->second], "modelId")), "claude-sonnet-4-5");
  // Spaces, the "models/" prefix and the case of the letters all fall away, so this spelling leads
  // to the row of "gpt-4o".
  const auto by_stripped = models.by_stripped_id.find(traces::strip_models_prefix(" models/GPT-4o "));
  ASSERT_NE(by_stripped, models.by_stripped_id.end());
  EXPECT_EQ(text_of(core::member(rows[by_stripped->second], "modelId")), "gpt-4o");
  EXPECT_EQ(models.by_direct_match_key.count("claudesonnet45"), 1u);
}

// The key keeps what follows the last slash, in lower case and without hyphens and dots, after one
// ending is taken off: "-ga", a full date, or a stamp of four or eight digits. "vendor/glm-4-0520"
// becomes "glm-4-0520", loses the stamp to give "glm-4", and ends as "glm4". An id that is nothing
// but a date leaves an empty key.
TEST(BuiltinTables, ModelMatchKeyDropsDatesStampsAndGa) {
  struct Case {
    std::string_view id, key;
  } cases[] = {
      {"models/Claude-3-5-Sonnet-ga", "claude35sonnet"},
      {"gpt-4o-2024-08-06", "gpt4o"},
      {"vendor/glm-4-0520", "glm4"},
      {"gemini-2.0-flash-001", "gemini20flash001"},  // three digits are no version stamp
      {"o3-mini-2025-01-31", "o3mini"},
      {"claude-sonnet-4-5-20250929", "claudesonnet45"},
      {"model-123456789", "model123456789"},  // nine digits are no version stamp either
      {"x-2024-8-06", "x2024806"},            // not a date: the month needs two digits
      {"gpt-4o-2024-08-06-ga", "gpt4o20240806"},  // the date is not last, so only "-ga" goes
      {"2024-08-06", ""},
      {"accounts/fireworks/models/glm-5p3", "glm5p3"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(model_match_key(c.id), c.key) << c.id;
}

// The near misses mark the limits of the pattern: "tts.hd" matches but "ttsx" does not, so a bare
// prefix is not enough, and "qwen-embedding" matches while "my-embedding" does not, so the word
// alone is not enough either.
TEST(BuiltinTables, NonChatPatternRecognisesMediaAndEmbeddingModels) {
  struct Case {
    std::string_view id;
    bool non_chat;
  } cases[] = {
      {"text-embedding-3-large", true}, {"gpt-image-1", true},        {"dall-e-3", true},
      {"embed-v4.0", true},             {"rerank", true},             {"sora_2", true},
      {"tts.hd", true},                 {"qwen3-embedding-8b", true}, {"qwen3.5-reranker", true},
      {"qwen-embedding", true},         {"doubao-seedream-4", true},  {"doubao-seed-1.6", false},
      {"gpt-4o", false},                {"ttsx", false},              {"my-embedding", false},
      {"qwen3-coder-plus", false},
  };
  const re2::RE2& pattern = non_chat_model_pattern();
  // RE2 does not throw on a bad pattern, it just fails to match; without this check the rows
  // expecting false would pass on a broken pattern.
  ASSERT_TRUE(pattern.ok()) << pattern.error();
  // PartialMatch accepts a hit anywhere in the id, so any tie to the start of the id has to be in
  // the pattern itself.
  for (const auto& c : cases) EXPECT_EQ(re2::RE2::PartialMatch(c.id, pattern), c.non_chat) << c.id;
}

TEST(BuiltinTables, RegistrySnapshotKeepsOnlyTheRegistryKeys) {
  const auto& text = registry_snapshot_text();
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds text.
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_LT(text->size(), core::kEmbeddedTextCap);
  auto parsed = core::parse_json(*text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(core::as_count(core::member(*parsed, "version")), 1u);
  EXPECT_FALSE(text_of(core::member(*parsed, "fetchedAt")).empty());
  const json::value* gpt4o = core::at_path(*parsed, {"catalog", "openai", "models", "gpt-4o"});
  // get_object() below needs a real node, so a missing path has to end the test here.
  ASSERT_NE(gpt4o, nullptr);
  // Checked in one direction: a model may lack some of these keys, but a key outside the set
  // fails.
  const std::set<std::string_view> allowed{"name",      "limit",          "modalities",      "reasoning",
                                           "tool_call", "temperature",    "reasoning_options", "structured_output",
                                           "canonical_model_id", "interleaved"};
  for (const auto& [key, value] : gpt4o->get_object()) EXPECT_TRUE(allowed.contains(key)) << key;
  EXPECT_EQ(core::as_count(core::at_path(*gpt4o, {"limit", "context"})), 128000u);
}

TEST(BuiltinTables, ReferencePricesCoverCurrentCodingModels) {
  const auto& rules = traces::builtin_reference_prices();
  // The last id is the dated form of "claude-sonnet-4-5"; it has to find a price rule just as the
  // plain names do.
  for (std::string_view model : {"gpt-5.1", "gpt-5-codex", "claude-sonnet-4-5", "claude-haiku-4-5",
                                 "gemini-3-pro-preview", "claude-sonnet-4-5-20250929"}) {
    const json::value rule = traces::reference_rule_for_model(rules, model);
    ASSERT_TRUE(rule.is_object()) << model;
    EXPECT_TRUE(traces::find_exact_reference_rule(rule)) << model;
  }
  // Long prompts cost more from the first token above 200,000.
  const json::value sonnet = traces::reference_rule_for_model(rules, "claude-sonnet-4-5");
  const json::array* tiers = core::as_array(core::member(sonnet, "tiers"));
  ASSERT_NE(tiers, nullptr);
  ASSERT_EQ(tiers->size(), 2u);
  // The bound is the first count that belongs to the tier: 200,000 input tokens stay below it and
  // 200,001 reach it, where the input price goes from 3.0 to 6.0.
  EXPECT_EQ(core::as_count(core::member((*tiers)[1], "fromInputTokens")), 200001u);
  EXPECT_EQ(core::as_number(core::member((*tiers)[1], "input")), 6.0);
  EXPECT_EQ(core::as_number(core::member(sonnet, "input")), 3.0);
}

TEST(BuiltinTables, ConcurrentFirstUsersShareOneParse) {
  constexpr int kThreads = 16;
  // Holds each thread until all 16 have arrived, so that their calls overlap as closely as
  // possible.
  std::barrier start(kThreads);
  // Both vectors get their full size before the threads start. Each thread writes only its own
  // slot, so no lock is needed.
  std::vector<const VerifiedModels*> seen_models(kThreads);
  std::vector<const json::value*> seen_rules(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing its own; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen_models[i] = &verified_models();
      seen_rules[i] = &model_rules();
    });
  }
  // The slots may be read only after the joins, which also make the threads' writes visible here.
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    // Addresses are compared, not contents: two equal but separately parsed tables would fail.
    EXPECT_EQ(seen_models[i], seen_models[0]);
    EXPECT_EQ(seen_rules[i], seen_rules[0]);
  }
  EXPECT_TRUE(seen_models[0]->list.is_array());
  EXPECT_TRUE(seen_rules[0]->is_object());
}

}  // namespace
}  // namespace qv::catalog
