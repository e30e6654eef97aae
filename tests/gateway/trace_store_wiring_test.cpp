// Requests through a running gateway land in the trace store: one session file
// line per record with its usage, index.json totals and the usage statistics agree.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "gateway/tool_waits.hpp"
#include "gateway/trace_store_wiring.hpp"
#include "gateway/upstream_road.hpp"
#include "gateway_harness.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"
#include "traces/statistics.hpp"
#include "traces/trace_store.hpp"
#include "traces/trace_writer.hpp"

namespace qv::gateway::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;

constexpr const char* kKey = "sk-trace-secret-0123456789";

const std::string kWholeAnswer =
    R"({"id":"resp_w","object":"response","status":"completed","model":"m1","output":[{"type":"message",)"
    R"("role":"assistant","content":[{"type":"output_text","text":"whole"}]}],)"
    R"("usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}})";

const std::vector<std::string> kStreamEvents = {
    "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_s\"}}\n\n",
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n",
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_s\","
    "\"object\":\"response\",\"status\":\"completed\",\"model\":\"m1\",\"output\":[{\"type\":\"message\","
    "\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"hi\"}]}],"
    "\"usage\":{\"input_tokens\":4,\"output_tokens\":3,\"total_tokens\":7}}}\n\n",
};

std::vector<json::value> session_lines(const std::filesystem::path& traces) {
  std::vector<json::value> lines;
  for (const auto& entry : std::filesystem::directory_iterator(traces)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("session-") || !name.ends_with(".jsonl")) continue;
    // The writer may be appending while this reads: only lines that end are whole.
    const std::string text = qv::test::read_text(entry.path());
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      const std::string_view line(text.data() + start, end - start);
      start = end + 1;
      auto parsed = core::parse_json(line);
      EXPECT_TRUE(parsed) << line;
      if (parsed) lines.push_back(std::move(*parsed));
    }
  }
  return lines;
}

std::uint64_t count(const json::value* value) {
  if (value == nullptr) return 0;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return 0;
}

// A gateway whose Codex route goes to the fake upstream and whose captures go to a
// store opened in its trace folder.
class TraceStoreWiring : public ::testing::Test {
 protected:
  void start() {
    fake.answer("POST", "/v1/responses", FakeAnswer::json(200, kWholeAnswer));
    std::filesystem::create_directories(traces);
    auto opened = traces::open_trace_store(traces, traces::detail_limit_from_gib(1.0), true, harness.data(), "en");
    ASSERT_TRUE(opened) << opened.error();
    store = *opened;
    json::object fields{
        {"id", "conn-1"}, {"displayName", "Fake"}, {"baseUrl", fake.url("/v1")}, {"bearerToken", kKey}};
    GatewayConnection connection{std::move(fields), false, false};
    harness.input().client_targets = ClientTargets{connection, std::nullopt};
    harness.input().connection_bearer_tokens = {kKey};
    harness.input().trace_store = store;
    ASSERT_TRUE(harness.start());
  }

  FakeUpstream fake;
  GatewayHarness harness;
  const std::filesystem::path traces = harness.data() / "traces";
  traces::TraceStoreHandle store;
};

TEST_F(TraceStoreWiring, WholeAndStreamedRequestsAreStoredWithTheirUsageAndCounted) {
  ASSERT_NO_FATAL_FAILURE(start());

  Reply whole = send(harness.port(), "POST", "/v1/responses", R"({"model":"m1","input":"first"})",
                     {{"content-type", "application/json"}});
  EXPECT_EQ(whole.status, 200u);

  fake.answer("POST", "/v1/responses", FakeAnswer::sse(kStreamEvents));
  Reply streamed = send(harness.port(), "POST", "/v1/responses", R"({"model":"m1","stream":true,"input":"second"})",
                        {{"content-type", "application/json"}});
  EXPECT_EQ(streamed.status, 200u);
  EXPECT_NE(streamed.body.find("response.completed"), std::string::npos);

  std::vector<json::value> lines;
  for (int i = 0; i < 200 && lines.size() < 2; ++i) {
    lines = session_lines(traces);
    if (lines.size() < 2) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(harness.stop(false));
  lines = session_lines(traces);
  ASSERT_EQ(lines.size(), 2u);

  std::uint64_t line_tokens = 0;
  for (const auto& line : lines) {
    const json::object& record = line.as_object();
    ASSERT_TRUE(record.contains("usage")) << core::write_json(line);
    const std::uint64_t tokens = count(record.at("usage").as_object().if_contains("totalTokens"));
    EXPECT_GT(tokens, 0u) << core::write_json(record.at("usage"));
    line_tokens += tokens;
    // The connection key never reaches a session file.
    EXPECT_EQ(core::write_json(line).find(kKey), std::string::npos);
  }
  EXPECT_EQ(line_tokens, 22u);

  auto index_text = qv::test::read_text(traces / "index.json");
  auto index = core::parse_json(index_text);
  ASSERT_TRUE(index) << index_text;
  std::uint64_t index_tokens = 0;
  std::uint64_t index_traces = 0;
  for (const auto& session : index->at("sessions").as_array()) {
    index_tokens += count(session.as_object().if_contains("totalTokens"));
    index_traces += count(session.as_object().if_contains("traceCount"));
  }
  EXPECT_EQ(index_tokens, line_tokens);
  EXPECT_EQ(index_traces, lines.size());

  json::object statistics = traces::trace_usage_statistics(store);
  EXPECT_EQ(count(statistics.at("total").as_object().if_contains("tokens")), line_tokens)
      << core::write_json(statistics);
  traces::join_statistics_workers();
}

TEST_F(TraceStoreWiring, ARecordThatCannotBeStoredLeavesTheAnswerWhole) {
  ASSERT_NO_FATAL_FAILURE(start());

  // Someone else writes the index while the gateway runs: the store refuses to write.
  const std::string foreign = R"({"sessions":[],"version":1,"foreign":true})";
  qv::test::write_text(traces / "index.json", foreign);
  Reply whole = send(harness.port(), "POST", "/v1/responses", R"({"model":"m1","input":"first"})",
                     {{"content-type", "application/json"}});
  EXPECT_EQ(whole.status, 200u);
  EXPECT_NE(whole.body.find("resp_w"), std::string::npos);
  ASSERT_TRUE(harness.stop(false));
  EXPECT_TRUE(session_lines(traces).empty());
  EXPECT_EQ(qv::test::read_text(traces / "index.json"), foreign);
}

// The history items the gateway remembers to fingerprint a conversation's next
// request outlive the short pause between turns (after which freed pages are given
// back) and are let go of once the gateway has been quiet for longer; the next
// request of the conversation is answered as before and they are remembered again.
TEST_F(TraceStoreWiring, RememberedHistoryIsLetGoOfWhenTheGatewayIsQuiet) {
  ASSERT_NO_FATAL_FAILURE(start());
  {
    std::lock_guard lock(store->mutex);
    store->forget_remembered_after = 3s;
  }
  forget_remembered_steps();  // what earlier tests left
  json::object body{{"model", "m1"},
                    {"input", json::array{json::object{{"role", "user"}, {"content", std::string(4096, 'q')}}}}};
  const std::string text = core::write_json(body);

  Reply first = send(harness.port(), "POST", "/v1/responses", text, {{"content-type", "application/json"}});
  EXPECT_EQ(first.status, 200u);
  EXPECT_GT(remembered_step_count(), 0u) << "the request's history was not remembered";
  std::this_thread::sleep_for(1500ms);
  EXPECT_GT(remembered_step_count(), 0u) << "the request's history was let go of in a pause between turns";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (remembered_step_count() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(remembered_step_count(), 0u) << "the remembered history was kept while the gateway was quiet";

  Reply again = send(harness.port(), "POST", "/v1/responses", text, {{"content-type", "application/json"}});
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(again.body, first.body);
  EXPECT_GT(remembered_step_count(), 0u) << "the next request's history was not remembered again";
  ASSERT_TRUE(harness.stop(false));
  EXPECT_EQ(session_lines(traces).size(), 2u);
}

// The quiet is counted from the last exchange: the index's write that follows it,
// slow here, does not put the letting go off.
TEST_F(TraceStoreWiring, RememberedHistoryIsLetGoOfAQuietAfterTheLastExchangeNotTheIndexWrite) {
  ASSERT_NO_FATAL_FAILURE(start());
  {
    std::lock_guard lock(store->mutex);
    store->forget_remembered_after = 4s;
  }
  forget_remembered_steps();
  // The first exchange's record has the index written at once; the second's has it
  // written a second after that, and that write takes 3 s.
  auto writes = std::make_shared<std::atomic<int>>(0);
  traces::set_index_write_hook_for_test([writes] {
    if (++*writes == 2) std::this_thread::sleep_for(3s);
  });
  struct Unhook {
    ~Unhook() { traces::set_index_write_hook_for_test({}); }
  } unhook;
  const auto exchange = [&](char fill) {
    const std::string text = core::write_json(json::object{
        {"model", "m1"}, {"input", json::array{json::object{{"role", "user"}, {"content", std::string(4096, fill)}}}}});
    EXPECT_EQ(send(harness.port(), "POST", "/v1/responses", text, {{"content-type", "application/json"}}).status, 200u);
  };
  exchange('r');
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (writes->load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(writes->load(), 1) << "the index was not written for the first exchange";
  exchange('s');
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_GT(remembered_step_count(), 0u) << "the requests' history was not remembered";
  std::this_thread::sleep_until(sent + 6s);
  EXPECT_EQ(writes->load(), 2) << "the index was not written for the second exchange";
  EXPECT_EQ(remembered_step_count(), 0u) << "the remembered history waited for the index's write";
  ASSERT_TRUE(harness.stop(false));
  EXPECT_EQ(session_lines(traces).size(), 2u);
}

}  // namespace
}  // namespace qv::gateway::test
