/*
 * Replays finished JSON answers as event streams and compares the frames a client would read. For
 * Responses, the text is first split by testing::read_client_events, so order, types and payloads
 * are checked event by event; for Messages, the whole text is compared and then assembled back
 * into the answer it came from. Responses events carry a sequence_number counted from 0, while
 * Messages content events carry the index of their block. A table of bodies also pins down which
 * leading bytes make is_sse_body take a body for a stream.
 */
#include "protocol/event_replay.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "fixtures.hpp"
#include "protocol/stream_assembly.hpp"
#include "responses_stream_check.hpp"

namespace qv::protocol {
namespace {

namespace json = boost::json;
using testing::json_of;

// Keeps order and repeats, so comparing the result with a list also catches an event sent twice,
// left out or moved.
std::vector<std::string> types_of(const std::vector<testing::ClientEvent>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event.type);
  return types;
}

// With no output items, nothing stands between response.in_progress and the terminal event, which
// is response.completed for a status of "completed".
TEST(ResponsesReplay, EmptyOutputIsCreatedInProgressAndTerminal) {
  json::value response = json_of(R"({"id":"resp_1","status":"completed","output":[],"usage":{"input_tokens":1}})");
  std::string replay = responses_sse_events(response);
  std::vector<testing::ClientEvent> events = testing::read_client_events(replay);
  EXPECT_EQ(types_of(events),
            (std::vector<std::string>{"response.created", "response.in_progress", "response.completed"}));
  // The opening event reuses the finished answer, usage included, but its status must read
  // "in_progress" instead of "completed".
  EXPECT_EQ(core::write_json(events[0].data),
            R"({"response":{"id":"resp_1","output":[],"status":"in_progress","usage":{"input_tokens":1}},)"
            R"("sequence_number":0,"type":"response.created"})");
  testing::check_responses_stream(replay, true);
}

// The four item kinds take different routes: reasoning and custom tool calls go out as a bare
// added/done pair, a message wraps each content part in its own events, and a function call has an
// arguments delta and done in between.
TEST(ResponsesReplay, EveryItemKindAndAnIncompleteEnd) {
  json::value response = json_of(R"({"id":"resp_2","status":"incomplete","output":[
    {"id":"rs_1","type":"reasoning","summary":[{"type":"summary_text","text":"plan"}]},
    {"id":"msg_1","type":"message","status":"completed","role":"assistant","content":[
      {"type":"output_text","text":"one","annotations":[]},{"type":"refusal","text":"two"}]},
    {"id":"fc_1","type":"function_call","status":"completed","call_id":"c1","name":"shell","arguments":"{\"cmd\":\"ls\"}"},
    {"id":"ct_1","type":"custom_tool_call","status":"completed","call_id":"c2","name":"apply_patch","input":"x"}]})");
  // The answer is also the expected value for the last event, so a replay that changed its input
  // could make that comparison pass wrongly; this copy rules that out.
  const json::value before = response;
  std::string replay = responses_sse_events(response);
  EXPECT_EQ(response, before);
  std::vector<testing::ClientEvent> events = testing::read_client_events(replay);
  EXPECT_EQ(types_of(events),
            (std::vector<std::string>{
                "response.created", "response.in_progress",
                "response.output_item.added", "response.output_item.done",
                "response.output_item.added",
                "response.content_part.added", "response.output_text.delta", "response.output_text.done",
                "response.content_part.done",
                "response.content_part.added", "response.output_text.delta", "response.output_text.done",
                "response.content_part.done",
                "response.output_item.done",
                "response.output_item.added", "response.function_call_arguments.delta",
                "response.function_call_arguments.done", "response.output_item.done",
                "response.output_item.added", "response.output_item.done",
                "response.incomplete"}));
  // Reasoning is announced with its full summary, since no summary deltas follow, and gets the
  // status "in_progress" although the source item has none.
  EXPECT_EQ(core::write_json(events[2].data.at("item")),
            R"({"id":"rs_1","status":"in_progress","summary":[{"text":"plan","type":"summary_text"}],"type":"reasoning"})");
  // Event 9 opens the refusal, the second part of the message, hence content_index 1. It starts as
  // an empty output_text part and sends its text as an output_text delta; the part shows as a
  // refusal in the content_part.done at index 12.
  EXPECT_EQ(core::write_json(events[9].data),
            R"({"content_index":1,"item_id":"msg_1","output_index":1,"part":{"annotations":[],"text":"","type":"output_text"},)"
            R"("sequence_number":9,"type":"response.content_part.added"})");
  EXPECT_EQ(events[10].data.at("delta"), json::value("two"));
  EXPECT_EQ(core::write_json(events[12].data.at("part")), R"({"text":"two","type":"refusal"})");
  EXPECT_EQ(events[14].data.at("item").at("arguments"), json::value("{\"cmd\":\"ls\"}"))
      << "the added event already carries the whole call";
  // The same string is sent three times: in the added item, as one single delta, and in the done
  // event.
  EXPECT_EQ(events[15].data.at("delta"), json::value("{\"cmd\":\"ls\"}"));
  EXPECT_EQ(events[16].data.at("arguments"), json::value("{\"cmd\":\"ls\"}"));
  // The terminal event hands over the answer as it was, with its own status kept, unlike
  // response.created, which rewrites it.
  EXPECT_EQ(events.back().data.at("response"), response);
  testing::check_responses_stream(replay, true);
}

TEST(MessagesReplay, TextAndToolUseBlocks) {
  json::value answer = json_of(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x",
    "content":[{"type":"text","text":"Reading."},{"type":"tool_use","id":"toolu_1","name":"read","input":{"path":"a"}}],
    "stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":9}})");
  // message_start is a cleared copy: content is empty and stop_reason null, while usage already
  // has the final counts. Each block then opens empty (text "" or input {}), gets its content in
  // one delta and closes under the same index. Tool input travels as a JSON string, so
  // {"path":"a"} arrives in partial_json with escaped quotes. The real stop_reason follows in
  // message_delta, with usage repeated.
  EXPECT_EQ(messages_sse_events(answer),
            "event: message_start\n"
            R"(data: {"message":{"content":[],"id":"msg_1","model":"claude-x","role":"assistant","stop_reason":null,)"
            R"("stop_sequence":null,"type":"message","usage":{"input_tokens":5,"output_tokens":9}},"type":"message_start"})"
            "\n\n"
            "event: content_block_start\n"
            R"(data: {"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})"
            "\n\n"
            "event: content_block_delta\n"
            R"(data: {"delta":{"text":"Reading.","type":"text_delta"},"index":0,"type":"content_block_delta"})"
            "\n\n"
            "event: content_block_stop\n"
            R"(data: {"index":0,"type":"content_block_stop"})"
            "\n\n"
            "event: content_block_start\n"
            R"(data: {"content_block":{"id":"toolu_1","input":{},"name":"read","type":"tool_use"},"index":1,"type":"content_block_start"})"
            "\n\n"
            "event: content_block_delta\n"
            R"(data: {"delta":{"partial_json":"{\"path\":\"a\"}","type":"input_json_delta"},"index":1,"type":"content_block_delta"})"
            "\n\n"
            "event: content_block_stop\n"
            R"(data: {"index":1,"type":"content_block_stop"})"
            "\n\n"
            "event: message_delta\n"
            R"(data: {"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":5,"output_tokens":9}})"
            "\n\n"
            "event: message_stop\n"
            R"(data: {"type":"message_stop"})"
            "\n\n");
  // A client that re-assembles the replay gets the answer back.
  auto assembled = assemble_upstream_stream(messages_sse_events(answer), qv::protocol::Protocol::anthropic_messages, "");
  // Must end the test on failure, because the next check dereferences the result.
  ASSERT_TRUE(assembled.has_value()) << assembled.error();
  // Equality needs the tool input parsed back from its partial_json string into an object, and the
  // stop_reason taken from message_delta, not the null in message_start.
  EXPECT_EQ(core::write_json(*assembled), core::write_json(answer));
}

// One byte order mark, spaces, tabs, line ends and form feeds may precede the field name. A
// vertical tab, a second mark, a comment line or an id field first gives false, and so does
// upper-case DATA.
TEST(IsSseBody, OnlyDataOrEventOpensAStream) {
  struct Case {
    std::string body;
    bool stream;
  };
  // In the last row the space ends the hex escape; without it the d and a of "data" would be read
  // as further hex digits. A space is skipped, as the first row shows, so the false comes from the
  // second mark.
  const Case cases[] = {
      {"\xEF\xBB\xBF\n\n\r\n \tevent: message_start\ndata: {}\n\n", true},
      {"data: {}\n\n", true},
      {"\f\rdata:x", true},
      {R"({"id":"x"})", false},
      {"", false},
      {"\n \n", false},
      {": comment\ndata: {}\n\n", false},
      {"id: 1\ndata: {}\n\n", false},
      {"\vdata: {}", false},
      {"DATA: {}", false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF data:", false},
  };
  for (const Case& test : cases) {
    // Wrapping the body in a json::value prints it quoted and escaped, which keeps control
    // characters visible in a failure message.
    EXPECT_EQ(is_sse_body(test.body), test.stream) << json::value(test.body);
  }
}

}  // namespace
}  // namespace qv::protocol

namespace qv::protocol {
namespace {

// The first answer has no usage object; the second has a null output_tokens and no input_tokens.
// Both must yield the two counters as 0, so a client can do arithmetic on them.
TEST(MessagesReplay, UnknownUsageIsZeroNeverNull) {
  const char* answers[] = {
      R"({"id":"msg_2","type":"message","content":[],"stop_reason":"end_turn"})",
      R"({"id":"msg_3","type":"message","content":[],"stop_reason":"end_turn","usage":{"output_tokens":null}})",
  };
  for (const char* text : answers) {
    const std::string replay = messages_sse_events(json_of(text));
    EXPECT_NE(replay.find(R"("usage":{"input_tokens":0,"output_tokens":0})"), std::string::npos) << replay;
  }
}

}  // namespace
}  // namespace qv::protocol
