/*
 * Checks how a Messages request becomes a Responses request. Fixture files supply whole requests
 * with either the expected body or the expected refusal text, and accepted ones are converted a
 * second time into a caller's arena. A separate table covers how the thinking settings and
 * output_config together decide the reasoning effort. Results are compared as serialized text.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/monotonic_resource.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "fixtures.hpp"
#include "protocol/messages_to_responses_request.hpp"

namespace qv::protocol {
namespace {

namespace json = boost::json;
using testing::json_of;

std::string text_of(const json::value& value) { return core::write_json(value); }

// Each fixture: {"request", and either "responses" or "refusal"}.
TEST(MessagesToResponsesRequest, FixtureTable) {
  for (const auto& path : testing::fixture_files("messages-to-responses-request", ".json")) {
    SCOPED_TRACE(path.filename().string());
    json::value fixture = testing::read_fixture_json(path);
    const json::value& request = fixture.at("request");
    const json::value before = request;
    auto converted = messages_to_responses_request(request);
    EXPECT_EQ(request, before) << "input changed";
    if (const json::value* refusal = fixture.as_object().if_contains("refusal")) {
      // The streamed message is evaluated only when the assertion fails, so dereferencing the
      // result here happens only if it holds a value.
      ASSERT_FALSE(converted.has_value()) << text_of(*converted);
      EXPECT_EQ(converted.error(), refusal->as_string());
      // A refusal fixture has no "responses" entry to compare with, so the remaining checks must
      // be skipped.
      continue;
    }
    ASSERT_TRUE(converted.has_value()) << converted.error();
    EXPECT_EQ(text_of(*converted), text_of(fixture.at("responses")));
    // Built in an arena, the same body, held by the arena.
    json::storage_ptr arena = json::make_shared_resource<json::monotonic_resource>();
    auto in_arena = messages_to_responses_request(request, arena);
    ASSERT_TRUE(in_arena.has_value()) << in_arena.error();
    EXPECT_EQ(text_of(*in_arena), text_of(fixture.at("responses")));
    // Equal text cannot show where the body was allocated; comparing the resource addresses can.
    EXPECT_EQ(in_arena->storage().get(), arena.get());
  }
}

// A budget up to 4096 gives low, up to 16384 medium, and above that high; a missing or non-numeric
// budget counts as low. An output_config effort beats the budget, so 32000 with "low" stays low,
// but disabled thinking gives "none" whatever the effort. Adaptive without an effort means medium.
TEST(MessagesToResponsesRequest, ReasoningEffortFromThinkingSettings) {
  struct Case {
    const char* settings;
    const char* effort;  // nullptr: no "reasoning" key
  };
  const Case cases[] = {
      {R"("thinking":{"type":"enabled","budget_tokens":4096})", "low"},
      {R"("thinking":{"type":"enabled","budget_tokens":4097})", "medium"},
      {R"("thinking":{"type":"enabled","budget_tokens":16384})", "medium"},
      {R"("thinking":{"type":"enabled","budget_tokens":16385})", "high"},
      {R"("thinking":{"type":"enabled","budget_tokens":"20000"})", "low"},
      {R"("thinking":{"type":"enabled"})", "low"},
      {R"("thinking":{"type":"disabled"},"output_config":{"effort":"high"})", "none"},
      {R"("thinking":{"type":"adaptive"},"output_config":{"effort":"max"})", "max"},
      {R"("thinking":{"type":"adaptive"})", "medium"},
      {R"("thinking":{"type":"enabled","budget_tokens":32000},"output_config":{"effort":"low"})", "low"},
      {R"("output_config":{"effort":"xhigh"})", "xhigh"},
      {R"("output_config":{"effort":3})", nullptr},
      {R"("thinking":{"type":"other"})", nullptr},
      {R"("model":"m")", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Each row becomes a request holding just these settings, so the conversion must also succeed
    // without messages.
    auto converted = messages_to_responses_request(json_of(std::string("{") + c.settings + "}"));
    ASSERT_TRUE(converted.has_value()) << converted.error();
    const json::value* reasoning = converted->as_object().if_contains("reasoning");
    if (c.effort == nullptr) {
      EXPECT_EQ(reasoning, nullptr) << text_of(*reasoning);
    } else {
      ASSERT_NE(reasoning, nullptr);
      EXPECT_EQ(text_of(*reasoning), text_of(json::object{{"effort", c.effort}}));
    }
  }
}

}  // namespace
}  // namespace qv::protocol
