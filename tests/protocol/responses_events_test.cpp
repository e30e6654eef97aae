/*
 * Drives the builders of live Responses events fragment by fragment and checks both the frames
 * returned and the state left behind. One ResponsesStreamState is passed through the successive
 * calls of a test: it supplies the sequence numbers, remembers which items were announced and
 * gathers their text. Call order therefore matters, and an expected number or output_index depends
 * on the calls before it. The emitted string passed along collects the same frames.
 */
#include "protocol/responses_events.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "fixtures.hpp"

namespace qv::protocol {
namespace {

namespace json = boost::json;

// "type @sequence: data without type and sequence number" per frame, to compare
// whole sequences at a glance.
std::vector<std::string> summary(const Frames& frames) {
  // A frame is "event: T", a line feed, "data: J" and two line feeds. The type starts at 7, the
  // length of "event: ". The JSON starts 7 past the first line feed (the feed plus "data: ") and
  // leaves out the two closing feeds, hence size - line_end - 9. For "event: x" with "{}",
  // line_end is 8 and size 19, so 2 characters are taken from position 15.
  std::vector<std::string> lines;
  for (const std::string& frame : frames) {
    std::size_t line_end = frame.find('\n');
    json::value data = testing::json_of(frame.substr(line_end + 7, frame.size() - line_end - 9));
    json::object& object = data.as_object();
    std::string line = frame.substr(7, line_end - 7) + " @" + std::to_string(object.at("sequence_number").to_number<std::uint64_t>());
    // The type is checked against the event line before it is erased, since the summary shows it
    // only once.
    EXPECT_EQ(object.at("type"), json::value(frame.substr(7, line_end - 7)));
    object.erase("type");
    object.erase("sequence_number");
    lines.push_back(line + ": " + core::write_json(data));
  }
  return lines;
}

// Keys are the names as they arrive in the fragments, values the tool as the client knows it:
// files__read is announced as read in namespace files. The shell entry has an empty namespace and
// apply_patch is custom, two cases with their own output shape.
ToolMapping::Names tool_names() {
  ToolMapping::Names names;
  names["shell"] = json::object{{"type", "function"}, {"name", "shell"}, {"namespace", ""}};
  names["files__read"] = json::object{{"type", "function"}, {"name", "read"}, {"namespace", "files"}};
  names["apply_patch"] = json::object{{"type", "custom"}, {"name", "apply_patch"}};
  return names;
}

// Keys come out sorted at both levels, whatever order they were given in. The line feed inside
// "a\nb" is escaped, because a raw one would break the data line in two.
TEST(ResponsesEvents, FramesAreOneCompactLineNumberedWithoutGaps) {
  ResponsesStreamState state;
  std::string emitted;
  std::string first = responses_event(state, "response.created", json::object{{"z", 1}, {"a", {{"y", " "}, {"b", 2}}}},
                                      emitted);
  EXPECT_EQ(first,
            "event: response.created\n"
            "data: {\"a\":{\"b\":2,\"y\":\" \"},\"sequence_number\":0,\"type\":\"response.created\",\"z\":1}\n\n");
  std::string second = responses_event(state, "response.in_progress", json::object{{"text", "a\nb"}}, emitted);
  EXPECT_EQ(second,
            "event: response.in_progress\n"
            "data: {\"sequence_number\":1,\"text\":\"a\\nb\",\"type\":\"response.in_progress\"}\n\n");
  EXPECT_EQ(emitted, first + second);
  EXPECT_EQ(state.next_sequence_number, 2u);
}

TEST(ResponsesEvents, TextAndReasoningAnnounceTheirItemOnce) {
  ResponsesStreamState state;
  state.id = "resp_1";
  std::string emitted;
  // The empty fragment must leave no trace in the state either; otherwise a message item would
  // take output_index 0 ahead of the reasoning.
  EXPECT_TRUE(text_delta_events(state, false, "", emitted).empty());
  EXPECT_TRUE(state.items.empty()) << "an empty fragment announces nothing";
  EXPECT_EQ(summary(text_delta_events(state, true, "think", emitted)),
            (std::vector<std::string>{
                R"(response.output_item.added @0: {"item":{"id":"rs_resp_1","summary":[],"type":"reasoning"},"output_index":0})",
                R"(response.reasoning_summary_part.added @1: {"item_id":"rs_resp_1","output_index":0,"part":{"text":"","type":"summary_text"},"summary_index":0})",
                R"(response.reasoning_summary_text.delta @2: {"delta":"think","item_id":"rs_resp_1","output_index":0,"summary_index":0})"}));
  // The message is the second item announced, so it gets output_index 1, while sequence numbers
  // run on from the reasoning frames. Both item ids are built from state.id with a different
  // prefix.
  EXPECT_EQ(summary(text_delta_events(state, false, "Hi", emitted)),
            (std::vector<std::string>{
                R"(response.output_item.added @3: {"item":{"content":[],"id":"msg_resp_1","role":"assistant","status":"in_progress","type":"message"},"output_index":1})",
                R"(response.content_part.added @4: {"content_index":0,"item_id":"msg_resp_1","output_index":1,"part":{"annotations":[],"text":"","type":"output_text"}})",
                R"(response.output_text.delta @5: {"content_index":0,"delta":"Hi","item_id":"msg_resp_1","output_index":1})"}));
  EXPECT_EQ(summary(text_delta_events(state, false, " there", emitted)),
            (std::vector<std::string>{
                R"(response.output_text.delta @6: {"content_index":0,"delta":" there","item_id":"msg_resp_1","output_index":1})"}));
  ASSERT_EQ(state.items.size(), 2u);
  // Holds the fragments joined, "Hi" and " there", not just the latest one.
  EXPECT_EQ(state.items[1].streamed_text, "Hi there");
  EXPECT_EQ(state.items[0].streamed_text, "think");
}

TEST(ResponsesEvents, ToolCallsWaitForIdAndKnownNameThenSendWhatWasGathered) {
  ResponsesStreamState state;
  state.id = "resp_1";
  std::string emitted;
  ToolMapping::Names names = tool_names();
  // Arguments before the name: nothing goes out until id and name are known.
  EXPECT_TRUE(tool_call_delta_events(state, 0, "", "", "{\"path\":", names, emitted).empty());
  // The name may arrive in pieces too: "files__" alone matches no tool, and the later "read"
  // completes it.
  EXPECT_TRUE(tool_call_delta_events(state, 0, "", "files__", "", names, emitted).empty());
  EXPECT_TRUE(tool_call_delta_events(state, 0, "", "read", "\"a\"", names, emitted).empty()) << "no id yet";
  // The id is the last thing awaited, so this call sends the announcement and then the gathered
  // arguments as one delta. The item starts with empty arguments, leaving the delta to deliver
  // them.
  EXPECT_EQ(summary(tool_call_delta_events(state, 0, "call_1", "", "", names, emitted)),
            (std::vector<std::string>{
                R"(response.output_item.added @0: {"item":{"arguments":"","call_id":"call_1","id":"fc_call_1","name":"read","namespace":"files","status":"in_progress","type":"function_call"},"output_index":0})",
                R"(response.function_call_arguments.delta @1: {"delta":"{\"path\":\"a\"","item_id":"fc_call_1","output_index":0})"}));
  // A repeated id is kept once; later fragments send only themselves.
  EXPECT_EQ(summary(tool_call_delta_events(state, 0, "call_1", "", "}", names, emitted)),
            (std::vector<std::string>{
                R"(response.function_call_arguments.delta @2: {"delta":"}","item_id":"fc_call_1","output_index":0})"}));
  // Once the call is announced, a fragment that brings nothing new sends no frame.
  EXPECT_TRUE(tool_call_delta_events(state, 0, "", "", "", names, emitted).empty());

  // A name the request did not offer is never announced live.
  EXPECT_TRUE(tool_call_delta_events(state, 1, "call_2", "web_search", "{}", names, emitted).empty());
  // An empty namespace gives no "namespace"; a custom call sends its input at the end only.
  EXPECT_EQ(summary(tool_call_delta_events(state, 2, "call_3", "shell", "", names, emitted)),
            (std::vector<std::string>{
                R"(response.output_item.added @3: {"item":{"arguments":"","call_id":"call_3","id":"fc_call_3","name":"shell","status":"in_progress","type":"function_call"},"output_index":1})"}));
  // The arguments given here produce no delta, just an item with empty input. Its output_index is
  // 2 although the call index is 3, because the unknown web_search call took no output slot.
  EXPECT_EQ(summary(tool_call_delta_events(state, 3, "call_4", "apply_patch", "{\"input\":\"x\"}", names, emitted)),
            (std::vector<std::string>{
                R"(response.output_item.added @4: {"item":{"call_id":"call_4","id":"fc_call_4","input":"","name":"apply_patch","status":"in_progress","type":"custom_tool_call"},"output_index":2})"}));
  // Four calls leave three items, so positions in items and call indexes differ from here on:
  // items[2] is call 3.
  ASSERT_EQ(state.items.size(), 3u);
  EXPECT_EQ(state.items[0].key, "tool:0");
  EXPECT_EQ(state.items[0].streamed_text, "{\"path\":\"a\"}");
  // Stays empty for the custom call, whose arguments were received but not streamed.
  EXPECT_EQ(state.items[2].streamed_text, "");
  EXPECT_EQ(state.tool_calls.at(1).arguments, "{}") << "unannounced fragments stay gathered";
}

}  // namespace
}  // namespace qv::protocol
