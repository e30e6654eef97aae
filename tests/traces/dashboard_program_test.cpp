// The running program's dashboard in isolated line mode over a seeded trace
// folder: its address, its guards, the state and session answers, the live
// frames of a gateway start and of a request through the gateway, deletion with
// tracing off, and the verification-mode report.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "support/dashboard_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "traces/dashboard_server.hpp"
#include "traces/digests.hpp"
#include "traces/messages.hpp"
#include "traces/session_files.hpp"
#include "traces/trace_writer.hpp"
#include "traces/writer_lease.hpp"

namespace qv::traces::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;

// The upstream's finished reply to the one request that is sent through the gateway.
constexpr const char* kCompleted = R"({"id":"resp_1","object":"response","status":"completed","model":"gpt-4.1",
  "output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]}],
  "usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4}})";

// Twelve records of one conversation, written as the store writes them.
void seed_traces(const fs::path& trace_root, const fs::path& data_root) {
  // The handle is local to this function, so the test gives it up before the program is started on
  // the same folder.
  auto store = open_trace_store(trace_root, 1ULL << 40, false, data_root, "en");
  ASSERT_TRUE(store.has_value()) << store.error();
  for (std::uint64_t n = 1; n <= 12; ++n) {
    // Start times rise by one millisecond per record, so the order by time agrees with the order
    // of the ids seed-1 to seed-12.
    const std::uint64_t started = 1'700'000'000'000 + n;
    json::object record{{"id", "seed-" + std::to_string(n)},
                        {"startedAtMs", started},
                        {"startedAt", format_ms_rfc3339(started)},
                        {"completedAt", format_ms_rfc3339(started)},
                        {"source", "codex-cli"},
                        {"clientConversationKey", "seeded"},
                        {"durationMs", 5}};
    record["request"] = json::object{{"method", "POST"}, {"model", "gpt-4.1"},
                                     {"body", json::object{{"model", "gpt-4.1"}, {"input", "seeded prompt"}}}};
    record["response"] = json::object{{"statusCode", 200}};
    record["usage"] = json::object{{"totalTokens", 3}};
    auto written = write_trace_record(*store, std::move(record), "seeded");
    ASSERT_TRUE(written.has_value()) << written.error();
  }
}

// Sends one request line and takes the next output line as its answer. The requestId is not
// compared, so requests must be made one at a time. No line within 30 seconds, or one that is not
// JSON, gives null, which then fails the caller's check for ok.
json::value answer_of(qv::test::RunningProgram& program, const std::string& request) {
  program.write_input(request + "\n");
  auto line = program.read_output_line(30s);
  if (!line) return nullptr;
  auto parsed = core::parse_json(*line);
  return parsed.value_or(nullptr);
}

TEST(DashboardProgram, ServesTheSeededTraceFolderInLineMode) {
  qv::test::TempDir dir;
  FakeUpstream fake;
  fake.answer("POST", "/v1/responses", FakeAnswer::json(200, kCompleted));
  // The helper reports success with an empty string. The data folder and the seeded records must
  // both be in place before the program starts.
  ASSERT_EQ(qv::test::prepare_data_folder(QV_PROGRAM_PATH, dir.path(), fake.url("/v1"), "sk-dashboard-0123456789"), "");
  const fs::path trace_root = dir.path() / "traces";
  seed_traces(trace_root, dir.path());
  const std::string seeded = session_name_for_key("seeded");

  // The --smoke switch is what lets the report path near the end of the test answer with 200; a
  // server without it answers 404.
  qv::test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", dir.path().string(), "--rpc", "--smoke"});
  json::value first = answer_of(program, R"({"requestId":"a","method":"getDashboardUrl"})");
  json::value second = answer_of(program, R"({"requestId":"b","method":"getDashboardUrl"})");
  ASSERT_TRUE(core::is_true(core::member(first, "ok"))) << core::write_json(first);
  const std::string address(core::as_string(core::member(first, "result")).value_or(""));
  // A server start makes a new token, so equal addresses show that the second request reached the
  // server that was already running.
  EXPECT_EQ(core::member_or_null(second, "result"), core::member_or_null(first, "result"));
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(address.starts_with(prefix)) << address;
  // The conversion stops at the first character that is not a digit, so "54321/?token=..." gives
  // 54321.
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(prefix.size())));
  // Seven is the length of "?token=", and the token runs to the end of the address.
  const std::string token = address.substr(address.find("?token=") + 7);
  const std::string t = "?token=" + token;
  const std::string origin = prefix + std::to_string(port);

  // The first request lacks the token. The second has it but names a Host without the port, and is
  // refused just the same.
  EXPECT_EQ(dash_send(port, "GET", "/api/state").status, 403u);
  EXPECT_EQ(dash_send(port, "GET", "/api/state" + t, {}, {}, "127.0.0.1").status, 403u);
  DashReply state = dash_send(port, "GET", "/api/state" + t);
  ASSERT_EQ(state.status, 200u) << state.body;
  auto state_json = core::parse_json(state.body);
  ASSERT_TRUE(state_json.has_value());
  ASSERT_TRUE(core::as_array(core::member(*state_json, "sessions")));
  EXPECT_EQ(core::json_str(core::member(*state_json, "sessions")->as_array().at(0), "id"), seeded);
  EXPECT_TRUE(core::as_array(core::member(*state_json, "usageSummaries")));
  // No gateway has been started yet, so nothing is active.
  EXPECT_FALSE(core::is_true(core::member(*state_json, "active")));

  DashReply window = dash_send(port, "GET", "/api/session/" + seeded + t + "&before=10&limit=3&summary=1");
  ASSERT_EQ(window.status, 200u) << window.body;
  auto window_json = core::parse_json(window.body);
  ASSERT_TRUE(window_json.has_value());
  // Twelve records with before=10 and limit=3 give positions 7 to 9, so the first record of the
  // window is seed-8.
  EXPECT_EQ(core::as_count(core::member(*window_json, "offset")), std::optional<std::uint64_t>(7));
  EXPECT_TRUE(core::is_true(core::member(*window_json, "hasMoreBefore")));
  ASSERT_EQ(core::as_array(core::member(*window_json, "traces"))->size(), 3u);
  EXPECT_EQ(core::json_str(core::member(*window_json, "traces")->as_array().at(0), "id"), "seed-8");

  EventReader events(port, "/events" + t);
  // Waiting for the greeting makes sure the stream is open before the gateway start sends its
  // frame.
  ASSERT_TRUE(events.wait_for(": connected\n\n", 10s)) << events.received();
  const std::uint16_t gateway = qv::test::start_traced_gateway(program);
  ASSERT_NE(gateway, 0);
  // Waits go on from the previous match, so the reset has to arrive after the greeting and the
  // trace frame after the reset.
  EXPECT_TRUE(events.wait_for("event: reset\ndata: {}\n\n", 10s)) << events.received();
  DashReply through = dash_send(gateway, "POST", "/v1/responses", {{"content-type", "application/json"}},
                                R"({"model":"gpt-4.1","input":"hello dashboard"})");
  EXPECT_EQ(through.status, 200u) << through.body;
  ASSERT_TRUE(events.wait_for("event: trace\ndata: {", 20s)) << events.received();
  // The search continues inside the trace frame just matched, where the record is expected in its
  // short form.
  EXPECT_TRUE(events.wait_for("\"summaryOnly\":true", 5s)) << events.received();

  // Tracing is switched off first, so the deletion below has to work without the store being in
  // use for recording.
  json::value stopped = answer_of(program, R"({"requestId":"c","method":"toggleTracing","args":[false]})");
  ASSERT_TRUE(core::is_true(core::member(stopped, "ok"))) << core::write_json(stopped);

  const std::string remove = "/api/session/" + seeded + t + "&clearUsage=1";
  // A valid token alone is not enough to delete: without an Origin header the request is refused
  // and the log must still be there.
  DashReply refused = dash_send(port, "DELETE", remove);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_NE(refused.body.find(msg::kInvalidDashboardOrigin), std::string::npos);
  EXPECT_TRUE(fs::exists(trace_root / (seeded + ".jsonl")));
  // The same request with the dashboard's own origin goes through. Besides the log, the lease
  // record must be gone, so the deletion may not leave a lease behind while tracing is off.
  DashReply deleted = dash_send(port, "DELETE", remove, {{"origin", origin}});
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(trace_root / (seeded + ".jsonl")));
  EXPECT_FALSE(fs::exists(trace_root / kLeaseRecordName));

  DashReply smoke = dash_send(port, "POST", "/__native-viewer-smoke" + t, {{"origin", origin}}, R"({"passed":false})");
  EXPECT_EQ(smoke.status, 200u) << smoke.body;
  // The body was sent in compact form, so the stored report can be compared with it letter for
  // letter.
  EXPECT_EQ(qv::test::read_text(trace_root / kSmokeReportFile), R"({"passed":false})");

  auto ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

}  // namespace
}  // namespace qv::traces::test
