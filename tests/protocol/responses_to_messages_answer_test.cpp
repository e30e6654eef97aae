/*
 * Checks the conversion of a finished Responses answer into a Messages answer. The fixtures
 * compare whole answers, while the second test feeds odd usage values to the same function. Both
 * insist that the four token counts are present as numbers, whatever the upstream reported.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "fixtures.hpp"
#include "protocol/responses_to_messages_answer.hpp"

namespace qv::protocol {
namespace {

namespace json = boost::json;
using testing::json_of;

std::string text_of(const json::value& value) { return core::write_json(value); }

// Each fixture: {"response", "answer"}.
TEST(ResponsesToMessagesAnswer, FixtureTable) {
  for (const auto& path : testing::fixture_files("responses-to-messages-answer", ".json")) {
    SCOPED_TRACE(path.filename().string());
    json::value fixture = testing::read_fixture_json(path);
    const json::value& response = fixture.at("response");
    // Kept to show that the conversion does not write to its input.
    const json::value before = response;
    json::value answer = responses_to_messages_response(response);
    EXPECT_EQ(response, before) << "input changed";
    EXPECT_EQ(text_of(answer), text_of(fixture.at("answer")));
    // Messages client libraries refuse a null or missing count.
    const json::object& usage = answer.at("usage").as_object();
    for (const char* key : {"input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}) {
      EXPECT_TRUE(usage.contains(key) && usage.at(key).is_number()) << key;
    }
  }
}

// The usages range from null and a plain string to an empty object, wrong types and a cached count
// above the input count.
TEST(ResponsesToMessagesAnswer, UnknownCountsAreZeroNeverNull) {
  const char* usages[] = {R"(null)", R"("lots")", R"({})", R"({"input_tokens":-1,"output_tokens":"x"})",
                          R"({"input_tokens":5,"input_tokens_details":{"cached_tokens":9},"output_tokens":1})"};
  for (const char* usage : usages) {
    SCOPED_TRACE(usage);
    json::value answer = responses_to_messages_response(
        json_of(std::string(R"({"id":"r","status":"completed","output":[],"usage":)") + usage + "}"));
    const json::object& counts = answer.at("usage").as_object();
    // Zero holds for the last case too: 5 input tokens less 9 cached ones would be -4, and the
    // count stops at 0 instead. A reported -1 likewise becomes 0.
    EXPECT_EQ(counts.at("input_tokens"), json::value(0));
    EXPECT_TRUE(counts.at("output_tokens").is_number());
    EXPECT_TRUE(counts.at("cache_read_input_tokens").is_number());
    EXPECT_TRUE(counts.at("cache_creation_input_tokens").is_number());
  }
}

}  // namespace
}  // namespace qv::protocol
