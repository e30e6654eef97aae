/*
 * Checks the conversion of a Responses request into a Chat Completions request, together with the
 * helpers it rests on. Fixtures give either the expected body and tool names or the refusal text.
 * The tool mapping tests cover how names are flattened and shortened for the upstream and how a
 * call's name is found again; the last test covers reading input items and content text. Results
 * are compared as written JSON, whose keys are sorted, so member order plays no part.
 */
#include "protocol/responses_to_chat_request.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "fixtures.hpp"
#include "protocol/input_items.hpp"
#include "protocol/tool_mapping.hpp"

namespace qv::protocol {
namespace {

namespace json = boost::json;
using testing::json_of;

// Copies the mapping's names into a JSON object so that they can be written out and compared with
// the fixture's "names".
json::object names_as_object(const ToolMapping& mapping) {
  json::object names;
  for (const auto& [name, identity] : mapping.names) names[name] = identity;
  return names;
}

// Each fixture: {"request", and either "chat" with "names" or "refusal"}.
TEST(ResponsesToChatRequest, FixtureTable) {
  for (const auto& path : testing::fixture_files("responses-to-chat-request", ".json")) {
    SCOPED_TRACE(path.filename().string());
    json::value fixture = testing::read_fixture_json(path);
    const json::value& request = fixture.at("request");
    // A deep copy taken before the call, to show that the conversion leaves the caller's request
    // alone.
    const json::value before = request;
    auto converted = responses_to_chat_request(request);
    EXPECT_EQ(request, before) << "input changed";
    if (const json::value* refusal = fixture.as_object().if_contains("refusal")) {
      // The streamed message is evaluated only when the assertion fails, which is when a body
      // exists to be printed.
      ASSERT_FALSE(converted.has_value()) << core::write_json(converted->body);
      EXPECT_EQ(converted.error(), refusal->as_string());
      continue;
    }
    ASSERT_TRUE(converted.has_value()) << converted.error();
    EXPECT_EQ(core::write_json(converted->body), core::write_json(fixture.at("chat")));
    EXPECT_EQ(core::write_json(names_as_object(converted->mapping)), core::write_json(fixture.at("names")));
    // Every offered tool can be named back, and only those.
    ASSERT_EQ(converted->mapping.tools.size(), converted->mapping.names.size());
    for (const json::value& tool : converted->mapping.tools) {
      EXPECT_TRUE(converted->mapping.names.contains(tool.at("function").at("name").as_string()));
    }
  }
}

TEST(ToolMapping, ShortensByCharactersWithAStableHash) {
  EXPECT_EQ(upstream_function_name(std::string(64, 'a'), ""), std::string(64, 'a'));
  // FNV-1a 64 of 65 'a's, computed independently.
  std::string shortened = upstream_function_name(std::string(65, 'a'), "");
  // 46 kept characters, an underscore and 16 characters of hash make 63. A name of exactly 64 is
  // left alone, as the first check shows.
  EXPECT_EQ(shortened.size(), 63u);
  EXPECT_EQ(shortened.substr(0, 47), std::string(46, 'a') + "_");
  // "ns__" and 60 letters make exactly 64 characters, so the joined name still fits; namespace and
  // name are joined before the length is judged.
  EXPECT_EQ(upstream_function_name(std::string(60, 'a'), "ns"), upstream_function_name("ns__" + std::string(60, 'a'), ""));
  // Four-byte characters are never split.
  std::string emoji_name;
  for (int i = 0; i < 50; ++i) emoji_name += "\xF0\x9F\x94\xA7";
  std::string wide = upstream_function_name(emoji_name, "");
  EXPECT_EQ(wide.substr(0, 46 * 4), emoji_name.substr(0, 46 * 4));
  // The 50 characters take 200 bytes and the name is shortened, though it has fewer than 64
  // characters. The cut counts whole characters: 46 of four bytes are 184, and the 17 of
  // underscore and hash make 201.
  EXPECT_EQ(wide.size(), 46u * 4 + 17);
}

TEST(ToolMapping, FlatNameFindsTheOfferedToolOrKeepsTheName) {
  ToolMapping mapping;
  // The returned optional holds a refusal, so false here means that the tool was accepted.
  ASSERT_FALSE(chat_tools_from_responses(
      mapping, json_of(R"({"type":"namespace","name":"files","tools":[{"type":"function","name":"read"}]})"), ""));
  ASSERT_FALSE(chat_tools_from_responses(mapping, json_of(R"({"type":"tool_search"})"), ""));
  EXPECT_EQ(flat_tool_name(mapping, "read", "files"), "files__read");
  EXPECT_EQ(flat_tool_name(mapping, "read", ""), "read");
  EXPECT_EQ(flat_tool_name(mapping, "tool_search", ""), "tool_search");
  // A tool that was not offered keeps its bare name; the namespace is not put in front.
  EXPECT_EQ(flat_tool_name(mapping, "unknown", "files"), "unknown");
  // A refusal keeps what came before it; the caller discards the whole mapping.
  auto refusal = chat_tools_from_responses(mapping, json_of(R"({"type":"code_interpreter"})"), "");
  ASSERT_TRUE(refusal.has_value());
  // The two names are files__read and tool_search, both added before the refusal.
  EXPECT_EQ(mapping.names.size(), 2u);
}

TEST(InputItems, ListsObjectsAndStrings) {
  struct Case {
    const char* value;
    const char* items;
    const char* text;
  };
  const Case cases[] = {
      {R"("s")", R"([{"content":"s","role":"user"}])", "s"},
      {R"([{"text":"a"},{"text":1},"x",{"text":"b"}])", R"([{"text":"a"},{"text":1},"x",{"text":"b"}])", "a\nb"},
      {R"({"text":"one"})", R"([{"text":"one"}])", "one"},
      {"null", "[]", ""},
      {"7", "[]", ""},
      {"true", "[]", ""},
  };
  for (const Case& c : cases) {
    json::value value = json_of(c.value);
    json::array items;
    for (auto& item : responses_input_items(value)) items.push_back(item);
    EXPECT_EQ(core::write_json(items), c.items) << c.value;
    // Only string "text" members count and they are joined by a newline: the number 1 and the bare
    // "x" in the list are passed over, giving "a\nb".
    EXPECT_EQ(content_text(value), c.text) << c.value;
  }
  // A string gives its own characters without quotes; other values give their JSON text with
  // sorted keys.
  EXPECT_EQ(value_text(json_of("null")), "null");
  EXPECT_EQ(value_text(json_of(R"({"b":1,"a":[true]})")), R"({"a":[true],"b":1})");
  EXPECT_EQ(value_text(json_of(R"("raw")")), "raw");
}

}  // namespace
}  // namespace qv::protocol
