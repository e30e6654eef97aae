#include <gtest/gtest.h>

#include "core/json.hpp"
#include "fixtures.hpp"
#include "protocol/responses_to_chat_and_gemini_answer.hpp"

namespace qv::protocol {
namespace {

namespace json = boost::json;

// Each case: a Responses answer and exactly what a Chat and a Gemini client get.
TEST(ConvertResponsesResult, ChatAndGeminiForms) {
  json::value cases = testing::read_fixture_json(testing::fixture_dir("responses-to-chat-and-gemini-answer") / "cases.json");
  for (const json::value& entry : cases.as_array()) {
    SCOPED_TRACE(std::string(entry.at("name").as_string()));
    const json::value& response = entry.at("response");
    EXPECT_EQ(core::write_json(convert_responses_result(response, qv::protocol::Protocol::chat_completions, 1700000000)),
              core::write_json(entry.at("chat")));
    EXPECT_EQ(core::write_json(convert_responses_result(response, qv::protocol::Protocol::gemini, 1700000000)),
              core::write_json(entry.at("gemini")));
  }
}

}  // namespace
}  // namespace qv::protocol
