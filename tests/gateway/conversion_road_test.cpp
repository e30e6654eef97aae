// Clients of one protocol served by an upstream of another, through a running
// gateway and a fake upstream on 127.0.0.1: Messages clients against Chat
// Completions and Responses upstreams, Gemini and Chat Completions clients
// against a Responses upstream, whole and streamed.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "gateway/request_activity.hpp"
#include "gateway/upstream_road.hpp"
#include "gateway_harness.hpp"
#include "net/http_client.hpp"
#include "support/fake_upstream.hpp"

namespace qv::gateway::test {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;

// One key serves both ends of the setup: connection_to puts it into a connection and
// Conversion::start passes it to start_road, so a change here reaches both.
constexpr const char* kKey = "sk-conversion-secret-0123456789";

// Connections built here share the id and key and differ by base URL and format. The tests leave
// the format empty for the unused slot and where the codex connection reaches a Responses
// upstream, whose fake route is the base URL plus "/responses".
GatewayConnection connection_to(const std::string& base_url, const std::string& format = "") {
  return api_key_connection("conn-1", base_url, kKey, format);
}

// One block of an event stream. The event name stays empty when the block has no event line, so a
// stream made of bare data lines has to be judged by its data alone.
struct Frame {
  std::string event;
  json::value data;
};

// The frames of an event stream; a data line that is not JSON is kept as a string.
std::vector<Frame> frames_of(std::string_view text) {
  std::vector<Frame> out;
  std::size_t at = 0;
  // Blocks end at a blank line, and a last block without one is still read. For "data: 1\n\ndata:
  // 2", 16 bytes long, the first block ends at 7 and reading resumes at 9; the second search finds
  // nothing, so end becomes 16 and at becomes 18, which stops the loop.
  while (at < text.size()) {
    std::size_t end = text.find("\n\n", at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view block = text.substr(at, end - at);
    at = end + 2;
    Frame frame;
    bool any = false;
    std::size_t line_at = 0;
    while (line_at < block.size()) {
      std::size_t line_end = block.find('\n', line_at);
      if (line_end == std::string_view::npos) line_end = block.size();
      std::string_view line = block.substr(line_at, line_end - line_at);
      line_at = line_end + 1;
      // The prefixes are matched with their space, so the 7 and 6 cut off below are the lengths of
      // "event: " and "data: ". A line written without that space is ignored.
      if (line.starts_with("event: ")) frame.event = std::string(line.substr(7));
      if (line.starts_with("data: ")) {
        any = true;
        auto parsed = core::parse_json(line.substr(6));
        // A later data line in the same block replaces an earlier one; they are not joined. Text
        // such as [DONE] ends up as a JSON string, so callers reading such streams must test
        // is_object before using members.
        frame.data = parsed ? std::move(*parsed) : json::value(json::string(line.substr(6)));
      }
    }
    // A block without a data line, such as a comment, yields no frame, which means front() and
    // back() in the tests speak of blocks that carry data.
    if (any) out.push_back(std::move(frame));
  }
  return out;
}

class Conversion : public RoadTest {
 protected:
  // The order of the arguments matters: the Messages routes in these tests are served by the
  // claude connection, the Gemini and Chat Completions routes by the codex one. Tests point the
  // slot they do not exercise at "/unused", a path with no answer registered.
  void start(GatewayConnection codex, GatewayConnection claude) {
    start_road(std::move(codex), std::move(claude), {kKey});
  }
};

// Requires both token counts to be present and to be whole numbers; null, a string or a value
// parsed as a double fails. The ASSERT lines return from this helper only, so the caller goes on
// after a failure here.
void expect_integer_usage(const json::value& usage, const std::string& where) {
  ASSERT_TRUE(usage.is_object()) << where;
  for (const char* key : {"input_tokens", "output_tokens"}) {
    const json::value* value = usage.get_object().if_contains(key);
    ASSERT_NE(value, nullptr) << where << " lacks " << key;
    EXPECT_TRUE(value->is_int64() || value->is_uint64()) << where << " " << key << ": " << core::write_json(*value);
  }
}

// A valid Messages event stream: message_start first, message_stop last, integer
// usage, and the whole text in text deltas. Returns the streamed text.
std::string check_messages_stream(const std::string& text) {
  auto frames = frames_of(text);
  EXPECT_GE(frames.size(), 2u) << text;
  // GoogleTest's ASSERT macros need a function returning void, so the size is checked with EXPECT
  // and then tested again by hand. Without this return, front() and back() would be called on an
  // empty vector when nothing arrived.
  if (frames.size() < 2) return {};
  EXPECT_EQ(frames.front().event, "message_start") << text;
  EXPECT_EQ(frames.back().event, "message_stop") << text;
  std::string streamed;
  bool delta_seen = false;
  for (const auto& frame : frames) {
    EXPECT_NE(frame.event, "error") << text;
    if (frame.event == "message_start") expect_integer_usage(frame.data.at("message").at("usage"), "message_start");
    if (frame.event == "message_delta") {
      delta_seen = true;
      expect_integer_usage(frame.data.at("usage"), "message_delta");
    }
    // Only text deltas add to the result, so "hel" and "lo" come back as "hello", while a text
    // lost or sent twice shows up in the caller's comparison.
    if (frame.event == "content_block_delta" && core::json_str(frame.data.at("delta"), "type") == "text_delta") {
      streamed += core::json_str(frame.data.at("delta"), "text");
    }
  }
  // The checks on the first and last frames would pass without a message_delta, and its usage
  // check would then never have run, so its presence is required separately.
  EXPECT_TRUE(delta_seen) << text;
  return streamed;
}

// The two bodies differ only in the stream flag, so a difference between the streamed and whole
// results does not stem from the question asked.
const std::string kClaudeStream =
    R"({"model":"m1","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hello"}]})";
const std::string kClaudeWhole = R"({"model":"m1","max_tokens":64,"messages":[{"role":"user","content":"hello"}]})";

// Both arguments are spliced in as raw JSON. A finish reason therefore brings its own quotes, as
// in "\"stop\"", while the default null goes in bare; passing stop without quotes would make the
// chunk invalid JSON.
std::string chat_chunk(const std::string& delta, const std::string& finish = "null") {
  return R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{"index":0,"delta":)" +
         delta + R"(,"finish_reason":)" + finish + "}]}\n\n";
}

// The type is written twice, on the event line and inside the data. The rest is the list of
// further members without outer braces, and it must not be empty because a comma is already
// written before it.
std::string responses_event(const std::string& type, const std::string& rest) {
  return "event: " + type + "\ndata: {\"type\":\"" + type + "\"," + rest + "}\n\n";
}

// The fake sends "hel", holds at a named gate, then sends "lo". A gateway that collected the whole
// upstream answer before converting it could not show a text_delta ahead of the gate, which is how
// live delivery is told apart from a correct but late stream.
TEST_F(Conversion, MessagesClientIsServedLiveAndWholeByChatAndResponsesUpstreams) {
  FakeUpstream fake;
  // The finish reason comes with "lo", but the usage follows in a later chunk whose choices are
  // empty. The conversion must cope with a chunk that has no choice to read, and with token counts
  // that come after the finish.
  auto chat_stream = [](const std::string& gate) {
    return FakeAnswer::chunked(200, "text/event-stream")
        .chunk(chat_chunk(R"({"role":"assistant","content":"hel"})"))
        .wait_for(gate)
        .chunk(chat_chunk(R"({"content":"lo"})", "\"stop\""))
        .chunk(R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m1",)"
               R"("choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})"
               "\n\n")
        .chunk("data: [DONE]\n\n");
  };
  fake.answer("POST", "/chat-stream/chat/completions", chat_stream("chat"));
  // No usage is given here, yet the client's answer is checked for integer token counts further
  // down, so the conversion has to supply numbers itself when the upstream names none.
  fake.answer("POST", "/chat-whole/chat/completions",
              FakeAnswer::json(200, R"({"id":"c2","object":"chat.completion","created":1,"model":"m1",)"
                                    R"("choices":[{"index":0,"message":{"role":"assistant","content":"hello"},)"
                                    R"("finish_reason":"stop"}]})"));
  // The closing event repeats the full text already sent as deltas. Since the client must receive
  // exactly "hello", the conversion may not emit this copy as well. It also lacks usage, which the
  // Messages stream must carry as integers all the same.
  const std::string completed =
      R"("response":{"id":"resp_1","object":"response","status":"completed","model":"m1","output":[{"type":"message",)"
      R"("id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"hello"}]}]})";
  auto responses_stream = [&](const std::string& gate) {
    return FakeAnswer::chunked(200, "text/event-stream")
        .chunk(responses_event("response.created", R"("response":{"id":"resp_1","model":"m1"})"))
        .chunk(responses_event("response.output_text.delta",
                               R"("output_index":0,"content_index":0,"item_id":"msg_1","delta":"hel")"))
        .wait_for(gate)
        .chunk(responses_event("response.output_text.delta",
                               R"("output_index":0,"content_index":0,"item_id":"msg_1","delta":"lo")"))
        .chunk(responses_event("response.completed", completed));
  };
  fake.answer("POST", "/resp-stream/responses", responses_stream("resp"));
  // Same script as the route above under a gate of its own, so releasing one case does not release
  // the other. This one is asked for through /v1/messages instead of the /_qel/claude path.
  fake.answer("POST", "/resp-stream-2/responses", responses_stream("resp-2"));
  fake.answer("POST", "/resp-whole/responses",
              FakeAnswer::json(200, R"({"id":"resp_2","object":"response","status":"completed","model":"m1",)"
                                    R"("output":[{"type":"message","id":"msg_2","role":"assistant",)"
                                    R"("content":[{"type":"output_text","text":"hello"}]}],)"
                                    R"("usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}})"));
  start(connection_to(fake.url("/unused")), connection_to(fake.url("/unused")));

  struct Case {
    std::string base;
    std::string format;
    std::string target;
    std::string gate;
  };
  const std::vector<Case> cases = {
      {"/chat-stream", "chat-completions", "/_qel/claude/v1/messages", "chat"},
      {"/resp-stream", "responses", "/_qel/claude/v1/messages", "resp"},
      {"/resp-stream-2", "responses", "/v1/messages", "resp-2"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.base + " " + item.target);
    {
      // The connection is swapped in the running gateway, before the request is sent, so one start
      // serves all cases. The format picks the protocol spoken upstream and with it the path,
      // /chat/completions or /responses, added to the base.
      harness.runtime()->context->update([&](GatewayContext& live) { live.claude_connection = connection_to(fake.url(item.base), item.format); });
    }
    Streamed got = stream_through(harness.port(), fake, item.target, kClaudeStream, "text_delta", item.gate);
    // A failed ASSERT inside the loop ends the whole test, so the cases after it do not run;
    // SCOPED_TRACE names the one that failed.
    ASSERT_EQ(got.status, 200u) << got.whole;
    EXPECT_TRUE(got.marker_before_gate) << got.early;
    EXPECT_NE(got.early.find("hel"), std::string::npos) << got.early;
    EXPECT_EQ(check_messages_stream(got.whole), "hello") << got.whole;
  }

  for (const auto& [base, format] : std::vector<std::pair<std::string, std::string>>{
           {"/chat-whole", "chat-completions"}, {"/resp-whole", "responses"}}) {
    SCOPED_TRACE(base);
    {
      harness.runtime()->context->update([&](GatewayContext& live) { live.claude_connection = connection_to(fake.url(base), format); });
    }
    Reply reply = send(harness.port(), "POST", "/_qel/claude/v1/messages", kClaudeWhole,
                       {{"content-type", "application/json"}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto answer = core::parse_json(reply.body);
    ASSERT_TRUE(answer) << reply.body;
    EXPECT_EQ(core::json_str(*answer, "type"), "message") << reply.body;
    EXPECT_EQ(core::json_str(*answer, "role"), "assistant") << reply.body;
    // This covers two origins of the counts: the Responses answer carries 5 and 2, the Chat answer
    // none. Only presence and integer type are checked, not the values.
    expect_integer_usage(answer->at("usage"), reply.body);
    const json::array& content = answer->at("content").as_array();
    ASSERT_FALSE(content.empty()) << reply.body;
    EXPECT_EQ(core::json_str(content[0], "text"), "hello") << reply.body;
  }
}

// The upstream waits at a gate this test does not open, so the answer is still unfinished when the
// gateway is stopped. The client must then see the stream closed in order, with an error event in
// the place of message_stop.
TEST_F(Conversion, GatewayStopEndsALiveMessagesStreamWithOneErrorEvent) {
  FakeUpstream fake;
  fake.answer("POST", "/v1/chat/completions",
              FakeAnswer::chunked(200, "text/event-stream")
                  .chunk(chat_chunk(R"({"role":"assistant","content":"hel"})"))
                  .wait_for("never")
                  .chunk("data: [DONE]\n\n"));
  harness.input().server_stop_wait = 60s;
  start(connection_to(fake.url("/unused")), connection_to(fake.url("/v1"), "chat-completions"));

  // The stop comes only after a text delta has reached the client. By then the 200 status is
  // already sent and cannot be changed, so an error event inside the stream is the remaining way
  // to report the failure.
  StoppedStream stopped =
      stream_then_stop(harness, "/_qel/claude/v1/messages", kClaudeStream, [](const std::string& received) {
        return received.find("text_delta") != std::string::npos;
      });
  const std::string& received = stopped.received;
  EXPECT_TRUE(stopped.clean_end);
  auto frames = frames_of(received);
  ASSERT_FALSE(frames.empty()) << received;
  EXPECT_EQ(frames.front().event, "message_start") << received;
  EXPECT_EQ(frames.back().event, "error") << received;
  // The last frame is already known to be an error; counting them rules out a second one earlier
  // in the stream.
  int errors = 0;
  for (const auto& frame : frames) errors += frame.event == "error" ? 1 : 0;
  EXPECT_EQ(errors, 1) << received;
}

// A Responses stream with two function calls, built once at start-up and shared by the Gemini and
// Chat tests. Each call's arguments appear three times, in the delta, in the done item and in the
// completed response, so a converter that passed on more than one of them would give the client
// duplicates.
const std::string kFunctionCalls = [] {
  std::string out = responses_event("response.created", R"("response":{"id":"resp_f","model":"m1"})");
  const std::vector<std::pair<std::string, std::string>> calls = {{"1", "Oslo"}, {"2", "Rome"}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The output index counts from 0 while the ids count from 1: the first pass gives output_index
    // 0 with fc_1, call_1 and Oslo, the second output_index 1 with fc_2, call_2 and Rome.
    const auto& [n, city] = calls[i];
    std::string index = std::to_string(i);
    // The backslashes are meant to stay in the text: arguments are a JSON string inside JSON, so
    // {\"city\":\"Oslo\"} on the wire reads as {"city":"Oslo"} once the outer document is parsed.
    std::string args = R"({\"city\":\")" + city + R"(\"})";
    out += responses_event("response.output_item.added",
                           R"("output_index":)" + index + R"(,"item":{"type":"function_call","id":"fc_)" + n +
                               R"(","call_id":"call_)" + n + R"(","name":"get_weather","arguments":""})");
    out += responses_event("response.function_call_arguments.delta",
                           R"("output_index":)" + index + R"(,"item_id":"fc_)" + n + R"(","delta":")" + args + "\"");
    out += responses_event("response.output_item.done",
                           R"("output_index":)" + index + R"(,"item":{"type":"function_call","id":"fc_)" + n +
                               R"(","call_id":"call_)" + n + R"(","name":"get_weather","arguments":")" + args +
                               R"(","status":"completed"})");
  }
  out += responses_event(
      "response.completed",
      R"("response":{"id":"resp_f","object":"response","status":"completed","model":"m1","output":[)"
      R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"get_weather","arguments":"{\"city\":\"Oslo\"}","status":"completed"},)"
      R"({"type":"function_call","id":"fc_2","call_id":"call_2","name":"get_weather","arguments":"{\"city\":\"Rome\"}","status":"completed"}],)"
      R"("usage":{"input_tokens":3,"output_tokens":4,"total_tokens":7}})");
  return out;
}();

const std::string kFunctionCallAnswer =
    R"({"id":"resp_g","object":"response","status":"completed","model":"m1","output":[)"
    R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"get_weather","arguments":"{\"city\":\"Oslo\"}","status":"completed"}],)"
    R"("usage":{"input_tokens":3,"output_tokens":4,"total_tokens":7}})";

// The codex connection points first at the streamed answer and is then swapped for the whole one,
// with the same request body sent to both Gemini methods. Arguments that come as a string upstream
// must reach this client as an object under args.
TEST_F(Conversion, GeminiClientGetsToolCallsFromAResponsesUpstream) {
  FakeUpstream fake;
  fake.answer("POST", "/stream/responses", FakeAnswer::text(200, "text/event-stream", kFunctionCalls));
  fake.answer("POST", "/whole/responses", FakeAnswer::json(200, kFunctionCallAnswer));
  start(connection_to(fake.url("/stream")), connection_to(fake.url("/unused")));

  const std::string request =
      R"({"contents":[{"role":"user","parts":[{"text":"weather?"}]}],)"
      R"("tools":[{"functionDeclarations":[{"name":"get_weather","parameters":{"type":"object",)"
      R"("properties":{"city":{"type":"string"}}}}]}]})";
  Reply streamed = send(harness.port(), "POST", "/v1beta/models/m1:streamGenerateContent?alt=sse", request,
                        {{"content-type", "application/json"}});
  ASSERT_EQ(streamed.status, 200u) << streamed.body;
  EXPECT_NE(streamed.header("content-type").find("text/event-stream"), std::string::npos);
  std::vector<std::string> cities;
  for (const auto& frame : frames_of(streamed.body)) {
    // Stricter than the Chat test: each data line must be a JSON object, so a [DONE] line would
    // fail a Gemini stream.
    ASSERT_TRUE(frame.data.is_object()) << streamed.body;
    ASSERT_FALSE(frame.data.get_object().contains("error")) << streamed.body;
    const json::value* candidates = frame.data.get_object().if_contains("candidates");
    if (!candidates) continue;
    for (const auto& part : candidates->at(0).at("content").at("parts").as_array()) {
      if (const json::value* call = part.get_object().if_contains("functionCall")) {
        EXPECT_EQ(core::json_str(*call, "name"), "get_weather") << streamed.body;
        cities.push_back(core::json_str(call->at("args"), "city"));
      }
    }
  }
  // Comparing the whole list checks order and number as well as content; a call reported twice
  // would give a third entry.
  EXPECT_EQ(cities, (std::vector<std::string>{"Oslo", "Rome"})) << streamed.body;

  {
    harness.runtime()->context->update([&](GatewayContext& live) { live.codex_connection = connection_to(fake.url("/whole")); });
  }
  Reply whole = send(harness.port(), "POST", "/v1beta/models/m1:generateContent", request,
                     {{"content-type", "application/json"}});
  ASSERT_EQ(whole.status, 200u) << whole.body;
  auto answer = core::parse_json(whole.body);
  ASSERT_TRUE(answer) << whole.body;
  const json::value& part = answer->at("candidates").at(0).at("content").at("parts").at(0);
  ASSERT_TRUE(part.get_object().contains("functionCall")) << whole.body;
  EXPECT_EQ(core::json_str(part.at("functionCall"), "name"), "get_weather");
  EXPECT_EQ(core::json_str(part.at("functionCall").at("args"), "city"), "Oslo");
}

// A call the answer ends in is waited for until the client resends its history
// with the result: for a Chat client whose upstream speaks Chat (its body passed
// through) and for Messages and Responses clients converted for it, with the body
// sent upstream as the conversion writes it.
TEST_F(Conversion, ClientsOfAChatUpstreamSettleTheirToolCallsByResendingTheirHistory) {
  // The fake gives this same answer to the first request and to the resent history, so the second
  // answer again ends in a call that waits for its result.
  const std::string chat_call =
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"m1","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
      R"("function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}]},"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})";
  FakeUpstream fake;
  fake.answer("POST", "/v1/chat/completions", FakeAnswer::json(200, chat_call));
  start(connection_to(fake.url("/v1"), "chat-completions"), connection_to(fake.url("/v1"), "chat-completions"));
  RequestActivity& activity = *harness.runtime()->activity;
  // Polls because the count may change only after the client has its reply. It gives up after 500
  // steps of 10 ms, about five seconds, and returns the count as it then stands, so a failed
  // comparison prints the real value.
  auto waiting_becomes = [&](std::uint64_t count) {
    for (int i = 0; i < 500 && waiting_tool_count(activity) != count; ++i) std::this_thread::sleep_for(10ms);
    return waiting_tool_count(activity);
  };
  const std::string pad(2048, 'w');
  struct Case {
    std::string name;
    std::string target;
    std::string first;
    // Builds the second body from the answer the client really received, so the history sent back
    // holds the converted call and not a fixed copy of it.
    std::function<std::string(const json::value& answer)> resend;
    std::string upstream_resend;  // the second body as the upstream receives it; empty: as the client sent it
  };
  const std::vector<Case> cases{
      {"chat", "/v1/chat/completions",
       R"({"model":"m1","messages":[{"role":"user","content":"weather? )" + pad + R"("}]})",
       [&](const json::value& answer) {
         const json::value& message = answer.at("choices").at(0).at("message");
         return R"({"model":"m1","messages":[{"role":"user","content":"weather? )" + pad + R"("},)" +
                core::write_json(message) + R"(,{"role":"tool","tool_call_id":"call_1","content":"sunny"}]})";
       },
       ""},
      {"messages", "/_qel/claude/v1/messages",
       R"({"model":"m1","max_tokens":64,"messages":[{"role":"user","content":"weather? )" + pad + R"("}]})",
       [&](const json::value& answer) {
         // The tool result must name the id of the tool_use block in the converted answer. It is
         // read from there, and the expected upstream body shows that it has to turn back into
         // call_1.
         const std::string id = core::json_str(answer.at("content").at(0), "id");
         return R"({"model":"m1","max_tokens":64,"messages":[{"role":"user","content":"weather? )" + pad +
                R"("},{"role":"assistant","content":)" + core::write_json(answer.at("content")) +
                R"(},{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
                R"(","content":"sunny"}]}]})";
       },
       R"({"max_tokens":64,"messages":[{"content":[{"text":"weather? )" + pad +
           R"(","type":"text"}],"role":"user"},{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":)"
           R"("{\"city\":\"Oslo\"}","name":"get_weather"},"id":"call_1","type":"function"}]},)"
           R"({"content":"sunny","role":"tool","tool_call_id":"call_1"}],"model":"m1","stream":false})"},
      {"responses", "/v1/responses",
       R"({"model":"m1","input":[{"type":"message","role":"user","content":"weather? )" + pad + R"("}]})",
       [&](const json::value& answer) {
         return R"({"model":"m1","input":[{"type":"message","role":"user","content":"weather? )" + pad + R"("},)" +
                core::write_json(answer.at("output").at(0)) +
                R"(,{"type":"function_call_output","call_id":"call_1","output":"sunny"}]})";
       },
       R"({"messages":[{"content":"weather? )" + pad + R"(","role":"user"},{"content":null,"role":"assistant",)"
           R"("tool_calls":[{"function":{"arguments":"{\"city\":\"Oslo\"}","name":"get_weather"},"id":"call_1",)"
           R"("type":"function"}]},{"content":"sunny","role":"tool","tool_call_id":"call_1"}],"model":"m1"})"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    // Twice, so that the second round meets the history remembered.
    for (int round = 0; round < 2; ++round) {
      // The count is taken anew each round because the second call of the round before is left
      // waiting. Starting from 0, round one goes to 1, falls when the history settles that call,
      // and returns to 1 with the new one; round two then starts from 1 and expects 2.
      const std::uint64_t before = waiting_tool_count(activity);
      Reply first = send(harness.port(), "POST", entry.target, entry.first, {{"content-type", "application/json"}});
      ASSERT_EQ(first.status, 200u) << first.body;
      EXPECT_EQ(waiting_becomes(before + 1), before + 1) << first.body;
      auto answer = core::parse_json(first.body);
      ASSERT_TRUE(answer) << first.body;
      const std::string resent = entry.resend(*answer);
      Reply second = send(harness.port(), "POST", entry.target, resent, {{"content-type", "application/json"}});
      ASSERT_EQ(second.status, 200u) << second.body;
      const auto received = fake.requests();
      ASSERT_FALSE(received.empty());
      // Requests are sent one after another, so the last one recorded is the resent history. The
      // bodies are compared as text, which makes member order and spacing count: a change in how
      // the conversion orders its members, or whether it writes "stream":false, fails here even if
      // the JSON means the same.
      EXPECT_EQ(received.back().body,
                entry.upstream_resend.empty() ? resent : entry.upstream_resend);
      // The resent history answered the first call; the second answer waits anew.
      EXPECT_EQ(waiting_becomes(before + 1), before + 1);
    }
  }
}

// Chat clients join argument fragments by index, and a fragment may come without an id. The test
// therefore gathers indexes by id and arguments by index, then links the two to see that each
// call's text is complete and unmixed.
TEST_F(Conversion, ChatClientStreamGivesEachToolCallItsOwnIndexAndStartsWithTheRole) {
  FakeUpstream fake;
  fake.answer("POST", "/v1/responses", FakeAnswer::text(200, "text/event-stream", kFunctionCalls));
  start(connection_to(fake.url("/v1")), connection_to(fake.url("/unused")));

  Reply streamed = send(harness.port(), "POST", "/v1/chat/completions",
                        R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"weather?"}],)"
                        R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":)"
                        R"({"type":"object","properties":{"city":{"type":"string"}}}}}]})",
                        {{"content-type", "application/json"}});
  ASSERT_EQ(streamed.status, 200u) << streamed.body;
  auto frames = frames_of(streamed.body);
  ASSERT_FALSE(frames.empty()) << streamed.body;
  ASSERT_TRUE(frames[0].data.is_object()) << streamed.body;
  EXPECT_EQ(core::json_str(frames[0].data.at("choices").at(0).at("delta"), "role"), "assistant") << streamed.body;

  std::map<std::string, std::set<std::int64_t>> indexes_by_id;
  std::map<std::int64_t, std::string> arguments_by_index;
  std::int64_t last_index = -1;
  for (const auto& frame : frames) {
    if (!frame.data.is_object()) continue;  // [DONE]
    const json::array& choices = frame.data.at("choices").as_array();
    // A chunk may have no choices, as one carrying only usage does, and reading choices[0] would
    // then be out of bounds.
    if (choices.empty()) continue;
    const json::value* calls = choices[0].at("delta").get_object().if_contains("tool_calls");
    if (!calls) continue;
    for (const auto& call : calls->as_array()) {
      std::int64_t index = call.at("index").to_number<std::int64_t>();
      if (const json::value* id = call.get_object().if_contains("id")) {
        // A set keeps every index seen for an id, so a call whose index changes midway shows up as
        // a size above 1.
        indexes_by_id[std::string(id->as_string())].insert(index);
      }
      last_index = index;
      if (const json::value* function = call.get_object().if_contains("function")) {
        arguments_by_index[last_index] += core::json_str(*function, "arguments");
      }
    }
  }
  // These sizes must hold before begin() is dereferenced below: operator[] creates an empty set
  // for a missing id, and reading its first element would be undefined behaviour.
  ASSERT_EQ(indexes_by_id.size(), 2u) << streamed.body;
  ASSERT_EQ(indexes_by_id["call_1"].size(), 1u) << streamed.body;
  ASSERT_EQ(indexes_by_id["call_2"].size(), 1u) << streamed.body;
  std::int64_t first = *indexes_by_id["call_1"].begin();
  std::int64_t second = *indexes_by_id["call_2"].begin();
  EXPECT_NE(first, second) << streamed.body;
  // Exact text shows that the fragments were joined once. Had the copy in the done item been
  // forwarded too, this would hold the object twice; had both calls shared an index, it would hold
  // Oslo and Rome together.
  EXPECT_EQ(arguments_by_index[first], R"({"city":"Oslo"})") << streamed.body;
  EXPECT_EQ(arguments_by_index[second], R"({"city":"Rome"})") << streamed.body;
}

}  // namespace
}  // namespace qv::gateway::test
