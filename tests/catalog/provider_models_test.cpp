/*
 * Feeds a provider's raw model listing through normalisation and compares the fields that land on
 * a catalog entry, then checks when a cached price may be read back. Each table row goes from JSON
 * text through the parser and the normaliser to JSON text again, so a row is simply two strings.
 * The price test writes a cache file by hand into a temporary directory, then repeats one lookup
 * with a single part of the request changed at a time.
 */
#include "catalog/provider_models.hpp"

#include <string>

#include <gtest/gtest.h>

#include "catalog/catalog_identity.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace qv::catalog {
namespace {

namespace json = boost::json;

// A parse failure is recorded but does not stop the test: null comes back instead, so the
// remaining rows of a table still run, and the message shows the text at fault.
json::value parsed(std::string_view text) {
  auto value = core::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::value();
}

// The fields normalize_provider_model adds to an entry {"id":"m"}, as written JSON.
std::string normalized(std::string_view raw) {
  // The id has to be set before normalisation, because a price copies it into modelId and tokens,
  // which is where the "m" in the expected prices comes from.
  json::object entry{{"id", "m"}};
  normalize_provider_model(entry, parsed(raw));
  // Every row starts with this same id, so it is removed to leave only what normalisation added;
  // "{}" then means that the raw object gave nothing.
  entry.erase("id");
  return core::write_json(entry);
}

// Prices end up per million tokens: 0.000002 per token becomes 2.0. The currency must read exactly
// "USD", and one bad number drops the whole price, as "input":"3" does although output is 1. The
// upper limit is inclusive, so 1000000 passes and 1000000.5 does not. A tier "above" 128000 starts
// at 128001, tiers are sorted by that start, and a repeated start rejects the price. A usable
// tolvan_price is taken even when pricing beside it is in EUR.
TEST(ProviderModels, GoldenTable) {
  struct Case {
    const char* raw;
    // Compared as text, so number form and member order matter: 2.0 is not 2, and members are
    // listed alphabetically.
    std::string entry;
  };
  // Unusable values are passed over rather than ending the search: a context window of 0 and then
  // "5" leads on to 200000. Effort names are trimmed, lower-cased and deduplicated, so " High",
  // "low", "HIGH" gives high, low. An empty effort array is an answer in itself and yields empty
  // levels with no reasoning flag. One blank modality discards the whole modality list, while an
  // explicit vision value beside it is still kept.
  const Case cases[] = {
      // Prices.
      {R"({"pricing":{"currency":"USD","unit":"per_token","input":0.000002,"output":0.000008}})",
       R"({"providerPrice":{"currency":"USD","input":2.0,"match":"exact","modelId":"m","output":8.0,"source":"provider","tokens":["m"],"unit":"per_million_tokens"}})"},
      {R"({"pricing":{"currency":"usd","unit":"per_token","input":1}})", "{}"},
      {R"({"pricing":{"currency":"EUR","unit":"per_million_tokens","input":1}})", "{}"},
      {R"({"pricing":{"currency":"USD","unit":"per_thousand_tokens","input":1}})", "{}"},
      {R"({"tolvan_price":{"input":3},"pricing":{"currency":"EUR","unit":"per_token","input":1}})",
       R"({"providerPrice":{"currency":"USD","input":3.0,"match":"exact","modelId":"m","source":"provider","tokens":["m"],"unit":"per_million_tokens"}})"},
      {R"({"tolvan_price":{"input":"3","output":1}})", "{}"},
      {R"({"tolvan_price":{"input":-1}})", "{}"},
      {R"({"tolvan_price":{"input":1000000.5}})", "{}"},
      {R"({"tolvan_price":{"input":1000000}})",
       R"({"providerPrice":{"currency":"USD","input":1000000.0,"match":"exact","modelId":"m","source":"provider","tokens":["m"],"unit":"per_million_tokens"}})"},
      {R"({"tolvan_price":{"cache_read":0.5}})",
       R"({"providerPrice":{"cacheRead":0.5,"currency":"USD","match":"exact","modelId":"m","source":"provider","tokens":["m"],"unit":"per_million_tokens"}})"},
      {R"({"tolvan_price":{}})", "{}"},
      {R"({"tolvan_price":{"input":2,"tiers":[{"above":200000,"input":6},{"above":128000,"input":4}]}})",
       R"({"providerPrice":{"currency":"USD","input":2.0,"match":"exact","modelId":"m","source":"provider","tiers":[{"fromInputTokens":128001,"input":4.0},{"fromInputTokens":200001,"input":6.0}],"tokens":["m"],"unit":"per_million_tokens"}})"},
      {R"({"tolvan_price":{"input":2,"tiers":[{"tier":{"type":"context","size":32000}}]}})",
       R"({"providerPrice":{"currency":"USD","input":2.0,"match":"exact","modelId":"m","source":"provider","tiers":[{"fromInputTokens":32001}],"tokens":["m"],"unit":"per_million_tokens"}})"},
      {R"({"tolvan_price":{"input":2,"tiers":[]}})",
       R"({"providerPrice":{"currency":"USD","input":2.0,"match":"exact","modelId":"m","source":"provider","tiers":[],"tokens":["m"],"unit":"per_million_tokens"}})"},
      {R"({"tolvan_price":{"input":2,"tiers":[{"tier":{"type":"time","size":32000}}]}})", "{}"},
      {R"({"tolvan_price":{"input":2,"tiers":[{"above":0}]}})", "{}"},
      {R"({"tolvan_price":{"input":2,"tiers":[{"above":9007199254740991}]}})", "{}"},
      {R"({"tolvan_price":{"input":2,"tiers":[{"above":1000.0}]}})", "{}"},
      {R"({"tolvan_price":{"input":2,"tiers":[{"above":5,"input":1},{"above":5,"input":2}]}})", "{}"},
      {R"({"tolvan_price":{"input":2,"tiers":[{"above":5,"input":"1"}]}})", "{}"},
      {R"({"tolvan_price":{"input":2,"tiers":{}}})", "{}"},
      // Capabilities: the first acceptable pointer wins.
      {R"({"context_length":131072,"limit":{"context":200000}})",
       R"({"providerCapabilities":{"contextWindow":131072}})"},
      {R"({"context_window":0,"contextWindow":"5","limit":{"context":200000}})",
       R"({"providerCapabilities":{"contextWindow":200000}})"},
      {R"({"max_output_tokens":4096.0,"maxOutputTokens":4e3,"output_token_limit":4096})",
       R"({"providerCapabilities":{"maxOutputTokens":4096}})"},
      {R"({"context_window":9007199254740992})", "{}"},
      {R"({"effective_context_window_percent":150,"effectiveContextWindowPercent":90})",
       R"({"providerCapabilities":{"effectiveContextWindowPercent":90}})"},
      {R"({"input_modalities":["text","image"]})",
       R"({"providerCapabilities":{"inputModalities":["text","image"],"vision":true}})"},
      {R"({"input_modalities":["text"]})", R"({"providerCapabilities":{"inputModalities":["text"],"vision":false}})"},
      {R"({"input_modalities":["text"," "],"vision":false})", R"({"providerCapabilities":{"vision":false}})"},
      {R"({"reasoning_efforts":[]})", R"({"providerCapabilities":{"levels":[]}})"},
      {R"({"reasoning_efforts":[{"effort":"Low"}]})",
       R"({"providerCapabilities":{"levels":["low"],"reasoning":true}})"},
      {R"({"reasoning_levels":[" High",{"effort":"low"},"HIGH"]})",
       R"({"providerCapabilities":{"levels":["high","low"],"reasoning":true}})"},
      // An array with nothing usable passes on to the next pointer.
      {R"({"reasoning_levels":[" ",7],"reasoningLevels":["medium"]})",
       R"({"providerCapabilities":{"levels":["medium"],"reasoning":true}})"},
      {R"({"max_reasoning_tokens":100,"thinking":false})",
       R"({"providerCapabilities":{"maxReasoningTokens":100,"reasoning":false}})"},
      {R"({"supports_function_calling":"yes","features":{"tools":{"function_calling":true}}})",
       R"({"providerCapabilities":{"toolCalling":true},"providerFeatures":{"tools":{"function_calling":true}}})"},
      {R"({"default_verbosity":"Low","defaultVerbosity":"high","web_search_tool_type":"text"})",
       R"({"providerCapabilities":{"defaultVerbosity":"high","webSearchToolType":"text"}})"},
      {R"({"default_reasoning_level":"\u3000","defaultReasoningLevel":" medium ","reasoning_options":{},"reasoningOptions":[1]})",
       R"({"providerCapabilities":{"defaultLevel":" medium ","reasoningOptions":[1]}})"},
      // Entry fields.
      {R"({"display_name":"  ","name":"Model M","created":1.7e9,"status":"active"})",
       R"({"displayName":"Model M","lifecycleStatus":"active"})"},
      {R"({"created":-1,"kind":"","model_type":"chat","task_type":["chat",""],"task_types":["chat"]})",
       R"({"modelKind":"chat","taskTypes":["chat"]})"},
      {R"({"created":1700000000,"features":{"cache":{"prefix_cache":false,"other":true},"batch":"yes"}})",
       R"({"created":1700000000,"providerFeatures":{"cache":{"prefix_cache":false}}})"},
      {R"({"unknown":1,"owned_by":"x"})", "{}"},
      {R"("not an object")", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized(c.raw), c.entry) << c.raw;
}

// The stored price is returned only if key, adapter and model id all fit the request; each refusal
// below differs from the successful call in one argument.
TEST(ProviderModels, CachedPriceNeedsTheConnectionsIdentityAndAdapter) {
  qv::test::TempDir dir;
  const char* base = "https://api.example.com/v1";
  // The connectionId is derived from the base URL and the key, so a request with "sk-two" computes
  // another identity and must not see prices fetched with "sk-one".
  json::object file{{"version", 3},
                    {"connectionId", catalog_identity(base, "sk-one")},
                    {"baseUrl", base},
                    {"adapter", "auto"},
                    {"entries", parsed(R"([{"id":"m","providerPrice":{"input":1}},{"id":"n"}])")}};
  // The file name is built from the connection id "c1", which has to be the id used in the lookups
  // below or no file would be found.
  qv::test::write_text(model_cache_file_name(dir.path(), "c1"), core::write_json(file));
  auto price_of = [&](std::string_view key, std::string_view adapter, std::string_view model) {
    return provider_model_price(dir.path(), CatalogConnection{"c1", base, key, adapter, ""}, model);
  };
  auto found = price_of("sk-one", "auto", "m");
  // Fatal on purpose, since the next line dereferences the result.
  ASSERT_TRUE(found);
  EXPECT_EQ(core::write_json(*found), R"({"input":1})");
  // Model "n" is in the cache but has no providerPrice, which gives the same empty result as an
  // unknown model.
  EXPECT_FALSE(price_of("sk-one", "auto", "n"));
  // Model ids are compared with case, so "M" does not find "m".
  EXPECT_FALSE(price_of("sk-one", "auto", "M"));
  EXPECT_FALSE(price_of("sk-two", "auto", "m"));
  EXPECT_FALSE(price_of("sk-one", "chat-completions", "m"));
}

}  // namespace
}  // namespace qv::catalog
