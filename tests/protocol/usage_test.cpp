/*
 * Runs the usage functions on literal JSON and on a fixture table and compares the results with
 * expected records. The table covers the normalising step itself. The tests after it cover what
 * surrounds that step: which recorded request body decides the lifetime of cache writes, how the
 * one-hour marker is recognised, which event of a stream supplies the usage, and the
 * Responses-shaped object built at the end. No state passes from one test to another.
 */
#include "protocol/usage_normalization.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "fixtures.hpp"
#include "protocol/responses_usage.hpp"

namespace qv::protocol {
namespace {

namespace json = boost::json;
using testing::json_of;

// Each case: {"name", "protocol", "holder", optional "request", "expected"}; the
// whole normalised record is compared, so absent counts must be null, never 0.
TEST(NormalizeUsage, ProviderShapesTable) {
  json::value cases = testing::read_fixture_json(testing::fixture_dir("usage") / "cases.json");
  ASSERT_TRUE(cases.is_array());
  for (const json::value& c : cases.as_array()) {
    SCOPED_TRACE(std::string(c.at("name").as_string()));
    // A case without the key goes through normalize_usage_default. A case holding "request": null
    // would still take the other branch, because if_contains then returns a pointer to the null
    // value.
    const json::value* request = c.as_object().if_contains("request");
    std::string protocol(c.at("protocol").as_string());
    NormalizedUsage usage = request != nullptr ? normalize_usage(c.at("holder"), protocol, *request)
                                               : normalize_usage_default(c.at("holder"), protocol);
    EXPECT_EQ(core::write_json(usage), core::write_json(c.at("expected")));
  }
}

// The holder reports 10 cache-creation tokens without saying how long they live, so the request
// body has to settle it. The two bodies differ only in the one-hour marker, which shows which of
// them was read.
TEST(NormalizeUsage, TraceRecordPrefersTheUpstreamRequestBody) {
  json::value holder = json_of(R"({"usage":{"input_tokens":1,"output_tokens":1,"cache_creation_input_tokens":10}})");
  json::value one_hour = json_of(R"({"messages":[{"cache_control":{"ttl":"1h"}}]})");
  json::value plain = json_of(R"({"messages":[]})");

  json::object record{{"upstream", {{"requestBody", plain}}}, {"request", {{"body", one_hour}}}};
  EXPECT_EQ(trace_record_usage(holder, "messages", record).at("cacheCreation5mTokens"), json::value(10));
  // With a string where the upstream body should be, the client's body decides. It carries the
  // marker, so the five-minute count is null.
  record["upstream"] = json::object{{"requestBody", "not an object"}};
  EXPECT_TRUE(trace_record_usage(holder, "messages", record).at("cacheCreation5mTokens").is_null());
  // The upstream entry still holds the string, so this reads the fallback body again, now without
  // a marker: the one-hour count is a known 0, not null.
  record["request"] = json::object{{"body", plain}};
  EXPECT_EQ(trace_record_usage(holder, "messages", record).at("cacheCreation1hTokens"), json::value(0));
}

TEST(NormalizeUsage, OneHourMarkerIsFoundAtAnyDepth) {
  EXPECT_TRUE(has_one_hour_cache_ttl(json_of(R"([[{"a":{"cache_control":{"ttl":"1h"}}}]])")));
  // The value "1h" counts only as the ttl inside cache_control, not as a ttl beside it.
  EXPECT_FALSE(has_one_hour_cache_ttl(json_of(R"({"cache_control":{"ttl":"5m"},"ttl":"1h"})")));
  EXPECT_FALSE(has_one_hour_cache_ttl(json_of(R"("1h")")));
}

TEST(LastEventUsage, ScansFromTheEnd) {
  // From the end, the entry without json and the one whose usage is 7 are passed over. The third
  // entry has a null response usage, so its top-level usage answers with 3.
  json::value events = json_of(R"([
    {"json":{"usage":{"input_tokens":1}}},
    {"json":{"response":{"usage":{"input_tokens":2}}}},
    {"json":{"response":{"usage":null},"usage":{"input_tokens":3}}},
    {"json":{"usage":7}},
    {"text":"no json"}
  ])");
  auto usage = last_event_usage(events);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(core::write_json(*usage), R"({"input_tokens":3})");
  EXPECT_FALSE(last_event_usage(json_of(R"([{"json":{"usage":1}}])")).has_value());
  EXPECT_FALSE(last_event_usage(json_of("null")).has_value());
}

TEST(ResponsesUsageObject, WritesResponsesNamesFromTheNormalisedCounts) {
  struct Case {
    const char* name;
    const char* answer;
    const char* protocol;
    const char* expected;
  };
  // Chat prompt counts already include cached tokens, so 9 stays 9 and the total is 9 + 2 = 11.
  // The messages protocol counts them apart: 3 + 2 + 15 = 20 input, 27 in total. When nothing is
  // known, the total is null while input and output are 0.
  const Case cases[] = {
      {"no usage", R"({"id":"x"})", "chat-completions", "null"},
      {"usage not an object", R"({"usage":0})", "messages", "null"},
      {"cache read only", R"({"usage":{"prompt_tokens":9,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":5},"completion_tokens_details":{"reasoning_tokens":7,"accepted_prediction_tokens":1}}})",
       "chat-completions",
       R"({"input_tokens":9,"input_tokens_details":{"cache_write_tokens":0,"cached_tokens":5},"output_tokens":2,"output_tokens_details":{"accepted_prediction_tokens":1,"reasoning_tokens":7},"total_tokens":11})"},
      {"upstream reasoning that is no count", R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"completion_tokens_details":{"reasoning_tokens":"x","audio_tokens":0}}})",
       "chat-completions",
       R"({"input_tokens":1,"input_tokens_details":{"cache_write_tokens":0,"cached_tokens":0},"output_tokens":2,"output_tokens_details":{"audio_tokens":0,"reasoning_tokens":0},"total_tokens":3})"},
      {"anthropic writes", R"({"usage":{"input_tokens":3,"output_tokens":7,"cache_read_input_tokens":2,"cache_creation_input_tokens":15,"cache_creation":{"ephemeral_5m_input_tokens":10,"ephemeral_1h_input_tokens":5}}})",
       "messages",
       R"({"input_tokens":20,"input_tokens_details":{"cache_write_1h_tokens":5,"cache_write_5m_tokens":10,"cache_write_tokens":15,"cached_tokens":2},"output_tokens":7,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":27})"},
      {"nothing known", R"({"usage":{"weird":1}})", "gemini",
       R"({"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":null})"},
  };
  for (const Case& c : cases) {
    // The comparison is of text, so the expected strings must follow the writer's key order.
    EXPECT_EQ(core::write_json(responses_usage_object(json_of(c.answer), c.protocol)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qv::protocol
