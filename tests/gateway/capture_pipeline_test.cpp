// What a request through a running gateway leaves in the trace store: the
// upstream answer as it arrived, chunk by chunk, and the answer the client
// actually received.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "gateway_harness.hpp"
#include "support/fake_upstream.hpp"
#include "traces/content_store.hpp"
#include "traces/messages.hpp"
#include "traces/response_capture.hpp"
#include "traces/session_files.hpp"

namespace qv::gateway::test {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;

constexpr const char* kKey = "sk-capture-secret-0123456789";

const std::string kAnswer =
    R"({"id":"resp_c","object":"response","status":"completed","model":"m1","output":[{"type":"message",)"
    R"("id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"hello there"}]}],)"
    R"("usage":{"input_tokens":3,"output_tokens":2,"total_tokens":5}})";

const std::vector<std::string> kEvents = {
    "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_s\"}}\n\n",
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n",
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":" + kAnswer + "}\n\n",
};

class CapturePipeline : public RoadTest {
 protected:
  void start(const FakeUpstream& fake) {
    start_road(api_key_connection("conn-1", fake.url("/v1"), kKey), std::nullopt, {kKey});
  }
};

std::uint64_t count_of(const json::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return 0;
}

TEST_F(CapturePipeline, StreamedEventsKeepTheTimesTheyArrivedAt) {
  FakeUpstream fake;
  fake.answer("POST", "/v1/responses", FakeAnswer::sse(kEvents, 300ms));
  start(fake);

  Reply reply = send(harness.port(), "POST", "/v1/responses", R"({"model":"m1","stream":true,"input":"hi"})",
                     {{"content-type", "application/json"}});
  ASSERT_EQ(reply.status, 200u);

  auto records = harness.trace_records(1);
  ASSERT_EQ(records.size(), 1u);
  const json::array& events = records[0].at("sse").at("events").as_array();
  ASSERT_EQ(events.size(), 3u) << core::write_json(records[0].at("sse"));
  const std::uint64_t first = count_of(events[0].at("timestampMs"));
  const std::uint64_t last = count_of(events[2].at("timestampMs"));
  // Sent 600 ms apart in all; a loaded machine may hand one event over late,
  // which shortens a gap but cannot make the times equal, as a record that
  // stamped every event with its storing time would.
  EXPECT_GE(last, first + 400) << core::write_json(records[0].at("sse"));
  const std::uint64_t middle = count_of(events[1].at("timestampMs"));
  EXPECT_GT(middle, first);
  EXPECT_LT(middle, last);
}

TEST_F(CapturePipeline, AnAnswerPastTheCaptureLimitIsRecordedAsCut) {
  // One JSON answer of 33 MiB: the client gets all of it, the record says it was cut.
  const std::string filler(33u << 20, 'x');
  const std::string big = R"({"id":"resp_big","object":"response","status":"completed","output":[],"note":")" + filler +
                          R"("})";
  FakeUpstream fake;
  fake.answer("POST", "/v1/responses", FakeAnswer::json(200, big));
  start(fake);

  Reply reply = send(harness.port(), "POST", "/v1/responses", R"({"model":"m1","input":"hi"})",
                     {{"content-type", "application/json"}});
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body.size(), big.size());

  auto records = harness.trace_records(1);
  ASSERT_EQ(records.size(), 1u);
  const json::object& record = records[0];
  ASSERT_TRUE(record.contains("error"));
  EXPECT_EQ(record.at("error"), json::value(traces::msg::kClientBodyTruncated));
  EXPECT_EQ(record.at("response").at("bodyTruncated"), json::value(true));
  EXPECT_EQ(record.at("response").at("forwardedToClient"), json::value(true));
}

TEST_F(CapturePipeline, AChatClientsRecordHoldsTheChatCompletionItReceived) {
  FakeUpstream fake;
  fake.answer("POST", "/v1/responses", FakeAnswer::json(200, kAnswer).header("x-request-id", "req-7"));
  start(fake);

  Reply reply = send(harness.port(), "POST", "/v1/chat/completions",
                     R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})",
                     {{"content-type", "application/json"}, {"authorization", "Bearer client-own-token"}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto received = core::parse_json(reply.body);
  ASSERT_TRUE(received) << reply.body;
  ASSERT_EQ(core::json_str(*received, "object"), "chat.completion") << reply.body;

  auto records = harness.trace_records(1);
  ASSERT_EQ(records.size(), 1u);
  const json::object& record = records[0];
  const json::object& response = record.at("response").as_object();
  EXPECT_EQ(response.at("body"), *received);
  EXPECT_EQ(response.at("rawBody"), json::value(reply.body));
  EXPECT_EQ(response.at("forwardedToClient"), json::value(true));
  EXPECT_EQ(response.at("bodyFormat"), json::value("wire"));
  EXPECT_EQ(response.at("bodyEnded"), json::value(true));
  EXPECT_EQ(response.at("statusCode"), json::value(200));
  EXPECT_EQ(core::json_str(response.at("headers"), "x-request-id"), "req-7");
  EXPECT_FALSE(response.at("headers").as_object().contains("authorization"));
  // The Responses answer it was converted from is kept beside it.
  EXPECT_EQ(core::json_str(record.at("intermediateResponse").at("body"), "id"), "resp_c");
  EXPECT_EQ(core::write_json(record).find("client-own-token"), std::string::npos);
}

// The record takes the bodies over on every answer road (a whole answer converted,
// a stream converted live, an answer relayed as it came): it keeps the client's body
// as the client sent it and the upstream's as the upstream received it, and tells
// whether the two differ; a stream converted live names the client's model.
TEST_F(CapturePipeline, AStreamOfOneLargeLineArrivesAndIsRecordedWhole) {
  // One text delta of 6 MiB, sent on in pieces: the client receives the stream
  // byte for byte, and the record keeps it as received and as relayed, the event
  // in both its forms, and an answer that was read to its end.
  std::string text;
  while (text.size() < (6u << 20)) text += "The gateway relays the answer and records it. ";
  const std::string delta = R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,)"
                            R"("content_index":0,"delta":")" + text + R"("})";
  const std::string line = "event: response.output_text.delta\ndata: " + delta + "\n\n";
  const std::string head =
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_s\"}}\n\n";
  const std::string tail = "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":" +
                           kAnswer + "}\n\n";
  FakeAnswer answer = FakeAnswer::chunked(200, "text/event-stream").chunk(head);
  for (std::size_t at = 0; at < line.size(); at += 1u << 20) answer.chunk(line.substr(at, 1u << 20));
  answer.chunk(tail);
  FakeUpstream fake;
  fake.answer("POST", "/v1/responses", std::move(answer));
  start(fake);

  Reply reply = send(harness.port(), "POST", "/v1/responses", R"({"model":"m1","stream":true,"input":"hi"})",
                     {{"content-type", "application/json"}});
  ASSERT_EQ(reply.status, 200u);
  const std::string stream = head + line + tail;
  ASSERT_EQ(reply.body.size(), stream.size());
  EXPECT_TRUE(reply.body == stream);

  ASSERT_EQ(harness.trace_records(1).size(), 1u);
  std::vector<json::value> records;
  for (const auto& entry : std::filesystem::directory_iterator(harness.input().trace_folder)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("session-") || !name.ends_with(".jsonl")) continue;
    std::ifstream in(entry.path());
    for (std::string text_line; std::getline(in, text_line);) {
      auto parsed = core::parse_json(text_line);
      ASSERT_TRUE(parsed);
      auto resolved = traces::resolve_trace_content(entry.path(), *parsed);
      ASSERT_TRUE(resolved) << resolved.error();
      records.push_back(std::move(*resolved));
    }
  }
  ASSERT_EQ(records.size(), 1u);
  const json::object& record = records[0].as_object();
  EXPECT_FALSE(record.contains("error")) << core::write_json(record.at("error"));
  EXPECT_TRUE(record.at("upstream").at("rawBody") == json::value(stream));
  EXPECT_TRUE(record.at("response").at("rawBody") == json::value(stream));
  EXPECT_EQ(record.at("response").at("protocolEnded"), json::value(true));
  EXPECT_EQ(record.at("upstream").at("body").at("id"), json::value("resp_c"));
  const json::array& events = record.at("sse").at("events").as_array();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[1].at("data") == json::value(delta));
  EXPECT_TRUE(events[1].at("json").at("delta") == json::value(text));
}

TEST_F(CapturePipeline, EachAnswerRoadRecordsTheBodiesAsReceivedAndSent) {
  FakeUpstream fake;
  fake.answer("POST", "/whole/chat/completions",
              FakeAnswer::json(200, R"({"id":"c2","object":"chat.completion","created":1,"model":"up-model",)"
                                    R"("choices":[{"index":0,"message":{"role":"assistant","content":"hello"},)"
                                    R"("finish_reason":"stop"}]})"));
  fake.answer("POST", "/live/chat/completions",
              FakeAnswer::chunked(200, "text/event-stream")
                  .chunk(R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"up-model",)"
                         R"("choices":[{"index":0,"delta":{"role":"assistant","content":"hello"},"finish_reason":"stop"}]})"
                         "\n\n")
                  .chunk("data: [DONE]\n\n"));
  fake.answer("POST", "/same/responses", FakeAnswer::json(200, kAnswer));
  fake.answer("POST", "/anthropic/v1/messages",
              FakeAnswer::json(200, R"({"id":"msg_1","type":"message","role":"assistant","model":"up-model",)"
                                    R"("content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn",)"
                                    R"("usage":{"input_tokens":3,"output_tokens":1}})"));
  start(fake);

  struct Case {
    const char* name;
    const char* base;
    const char* format;
    bool claude;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Responses client, whole Chat answer", "/whole", "chat-completions", false, "/v1/responses",
       R"({"model":"gpt-client","input":"case one"})"},
      {"Responses client, Chat stream converted live", "/live", "chat-completions", false, "/v1/responses",
       R"({"model":"gpt-client","stream":true,"input":"case two"})"},
      {"Messages client, whole Chat answer", "/whole", "chat-completions", true, "/_qel/claude/v1/messages",
       R"({"model":"claude-client","max_tokens":64,"messages":[{"role":"user","content":"case three"}]})"},
      {"Messages client with a tool call answered, whole Chat answer", "/whole", "chat-completions", true,
       "/_qel/claude/v1/messages",
       R"({"model":"claude-client","max_tokens":64,"messages":[{"role":"user","content":"case seven"},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"ls","input":{"d":"/"}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a b"}]}]})"},
      {"Messages client, Messages answer relayed", "/anthropic", "anthropic-messages", true,
       "/_qel/claude/v1/messages",
       R"({"model":"claude-client","max_tokens":64,"messages":[{"role":"user","content":"case eight"},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t2","name":"ls","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"c"}]}]})"},
      {"Responses client, Responses answer relayed", "/same", "responses", false, "/v1/responses",
       R"({"model":"m1","input":"case four"})"},
      {"Responses client with another service's reasoning, Responses answer relayed", "/same", "responses", false,
       "/v1/responses",
       R"({"model":"m1","input":[{"type":"reasoning","summary":[{"type":"summary_text","text":"thought"}]},)"
       R"({"role":"user","content":"case nine"}]})"},
      {"Chat client, Chat answer relayed", "/whole", "chat-completions", false, "/v1/chat/completions",
       R"({"model":"gpt-client","messages":[{"role":"user","content":"case five"}]})"},
      {"Chat client, Chat stream relayed", "/live", "chat-completions", false, "/v1/chat/completions",
       R"({"model":"gpt-client","stream":true,"messages":[{"role":"user","content":"case six"}]})"},
  };
  std::size_t done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness.runtime()->context->update([&](GatewayContext& live) {
      GatewayConnection connection = api_key_connection("conn-1", fake.url(c.base), kKey, c.format);
      if (c.claude) {
        live.claude_connection = connection;
      } else {
        live.codex_connection = connection;
      }
    });
    const std::size_t before = fake.requests().size();
    Reply reply = send(harness.port(), "POST", c.target, c.body, {{"content-type", "application/json"}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    ++done;
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const json::value client = json::parse(c.body);
    const json::value sent = json::parse(requests.back().body);
    if (std::string(c.name).find("live") != std::string::npos) {
      const std::size_t created = reply.body.find("response.created");
      ASSERT_NE(created, std::string::npos) << reply.body;
      const std::size_t data = reply.body.find("data: ", created);
      auto event = core::parse_json(reply.body.substr(data + 6, reply.body.find('\n', data) - data - 6));
      ASSERT_TRUE(event) << reply.body;
      EXPECT_EQ(event->at("response").at("model"), "gpt-client") << reply.body;
    }

    const json::object* record = nullptr;
    const auto records = harness.trace_records(done);
    for (const auto& candidate : records) {
      if (candidate.at("request").at("body") == client) record = &candidate;
    }
    ASSERT_NE(record, nullptr);
    // Another service's reasoning goes on as an assistant message of its texts.
    if (std::string(c.name).find("another service") != std::string::npos) {
      EXPECT_EQ(sent.at("input").at(0).at("type"), "message") << requests.back().body;
    }
    EXPECT_EQ(record->at("upstream").at("requestBody"), sent);
    EXPECT_EQ(record->at("contextChanges").at("transformed"), json::value(sent != client));
    EXPECT_EQ(record->at("request").at("clientModel"), client.at("model"));
    // A Chat body passed through is the same body in every place the record keeps it.
    if (std::string(c.name).starts_with("Chat client")) {
      EXPECT_EQ(sent, client);
      EXPECT_EQ(record->at("normalizedRequest"), client);
    }
  }
}

// A Chat stream passed through is recorded with the body it sent even when the
// client leaves before the answer's end: the record is then finished unfinished.
TEST_F(CapturePipeline, AChatStreamTheClientLeftKeepsTheBodySentUpstream) {
  FakeUpstream fake;
  fake.answer("POST", "/v1/chat/completions",
              FakeAnswer::chunked(200, "text/event-stream")
                  .chunk(R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"up-model",)"
                         R"("choices":[{"index":0,"delta":{"role":"assistant","content":"he"}}]})"
                         "\n\n")
                  .wait_for("client-gone")
                  .chunk(R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"up-model",)"
                         R"("choices":[{"index":0,"delta":{"content":"llo"},"finish_reason":"stop"}]})"
                         "\n\n")
                  .chunk("data: [DONE]\n\n"));
  start_road(api_key_connection("conn-1", fake.url("/v1"), kKey, "chat-completions"), std::nullopt, {kKey});
  const std::string body =
      R"({"model":"gpt-client","stream":true,"messages":[{"role":"user","content":"left early"}]})";

  asio::io_context io;
  std::string first;
  auto done = asio::co_spawn(
      io,
      [&]() -> net::Awaitable<void> {
        net::HttpClient client(co_await asio::this_coro::executor, {});
        auto response =
            co_await client.send(json_post("http://127.0.0.1:" + std::to_string(harness.port()) + "/v1/chat/completions", body));
        if (!response) co_return;
        auto chunk = co_await response->read_chunk();
        if (chunk) first = *chunk;
      },
      asio::use_future);
  io.run();
  done.get();
  ASSERT_NE(first.find("\"he\""), std::string::npos) << first;
  // The client and its connection are gone; the rest of the answer finds nobody.
  fake.open_gate("client-gone");

  const auto records = harness.trace_records(1);
  ASSERT_EQ(records.size(), 1u);
  const json::value sent = json::parse(body);
  EXPECT_EQ(records[0].at("request").at("body"), sent);
  EXPECT_EQ(records[0].at("upstream").at("requestBody"), sent);
  EXPECT_EQ(records[0].at("contextChanges").at("transformed"), false);
}

TEST_F(CapturePipeline, AnUpstreamErrorThatEchoesTheKeyIsStoredRedacted) {
  FakeUpstream fake;
  const std::string echoed = std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey + R"("}})";
  fake.answer("POST", "/v1/responses", FakeAnswer::json(401, echoed));
  start(fake);

  Reply reply = send(harness.port(), "POST", "/v1/responses", R"({"model":"m1","input":"hi"})",
                     {{"content-type", "application/json"}});
  ASSERT_EQ(reply.status, 401u) << reply.body;

  auto records = harness.trace_records(1);
  ASSERT_EQ(records.size(), 1u);
  const std::string stored = core::write_json(records[0]);
  EXPECT_EQ(stored.find(kKey), std::string::npos) << stored;
  EXPECT_NE(stored.find("Incorrect API key provided"), std::string::npos) << stored;
  EXPECT_FALSE(records[0].contains(traces::kRecordCredentialsKey));
}

}  // namespace
}  // namespace qv::gateway::test
