/*
 * Runs Chat Completions and Gemini requests through their converters to the Responses form and
 * compares the outcome with a shared JSON case file. Each case expects either a converted request
 * or a refusal text, and the input must come through unchanged. A separate table covers how Gemini
 * schema type names are lowered.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "fixtures.hpp"
#include "protocol/chat_to_responses_request.hpp"
#include "protocol/gemini_to_responses_request.hpp"

namespace qv::protocol {
namespace {

namespace json = boost::json;
using testing::json_of;

// A "refusal" key in the case decides the branch: the conversion must then fail with exactly that
// text. Without it, both sides are compared as written JSON, so a mismatch prints readable text.
void expect_outcome(const json::value& entry, const std::expected<json::value, std::string>& converted) {
  if (const json::value* refusal = entry.as_object().if_contains("refusal")) {
    ASSERT_FALSE(converted.has_value()) << core::write_json(*converted);
    EXPECT_EQ(converted.error(), refusal->as_string());
    return;
  }
  ASSERT_TRUE(converted.has_value()) << converted.error();
  EXPECT_EQ(core::write_json(*converted), core::write_json(entry.at("responses")));
}

json::value cases() {
  return testing::read_fixture_json(testing::fixture_dir("chat-and-gemini-to-responses-request") / "cases.json");
}

// Each case: a Chat Completions request and its Responses form or refusal.
TEST(ChatToResponsesRequest, Cases) {
  // The document needs a name of its own, because the loop and its entries refer into it.
  const json::value all = cases();
  for (const json::value& entry : all.at("chat").as_array()) {
    SCOPED_TRACE(std::string(entry.at("name").as_string()));
    const json::value& request = entry.at("request");
    // A deep copy taken before the call, so that a converter changing its input is noticed.
    const json::value before = request;
    expect_outcome(entry, chat_to_responses_request(request));
    EXPECT_EQ(request, before) << "input changed";
  }
}

// Each case: a Gemini request with the model and stream flag of its path.
TEST(GeminiToResponsesRequest, Cases) {
  const json::value all = cases();
  for (const json::value& entry : all.at("gemini").as_array()) {
    SCOPED_TRACE(std::string(entry.at("name").as_string()));
    const json::value& request = entry.at("request");
    const json::value before = request;
    expect_outcome(entry, gemini_to_responses_request(request, entry.at("model").as_string(), entry.at("stream").as_bool()));
    EXPECT_EQ(request, before) << "input changed";
  }
}

TEST(NormalizeGeminiSchema, LowersTypesAtEverySchemaLevelOnly) {
  struct Case {
    const char* schema;
    const char* normalized;
  };
  // Only a "type" whose value is a string is lowered, and only where a schema stands: the list
  // ["STRING","NULL"], the description "TYPE", enum values and a bare string stay. Names under
  // "properties" and "$defs" are keys, not keywords.
  const Case table[] = {
      {R"({"type":"OBJECT","properties":{"path":{"type":"OBJECT"}}})",
       R"({"properties":{"path":{"type":"object"}},"type":"object"})"},
      // A property named "type" is a schema like any other.
      {R"({"properties":{"type":{"type":"STRING","enum":["A"]}}})", R"({"properties":{"type":{"enum":["A"],"type":"string"}}})"},
      {R"({"type":"ARRAY","items":{"type":"INTEGER"},"anyOf":[{"type":"NUMBER"}]})",
       R"({"anyOf":[{"type":"number"}],"items":{"type":"integer"},"type":"array"})"},
      {R"({"type":["STRING","NULL"],"description":"TYPE"})", R"({"description":"TYPE","type":["STRING","NULL"]})"},
      {R"({"$defs":{"type":{"type":"OBJECT"}}})", R"({"$defs":{"type":{"type":"object"}}})"},
      {R"("OBJECT")", R"("OBJECT")"},
  };
  for (const Case& row : table) {
    EXPECT_EQ(core::write_json(normalize_gemini_schema(json_of(row.schema))), row.normalized) << row.schema;
  }
}

}  // namespace
}  // namespace qv::protocol
