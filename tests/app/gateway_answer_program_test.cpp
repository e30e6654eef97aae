// The real program's gateway with tracing on, against a fake upstream: what it
// keeps of an answer on disk, what it does when the client leaves before the
// answer is done, how a broken final event reaches clients of each protocol, and
// what it reports when trace records cannot be stored.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "protocol/messages.hpp"
#include "support/dashboard_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/raw_client.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "traces/messages.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::error_of;
using test::read_text;
using test::result_of;

// The same string is the credential given to prepare_data_folder and the text planted in the
// redaction test's request and answer, so a plain substring search shows whether it reached the
// disk.
constexpr const char* kKey = "sk-canary-0123456789abcdef";

bool ok(const json::value& answer) { return core::is_true(core::member(answer, "ok")); }

// A program in line mode with tracing on, its one connection "c1" pointing at `upstream`.
struct TracedProgram {
  // The data folder has to be prepared before the program starts on it, and the port is known only
  // once the gateway is up. EXPECT is used because ASSERT cannot return from a constructor, so
  // after a failed start the object still exists, with the failure recorded.
  explicit TracedProgram(const test::FakeUpstream& upstream) {
    EXPECT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, dir.path(), upstream.url("/v1"), kKey), "");
    program = std::make_unique<test::RunningProgram>(
        QV_PROGRAM_PATH, std::vector<std::string>{"--vorna-root", dir.path().string(), "--rpc"});
    port = test::start_traced_gateway(*program);
    EXPECT_NE(port, 0);
  }

  json::value ask(std::string_view method, std::string_view args = "[]") { return test::ask(*program, method, args); }
  // A missing or non-numeric count also reads as 0. A wait for 0 therefore means something only
  // after the same test has seen a non-zero count.
  std::uint64_t active_requests() {
    const json::value state = ask("getState");
    const json::value* active = core::member(result_of(state), "activeRequests");
    return active && active->is_number() ? active->to_number<std::uint64_t>() : 0;
  }

  traces::test::DashReply post(std::string target, std::string body) {
    return traces::test::dash_send(port, "POST", std::move(target), {{"content-type", "application/json"}},
                                   std::move(body));
  }

  // Declared before the program so that it is destroyed after it: members go in reverse order, and
  // the folder must outlast the process object using it.
  test::TempDir dir;
  std::unique_ptr<test::RunningProgram> program;
  std::uint16_t port = 0;
};

// The condition is tried before the clock is read, so it runs at least once and gets one more try
// after the last sleep. With a 5s limit, a try failing at 4.99s is followed by another at about
// 5.04s before giving up. Time spent inside the condition is not cut short.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A folder that does not exist yet gives an empty list instead of an exception, which lets a test
// poll this before the first record is written. owners.json is left out so that the size counts
// records alone.
std::vector<fs::path> continuation_records(const fs::path& root) {
  std::vector<fs::path> records;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root / "continuations", error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file() && it->path().extension() == ".json" && it->path().filename() != "owners.json") {
      records.push_back(it->path());
    }
  }
  return records;
}

TEST(GatewayAnswerProgram, ContinuationRecordKeepsNoCredentialAnUpstreamEchoed) {
  test::FakeUpstream upstream;
  // The key comes back inside the model's own output text, so the record meets it from two sides:
  // the client's input and the upstream's answer.
  upstream.answer("POST", "/v1/responses",
                  test::FakeAnswer::json(
                      200, std::string(R"({"id":"resp_echo","object":"response","status":"completed","model":"gpt-4.1",)"
                                       R"("output":[{"type":"message","id":"msg_echo","role":"assistant","content":)"
                                       R"([{"type":"output_text","text":"you sent Bearer )") +
                               kKey + R"("}]}],"usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}})"));
  TracedProgram traced(upstream);

  const auto reply = traced.post("/v1/responses", std::string(R"({"model":"gpt-4.1","input":"my key is )") + kKey +
                                                      R"(, repeat it","stream":false})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // The client's reply alone does not show that the record is on disk, so the folder is polled
  // before its files are counted.
  ASSERT_TRUE(eventually([&] { return !continuation_records(traced.dir.path()).empty(); }));

  const std::vector<fs::path> records = continuation_records(traced.dir.path());
  ASSERT_EQ(records.size(), 1u);
  const std::string record = read_text(records[0]);
  // The words around the key are matched too, so a record that dropped the whole text would fail
  // here just as one that kept the key would.
  EXPECT_NE(record.find("my key is [redacted], repeat it"), std::string::npos) << record;
  EXPECT_NE(record.find("you sent Bearer [redacted]"), std::string::npos) << record;
  EXPECT_TRUE(ok(traced.ask("toggleTracing", "[false]")));
  EXPECT_EQ(traced.program->wait().exit_code, 0);
  // Looked at once the program has ended: while it runs, the store's own temporary
  // files come and go between listing and reading.
  for (const auto& entry : fs::recursive_directory_iterator(traced.dir.path() / "continuations")) {
    // Names are not filtered here, unlike in continuation_records: owners.json and any leftover
    // file must be free of the key as well.
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_text(entry.path()).find(kKey), std::string::npos) << entry.path();
  }
}

TEST(GatewayAnswerProgram, AClientThatLeavesEndsTheUpstreamCallAndNoLongerHoldsTheStop) {
  struct Case {
    const char* name;
    test::FakeAnswer silent;
    // Tells whether the client can see the answer begin before it leaves, and so which of the
    // waits below apply.
    bool head_arrives;
  };
  const std::string created =
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\"}}\n\n";
  // In the first case "never" is only a gate's name: the head stays held until the test opens that
  // gate at the end. In the second the head and one event go out, and the upstream then waits for
  // its caller to close.
  const std::vector<Case> cases = {
      {"upstream silent before its answer's head", test::FakeAnswer::sse({created}).hold_head_until("never"), false},
      {"upstream silent after the first event",
       test::FakeAnswer::chunked(200, "text/event-stream").chunk(created).wait_client_close(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeUpstream upstream;
    upstream.answer("POST", "/v1/responses", c.silent);
    TracedProgram traced(upstream);

    test::RawClient client(traced.port);
    ASSERT_TRUE(client.send_request("/v1/responses", R"({"model":"gpt-4.1","input":"hello","stream":true})"));
    // Without this wait the client could leave before the gateway had called upstream, and the
    // case would test nothing.
    ASSERT_TRUE(upstream.wait_for_requests(1, 10s));
    if (c.head_arrives) {
      ASSERT_TRUE(client.answer_begins(10s));
    }
    // Shows that the counter sees this request, so that the later 0 means it ended and not that it
    // was never counted.
    EXPECT_EQ(traced.active_requests(), 1u);
    client.leave();

    if (c.head_arrives) {
      EXPECT_TRUE(upstream.wait_for_client_closes(1, 5s)) << "the upstream call stays open";
    }
    EXPECT_TRUE(eventually([&] { return traced.active_requests() == 0; }, 5s)) << "the request stays active";
    const json::value stopped = traced.ask("toggleTracing", "[false]");
    EXPECT_TRUE(ok(stopped)) << core::write_json(stopped);
    // Opened only after the checks, so the request cannot have ended because the upstream finally
    // answered.
    upstream.open_gate("never");
    EXPECT_EQ(traced.program->wait().exit_code, 0);
  }
}

TEST(GatewayAnswerProgram, AFinalEventWithoutAResponseIsAFailureForChatAndGeminiClients) {
  test::FakeUpstream upstream;
  // The event is well-formed and its type is the final one; only "response" is wrong, a number
  // where an object belongs.
  upstream.answer("POST", "/v1/responses",
                  test::FakeAnswer::sse({"event: response.completed\ndata: {\"type\":\"response.completed\","
                                         "\"response\":42}\n\n"}));
  // One program serves both cases, so the second also shows that the gateway still answers after
  // the first failure.
  TracedProgram traced(upstream);
  struct Case {
    const char* target;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"/v1/chat/completions", R"({"model":"gpt-4.1","stream":true,"messages":[{"role":"user","content":"hi"}]})"},
      {"/v1beta/models/gpt-4.1:streamGenerateContent?alt=sse", R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
  };
  // The expected stream is a single event of the form data: {"error":{"message":"..."}} closed by
  // a blank line.
  const std::string failure =
      "data: " + core::write_json(json::object{{"error", {{"message", protocol::msg::kMessagesAnswerUnparsable}}}}) +
      "\n\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = traced.post(c.target, c.body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    // The whole body is compared, so any extra event or end marker around the error would fail.
    // The status stays 200 although the answer failed.
    EXPECT_EQ(reply.body, failure);
  }
  EXPECT_TRUE(ok(traced.ask("toggleTracing", "[false]")));
  EXPECT_EQ(traced.program->wait().exit_code, 0);
}

TEST(GatewayAnswerProgram, RepeatedFailuresToStoreTheAnswerKeepOnePrefixBeforeTheCause) {
  test::FakeUpstream upstream;
  upstream.answer("POST", "/v1/responses",
                  test::FakeAnswer::json(200, R"({"id":"resp_1","object":"response","status":"completed",)"
                                              R"("model":"gpt-4.1","output":[]})"));
  TracedProgram traced(upstream);
  // The session file of Codex's conversation "s-fail" cannot be written: a folder
  // stands in its place, so every record of that conversation is refused.
  fs::create_directories(traced.dir / "traces" / "session-da44e038fd4d641fb52cc546.jsonl");
  // The session_id header ties the request to the blocked conversation. The client must still get
  // its 200: a failure to store the trace does not spoil the answer.
  auto send = [&] {
    const auto reply = traces::test::dash_send(traced.port, "POST", "/v1/responses",
                                               {{"content-type", "application/json"}, {"session_id", "s-fail"}},
                                               R"({"model":"gpt-4.1","input":"hello"})");
    EXPECT_EQ(reply.status, 200u) << reply.body;
  };
  auto last_error = [&] {
    const json::value state = traced.ask("getState");
    return core::json_str(result_of(state), "lastError");
  };

  send();
  // The writer's own failure may show for a moment before the refused answer's.
  const std::string prefix = traces::msg::kFinalResponseNotSaved;
  std::string first;
  // The assignment inside the condition keeps the last text read, both for the failure message and
  // as the reference for the later comparisons.
  ASSERT_TRUE(eventually([&] { return (first = last_error()).starts_with(prefix); })) << first;
  // One prefix is cut off and the rest examined: a doubled prefix would leave another at the
  // front, and a bare one would leave nothing, which the next check refuses.
  EXPECT_FALSE(first.substr(prefix.size()).starts_with(prefix)) << first;
  EXPECT_FALSE(first.substr(prefix.size()).empty());

  // Once writes are blocked, each later record is refused with the blocking error itself.
  constexpr int kMore = 3;
  for (int i = 0; i < kMore; ++i) send();
  const json::value stopped = traced.ask("toggleTracing", "[false]");
  EXPECT_TRUE(ok(stopped)) << core::write_json(stopped);
  // If each refusal wrapped the previous error, the text would have grown by now; it must equal
  // the first one exactly.
  EXPECT_EQ(last_error(), first);

  const test::ProgramResult ended = traced.program->wait();
  EXPECT_EQ(ended.exit_code, 0);
  std::istringstream lines(ended.err);
  int told = 0;
  for (std::string line; std::getline(lines, line);) {
    // Other lines on the error stream are allowed and skipped; only those carrying the prefix are
    // counted and compared whole.
    if (line.find(prefix) == std::string::npos) continue;
    ++told;
    EXPECT_EQ(line, std::string(traces::msg::kCaptureFailedPrefix) + first);
  }
  // One line for each request sent: the first plus three more makes 4, so repeated failures are
  // neither merged nor reported twice.
  EXPECT_EQ(told, 1 + kMore) << ended.err;
}

}  // namespace
}  // namespace qv::app
