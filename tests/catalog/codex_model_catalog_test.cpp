/*
 * Checks how a resolved catalog entry becomes a model entry for Codex. codex_context_window and
 * codex_compatibility are tested alone, each combining the entry with an optional Codex record,
 * and then codex_catalog_entry, which also takes the connection, the gateway flag and a cache of
 * Codex records. The expectations fix which source wins, when a value is capped or switched off,
 * and when a model is not offered at all.
 */
#include "catalog/codex_model_catalog.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace qv::catalog {
namespace {

namespace json = boost::json;

// Falls back to an empty object after recording the failure, so a bad literal fails the test
// without throwing.
json::object object_of(std::string_view text) {
  auto value = core::parse_json(text);
  EXPECT_TRUE(value && value->is_object()) << text;
  return value && value->is_object() ? value->get_object() : json::object{};
}

TEST(CodexModelCatalog, ContextWindowCases) {
  struct Case {
    const char* entry;
    const char* record;  // nullptr: no Codex record
    std::uint64_t window;
  };
  // A registry window of 1000000 is kept for "house-model", but "gpt-house" gets 262144 when there
  // is no Codex record. The recommended 400000 replaces a window labelled "fallback" and not one
  // from the registry. With a record of 128000, a registry window of 500000 gives 128000 and a
  // native Codex window of 90000 gives 90000.
  const Case cases[] = {
      {R"({"id":"house-model","contextWindow":1000000,"capabilitySources":{"contextWindow":"parvex"}})", nullptr,
       1000000},
      {R"({"id":"gpt-house","contextWindow":1000000,"capabilitySources":{"contextWindow":"parvex"}})", nullptr, 262144},
      {R"({"id":"house-model","contextWindow":1000000,"capabilitySources":{"contextWindow":"fallback"}})", nullptr,
       262144},
      {R"({"id":"m","contextWindow":272000,"recommendedContextWindow":400000,"capabilitySources":{"contextWindow":"parvex"}})",
       nullptr, 272000},
      {R"({"id":"m","contextWindow":272000,"recommendedContextWindow":400000,"capabilitySources":{"contextWindow":"fallback"}})",
       nullptr, 400000},
      {R"({"id":"m","contextWindow":500000,"capabilitySources":{"contextWindow":"parvex"}})", R"({"context_window":128000})",
       128000},
      {R"({"id":"m","nativeCodexContextWindow":90000})", R"({"context_window":128000})", 90000},
  };
  for (const auto& c : cases) {
    // The record lives in a local because the call takes a pointer to it. A null pointer means no
    // record, which is kept distinct from an empty one.
    json::object record = c.record ? object_of(c.record) : json::object{};
    EXPECT_EQ(codex_context_window(object_of(c.entry), c.record ? &record : nullptr), c.window) << c.entry;
  }
}

TEST(CodexModelCatalog, CompatibilityValuesSourcesAndRestrictions) {
  const json::object plain = object_of(R"({"id":"m","contextWindow":200000,"capabilitySources":{"contextWindow":"parvex"}})");
  // With neither record nor native values, auto_compact_token_limit has a "fallback" source but no
  // value, so a reader of values must allow for its absence.
  EXPECT_EQ(core::write_json(codex_compatibility(plain, nullptr, "responses")),
            R"({"restrictions":{},"sources":{"auto_compact_token_limit":"fallback","default_verbosity":"fallback",)"
            R"("effective_context_window_percent":"fallback","support_verbosity":"fallback","supports_search_tool":"fallback",)"
            R"("web_search_tool_type":"fallback"},"values":{"default_verbosity":"medium",)"
            R"("effective_context_window_percent":95,"support_verbosity":false,"supports_search_tool":false,)"
            R"("web_search_tool_type":"text"}})");

  // The native compact limit of 1000000 exceeds the 200000 window and comes out as 180000, nine
  // tenths of it. A native percentage of 150 cannot be used, and the result is the record's 80.
  const json::object native = object_of(R"({"id":"m","contextWindow":200000,"capabilitySources":{"contextWindow":"parvex"},
      "nativeCapabilities":{"autoCompactTokenLimit":1000000,"supportsSearchTool":true,"effectiveContextWindowPercent":150}})");
  const json::object record = object_of(R"({"effective_context_window_percent":80,"support_verbosity":true,
      "default_verbosity":"high"})");
  json::object result = codex_compatibility(native, &record, "chat-completions");
  EXPECT_EQ(core::write_json(result.at("values")),
            R"({"auto_compact_token_limit":180000,"default_verbosity":"high","effective_context_window_percent":80,)"
            R"("support_verbosity":false,"supports_search_tool":false,"web_search_tool_type":"text"})");
  // Each value that was lowered or switched off has a reason here. The record's support_verbosity
  // turns false, yet its default_verbosity "high" is kept.
  EXPECT_EQ(core::write_json(result.at("restrictions")),
            R"({"auto_compact_token_limit":"client-context-limit","support_verbosity":"service-unconfirmed",)"
            R"("supports_search_tool":"chat-completions"})");
  // The search tool was set natively, but its source becomes "protocol" because Chat Completions
  // decided the final false.
  EXPECT_EQ(core::write_json(result.at("sources").at("supports_search_tool")), R"("protocol")");
}

TEST(CodexModelCatalog, OfferedModelsAndReasoningLevels) {
  const CodexModelCache no_cache;
  core::Provider connection;
  connection.adapter = "chat-completions";
  connection.codex_api_format = "chat-completions";
  const json::object model = object_of(R"({"id":"m","vendor":"V","reasoning":true,"reasoningLevels":["high"],
      "capabilitySources":{"reasoning":"parvex","vision":"fallback"}})");
  // Without the gateway a Chat Completions connection cannot serve Codex at all.
  EXPECT_FALSE(codex_catalog_entry(model, 0, false, connection, no_cache));
  ASSERT_TRUE(codex_catalog_entry(model, 0, true, connection, no_cache));

  // The model itself lists only "high", yet four levels from "none" to "max" are expected with
  // this address.
  connection.base_url = "https://API.DeepSeek.com/v1";
  auto offered = codex_catalog_entry(model, 3, true, connection, no_cache);
  ASSERT_TRUE(offered);
  EXPECT_EQ(core::write_json(offered->at("supported_reasoning_levels")),
            R"([{"description":"none reasoning effort","effort":"none"},{"description":"low reasoning effort","effort":"low"},)"
            R"({"description":"high reasoning effort","effort":"high"},{"description":"max reasoning effort","effort":"max"}])");
  // The priority is the position passed as second argument.
  EXPECT_EQ(offered->at("priority"), json::value(3));

  // A registry-sourced non-reasoning model lists no levels, whatever its Codex record says.
  CodexModelCache cache;
  // The record is found by its slug "r", which equals the entry's id. Its context window of 64000
  // is used, while its levels and comp_hash must not reach the offered entry.
  cache.document = json::object{{"models", json::array{object_of(R"({"slug":"r","supported_reasoning_levels":[
      {"effort":"high","description":"x"}],"comp_hash":"h","context_window":64000})")}}};
  auto plain = codex_catalog_entry(object_of(R"({"id":"r","reasoning":false,"capabilitySources":{"reasoning":"parvex"}})"),
                                   0, true, connection, cache);
  // ASSERT ends the test here, since the lines below dereference the result.
  ASSERT_TRUE(plain);
  EXPECT_EQ(core::write_json(plain->at("supported_reasoning_levels")), "[]");
  EXPECT_FALSE(plain->contains("comp_hash"));
  EXPECT_EQ(plain->at("context_window"), json::value(64000));
}

}  // namespace
}  // namespace qv::catalog
