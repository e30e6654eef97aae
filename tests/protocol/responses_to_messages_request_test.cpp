/*
 * Checks the conversion of a Responses request into a Messages request. Fixtures cover whole
 * requests and refusals, and two tables cover the settings with the most rules: the output token
 * limit and the tool choice. The last test chains converters: a Messages request goes to the
 * Responses form, and from there both to Chat Completions and back to Messages. It shows what
 * survives the trip, what is dropped and what is reordered.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "fixtures.hpp"
#include "protocol/messages_to_responses_request.hpp"
#include "protocol/responses_to_chat_request.hpp"
#include "protocol/responses_to_messages_request.hpp"

namespace qv::protocol {
namespace {

namespace json = boost::json;
using testing::json_of;

std::string text_of(const json::value& value) { return core::write_json(value); }

// Turns the mapping's names into one JSON object, so that a single text comparison covers them
// all.
json::object names_as_object(const ToolMapping& mapping) {
  json::object names;
  for (const auto& [name, identity] : mapping.names) names[name] = identity;
  return names;
}

// Each fixture: {"request", optional "catalog_limit", and either "messages" with "names" or "refusal"}.
TEST(ResponsesToMessagesRequest, FixtureTable) {
  for (const auto& path : testing::fixture_files("responses-to-messages-request", ".json")) {
    SCOPED_TRACE(path.filename().string());
    json::value fixture = testing::read_fixture_json(path);
    const json::value& request = fixture.at("request");
    const json::value before = request;
    // Stays empty when the fixture names no limit, which the converter must tell apart from a
    // given number.
    std::optional<std::uint64_t> limit;
    if (const json::value* given = fixture.as_object().if_contains("catalog_limit")) limit = given->to_number<std::uint64_t>();
    auto converted = responses_to_messages_request(request, limit);
    EXPECT_EQ(request, before) << "input changed";
    if (const json::value* refusal = fixture.as_object().if_contains("refusal")) {
      // The body is printed only if the assertion fails, that is, only when there is one.
      ASSERT_FALSE(converted.has_value()) << text_of(converted->body);
      EXPECT_EQ(converted.error(), refusal->as_string());
      continue;
    }
    ASSERT_TRUE(converted.has_value()) << converted.error();
    EXPECT_EQ(text_of(converted->body), text_of(fixture.at("messages")));
    EXPECT_EQ(text_of(names_as_object(converted->mapping)), text_of(fixture.at("names")));
  }
}

// A positive integer from the client is taken as it is, even above the catalog limit: 100000 stays
// 100000 with a limit of 4096. Anything else (absent, null, 0, -5, 2048.0 or a string) falls back
// to the catalog limit, capped at 8192: 4096 gives 4096, and 200000 gives 8192. A catalog limit of
// 0 counts as none and gives 8192.
TEST(ResponsesToMessagesRequest, OutputTokenLimit) {
  struct Case {
    const char* max_output_tokens;  // JSON text, or nullptr for no key
    std::optional<std::uint64_t> catalog_limit;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {nullptr, 4096, 4096},
      {nullptr, std::nullopt, 8192},
      {nullptr, 8191, 8191},
      {nullptr, 8192, 8192},
      {nullptr, 200000, 8192},
      {nullptr, 0, 8192},
      {"0", 4096, 4096},
      {"0", std::nullopt, 8192},
      {"100000", 4096, 100000},
      {"1", std::nullopt, 1},
      {"-5", std::nullopt, 8192},
      {"2048.0", std::nullopt, 8192},
      {"\"2048\"", 1000, 1000},
      {"null", std::nullopt, 8192},
  };
  for (const Case& c : cases) {
    // An absent catalog limit is shown as 0 here, so the trace reads the same for both.
    SCOPED_TRACE(::testing::Message() << (c.max_output_tokens ? c.max_output_tokens : "absent") << " / "
                                    << c.catalog_limit.value_or(0));
    json::object body{{"model", "m"}, {"input", "hi"}};
    // The key is added only when the case has one, since an absent key and a JSON null are
    // separate cases.
    if (c.max_output_tokens != nullptr) body["max_output_tokens"] = json_of(c.max_output_tokens);
    auto converted = responses_to_messages_request(body, c.catalog_limit);
    ASSERT_TRUE(converted.has_value()) << converted.error();
    EXPECT_EQ(text_of(converted->body.at("max_tokens")), std::to_string(c.expected));
  }
}

// The Responses flag allows parallel calls and the Messages flag forbids them, so the value is
// inverted: false becomes disable_parallel_tool_use true. Given without a tool_choice, the flag
// brings in type "auto" to carry it. "required" becomes "any", a named function becomes type
// "tool", and an unknown word such as "sometimes" becomes "auto". With "none" the flag is dropped.
TEST(ResponsesToMessagesRequest, ToolChoiceAndParallelCalls) {
  struct Case {
    // Members pasted into the request after the tools, without the surrounding braces.
    const char* settings;
    const char* tool_choice;  // expected JSON text, or nullptr for no key
  };
  // A tool must be offered in these cases, because without one the converter leaves tool_choice
  // out, as the check after the loop shows.
  const char* tools = R"("tools":[{"type":"function","name":"read"}])";
  const Case cases[] = {
      {R"("parallel_tool_calls":false)", R"({"disable_parallel_tool_use":true,"type":"auto"})"},
      {R"("parallel_tool_calls":true)", R"({"disable_parallel_tool_use":false,"type":"auto"})"},
      {R"("tool_choice":"none","parallel_tool_calls":false)", R"({"type":"none"})"},
      {R"("tool_choice":"required","parallel_tool_calls":true)", R"({"disable_parallel_tool_use":false,"type":"any"})"},
      {R"("tool_choice":"auto")", R"({"type":"auto"})"},
      {R"("tool_choice":"sometimes")", R"({"type":"auto"})"},
      {R"("tool_choice":{"type":"function","name":"read"},"parallel_tool_calls":false)",
       R"({"disable_parallel_tool_use":true,"name":"read","type":"tool"})"},
      {R"("tool_choice":null)", nullptr},
      {R"("parallel_tool_calls":"no")", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto converted = responses_to_messages_request(
        json_of(std::string(R"({"model":"m","input":"hi",)") + tools + "," + c.settings + "}"), std::nullopt);
    ASSERT_TRUE(converted.has_value()) << converted.error();
    const json::value* choice = converted->body.as_object().if_contains("tool_choice");
    if (c.tool_choice == nullptr) {
      // The pointer is dereferenced only when the check fails, and then it is not null. The cases
      // that come here are a null tool_choice and a parallel flag that is not a boolean; neither
      // may produce a key.
      EXPECT_EQ(choice, nullptr) << text_of(*choice);
    } else {
      ASSERT_NE(choice, nullptr);
      EXPECT_EQ(text_of(*choice), c.tool_choice);
    }
  }

  // Without tools there is nothing to choose from.
  auto bare = responses_to_messages_request(
      json_of(R"({"model":"m","input":"hi","tool_choice":"required","parallel_tool_calls":false,"tools":[]})"),
      std::nullopt);
  ASSERT_TRUE(bare.has_value()) << bare.error();
  // An empty tools list counts as no tools: the key itself is dropped, and both choice settings go
  // with it.
  EXPECT_FALSE(bare->body.as_object().contains("tools"));
  EXPECT_FALSE(bare->body.as_object().contains("tool_choice"));
}

// A Messages client served by a Messages upstream: what the client sent comes
// back in the form the Messages API accepts.
TEST(MessagesRoundTrip, RequestSurvivesTheResponsesForm) {
  // Quotes, a backslash, a newline, a tab, accented letters, an emoji, U+2028 and a trailing
  // space: text that escaping or trimming along the way would change.
  const std::string thinking = "Plan: \"ls\" first \\ then read\n\tüñî 🧠\u2028end ";
  json::object thinking_block{{"type", "thinking"}, {"thinking", thinking}, {"signature", "c2lnbmF0dXJl"}};
  json::value client = json_of(R"({
    "model":"claude-x","max_tokens":2048,"stream":true,"system":"Be careful.",
    "thinking":{"type":"enabled","budget_tokens":8000},
    "tools":[{"name":"Bash","description":"Runs","input_schema":{"type":"object","properties":{"command":{"type":"string"}}}}],
    "tool_choice":{"type":"auto","disable_parallel_tool_use":true},
    "messages":[
      {"role":"user","content":[{"type":"text","text":"list files"},
        {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}}]},
      {"role":"assistant","content":[{"type":"text","text":"Sure."},
        {"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls"}}]},
      {"role":"user","content":[{"type":"text","text":"also this"},
        {"type":"tool_result","tool_use_id":"toolu_1","content":"a.txt"}]}]})");
  // Puts the thinking block first in the assistant's content, before the text and the tool call.
  // As a built object its text needs no JSON escaping by hand.
  client.at("messages").as_array()[1].at("content").as_array().insert(
      client.at("messages").as_array()[1].at("content").as_array().begin(), thinking_block);

  auto responses = messages_to_responses_request(client);
  ASSERT_TRUE(responses.has_value()) << responses.error();
  // The thinking text crosses unchanged, byte for byte.
  const json::value& reasoning = responses->at("input").as_array()[1];
  EXPECT_EQ(reasoning.at("content").as_array()[0].at("text").as_string(), thinking);
  auto chat = responses_to_chat_request(*responses);
  ASSERT_TRUE(chat.has_value()) << chat.error();
  // Here the system prompt is message 0 and the user message 1, so the assistant's message, which
  // carries the thinking, is 2.
  EXPECT_EQ(chat->body.at("messages").as_array()[2].at("reasoning_content").as_string(), thinking);

  auto upstream = responses_to_messages_request(*responses, std::nullopt);
  ASSERT_TRUE(upstream.has_value()) << upstream.error();
  // Three things differ from what the client sent: the "thinking" setting is gone, the thinking
  // block is gone from the assistant's content, and the tool result now stands before the text in
  // the last user message. The token limit, the tool choice and the image come back unchanged.
  EXPECT_EQ(text_of(upstream->body), text_of(json_of(R"({
    "model":"claude-x","max_tokens":2048,"stream":true,"system":"Be careful.",
    "tools":[{"name":"Bash","description":"Runs","input_schema":{"type":"object","properties":{"command":{"type":"string"}}}}],
    "tool_choice":{"type":"auto","disable_parallel_tool_use":true},
    "messages":[
      {"role":"user","content":[{"type":"text","text":"list files"},
        {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}}]},
      {"role":"assistant","content":[{"type":"text","text":"Sure."},
        {"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls"}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"a.txt"},
        {"type":"text","text":"also this"}]}]})")));
}

}  // namespace
}  // namespace qv::protocol
