// What the gateway adds on the road to a model service: a 1 MB request answered
// by a small JSON answer, and the wait for the first event of a streamed answer,
// each measured against the fake upstream directly and through the gateway.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <boost/json/monotonic_resource.hpp>

#include "gateway/continuation_store.hpp"
#include "gateway/lifecycle.hpp"
#include "gateway/tool_waits.hpp"
#include "gateway/upstream_road.hpp"
#include "net/http_client.hpp"
#include "protocol/messages_to_responses_request.hpp"
#include "protocol/responses_to_chat_request.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;

struct Road {
  FakeUpstream fake;
  qv::test::TempDir dir;
  std::shared_ptr<qv::gateway::GatewayRuntime> runtime;

  explicit Road(const std::string& base) {
    fake.answer("POST", "/v1/responses", FakeAnswer::json(200, R"({"id":"r1","object":"response","status":"completed"})"));
    fake.answer("POST", "/v1/stream/responses",
                FakeAnswer::chunked(200, "text/event-stream")
                    .chunk("event: response.created\ndata: {\"type\":\"response.created\"}\n\n")
                    .pause(std::chrono::milliseconds(20))
                    .chunk("event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":"
                           "{\"status\":\"completed\"}}\n\n"));
    start(base);
  }
  ~Road() { (void)qv::gateway::stop_gateway_forced(runtime); }

  void start(const std::string& base) {
    auto seams = std::make_shared<qv::gateway::GatewaySeams>();
    qv::gateway::GatewayConnection connection{
        json::object{{"id", "c1"}, {"baseUrl", fake.url(base)}, {"bearerToken", "sk-bench"}}, false, false};
    qv::gateway::GatewayStartInput input;
    input.client_targets = qv::gateway::ClientTargets{connection, std::nullopt};
    input.data_folder = dir.path();
    input.logs_folder = dir.path() / "logs";
    input.trace_folder = dir.path() / "traces";
    input.isolated = true;
    input.seams = seams;
    if (!qv::gateway::start_gateway(runtime, input)) std::abort();
  }

  std::string gateway(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(runtime->port) + std::string(target);
  }
};

Road& road() {
  static Road instance("/v1");
  return instance;
}

// The gateway's connection points at the stream path of the fake.
Road& stream_road() {
  static Road instance("/v1/stream");
  return instance;
}

// Sends one request; with `first_only`, stops at the first body bytes.
void exchange(const std::string& url, const std::string& body, bool first_only) {
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> qv::net::Awaitable<void> {
        qv::net::HttpClient client(co_await asio::this_coro::executor, {});
        qv::net::HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.headers = {{"content-type", "application/json"}};
        request.body = body;
        auto response = co_await client.send(std::move(request));
        if (!response) std::abort();
        while (true) {
          auto chunk = co_await response->read_chunk();
          if (!chunk || chunk->empty() || first_only) break;
        }
      },
      asio::use_future);
  io.run();
  done.get();
}

std::string megabyte_request() {
  std::string text(1024 * 1024, 'a');
  return R"({"model":"m1","input":")" + text + R"("})";
}

void BM_LargeRequestDirect(benchmark::State& state) {
  const std::string body = megabyte_request();
  const std::string url = road().fake.url("/v1/responses");
  for (auto _ : state) exchange(url, body, false);
}
BENCHMARK(BM_LargeRequestDirect)->Unit(benchmark::kMillisecond);

void BM_LargeRequestThroughGateway(benchmark::State& state) {
  const std::string body = megabyte_request();
  const std::string url = road().gateway("/v1/responses");
  for (auto _ : state) exchange(url, body, false);
}
BENCHMARK(BM_LargeRequestThroughGateway)->Unit(benchmark::kMillisecond);

void BM_FirstEventDirect(benchmark::State& state) {
  const std::string url = road().fake.url("/v1/stream/responses");
  for (auto _ : state) exchange(url, R"({"model":"m1","stream":true,"input":"hi"})", true);
}
BENCHMARK(BM_FirstEventDirect)->Unit(benchmark::kMillisecond);

void BM_FirstEventThroughGateway(benchmark::State& state) {
  const std::string url = stream_road().gateway("/v1/responses");
  for (auto _ : state) exchange(url, R"({"model":"m1","stream":true,"input":"hi"})", true);
}
BENCHMARK(BM_FirstEventThroughGateway)->Unit(benchmark::kMillisecond);

// The history fingerprint of a resent 91-item conversation (30 turns of a question,
// a function call and its output, then a question) whose items are about
// `state.range(0)` bytes each: what a long coding session costs the network
// thread on every request.
void BM_HistoryFingerprintResentConversation(benchmark::State& state) {
  const auto item_bytes = static_cast<std::size_t>(state.range(0));
  auto text = [item_bytes](std::size_t turn, std::string_view what) {
    std::string out = "turn " + std::to_string(turn) + " " + std::string(what) + ": ";
    out.resize(std::max(out.size(), item_bytes), 'x');
    return out;
  };
  boost::json::array input;
  for (std::size_t turn = 0; turn < 30; ++turn) {
    const std::string id = "call_" + std::to_string(turn);
    input.push_back(boost::json::object{{"type", "message"},
                                        {"role", "user"},
                                        {"content", boost::json::array{boost::json::object{
                                                        {"type", "input_text"}, {"text", text(turn, "question")}}}}});
    input.push_back(boost::json::object{{"type", "function_call"},
                                        {"call_id", id},
                                        {"name", "read_file"},
                                        {"arguments", R"({"path":"src/module.cpp"})"}});
    input.push_back(boost::json::object{{"type", "function_call_output"}, {"call_id", id}, {"output", text(turn, "file")}});
  }
  input.push_back(boost::json::object{{"role", "user"}, {"content", "the last question"}});
  const boost::json::value history(std::move(input));
  for (auto _ : state) benchmark::DoNotOptimize(qv::gateway::history_fingerprint(history));
}
BENCHMARK(BM_HistoryFingerprintResentConversation)->Arg(1100)->Arg(3000)->Unit(benchmark::kMicrosecond);

// Text of about `bytes` bytes, opened by its own words so that no two are alike.
std::string conversation_text(std::size_t turn, std::string_view what, std::size_t bytes) {
  std::string out = "turn " + std::to_string(turn) + " " + std::string(what) + ": ";
  while (out.size() < bytes) out += "The gateway reads the request and records the exchange. ";
  out.resize(bytes);
  return out;
}

// A Messages conversation of 91 messages (45 turns of a question with the last
// tool result and a tool use, then the last result and question), items of about
// 1 KB: the body of a long coding session.
boost::json::value messages_conversation() {
  constexpr std::size_t kItem = 1000;
  boost::json::array messages;
  for (std::size_t turn = 0; turn < 45; ++turn) {
    boost::json::array content;
    if (turn > 0) {
      content.push_back(boost::json::object{{"type", "tool_result"},
                                            {"tool_use_id", "toolu_" + std::to_string(turn - 1)},
                                            {"content", conversation_text(turn - 1, "file", kItem)}});
    }
    content.push_back(boost::json::object{{"type", "text"}, {"text", conversation_text(turn, "question", kItem)}});
    messages.push_back(boost::json::object{{"role", "user"}, {"content", std::move(content)}});
    messages.push_back(boost::json::object{
        {"role", "assistant"},
        {"content", boost::json::array{boost::json::object{{"type", "text"}, {"text", "Reading it."}},
                                       boost::json::object{{"type", "tool_use"},
                                                           {"id", "toolu_" + std::to_string(turn)},
                                                           {"name", "read_file"},
                                                           {"input", {{"path", "src/module.cpp"}}}}}}});
  }
  messages.push_back(boost::json::object{
      {"role", "user"},
      {"content", boost::json::array{boost::json::object{{"type", "tool_result"},
                                                         {"tool_use_id", "toolu_44"},
                                                         {"content", conversation_text(44, "file", kItem)}},
                                     boost::json::object{{"type", "text"}, {"text", "the last question"}}}}});
  return boost::json::object{{"model", "m1"},
                             {"max_tokens", 1024},
                             {"system", conversation_text(0, "system", kItem)},
                             {"messages", std::move(messages)}};
}

// A Messages conversation sent to a Chat upstream: converted to the Responses form
// (in an arena, as the road does), and from it to Chat.
void BM_MessagesConversationToChat(benchmark::State& state) {
  const boost::json::value body = messages_conversation();
  for (auto _ : state) {
    auto responses = qv::protocol::messages_to_responses_request(
        body, boost::json::make_shared_resource<boost::json::monotonic_resource>(64 * 1024));
    auto chat = qv::protocol::responses_to_chat_request(*responses);
    benchmark::DoNotOptimize(chat);
  }
}
BENCHMARK(BM_MessagesConversationToChat)->Unit(benchmark::kMicrosecond);

// The second step alone: the Responses form of that conversation to Chat.
void BM_ResponsesConversationToChat(benchmark::State& state) {
  const auto responses = qv::protocol::messages_to_responses_request(messages_conversation());
  for (auto _ : state) benchmark::DoNotOptimize(qv::protocol::responses_to_chat_request(*responses));
}
BENCHMARK(BM_ResponsesConversationToChat)->Unit(benchmark::kMicrosecond);

// The same conversation in the Responses form, sent on to a Responses upstream:
// it has no reasoning item of another service to convert. The body is copied for
// each round, and freed, outside the timing.
void BM_ForeignInputOfAConversation(benchmark::State& state) {
  const auto responses = qv::protocol::messages_to_responses_request(messages_conversation());
  for (auto _ : state) {
    state.PauseTiming();
    boost::json::value body = *responses;
    state.ResumeTiming();
    auto converted = qv::gateway::convert_foreign_input(std::move(body));
    benchmark::DoNotOptimize(converted);
    state.PauseTiming();
    converted = boost::json::value();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ForeignInputOfAConversation)->Unit(benchmark::kMicrosecond);

// The same conversation restored for a subscription's upstream, which every turn
// of a ChatGPT account goes through before it is sent; no turn stored yet.
void BM_RestoreOfAConversation(benchmark::State& state) {
  qv::test::TempDir folder;
  qv::gateway::UpstreamConnection connection;
  connection.settings = {{"id", "official"}, {"baseUrl", "https://chatgpt.example/backend-api/codex"}};
  connection.official = true;
  const qv::gateway::RestoreInput input{folder.path(), folder.path() / "codex", connection, "codex-cli:s1", false, {}};
  const auto responses = qv::protocol::messages_to_responses_request(messages_conversation());
  for (auto _ : state) {
    state.PauseTiming();
    boost::json::value body = *responses;
    state.ResumeTiming();
    auto restored = qv::gateway::restore_continuation_context(input, std::move(body));
    benchmark::DoNotOptimize(restored);
    state.PauseTiming();
    restored = boost::json::value();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RestoreOfAConversation)->Unit(benchmark::kMicrosecond);

}  // namespace
