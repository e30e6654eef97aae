// The road of a model request through a running gateway to a fake upstream on
// 127.0.0.1 and back: credentials, live relay, errors, conversion, the program.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "gateway/upstream_road.hpp"
#include "gateway_harness.hpp"
#include "net/http_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::gateway::test {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;

// One fixed key, so that tests can demand it in the upstream's Authorization header and search for
// it in everything the gateway saves.
constexpr const char* kKey = "sk-road-secret-0123456789";

// A complete Responses stream in three events, each closed by the blank line that ends an event.
// The last one carries the whole answer, from which the gateway can take the final body. Tests
// pick events by index or join them to get the expected stream.
const std::vector<std::string> kEvents = {
    "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\"}}\n\n",
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n",
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\","
    "\"object\":\"response\",\"status\":\"completed\",\"model\":\"m1\",\"output\":[{\"type\":\"message\","
    "\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"hi\"}]}]}}\n\n",
};

// An empty format leaves the upstream on the Responses protocol, so requests go to base_url +
// "/responses"; "chat-completions" sends them to "/chat/completions" and makes the gateway convert
// both ways.
GatewayConnection connection_to(const std::string& base_url, const std::string& format = "") {
  return api_key_connection("conn-1", base_url, kKey, format);
}

class Road : public RoadTest {
 protected:
  // Fills only the first of the two connection slots. The connection holds the fake's URL, so the
  // fake has to exist before this is called.
  void start(GatewayConnection connection) { start_road(std::move(connection), std::nullopt, {kKey}); }
};

// Compared byte for byte with what the upstream receives, so its spacing and key order matter.
const std::string kStreamRequest = R"({"model":"m1","stream":true,"input":"hello"})";

// Proves live relaying with a gate: the fake sends the second event only after the client has read
// the first in full. A gateway that collected the answer before passing it on would leave both
// sides waiting.
TEST_F(Road, StreamedResponsesArriveLiveAndUnchangedWithTheConnectionKey) {
  FakeUpstream fake;
  fake.answer("POST", "/v1/responses",
              FakeAnswer::chunked(200, "text/event-stream")
                  .chunk(kEvents[0])
                  .wait_for("rest")
                  .chunk(kEvents[1])
                  .chunk(kEvents[2]));
  start(connection_to(fake.url("/v1")));

  // The first event must come through while the fake still holds the rest back.
  std::string first;
  std::string whole;
  int status = 0;
  asio::io_context io;
  // The coroutine writes to locals of this test by reference. That works because io.run() returns
  // only when the coroutine has finished, and done.get() then rethrows an exception it may have
  // ended with.
  auto done = asio::co_spawn(
      io,
      [&]() -> net::Awaitable<void> {
        net::HttpClient client(co_await asio::this_coro::executor, {});
        net::HttpRequest request = json_post(gateway_url("/v1/responses"), kStreamRequest);
        // Credentials and account headers of the client's own. None of their values may reach the
        // upstream, whose Authorization must hold the connection's key instead.
        request.headers.insert(request.headers.end(), {{"authorization", "Bearer client-own-token"},
                                                       {"cookie", "session=client-cookie"},
                                                       {"chatgpt-account-id", "acct-1"},
                                                       {"openai-organization", "org-1"}});
        auto response = co_await client.send(std::move(request));
        if (!response) co_return;
        status = response->status();
        // A chunk may carry only part of an event, so pieces are joined until the blank line
        // arrives. An error or an early end leaves the coroutine, and the checks after io.run()
        // then fail on the incomplete text.
        while (first.find("\n\n") == std::string::npos) {
          auto chunk = co_await response->read_chunk();
          if (!chunk || chunk->empty()) co_return;
          first += *chunk;
        }
        // Opened only now, with the first event complete, so nothing of the later events can be in
        // first.
        fake.open_gate("rest");
        whole = first;
        while (true) {
          auto chunk = co_await response->read_chunk();
          if (!chunk || chunk->empty()) break;
          whole += *chunk;
        }
      },
      asio::use_future);
  io.run();
  done.get();

  EXPECT_EQ(status, 200);
  EXPECT_EQ(first, kEvents[0]);
  EXPECT_EQ(whole, kEvents[0] + kEvents[1] + kEvents[2]);

  // Exactly one request also rules out a silent second attempt.
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_FALSE(seen[0].has_header("cookie"));
  EXPECT_FALSE(seen[0].has_header("chatgpt-account-id"));
  EXPECT_FALSE(seen[0].has_header("openai-organization"));
  EXPECT_EQ(seen[0].body, kStreamRequest);

  // The relay recognised the finished answer and kept the capture, without credentials.
  auto kept = harness.trace_records(1);
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_TRUE(kept[0].at("upstream").as_object().contains("body"));
  EXPECT_EQ(core::json_str(kept[0].at("upstream").at("body"), "status"), "completed");
  std::string record = core::write_json(kept[0]);
  EXPECT_EQ(record.find(kKey), std::string::npos);
  EXPECT_EQ(record.find("client-own-token"), std::string::npos);
  EXPECT_EQ(record.find("client-cookie"), std::string::npos);
}

// The gate "never" stays closed, so the upstream connection is open but silent when the stop
// arrives. The client must still get a clean end of the stream after the one event it has.
TEST_F(Road, GatewayStopEndsARelayWhoseUpstreamIsSilent) {
  FakeUpstream fake;
  fake.answer("POST", "/v1/responses",
              FakeAnswer::chunked(200, "text/event-stream").chunk(kEvents[0]).wait_for("never").chunk(kEvents[1]));
  // Set on the harness input before the gateway starts. A wait of 60 s is far longer than the
  // relay should need to end.
  harness.input().server_stop_wait = 60s;
  start(connection_to(fake.url("/v1")));

  // The callback decides when to stop: as soon as as many bytes as the first event holds have
  // arrived.
  StoppedStream stopped = stream_then_stop(harness, "/v1/responses", kStreamRequest, [](const std::string& received) {
    return received.size() >= kEvents[0].size();
  });
  EXPECT_EQ(stopped.received, kEvents[0]);
  EXPECT_TRUE(stopped.clean_end);
  // The unfinished exchange is still kept, without a final answer.
  auto kept = harness.trace_records(1);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FALSE(kept[0].at("upstream").as_object().contains("body"));
}

// Status, body and retry-after pass through as they are, even though the client asked for a stream
// and the upstream answered with plain JSON. A 429 is an answer and not a transport failure, and
// it writes no diagnostic file.
TEST_F(Road, UpstreamErrorStatusReachesTheClientUnchanged) {
  FakeUpstream fake;
  fake.answer("POST", "/v1/responses",
              FakeAnswer::json(429, R"({"error":{"message":"slow down"}})").header("retry-after", "7"));
  start(connection_to(fake.url("/v1")));

  Reply reply = send(harness.port(), "POST", "/v1/responses", kStreamRequest, {{"content-type", "application/json"}});
  EXPECT_EQ(reply.status, 429u);
  EXPECT_EQ(reply.body, R"({"error":{"message":"slow down"}})");
  EXPECT_EQ(reply.header("retry-after"), "7");
  EXPECT_FALSE(std::filesystem::exists(harness.data() / "logs" / "upstream-errors.jsonl"));
}

// A relayed answer whose length the upstream declared keeps that length, so its
// head and body leave in one write rather than as chunks.
TEST_F(Road, RelayedAnswerOfKnownLengthKeepsItsLength) {
  // Kept in a variable because its size is the expected content-length.
  const std::string answer =
      R"({"id":"resp_1","object":"response","status":"completed","model":"m1","output":[]})";
  FakeUpstream fake;
  fake.answer("POST", "/v1/responses", FakeAnswer::json(200, answer));
  start(connection_to(fake.url("/v1")));

  Reply reply = send(harness.port(), "POST", "/v1/responses", R"({"model":"m1","input":"hello"})",
                     {{"content-type", "application/json"}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, answer);
  EXPECT_EQ(reply.header("content-length"), std::to_string(answer.size()));
  // An absent header reads as an empty string here, so this says that the answer was not sent in
  // chunks.
  EXPECT_EQ(reply.header("transfer-encoding"), "");
}

TEST_F(Road, StoppedUpstreamGives502AndOneDiagnosticLineWithoutTheKey) {
  std::string base;
  {
    // The fake lives only inside this block. Its address remains in base, but nobody listens there
    // any more, so the gateway's connection attempt fails.
    FakeUpstream gone;
    base = gone.url("/v1");
  }
  start(connection_to(base));

  Reply reply = send(harness.port(), "POST", "/v1/responses", kStreamRequest,
                     {{"content-type", "application/json"}, {"authorization", "Bearer client-own-token"}});
  EXPECT_EQ(reply.status, 502u);
  // The client gets a fixed message that reveals neither the upstream address nor the system's
  // error text.
  EXPECT_EQ(reply.body, R"({"error":{"message":"Could not connect to the upstream service. Please try again.",)"
                        R"("type":"upstream_connection_error"}})");

  // If the file is missing the text stays empty and the count below is 0, so the check fails
  // instead of passing by accident.
  std::ifstream file(harness.data() / "logs" / "upstream-errors.jsonl");
  std::stringstream text;
  text << file.rdbuf();
  std::string lines = text.str();
  // One newline means one record for the one failed request.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_NE(lines.find("upstream_transport_error"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(kKey), std::string::npos) << lines;
  EXPECT_EQ(lines.find("client-own-token"), std::string::npos) << lines;
}

// The fake answers only on the chat path, so a 200 already shows that the gateway chose the path
// by the connection's format. The remaining checks cover both directions: the request's "input"
// went out as "messages", and the chat answer came back as a "response" object.
TEST_F(Road, ChatCompletionsUpstreamServesAResponsesClient) {
  FakeUpstream fake;
  fake.answer("POST", "/v1/chat/completions",
              FakeAnswer::json(200, R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"m1",)"
                                    R"("choices":[{"index":0,"message":{"role":"assistant","content":"hello back"},)"
                                    R"("finish_reason":"stop"}]})"));
  start(connection_to(fake.url("/v1"), "chat-completions"));

  Reply reply = send(harness.port(), "POST", "/v1/responses", R"({"model":"m1","input":"hello"})",
                     {{"content-type", "application/json"}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto answer = core::parse_json(reply.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(core::json_str(*answer, "object"), "response");
  EXPECT_NE(reply.body.find("hello back"), std::string::npos) << reply.body;

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  auto sent = core::parse_json(seen[0].body);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->get_object().contains("messages")) << seen[0].body;
}

// An answer ending in a function call leaves one call waiting for the client: the
// snapshot counts it and a normal stop is refused, until the client's next request
// carries the call's output.
class ToolWaitRoad : public Road, public ::testing::WithParamInterface<bool> {};

// Runs once with a whole JSON body and once with an event stream, because the gateway has to find
// the call in either form. Only the first answer differs; the second is always a whole body.
TEST_P(ToolWaitRoad, AnswerEndingInAFunctionCallWaitsUntilTheClientReturnsItsOutput) {
  const std::string call =
      R"({"type":"function_call","call_id":"call_1","name":"shell","arguments":"{\"cmd\":\"ls\"}"})";
  const std::string response = R"({"id":"resp_fc","object":"response","status":"completed","model":"m1",)"
                               R"("output":[)" + call + "]}";
  const std::string done = R"({"id":"resp_2","object":"response","status":"completed","model":"m1",)"
                           R"("output":[{"type":"message","role":"assistant","content":[{"type":"output_text",)"
                           R"("text":"done"}]}]})";
  struct Case {
    bool stream;
  };
  const Case test{GetParam()};
  {
    FakeUpstream fake;
    // The stream names the same call twice, in its own item event and again in the completed
    // response. Both carry call_1, and the count below must still be 1.
    if (test.stream) {
      fake.answer("POST", "/v1/responses",
                  FakeAnswer::sse({"event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\","
                                   "\"output_index\":0,\"item\":" + call + "}\n\n",
                                   "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":" +
                                       response + "}\n\n"}));
    } else {
      fake.answer("POST", "/v1/responses", FakeAnswer::json(200, response));
    }
    start(connection_to(fake.url("/v1")));

    const std::string user = R"({"type":"message","role":"user","content":"list files"})";
    const std::string stream = test.stream ? "true" : "false";
    Reply first = send(harness.port(), "POST", "/v1/responses",
                       R"({"model":"m1","stream":)" + stream + R"(,"input":[)" + user + "]}",
                       {{"content-type", "application/json"}});
    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_EQ(gateway_status(harness.runtime().get()).waiting_tools, 1u);
    // The argument false asks for a normal stop. It is refused with a message that states the
    // number of waiting calls, here 1, and the gateway must go on serving because the next request
    // needs it.
    auto refused = harness.stop(false);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("1 个工具调用仍在等待"), std::string::npos) << refused.error();

    // Replaces the answer set for this path, so the next request gets a plain message and leaves
    // no new call waiting.
    fake.answer("POST", "/v1/responses", FakeAnswer::json(200, done));
    // The output is tied to the call by call_id, so both must say call_1.
    const std::string output = R"({"type":"function_call_output","call_id":"call_1","output":"a.txt"})";
    // The client sends the whole conversation again: the user message, the call and then its
    // output.
    Reply second = send(harness.port(), "POST", "/v1/responses",
                        R"({"model":"m1","input":[)" + user + "," + call + "," + output + "]}",
                        {{"content-type", "application/json"}});
    ASSERT_EQ(second.status, 200u) << second.body;
    EXPECT_EQ(gateway_status(harness.runtime().get()).waiting_tools, 0u);
    // The same stop that was refused above succeeds once nothing is waiting.
    EXPECT_TRUE(harness.stop(false));
  }
}

// Bool() supplies false and then true: first the whole body, then the event stream.
INSTANTIATE_TEST_SUITE_P(WholeBodyAndEventStream, ToolWaitRoad, ::testing::Bool());

// Checks that conversion does not cost liveness: the first chat chunk must reach the client as a
// Responses delta while the upstream still holds back the second.
TEST_F(Road, ChatCompletionsStreamIsConvertedToResponsesEventsLive) {
  FakeUpstream fake;
  fake.answer("POST", "/v1/chat/completions",
              FakeAnswer::chunked(200, "text/event-stream")
                  .chunk(R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m1",)"
                         R"("choices":[{"index":0,"delta":{"role":"assistant","content":"hel"}}]})"
                         "\n\n")
                  .wait_for("rest")
                  .chunk(R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m1",)"
                         R"("choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})"
                         "\n\n")
                  .chunk("data: [DONE]\n\n"));
  start(connection_to(fake.url("/v1"), "chat-completions"));

  // Reads until "output_text.delta" shows up and then opens the gate "rest". What had arrived by
  // then is in early, and the full stream is in whole.
  Streamed got = stream_through(harness.port(), fake, "/v1/responses", kStreamRequest, "output_text.delta", "rest");
  const std::string& early = got.early;
  const std::string& whole = got.whole;
  // If this is false, the delta came only after the gate was opened, which means the gateway had
  // held it back.
  EXPECT_TRUE(got.marker_before_gate) << early;
  EXPECT_NE(early.find("response.created"), std::string::npos) << early;
  EXPECT_NE(early.find("\"hel\""), std::string::npos) << early;
  EXPECT_NE(whole.find("event: response.completed"), std::string::npos) << whole;
  // The upstream sent "hel" and "lo" apart, so "hello" in one piece can come only from an event in
  // which the gateway joined the text.
  EXPECT_NE(whole.find("hello"), std::string::npos) << whole;
}

TEST_F(Road, RequestOfARouteWithoutConnectionIsRefused) {
  // Set directly instead of through start(): the first slot has a connection and the second is
  // empty. The messages path belongs to the empty one, so the address in the first slot plays no
  // part.
  harness.input().client_targets = ClientTargets{connection_to("http://127.0.0.1:9/v1"), std::nullopt};
  ASSERT_TRUE(harness.start());

  Reply claude = send(harness.port(), "POST", "/v1/messages", R"({"model":"c"})");
  // The route exists but has no connection, and it must not fall back to the other slot's
  // connection.
  EXPECT_EQ(claude.status, 404u);
  EXPECT_EQ(claude.body, "Client route is disabled");
}

TEST_F(Road, ConnectionPointingBackAtTheGatewayIsRefusedInsteadOfRecursing) {
  // The gateway's own port is known only once it runs, so it starts with another address and is
  // switched to point at itself inside the loop.
  start(connection_to("http://127.0.0.1:9/v1"));
  for (std::string host : {"127.0.0.1", "localhost", "127.1", "[::1]"}) {
    SCOPED_TRACE(host);
    switch_codex_connection(connection_to("http://" + host + ":" + std::to_string(harness.port()) + "/v1"));
    Reply reply = send(harness.port(), "POST", "/v1/responses", kStreamRequest, {{"content-type", "application/json"}});
    // 508 is the HTTP status for a detected loop. Without this check each request would make the
    // gateway send itself another one.
    EXPECT_EQ(reply.status, 508u);
    EXPECT_NE(reply.body.find(R"("type":"gateway_protocol_error")"), std::string::npos) << reply.body;
  }
  // Refused requests must also give back their place in the activity count; a leftover entry would
  // make the gateway look busy.
  EXPECT_EQ(active_request_count(*harness.runtime()->activity), 0u);
}

// The reverse of the earlier conversion: the client speaks Chat Completions and the upstream
// Responses. The whole body and the stream are both tried on one running gateway.
TEST_F(Road, ChatCompletionsClientIsServedByAResponsesUpstream) {
  FakeUpstream fake;
  fake.answer("POST", "/v1/responses",
              FakeAnswer::json(200, R"({"id":"resp_9","object":"response","status":"completed","model":"m1",)"
                                    R"("output":[{"type":"message","role":"assistant",)"
                                    R"("content":[{"type":"output_text","text":"chat hello"}]}]})"));
  // A second base path on the same fake. With the base URL ending in /v1/stream, the gateway asks
  // for /v1/stream/responses and gets events instead of JSON.
  fake.answer("POST", "/v1/stream/responses", FakeAnswer::sse(kEvents));
  start(connection_to(fake.url("/v1")));

  Reply whole = send(harness.port(), "POST", "/v1/chat/completions",
                     R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})",
                     {{"content-type", "application/json"}});
  ASSERT_EQ(whole.status, 200u) << whole.body;
  auto answer = core::parse_json(whole.body);
  ASSERT_TRUE(answer) << whole.body;
  EXPECT_EQ(core::json_str(*answer, "object"), "chat.completion");
  EXPECT_NE(whole.body.find("chat hello"), std::string::npos) << whole.body;

  // Changes the connection while the gateway runs; the next request must already use it.
  switch_codex_connection(connection_to(fake.url("/v1/stream")));
  Reply streamed = send(harness.port(), "POST", "/v1/chat/completions",
                        R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})",
                        {{"content-type", "application/json"}});
  ASSERT_EQ(streamed.status, 200u) << streamed.body;
  // Searched and not compared, since the content type may carry parameters such as a charset.
  EXPECT_NE(streamed.header("content-type").find("text/event-stream"), std::string::npos);
  EXPECT_NE(streamed.body.find("chat.completion.chunk"), std::string::npos) << streamed.body;
  // The text of the delta event, in quotes as a JSON string, must turn up again in a chat chunk.
  EXPECT_NE(streamed.body.find("\"hi\""), std::string::npos) << streamed.body;
}

// The real program: the line mode switches tracing on, the gateway serves.
TEST(RoadProgram, LineModeStartsTheGatewayThatServesARequest) {
  qv::test::TempDir dir;
  FakeUpstream fake;
  // The usage adds up to 2 + 1 = 3 tokens, the number the statistics have to reach at the end of
  // this test.
  const std::string upstream_answer =
      R"({"id":"r1","object":"response","status":"completed","usage":{"input_tokens":2,"output_tokens":1,)"
      R"("total_tokens":3}})";
  fake.answer("POST", "/v1/responses", FakeAnswer::json(200, upstream_answer));
  // A fresh data folder is set up by a first run; the connection is then added to its settings.
  ASSERT_EQ(qv::test::prepare_data_folder(QV_PROGRAM_PATH, dir.path(), fake.url("/v1"), kKey), "");
  qv::test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", dir.path().string(), "--rpc"});
  // The line mode reads one JSON request per line, so the newline is needed to complete it.
  program.write_input(R"({"requestId":1,"method":"toggleTracing","args":[true]})"
                      "\n");
  auto line = program.read_output_line(20s);
  ASSERT_TRUE(line.has_value());
  auto answer = core::parse_json(*line);
  ASSERT_TRUE(answer) << *line;
  ASSERT_EQ(answer->at("ok"), json::value(true)) << *line;
  // A reference into answer, which therefore has to stay alive while result is used.
  const json::value& result = answer->at("result");
  EXPECT_EQ(result.at("tracingEnabled"), json::value(true));
  std::string base = core::json_str(result, "localBaseUrl");
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << *line;
  auto port = static_cast<std::uint16_t>(std::stoi(base.substr(std::string("http://127.0.0.1:").size())));

  Reply reply = send(port, "POST", "/v1/responses", R"({"model":"m1","input":"hi"})",
                     {{"content-type", "application/json"}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, upstream_answer);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), std::string("Bearer ") + kKey);

  // The request went into the trace store, and the line mode's statistics count it.
  // The record is handed to the store once the answer has gone out, so the client
  // can ask before it arrives: the statistics are asked again until they count it.
  std::uint64_t tokens = 0;
  // Keeps the last reply so that a failed check can show what the program reported.
  std::string stats_text;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // Ids start at 2 because the toggle request used 1. The loop ends when the count is 3 or after
  // 20 s; in the second case the check below it fails and prints the last statistics.
  for (int id = 2; tokens != 3u && std::chrono::steady_clock::now() < give_up; ++id) {
    program.write_input(R"({"requestId":)" + std::to_string(id) + R"(,"method":"getTraceStats"})" + "\n");
    auto stats_line = program.read_output_line(20s);
    ASSERT_TRUE(stats_line.has_value());
    auto stats = core::parse_json(*stats_line);
    ASSERT_TRUE(stats) << *stats_line;
    ASSERT_EQ(stats->at("ok"), json::value(true)) << *stats_line;
    tokens = stats->at("result").at("total").at("tokens").to_number<std::uint64_t>();
    stats_text = *stats_line;
    // A short pause between questions, left out once the expected count is there.
    if (tokens != 3u) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(tokens, 3u) << stats_text;

  // Besides serving, the program has to end with code 0; its error output is shown if it does not.
  auto ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

}  // namespace
}  // namespace qv::gateway::test

namespace qv::gateway::test {
namespace {

// A Chat Completions client reads the answer in its own protocol; its call waits
// the same way, and its tool message settles it.
TEST_F(Road, ChatClientToolCallWaitsUntilItsToolMessageArrives) {
  // The upstream still speaks Responses, so the call begins as a function_call item and has to
  // reach this client as "tool_calls".
  const std::string call =
      R"({"type":"function_call","call_id":"call_1","name":"shell","arguments":"{\"cmd\":\"ls\"}"})";
  FakeUpstream fake;
  fake.answer("POST", "/v1/responses",
              FakeAnswer::json(200, R"({"id":"resp_fc","object":"response","status":"completed","model":"m1",)"
                                    R"("output":[)" + call + "]}"));
  start(connection_to(fake.url("/v1")));

  const std::string user = R"({"role":"user","content":"list files"})";
  Reply first = send(harness.port(), "POST", "/v1/chat/completions", R"({"model":"m1","messages":[)" + user + "]}",
                     {{"content-type", "application/json"}});
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_NE(first.body.find("tool_calls"), std::string::npos) << first.body;
  EXPECT_EQ(gateway_status(harness.runtime().get()).waiting_tools, 1u);

  // From here on the fake answers with plain text, so the second exchange adds no waiting call of
  // its own.
  fake.answer("POST", "/v1/responses",
              FakeAnswer::json(200, R"({"id":"resp_2","object":"response","status":"completed","model":"m1",)"
                                    R"("output":[{"type":"message","role":"assistant","content":[)"
                                    R"({"type":"output_text","text":"done"}]}]})"));
  // A chat client repeats the assistant turn with the call in it. The id call_1 must be the one
  // the upstream gave, because the tool message refers to it.
  const std::string assistant =
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
      R"("function":{"name":"shell","arguments":"{\"cmd\":\"ls\"}"}}]})";
  const std::string tool = R"({"role":"tool","tool_call_id":"call_1","content":"a.txt"})";
  Reply second = send(harness.port(), "POST", "/v1/chat/completions",
                      R"({"model":"m1","messages":[)" + user + "," + assistant + "," + tool + "]}",
                      {{"content-type", "application/json"}});
  ASSERT_EQ(second.status, 200u) << second.body;
  // A tool message settles the call just as a function_call_output does for a Responses client,
  // although the two look different on the wire.
  EXPECT_EQ(gateway_status(harness.runtime().get()).waiting_tools, 0u);
}

}  // namespace
}  // namespace qv::gateway::test

namespace qv::gateway::test {
namespace {

// Ark connections get an explicit "thinking" that matches the client's reasoning effort.
TEST_F(Road, ArkConnectionGetsThinkingFromTheReasoningEffort) {
  struct Case {
    const char* body;
    const char* expected_thinking;  // nullptr: no "thinking" key
  };
  // High effort enables thinking, while minimal and none disable it. A null "thinking" counts as
  // not set and is filled in, but an object from the client is kept, so low effort with "auto"
  // stays "auto". Nothing is added when the effort is missing or not a string, or for the model in
  // the last case, even though its effort is high.
  const Case cases[] = {
      {R"({"model":"m1","input":"x","reasoning":{"effort":"high"}})", R"({"type":"enabled"})"},
      {R"({"model":"m1","input":"x","reasoning":{"effort":"minimal"}})", R"({"type":"disabled"})"},
      {R"({"model":"m1","input":"x","reasoning":{"effort":"none"},"thinking":null})", R"({"type":"disabled"})"},
      {R"({"model":"m1","input":"x","reasoning":{"effort":"low"},"thinking":{"type":"auto"}})", R"({"type":"auto"})"},
      {R"({"model":"m1","input":"x","reasoning":{"effort":3}})", nullptr},
      {R"({"model":"m1","input":"x"})", nullptr},
      {R"({"model":"ep/Doubao_Seed.Character-260628","input":"x","reasoning":{"effort":"high"}})", nullptr},
  };
  FakeUpstream fake;
  fake.answer("POST", "/v1/responses",
              FakeAnswer::json(200, R"({"id":"r","object":"response","status":"completed","output":[]})"));
  GatewayConnection ark = connection_to(fake.url("/v1"));
  // This field alone makes the connection an Ark one; otherwise it equals those of the other
  // tests.
  ark.fields["providerPreset"] = "volcengine-ark";
  start(ark);
  for (const auto& c : cases) {
    // The count before sending shows that exactly one request was added, so back() below is the
    // request of this case and not a leftover from the one before.
    std::size_t before = fake.requests().size();
    Reply reply = send(harness.port(), "POST", "/v1/responses", c.body, {{"content-type", "application/json"}});
    ASSERT_EQ(reply.status, 200u) << c.body;
    ASSERT_EQ(fake.requests().size(), before + 1);
    auto sent = core::parse_json(fake.requests().back().body);
    ASSERT_TRUE(sent);
    // Points into sent, or is null when the key is absent, so the two outcomes can be told apart
    // without an exception.
    const json::value* thinking = sent->get_object().if_contains("thinking");
    if (c.expected_thinking == nullptr) {
      // A null value is accepted as equal to no key at all.
      EXPECT_TRUE(thinking == nullptr || thinking->is_null()) << c.body;
    } else {
      ASSERT_NE(thinking, nullptr) << c.body;
      // Compared as written JSON, so an additional key inside "thinking" would fail the case too.
      EXPECT_EQ(core::write_json(*thinking), c.expected_thinking) << c.body;
    }
  }
}

}  // namespace
}  // namespace qv::gateway::test

namespace qv::gateway::test {
namespace {

// Model requests share the gateway's upstream client: a second request goes out
// on the connection the first one opened, without a new handshake.
// Each of the gateway's network threads (at most four) keeps its own upstream
// connections, so that a request's transfer stays on the thread serving its client.
TEST_F(Road, ConsecutiveRequestsReuseTheUpstreamConnection) {
  FakeUpstream fake;
  fake.answer("POST", "/v1/responses",
              FakeAnswer::json(200, R"({"id":"r","object":"response","status":"completed","output":[]})"));
  start(connection_to(fake.url("/v1")));
  // Six is more than the four threads that may each open a connection of their own. The requests
  // run one after another, so by the fifth at the latest one has to reuse an existing connection.
  for (int i = 0; i < 6; ++i) {
    Reply reply = send(harness.port(), "POST", "/v1/responses", R"({"model":"m1","input":"x"})",
                       {{"content-type", "application/json"}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
  }
  EXPECT_EQ(fake.requests().size(), 6u);
  // A gateway that opened a connection per request would reach 6 here. The bound is 4 and not 1
  // because the requests may land on different threads.
  EXPECT_LE(fake.accepted_connections(), 4);
}

}  // namespace
}  // namespace qv::gateway::test
