/*
 * Feeds raw chat requests through the conversion into JSON documents plus a prompt, and checks the
 * helpers that select tools, flatten text content and encode one tool as protobuf. In the
 * conversation tests the same parsed body goes first to cursor_function_tools and then, with the
 * tools it yields, to cursor_conversation, so a row exercises both. Documents are compared as
 * exact strings, which makes member order and escaping part of the expected result.
 */
#include "protocol/cursor_conversation.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "protocol/cursor_messages.hpp"
#include "protocol/cursor_protobuf.hpp"

namespace qv::protocol {
namespace {

namespace json = boost::json;

// Malformed text is reported and becomes a null value, so the test goes on without dereferencing
// an empty result.
json::value parse(std::string_view text) {
  auto parsed = core::parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::value();
}

// Keeps the order of the tools, which the comparison below depends on; at throws when a member is
// missing, so a tool without a name cannot pass unnoticed.
std::vector<std::string> tool_names(const std::vector<json::value>& tools) {
  std::vector<std::string> names;
  for (const json::value& tool : tools) names.push_back(std::string(tool.at("function").at("name").as_string()));
  return names;
}

TEST(CursorFunctionTools, OnlyNamedFunctionToolsAreForwardedUnlessChoiceIsNone) {
  // A fragment without outer braces, so that a case can put tool_choice in front of it. Of its
  // five tools the custom one, the one with an empty name and the one with no name must go, which
  // leaves read and shell.
  const std::string tools =
      R"("tools":[{"type":"function","function":{"name":"read"}},{"type":"custom","name":"grammar"},)"
      R"({"type":"function","function":{"name":""}},{"type":"function","function":{}},)"
      R"({"type":"function","function":{"name":"shell"}}])";
  struct Case {
    std::string body;
    std::vector<std::string> expected;
  };
  // A choice that names read still forwards shell too; among the choices tried here, none alone
  // empties the list. Tools given as an object, or not at all, count as no tools rather than as an
  // error.
  const Case cases[] = {
      {"{" + tools + "}", {"read", "shell"}},
      {R"({"tool_choice":"required",)" + tools + "}", {"read", "shell"}},
      {R"({"tool_choice":{"type":"function","function":{"name":"read"}},)" + tools + "}", {"read", "shell"}},
      {R"({"tool_choice":"none",)" + tools + "}", {}},
      {R"({"tools":{"type":"function","function":{"name":"read"}}})", {}},
      {R"({})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_names(cursor_function_tools(parse(c.body))), c.expected) << c.body;
}

// One request with its outcome. When error is set, documents and prompt are not looked at, so
// failing rows leave them at empty and a dot.
struct ConversationCase {
  std::string_view name;
  std::string_view body;
  std::vector<std::string_view> documents;
  // The dot is what a conversation without any user text gives as its prompt, for example one that
  // holds images or tool traffic alone.
  std::string_view prompt = ".";
  std::string_view error = {};
};

// An ASSERT in here leaves this helper and not the calling test, so the remaining rows still run;
// the case name in the messages tells which one failed.
void expect_conversation(const ConversationCase& c) {
  json::value body = parse(c.body);
  auto built = cursor_conversation(body, cursor_function_tools(body));
  if (!c.error.empty()) {
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error(), c.error) << c.name;
    return;
  }
  ASSERT_TRUE(built.has_value()) << c.name << ": " << built.error();
  EXPECT_EQ(built->prompt, c.prompt) << c.name;
  // Must hold before the loop, which indexes the built list by the expected count.
  ASSERT_EQ(built->documents.size(), c.documents.size()) << c.name;
  for (std::size_t index = 0; index < c.documents.size(); ++index) {
    EXPECT_EQ(built->documents[index], c.documents[index]) << c.name << " document " << index;
  }
}

// System and developer messages are joined by a blank line and the parts inside one message by a
// single line feed: an empty text followed by A and B gives two line feeds, A, one line feed, B.
// The prompt is the last user text, so q1 and q2 give q2. Tool arguments are parsed as JSON of any
// kind, even a bare 1. A tool's answer that parses as JSON becomes the result in that form, while
// experimental_content keeps the text as it was sent; done does not parse and stays a string.
TEST(CursorConversation, MessagesBecomeDocumentsByteForByte) {
  // Calls open a round that the next message other than a tool answer closes. In the row with c1
  // and c2, only c2 is answered, so its result comes first and c1 follows with isError set.
  // Answers with an unknown id, a second answer to c1 and answers before any call vanish. An empty
  // assistant message writes no document but still closes the round, so the late answer is lost
  // and c1 counts as interrupted. In call ids, the two underscores before fc_ turn into one line
  // feed.
  const ConversationCase cases[] = {
      {"a user text alone",
       R"({"messages":[{"role":"user","content":"hi"}]})",
       {R"({"content":[{"text":"hi","type":"text"}],"role":"user"})"},
       "hi"},
      {"system and developer texts joined, empty ones included",
       R"({"messages":[{"role":"system","content":""},{"role":"developer","content":[{"type":"text","text":"A"},{"text":"B"}]},{"role":"user","content":[{"type":"text","text":"q1"},{"type":"text","text":"q2"}]}]})",
       {R"({"content":"\n\nA\nB","role":"system"})",
        R"({"content":[{"text":"q1","type":"text"},{"text":"q2","type":"text"}],"role":"user"})"},
       "q2"},
      {"two calls, only the second answered",
       R"({"messages":[{"role":"user","content":"go"},)"
       R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},{"id":"c2","function":{"name":"shell","arguments":"{}"}}]},)"
       R"({"role":"tool","tool_call_id":"c2","content":"{\"ok\":true}"},{"role":"user","content":"next"}]})",
       {R"({"content":[{"text":"go","type":"text"}],"role":"user"})",
        R"({"content":[{"args":{"arguments":{"path":"a"},"namespace":"qelvask","toolName":"read"},"toolCallId":"c1","toolName":"CallDynamicTool","type":"tool-call"},)"
        R"({"args":{"arguments":{},"namespace":"qelvask","toolName":"shell"},"toolCallId":"c2","toolName":"CallDynamicTool","type":"tool-call"}],"role":"assistant"})",
        R"({"content":[{"experimental_content":[{"text":"{\"ok\":true}","type":"text"}],"result":{"ok":true},"toolCallId":"c2","toolName":"CallDynamicTool","type":"tool-result"},)"
        R"({"isError":true,"result":"Tool use interrupted without a result.","toolCallId":"c1","toolName":"CallDynamicTool","type":"tool-result"}],"role":"tool"})",
        R"({"content":[{"text":"next","type":"text"}],"role":"user"})"},
       "next"},
      {"an unknown id and a second answer are dropped",
       R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"Let me look."}],"tool_calls":[{"id":"c1","function":{"name":"read","arguments":"[1]"}}]},)"
       R"({"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"done"}]},{"role":"tool","tool_call_id":"c1","content":"again"},)"
       R"({"role":"tool","tool_call_id":"c9","content":"stray"}]})",
       {R"({"content":[{"text":"Let me look.","type":"text"},{"args":{"arguments":[1],"namespace":"qelvask","toolName":"read"},"toolCallId":"c1","toolName":"CallDynamicTool","type":"tool-call"}],"role":"assistant"})",
        R"({"content":[{"experimental_content":[{"text":"done","type":"text"}],"result":"done","toolCallId":"c1","toolName":"CallDynamicTool","type":"tool-result"}],"role":"tool"})"}},
      {"a tool message first is dropped",
       R"({"messages":[{"role":"tool","tool_call_id":"c1","content":"x"},{"role":"user","content":"hi"}]})",
       {R"({"content":[{"text":"hi","type":"text"}],"role":"user"})"},
       "hi"},
      {"a call id with __fc_ travels with a line feed",
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"tool__fc_1__fc_2","function":{"arguments":"1"}}]},)"
       R"({"role":"tool","tool_call_id":"tool__fc_1__fc_2","content":"ok"}]})",
       {R"({"content":[{"args":{"arguments":1,"namespace":"qelvask","toolName":null},"toolCallId":"tool\nfc_1\nfc_2","toolName":"CallDynamicTool","type":"tool-call"}],"role":"assistant"})",
        R"({"content":[{"experimental_content":[{"text":"ok","type":"text"}],"result":"ok","toolCallId":"tool\nfc_1\nfc_2","toolName":"CallDynamicTool","type":"tool-result"}],"role":"tool"})"}},
      {"an empty assistant message still ends the tool round",
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{}"}}]},{"role":"assistant","content":""},)"
       R"({"role":"tool","tool_call_id":"c1","content":"late"}]})",
       {R"({"content":[{"args":{"arguments":{},"namespace":"qelvask","toolName":"f"},"toolCallId":"c1","toolName":"CallDynamicTool","type":"tool-call"}],"role":"assistant"})",
        R"({"content":[{"isError":true,"result":"Tool use interrupted without a result.","toolCallId":"c1","toolName":"CallDynamicTool","type":"tool-result"}],"role":"tool"})"}},
      {"images inline, the prompt left as it was",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAH/"}}]},)"
       R"({"role":"function","content":[{"type":"image_url","image_url":"data:x;y;base64,YQ=="}]}]})",
       {R"({"content":[{"image":{"__type":"Uint8Array","hex":"0001ff"},"mimeType":"image/png","type":"image"}],"role":"user"})",
        R"({"content":[{"image":{"__type":"Uint8Array","hex":"61"},"mimeType":"x;y","type":"image"}],"role":"user"})"},
       "."},
      {"messages missing", R"({"model":"m"})", {}, ".", msg::kCursorConversationInvalid},
      {"messages not an array", R"({"messages":{"role":"user"}})", {}, ".", msg::kCursorConversationInvalid},
      {"arguments that are not JSON",
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{"}}]}]})",
       {}, ".", msg::kCursorToolArgumentsInvalid},
      {"empty arguments",
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"f","arguments":""}}]}]})",
       {}, ".", msg::kCursorToolArgumentsInvalid},
      {"an audio part", R"({"messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{}}]}]})", {},
       ".", msg::kCursorAttachmentUnsupported},
      {"an image on the web",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://example.com/a.png"}}]}]})",
       {}, ".", msg::kCursorImageNotInline},
      {"a data URL without base64",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png,AAH/"}}]}]})",
       {}, ".", msg::kCursorImageNotInline},
      {"Base64 without its padding",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAE"}}]}]})",
       {}, ".", msg::kCursorImageEncodingInvalid},
      {"Base64 with unused bits set",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAF="}}]}]})",
       {}, ".", msg::kCursorImageEncodingInvalid},
  };
  // The image rows decode Base64 to hexadecimal: AAH/ is 00 01 ff. The media type is all that
  // stands between data: and the final ;base64, hence x;y, and an image from a function message
  // travels as a user document. Decoding is strict: AAE lacks its padding, and AAF= leaves the
  // bits 01 over after its two bytes, where AAE= would leave 00. Empty arguments fail just as a
  // lone brace does, since neither is a JSON text.
  for (const ConversationCase& c : cases) expect_conversation(c);
}

// The catalogue follows the system text after one line feed. Without a system message it gets a
// system document of its own, which then begins with that line feed and precedes the user's
// document. A tool without a description leaves the place after its name empty, and one without
// parameters lists its schema as null.
TEST(CursorConversation, ForwardedToolsAreListedInTheSystemText) {
  // The schema is printed with sorted members: properties comes before type although the request
  // has them the other way round. With the choice none and no messages, not even an empty system
  // document may appear.
  const ConversationCase cases[] = {
      {"catalogue alone",
       R"({"tools":[{"type":"function","function":{"name":"read","description":"Reads a file.","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}},)"
       R"({"type":"function","function":{"name":"now"}}],"messages":[{"role":"user","content":"hi"}]})",
       {"{\"content\":\"\\n<dynamic_tool_catalog>\\nMCP namespace qelvask provides the following tools. Call them "
        "only through CallDynamicTool({\\\"namespace\\\":\\\"qelvask\\\",\\\"toolName\\\":name,\\\"arguments\\\":"
        "arguments}).\\nread: Reads a file.\\narguments schema: "
        "{\\\"properties\\\":{\\\"path\\\":{\\\"type\\\":\\\"string\\\"}},\\\"type\\\":\\\"object\\\"}\\n"
        "now: \\narguments schema: null\\n</dynamic_tool_catalog>\",\"role\":\"system\"}",
        R"({"content":[{"text":"hi","type":"text"}],"role":"user"})"},
       "hi"},
      {"after the system text",
       R"({"tools":[{"type":"function","function":{"name":"now"}}],"messages":[{"role":"system","content":"Be brief."}]})",
       {"{\"content\":\"Be brief.\\n<dynamic_tool_catalog>\\nMCP namespace qelvask provides the following tools. "
        "Call them only through CallDynamicTool({\\\"namespace\\\":\\\"qelvask\\\",\\\"toolName\\\":name,"
        "\\\"arguments\\\":arguments}).\\nnow: \\narguments schema: null\\n</dynamic_tool_catalog>\","
        "\"role\":\"system\"}"}},
      {"no catalogue when the choice is none",
       R"({"tool_choice":"none","tools":[{"type":"function","function":{"name":"now"}}],"messages":[]})",
       {}},
  };
  for (const ConversationCase& c : cases) expect_conversation(c);
}

TEST(CursorContentText, StringsAndTextMembersOnly) {
  EXPECT_EQ(cursor_content_text(parse(R"("plain")")), "plain");
  // The type member is not consulted: a part of type x counts because it has a text string. The
  // image, the numeric text and the bare string add nothing, not even a line feed.
  EXPECT_EQ(cursor_content_text(parse(R"([{"type":"text","text":"a"},{"type":"image_url"},{"type":"x","text":"b"},{"text":1},"c"])")),
            "a\nb");
  // A lone part outside an array is not read as content, and null gives an empty text as well.
  EXPECT_EQ(cursor_content_text(parse(R"({"text":"a"})")), "");
  EXPECT_EQ(cursor_content_text(json::value()), "");
}

// The definition is a protobuf message with fields 1 to 6 in ascending order. The name appears in
// fields 1 and 5, and the schema in two forms: as an encoded value in field 3 and as JSON text in
// field 6.
TEST(CursorToolDefinition, FieldsFollowInTheirOrderWithADefaultSchema) {
  struct Case {
    std::string_view tool;
    std::string_view schema;
  };
  // The first tool has no parameters and must get the empty object schema in both forms. The
  // second shows the sorting, with required before type.
  const Case cases[] = {
      {R"({"type":"function","function":{"name":"now","description":"Tells the time."}})",
       R"({"properties":{},"type":"object"})"},
      {R"({"type":"function","function":{"name":"read","description":"Reads.","parameters":{"type":"object","required":["p"]}}})",
       R"({"required":["p"],"type":"object"})"},
  };
  for (const Case& c : cases) {
    json::value tool = parse(c.tool);
    auto fields = pb_parse_fields(cursor_tool_definition(tool));
    ASSERT_TRUE(fields.has_value());
    // The loop below reads six entries by index, so the count is settled first.
    ASSERT_EQ(fields->size(), 6U) << c.tool;
    const json::value& function = tool.at("function");
    const std::string name(function.at("name").as_string());
    const std::string description(function.at("description").as_string());
    const std::string expected[] = {name, description, pb_write_value(parse(c.schema)), "qelvask", name,
                                    std::string(c.schema)};
    for (std::size_t index = 0; index < 6; ++index) {
      EXPECT_EQ((*fields)[index].number, index + 1) << c.tool;
      EXPECT_EQ((*fields)[index].payload, expected[index]) << c.tool << " field " << index + 1;
    }
  }
  // Without a function member the message must still parse. The lookup gives an empty string both
  // for an absent field and for an empty one, so these checks accept either encoding.
  auto bare = pb_parse_fields(cursor_tool_definition(parse(R"({"type":"function"})")));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(pb_find_bytes_field(*bare, 1), "");
  EXPECT_EQ(pb_find_bytes_field(*bare, 2), "");
}

}  // namespace
}  // namespace qv::protocol
