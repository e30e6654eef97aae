#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "traces/content_store.hpp"
#include "traces/digests.hpp"
#include "traces/index_diagnosis.hpp"
#include "traces/messages.hpp"
#include "traces/response_capture.hpp"
#include "traces/response_relay.hpp"
#include "traces/retention.hpp"
#include "traces/session_files.hpp"
#include "traces/statistics.hpp"
#include "traces/trace_writer.hpp"
#include "json_fixture.hpp"
#include "store_fixture.hpp"

namespace qv::traces {
namespace {

using test::open_store;
using test::sample_record;

namespace fs = std::filesystem;
using test::js;

constexpr std::uint64_t kGiB = 1ULL << 30;

std::vector<json::value> session_lines(const fs::path& path) {
  std::vector<json::value> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(js(line));
  return lines;
}

// The gateway's share of a record, as it stands when the upstream answers.
json::object request_side(const TraceStoreHandle& store, std::string_view key, std::uint64_t started_ms,
                          json::value body = js(R"({"input":"write a test","model":"gpt-4.1"})")) {
  json::object record = js(R"({
    "captureMode":"reverse-proxy","source":"codex-cli","protocol":"openai-responses",
    "provider":{"id":"p1","name":"Provider","connectionId":"p1"},
    "request":{"method":"POST","path":"/v1/responses","url":"http://127.0.0.1/v1/responses","headers":{},
               "model":"gpt-4.1","apiType":"responses"},
    "upstream":{"baseUrl":"http://127.0.0.1:9","url":"http://127.0.0.1:9/v1/responses","model":"gpt-4.1","statusCode":200},
    "response":{"statusCode":200,"headers":{}},"timings":{},"referencePriceVersion":1})")
                            .as_object();
  record["id"] = "trace-" + std::to_string(started_ms) + "-1";
  record["startedAtMs"] = started_ms;
  record["startedAt"] = format_ms_rfc3339(started_ms);
  record["completedAt"] = format_ms_rfc3339(started_ms);
  record["clientConversationKey"] = key;
  record["request"].as_object()["body"] = std::move(body);
  record["referencePrice"] = lookup_reference_price(store, "gpt-4.1");
  return record;
}

std::string answer_json(std::uint64_t input, std::uint64_t output, std::string_view text = "done") {
  json::value answer = js(R"({"id":"resp_1","object":"response","status":"completed","model":"gpt-4.1",
    "output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":""}]}]})");
  answer.as_object()["output"].as_array()[0].as_object()["content"].as_array()[0].as_object()["text"] = text;
  answer.as_object()["usage"] = json::object{
      {"input_tokens", input},
      {"output_tokens", output},
      {"total_tokens", input + output},
      {"input_tokens_details", json::object{{"cached_tokens", 0}}},
      {"output_tokens_details", json::object{{"reasoning_tokens", 0}}}};
  return core::write_json(answer);
}

std::string stream_of(const std::string& answer) {
  return "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\"}}\n\n"
         "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":" +
         answer + "}\n\n";
}

// One whole answer captured and stored without a client relay.
TraceDelivery capture_whole(const TraceStoreHandle& store, std::string_view key, std::uint64_t started_ms,
                            const std::string& answer, json::value body = js(R"({"input":"write a test"})")) {
  ResponseCapture capture(qv::protocol::Protocol::responses, std::string(key), open_trace_session(store, key),
                          request_side(store, key, started_ms, std::move(body)), store, nullptr);
  capture.append_chunk(answer);
  return capture.finish();
}

json::object summary_of(const TraceStoreHandle& store, std::string_view key) {
  std::lock_guard lock(store->mutex);
  for (const auto& session : store->index.at("sessions").as_array()) {
    if (session.at("id").as_string() == session_name_for_key(key)) return session.as_object();
  }
  return {};
}

TEST(TraceAppend, RecordsBecomeLinesWithUsageCostAndMatchingIndexTotals) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  const std::string big_prompt(5000, 'p');
  ASSERT_TRUE(capture_whole(store, "codex-cli:a", 1'700'000'000'000, answer_json(100, 20),
                            json::object{{"input", big_prompt}})
                  .has_value());
  ASSERT_TRUE(capture_whole(store, "codex-cli:a", 1'700'000'001'000, answer_json(200, 30)).has_value());
  ASSERT_TRUE(capture_whole(store, "codex-cli:b", 1'700'000'002'000, answer_json(7, 3)).has_value());

  const fs::path session_a = root / (session_name_for_key("codex-cli:a") + ".jsonl");
  auto lines = session_lines(session_a);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("turn"), 1);
  EXPECT_EQ(lines[1].at("turn"), 2);
  EXPECT_EQ(lines[0].at("usage").at("totalTokens"), 120);
  EXPECT_TRUE(lines[0].at("costSnapshot").at("costUsd").is_double());
  EXPECT_GT(lines[0].at("costSnapshot").at("costUsd").as_double(), 0.0);
  EXPECT_EQ(lines[0].at("sessionId"), json::value(session_name_for_key("codex-cli:a")));

  // The large prompt lives in the content store and comes back whole.
  EXPECT_TRUE(lines[0].at("request").at("body").at("input").is_null());
  EXPECT_TRUE(lines[0].as_object().contains("_traceContent"));
  EXPECT_TRUE(fs::exists(content_store_path(session_a)));
  auto restored = resolve_trace_content(session_a, lines[0]);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(restored->at("request").at("body").at("input"), json::value(big_prompt));

  const json::object summary = summary_of(store, "codex-cli:a");
  EXPECT_EQ(summary.at("traceCount"), 2);
  EXPECT_EQ(summary.at("totalTokens"), 350);
  EXPECT_EQ(summary.at("costSnapshotVersion"), 1);
  EXPECT_EQ(summary.at("nativeUsage").as_array().size(), 2u);
  EXPECT_EQ(summary.at("errorCount"), 0);

  // What is on disk is what memory holds, and the line-mode totals agree.
  auto on_disk = js(qv::test::read_text(root / kIndexFileName));
  std::lock_guard lock(store->mutex);
  EXPECT_EQ(on_disk, store->index);
  const json::object stats = trace_usage_statistics(*store, 1'700'000'010'000);
  EXPECT_EQ(stats.at("total").at("tokens"), 360);
  EXPECT_EQ(stats.at("total").at("knownCostRequests"), 3);
  EXPECT_EQ(stats.at("series").as_array().size(), 3u);
}

TEST(TraceAppend, FailedWriteLeavesSummaryAndIndexAsTheyWere) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  ASSERT_TRUE(capture_whole(store, "codex-cli:a", 1'700'000'000'000, answer_json(1, 1)).has_value());
  const json::object before = summary_of(store, "codex-cli:a");
  const std::string index_before = qv::test::read_text(root / kIndexFileName);

  // The session file is replaced by a folder: the line cannot be written.
  const fs::path session = root / (session_name_for_key("codex-cli:a") + ".jsonl");
  fs::rename(session, root / "moved.jsonl.bak");
  fs::create_directory(session);
  auto failed = capture_whole(store, "codex-cli:a", 1'700'000'001'000, answer_json(5, 5));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(summary_of(store, "codex-cli:a"), before);
  EXPECT_EQ(qv::test::read_text(root / kIndexFileName), index_before);

  // A new conversation that cannot be written leaves no summary behind.
  const fs::path fresh = root / (session_name_for_key("codex-cli:new") + ".jsonl");
  fs::create_directory(fresh);
  ASSERT_FALSE(capture_whole(store, "codex-cli:new", 1'700'000'002'000, answer_json(5, 5)).has_value());
  EXPECT_TRUE(summary_of(store, "codex-cli:new").empty());

  // Back in place, the next append counts exactly one more record.
  fs::remove(session);
  fs::rename(root / "moved.jsonl.bak", session);
  ASSERT_TRUE(capture_whole(store, "codex-cli:a", 1'700'000'003'000, answer_json(2, 2)).has_value());
  EXPECT_EQ(summary_of(store, "codex-cli:a").at("traceCount"), 2);
  EXPECT_EQ(session_lines(session).size(), 2u);
}

TEST(TraceAppend, StorageFailureIsReportedNeverThrown) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  {
    std::lock_guard lock(store->mutex);
    store->blocking_error = "blocked for the test";
  }
  TraceDelivery delivered;
  EXPECT_NO_THROW(delivered = capture_whole(store, "codex-cli:a", 1'700'000'000'000, answer_json(1, 1)));
  ASSERT_FALSE(delivered.has_value());
  EXPECT_EQ(delivered.error(), "blocked for the test");
  EXPECT_FALSE(fs::exists(root / (session_name_for_key("codex-cli:a") + ".jsonl")));

  // An unfinished capture dropped on a blocked store only reports to standard error.
  EXPECT_NO_THROW({
    ResponseCapture dropped(qv::protocol::Protocol::responses, "codex-cli:a", open_trace_session(store, "codex-cli:a"),
                            request_side(store, "codex-cli:a", 1), store, nullptr);
    dropped.append_chunk("data: {");
  });
}

TEST(TraceAppend, NoCredentialReachesTheSessionFile) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  json::object record = request_side(store, "codex-cli:c", 1'700'000'000'000);
  record["request"].as_object()["url"] = "http://127.0.0.1/v1/responses?key=SECRET-1&alt=sse&access_token=SECRET-2";
  record["request"].as_object()["headers"] = js(R"({"Authorization":"Bearer SECRET-3","x-goog-api-key":"SECRET-4",
      "X-Custom-Token":"SECRET-5","x-client-secret":"SECRET-6","db-password":"SECRET-7","cookie":"SECRET-8",
      "x-request-id":"req-1"})");
  record["upstream"].as_object()["url"] = "https://user:SECRET-9@127.0.0.1:9/v1?api_key=SECRET-10";
  record["upstream"].as_object()["baseUrl"] = "https://127.0.0.1:9/?token=SECRET-11";
  ResponseCapture capture(qv::protocol::Protocol::responses, "codex-cli:c", open_trace_session(store, "codex-cli:c"), std::move(record),
                          store, nullptr);
  capture.append_chunk(answer_json(1, 1));
  ASSERT_TRUE(capture.finish().has_value());

  const std::string text = qv::test::read_text(root / (session_name_for_key("codex-cli:c") + ".jsonl"));
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  auto line = js(text);
  EXPECT_EQ(line.at("request").at("headers"), js(R"({"x-request-id":"req-1"})"));
  EXPECT_EQ(line.at("request").at("url"),
            json::value("http://127.0.0.1/v1/responses?key=[redacted]&alt=sse&access_token=[redacted]"));
}

TEST(TraceAppend, UsageOnlyModeKeepsOnlyUsageAfterTheReset) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  {
    std::lock_guard lock(store->mutex);
    store->usage_only_mode = true;
    store->index.as_object()["usageResetAt"] = 1000;
  }
  ASSERT_TRUE(capture_whole(store, "codex-cli:u", 1000, answer_json(5, 5)).has_value());
  ASSERT_TRUE(capture_whole(store, "codex-cli:u", 1001, answer_json(7, 3)).has_value());
  EXPECT_FALSE(fs::exists(root / (session_name_for_key("codex-cli:u") + ".jsonl")));
  {
    std::lock_guard lock(store->mutex);
    const auto& summaries = store->index.at("usageOnly").at("summaries").as_array();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].at("totalTokens"), 10);
    EXPECT_TRUE(store->index.at("sessions").as_array().empty());
    EXPECT_EQ(trace_usage_statistics(*store, 2000).at("total").at("tokens"), 10);
  }

  // A fold whose index cannot be written is taken back.
  const std::string edited = qv::test::read_text(root / kIndexFileName) + " ";
  qv::test::write_text(root / kIndexFileName, edited);
  auto refused = capture_whole(store, "codex-cli:u", 1002, answer_json(1, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), msg::kIndexChangedExternally);
  std::lock_guard lock(store->mutex);
  EXPECT_EQ(store->index.at("usageOnly").at("summaries").as_array().size(), 1u);
}

TEST(TraceAppend, OlderSessionOfTheSameConversationIsContinued) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  json::object failed = request_side(store, "codex-cli:k", 1'700'000'000'000);
  failed["upstream"].as_object()["statusCode"] = 500;
  failed["response"].as_object()["statusCode"] = 500;
  {
    ResponseCapture capture(qv::protocol::Protocol::responses, "codex-cli:k", open_trace_session(store, "codex-cli:k"), std::move(failed),
                            store, nullptr);
    capture.append_chunk(R"({"error":{"message":"boom"}})");
    ASSERT_TRUE(capture.finish().has_value());
  }
  // The conversation's session was started under another name by an older version,
  // whose summary kept no error count.
  const std::string older = "session-aaaaaaaaaaaaaaaaaaaaaaaa";
  const fs::path older_path = root / (older + ".jsonl");
  fs::rename(root / (session_name_for_key("codex-cli:k") + ".jsonl"), older_path);
  {
    std::lock_guard lock(store->mutex);
    json::object& summary = store->index.at("sessions").as_array()[0].as_object();
    summary["id"] = older;
    summary["jsonlPath"] = older_path.string();
    summary.erase("errorCount");
    auto lease = TemporaryLease::take(*store);
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(persist_trace_index(*store).has_value());
  }
  ASSERT_TRUE(capture_whole(store, "codex-cli:k", 1'700'000'001'000, answer_json(1, 1)).has_value());
  EXPECT_FALSE(fs::exists(root / (session_name_for_key("codex-cli:k") + ".jsonl")));
  auto lines = session_lines(older_path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].at("sessionId"), json::value(older));
  std::lock_guard lock(store->mutex);
  const auto& sessions = store->index.at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].at("traceCount"), 2);
  EXPECT_EQ(sessions[0].at("errorCount"), 1);
  EXPECT_EQ(sessions[0].at("lastTurnError"), false);
}

// Clients without a session key make every request a session of its own: finding
// out that such a session is new, or which older session continues a key, must
// not look at more of the index the more sessions it lists.
TEST(TraceAppend, ANewSessionLooksAtNoMoreOfTheIndexAsHistoryGrows) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  std::lock_guard lock(store->mutex);
  auto lease = TemporaryLease::take(*store);
  ASSERT_TRUE(lease.has_value()) << lease.error();
  auto scanned_by = [&](std::uint64_t from, std::uint64_t to) {
    const std::uint64_t before = store->summaries_scanned;
    for (std::uint64_t n = from; n < to; ++n) {
      const std::string key = "fresh-" + std::to_string(n);
      EXPECT_TRUE(append_trace_record(*store, sample_record(key, n), key).has_value());
    }
    return store->summaries_scanned - before;
  };
  const std::uint64_t first = scanned_by(0, 150);
  const std::uint64_t later = scanned_by(150, 300);
  EXPECT_LE(later, first + 2) << "the first 150 sessions looked at " << first << " entries";
  // A key seen before still finds its session, the newest and the first alike.
  for (const std::uint64_t n : {std::uint64_t{299}, std::uint64_t{0}}) {
    const std::string key = "fresh-" + std::to_string(n);
    ASSERT_TRUE(append_trace_record(*store, sample_record(key, 1000 + n), key).has_value());
  }
  const auto& sessions = store->index.at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 300u);
  EXPECT_EQ(sessions[0].at("traceCount"), 2);
  EXPECT_EQ(sessions[299].at("traceCount"), 2);
  EXPECT_EQ(sessions[150].at("traceCount"), 1);
}

TEST(TraceRetention, SizeLimitRemovesOldestIdleConversationAndKeepsUsage) {
  qv::test::TempDir root;
  auto store = open_store(root.path(), kGiB, true);
  ASSERT_TRUE(capture_whole(store, "codex-cli:old", 1'700'000'000'000, answer_json(10, 1)).has_value());
  ASSERT_TRUE(capture_whole(store, "codex-cli:mid", 1'700'000'001'000, answer_json(20, 2)).has_value());
  // The oldest conversation has a request running: it must survive.
  auto running = open_trace_session(store, "codex-cli:old");
  {
    std::lock_guard lock(store->mutex);
    store->detail_limit_bytes = trace_root_size(root.path()) + 1;
  }
  // The newest conversation is still being answered as well, so only "mid" is idle.
  auto answering = open_trace_session(store, "codex-cli:new");
  ASSERT_TRUE(capture_whole(store, "codex-cli:new", 1'700'000'002'000, answer_json(30, 3)).has_value());

  const fs::path old_file = root / (session_name_for_key("codex-cli:old") + ".jsonl");
  const fs::path mid_file = root / (session_name_for_key("codex-cli:mid") + ".jsonl");
  EXPECT_TRUE(fs::exists(old_file));
  EXPECT_FALSE(fs::exists(mid_file));
  EXPECT_TRUE(fs::exists(root / (session_name_for_key("codex-cli:new") + ".jsonl")));
  EXPECT_TRUE(summary_of(store, "codex-cli:mid").empty());
  {
    std::lock_guard lock(store->mutex);
    EXPECT_EQ(trace_usage_statistics(*store, 1'700'000'010'000).at("total").at("tokens"), 66);
    EXPECT_EQ(store->index.at("usageOnly").at("summaries").as_array().size(), 1u);
  }

  // Once the request ends, the next over-limit moment removes the old conversation too.
  {
    std::lock_guard lock(store->mutex);
    store->detail_limit_bytes = 1;
  }
  { auto released = std::move(running); }
  { auto released = std::move(answering); }
  // The retention of a finished request runs on the trace writer.
  ASSERT_TRUE(flush_trace_writer(store).has_value());
  EXPECT_FALSE(fs::exists(old_file));
  std::lock_guard lock(store->mutex);
  EXPECT_EQ(trace_usage_statistics(*store, 1'700'000'010'000).at("total").at("tokens"), 66);
  EXPECT_TRUE(store->index.at("sessions").as_array().empty());
  EXPECT_FALSE(store->retention_notice.has_value());
}

TEST(TraceRetention, DetailClearingKeepsActiveSessionsAndRemovesOrphans) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  ASSERT_TRUE(capture_whole(store, "codex-cli:a", 1'700'000'000'000, answer_json(10, 1)).has_value());
  ASSERT_TRUE(capture_whole(store, "codex-cli:b", 1'700'000'001'000, answer_json(20, 2)).has_value());
  const std::string orphan = "session-0123456789abcdef01234567.content.sqlite";
  qv::test::write_text(root / orphan, "x");
  qv::test::write_text(root / "notes.jsonl", "{}\n");
  auto running = open_trace_session(store, "codex-cli:b");
  std::lock_guard lock(store->mutex);
  store->detail_limit_bytes = 0;
  apply_trace_retention(*store);
  EXPECT_EQ(store->retention_notice, std::optional<std::string>(msg::kActiveSessionsKept));
  EXPECT_FALSE(fs::exists(root / (session_name_for_key("codex-cli:a") + ".jsonl")));
  EXPECT_TRUE(fs::exists(root / (session_name_for_key("codex-cli:b") + ".jsonl")));
  EXPECT_FALSE(fs::exists(root / orphan));
  EXPECT_TRUE(fs::exists(root / "notes.jsonl"));
  EXPECT_EQ(trace_usage_statistics(*store, 1'700'000'010'000).at("total").at("tokens"), 33);
}

TEST(TraceCapture, FailoverStoresAttemptThenClientResponseInOrder) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  auto evidence = std::make_shared<ClientEvidence>();
  const std::string key = "codex-cli:f";
  auto relay = std::make_unique<ResponseRelay>(evidence, std::nullopt);

  // First attempt: the upstream failed; the gateway switches account.
  auto first = std::make_unique<ResponseCapture>(qv::protocol::Protocol::responses, key, open_trace_session(store, key),
                                                 request_side(store, key, 1'700'000'000'000), store, evidence);
  first->record()["upstream"].as_object()["statusCode"] = 500;
  first->append_chunk(R"({"error":{"message":"overloaded"}})");
  ASSERT_TRUE(first->finish().has_value());
  first.reset();
  EXPECT_FALSE(fs::exists(root / (session_name_for_key(key) + ".jsonl")));  // waits for the relay

  // Second attempt streams; the client receives it through the relay.
  auto second = std::make_unique<ResponseCapture>(qv::protocol::Protocol::responses, key, open_trace_session(store, key),
                                                  request_side(store, key, 1'700'000'000'500), store, evidence);
  const std::string stream = stream_of(answer_json(40, 4));
  {
    std::lock_guard lock(evidence->mutex);
    evidence->status = 200;
    evidence->headers = recordable_headers({{"content-type", "text/event-stream"}, {"set-cookie", "s=1"}});
  }
  const std::size_t half = stream.size() / 2;
  for (auto piece : {std::string_view(stream).substr(0, half), std::string_view(stream).substr(half)}) {
    second->append_chunk(piece);
    relay->observe(piece);
  }
  ASSERT_TRUE(second->finish().has_value());
  second.reset();
  ASSERT_TRUE(relay->end().has_value());
  relay.reset();

  auto lines = session_lines(root / (session_name_for_key(key) + ".jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("response").at("forwardedToClient"), false);
  EXPECT_TRUE(lines[0].at("response").at("statusCode").is_null());
  EXPECT_EQ(lines[0].at("attemptResponse").at("body").at("error").at("message"), json::value("overloaded"));
  // The attempt keeps what its upstream sent as its response; the last what the client received.
  EXPECT_EQ(lines[0].at("attemptResponse").at("rawBody"), json::value(R"({"error":{"message":"overloaded"}})"));
  EXPECT_EQ(lines[0].at("upstream").at("rawBody"), json::value(R"({"error":{"message":"overloaded"}})"));
  const json::value& last = lines[1].at("response");
  EXPECT_EQ(last.at("rawBody"), json::value(stream));
  EXPECT_EQ(last.at("forwardedToClient"), true);
  EXPECT_EQ(last.at("bodyFormat"), json::value("wire"));
  EXPECT_EQ(last.at("protocolEnded"), true);
  EXPECT_EQ(last.at("bodyEnded"), true);
  EXPECT_EQ(last.at("headers"), js(R"({"content-type":"text/event-stream"})"));
  EXPECT_EQ(lines[1].at("usage").at("totalTokens"), 44);
  EXPECT_FALSE(lines[1].as_object().contains("error"));
  const auto& events = lines[1].at("sse").at("events").as_array();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].at("event"), json::value("response.completed"));
  EXPECT_TRUE(events[1].at("timestampMs").is_uint64() || events[1].at("timestampMs").is_int64());
  EXPECT_EQ(summary_of(store, key).at("traceCount"), 2);
}

// A request whose answer never reached a client relay (the client went before its
// head was sent) is stored when its evidence goes: its response is then the
// upstream's body, byte for byte, beside the upstream's own.
TEST(TraceCapture, RecordsLeftWithoutRelayKeepTheUpstreamBodyAsTheirResponse) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  const std::string key = "codex-cli:norelay";
  const std::string answer = answer_json(3, 4, "caf\u00e9 " + std::string(3000, 'x'));
  const std::string broken = "{\"partial\":\"\xff\xfe";
  for (const std::string& body : {answer, broken}) {
    auto evidence = std::make_shared<ClientEvidence>();
    auto capture = std::make_unique<ResponseCapture>(qv::protocol::Protocol::responses, key,
                                                     open_trace_session(store, key),
                                                     request_side(store, key, 1'700'000'000'000), store, evidence);
    capture->append_chunk(body);
    ASSERT_TRUE(capture->finish().has_value());
    capture.reset();
    evidence.reset();
  }
  auto lines = session_lines(root / (session_name_for_key(key) + ".jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  auto resolved = [&](const json::value& line) {
    auto whole = resolve_trace_content(root / (session_name_for_key(key) + ".jsonl"), line);
    EXPECT_TRUE(whole.has_value());
    return whole ? *whole : json::value();
  };
  const json::value first = resolved(lines[0]);
  EXPECT_EQ(first.at("upstream").at("rawBody"), json::value(answer));
  EXPECT_EQ(first.at("response").at("rawBody"), json::value(answer));
  EXPECT_EQ(first.at("response").at("body").at("usage").at("output_tokens"), 4);
  // Bytes that are not UTF-8 are recorded with replacement characters in both places.
  const json::value second = resolved(lines[1]);
  EXPECT_EQ(second.at("upstream").at("rawBody"), json::value("{\"partial\":\"\xEF\xBF\xBD\xEF\xBF\xBD"));
  EXPECT_EQ(second.at("response").at("rawBody"), second.at("upstream").at("rawBody"));
}

// One streamed exchange through a capture and the client's relay, the upstream's
// bytes and the client's given in the same pieces; the stored record read back whole.
json::value relayed_and_read_back(const fs::path& root, const std::vector<std::string_view>& upstream,
                                  const std::vector<std::string_view>& received,
                                  std::vector<std::string> credentials = {}) {
  auto store = open_store(root);
  const std::string key = "codex-cli:relayed";
  auto evidence = std::make_shared<ClientEvidence>();
  {
    std::lock_guard lock(evidence->mutex);
    evidence->status = 200;
  }
  auto relay = std::make_unique<ResponseRelay>(evidence, std::nullopt);
  auto capture = std::make_unique<ResponseCapture>(qv::protocol::Protocol::responses, key,
                                                   open_trace_session(store, key),
                                                   request_side(store, key, 1'700'000'000'000), store, evidence);
  if (!credentials.empty()) capture->set_known_credentials(std::move(credentials));
  for (std::size_t i = 0; i < upstream.size(); ++i) {
    capture->append_chunk(upstream[i]);
    relay->observe(received.at(i));
  }
  EXPECT_TRUE(capture->finish().has_value());
  capture.reset();
  EXPECT_TRUE(relay->end().has_value());
  relay.reset();

  const fs::path path = root / (session_name_for_key(key) + ".jsonl");
  auto lines = session_lines(path);
  if (lines.size() != 1u) {
    ADD_FAILURE() << lines.size() << " lines stored";
    return nullptr;
  }
  for (const char* internal : {kRecordEventReceiptsKey, kRecordResponseRawAsUpstreamKey}) {
    EXPECT_FALSE(lines[0].as_object().contains(internal)) << internal;
  }
  auto whole = resolve_trace_content(path, lines[0]);
  if (!whole) {
    ADD_FAILURE() << whole.error();
    return nullptr;
  }
  return *whole;
}

// A long answer: its stream's events are read out of the stored upstream body by
// the writer, the client's copy of bytes it received unchanged is stored as the
// upstream's, and texts of megabytes are packed as they are written. Whatever the
// road, the record reads back as the exchange was: here a stream relayed as it
// came, and one the client received changed.
TEST(TraceCapture, ALongStreamedAnswerReadsBackAsRelayed) {
  std::string text;
  while (text.size() < 1'200'000) text += "line \"quoted\" with a tab\t and caf\u00e9\n";
  const std::string delta = core::write_json(json::object{{"type", "response.output_text.delta"}, {"delta", text}});
  const std::string stream = "event: response.created\ndata: {\"type\":\"response.created\"}\n\n"
                             "event: response.output_text.delta\ndata: " + delta + "\n\n"
                             "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":" +
                             answer_json(5, 6) + "}\n\n";
  const std::string changed = [&] {
    std::string received = stream;
    return received.replace(received.find("caf"), 3, "CAF");
  }();
  for (const std::string* received : {&stream, &changed}) {
    qv::test::TempDir root;
    // Cut where the big event is half through, as the bytes arrive.
    const std::size_t cut = stream.size() / 2;
    const json::value whole = relayed_and_read_back(
        root.path(), {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)},
        {std::string_view(*received).substr(0, cut), std::string_view(*received).substr(cut)});
    ASSERT_TRUE(whole.is_object());
    EXPECT_EQ(whole.at("upstream").at("rawBody"), json::value(stream));
    EXPECT_EQ(whole.at("response").at("rawBody"), json::value(*received));
    const json::array& events = whole.at("sse").at("events").as_array();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].at("event"), json::value("response.output_text.delta"));
    EXPECT_EQ(events[1].at("data"), json::value(delta));
    EXPECT_EQ(events[1].at("json").at("delta"), json::value(text));
    EXPECT_TRUE(events[2].at("timestampMs").is_number());
    EXPECT_EQ(whole.at("sse").at("timingBasis"), json::value("relative-upstream-chunk-receipt"));
    EXPECT_EQ(whole.at("usage").at("totalTokens"), 11);
  }
}

// The client's copy of a body it received unchanged is stored as the upstream's
// body; when the redaction leaves that body too short for a block of its own, the
// place still gets the body's text.
TEST(TraceCapture, AClientCopyStoredAsTheUpstreamsSurvivesARedactionThatShortensIt) {
  const std::string secret = "sk-" + std::string(997, 'k');
  std::string body;
  std::string redacted;
  for (int i = 0; i < 70; ++i) {
    body += secret;
    redacted += kRedactedText;
  }
  qv::test::TempDir root;
  const json::value whole = relayed_and_read_back(root.path(), {body}, {body}, {secret});
  ASSERT_TRUE(whole.is_object());
  EXPECT_EQ(whole.at("upstream").at("rawBody"), json::value(redacted));
  EXPECT_EQ(whole.at("response").at("rawBody"), json::value(redacted));
}

TEST(TraceCapture, RecordErrorsFollowHowTheExchangeEnded) {
  const std::string complete = answer_json(1, 1);
  const std::string cut = "event: response.created\ndata: {\"type\":\"response.created\"}\n\ndata: {\"type\":\"resp";
  struct Case {
    const char* name;
    std::string body;
    bool finish;
    std::optional<std::string> error;
  } cases[] = {
      {"whole answer", complete, true, std::nullopt},
      {"stream without its end", cut, true, msg::kCaptureNoAnswer},
      {"client gone mid-stream", cut, false, msg::kCaptureUnfinished},
      {"body past the limit", std::string(kCaptureBodyLimit + 1, 'x'), true, msg::kCaptureTruncated},
  };
  for (const auto& c : cases) {
    qv::test::TempDir root;
    auto store = open_store(root.path());
    {
      ResponseCapture capture(qv::protocol::Protocol::responses, "k", open_trace_session(store, "k"), request_side(store, "k", 5), store,
                              nullptr);
      capture.append_chunk(c.body);
      if (c.finish) (void)capture.finish();
    }
    auto lines = session_lines(root / (session_name_for_key("k") + ".jsonl"));
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const json::value* error = lines[0].as_object().if_contains("error");
    if (c.error) {
      ASSERT_NE(error, nullptr) << c.name;
      EXPECT_EQ(*error, json::value(*c.error)) << c.name;
    } else {
      EXPECT_EQ(error, nullptr) << c.name;
    }
  }
}

TEST(TraceCapture, EventsKeepReceiptTimesAndSkipUnterminatedLastEvent) {
  const std::string text = "event: a\ndata: {\"n\":1}\n\n: comment only\n\ndata: not json\n\ndata: {\"n\":3}";
  const std::vector<ChunkReceipt> receipts = {{10, 5}, {40, 9}, {static_cast<std::uint64_t>(text.size()), 12}};
  const json::array events = captured_events(text, receipts);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], js(R"({"event":"a","data":"{\"n\":1}","json":{"n":1},"timestampMs":9})"));
  EXPECT_EQ(events[1], js(R"({"event":null,"data":"not json","json":null,"timestampMs":12})"));
  EXPECT_TRUE(captured_events(text, {})[0].at("timestampMs").is_null());
}

TEST(TraceRelay, ClientBodyIsCappedAndJsonAnswerEndsOnlyWithItsBrace) {
  auto evidence = std::make_shared<ClientEvidence>();
  {
    ResponseRelay relay(evidence, std::nullopt);
    relay.observe(R"({"id":"r","object":"response","status":"completed",)");
    EXPECT_FALSE(evidence->protocol_ended);
    relay.observe(R"("output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"x"}]}]}  )");
    EXPECT_TRUE(evidence->protocol_ended);
  }
  EXPECT_TRUE(evidence->relay_ended);
  EXPECT_FALSE(evidence->body_ended);

  auto big = std::make_shared<ClientEvidence>();
  ResponseRelay relay(big, std::nullopt);
  const std::string chunk(20u << 20, 'a');
  relay.observe(chunk);
  relay.observe(chunk);
  EXPECT_EQ(big->client_body.size(), kCaptureBodyLimit);
  EXPECT_TRUE(big->body_truncated);
}

// Records what the relay tells it; done after the first completed response.
class RecordingTracker : public ToolWaitTracker {
 public:
  void register_waits() override { ++registered; }
  void observe_event(const json::value& event, std::string_view) override {
    types.emplace_back(event.at("type").as_string());
    finished = finished || types.back() == "response.completed";
  }
  void observe_event_with_answer(const json::value& event, std::string_view body,
                                 const json::value& answer) override {
    if (answer.is_object() && answer.as_object().contains("output")) ++answers;
    observe_event(event, body);
  }
  void observe_body(std::string_view body, bool) override { bodies.emplace_back(body); }
  bool done() const override { return finished; }

  int registered = 0;
  int answers = 0;
  bool finished = false;
  std::vector<std::string> types;
  std::vector<std::string> bodies;
};

TEST(TraceRelay, ToolWaitTrackerSeesEventsOfSuccessfulAnswersOnly) {
  const std::string stream = stream_of(answer_json(1, 1));
  for (unsigned status : {200u, 500u}) {
    auto evidence = std::make_shared<ClientEvidence>();
    auto tracker = std::make_shared<RecordingTracker>();
    evidence->status = status;
    evidence->tool_wait_tracker = tracker;
    ResponseRelay relay(evidence, std::nullopt);
    // Cut inside the terminal event name: the search window still finds it.
    const std::size_t cut = stream.find("response.completed\ndata") + 9;
    relay.observe(std::string_view(stream).substr(0, cut));
    relay.observe(std::string_view(stream).substr(cut));
    EXPECT_TRUE(evidence->is_event_stream);
    EXPECT_TRUE(evidence->terminal_event_seen);
    EXPECT_TRUE(evidence->protocol_ended);
    ASSERT_TRUE(relay.end().has_value());
    EXPECT_TRUE(evidence->body_ended);
    if (status == 200) {
      EXPECT_EQ(tracker->types, (std::vector<std::string>{"response.created", "response.completed"}));
      ASSERT_FALSE(tracker->bodies.empty());
      EXPECT_EQ(tracker->bodies.back(), stream);
    } else {
      EXPECT_TRUE(tracker->types.empty());
      EXPECT_TRUE(tracker->bodies.empty());
    }
  }
}

// The relay finds event ends across chunk boundaries of any size, with LF or CRLF
// line ends, and hands the terminal event the stream's answer it assembled.
TEST(TraceRelay, ToolWaitTrackerFindsEventsCutAnywhere) {
  const std::string lf_stream = stream_of(answer_json(1, 1));
  std::string crlf_stream;
  for (char c : lf_stream) {
    if (c == '\n') crlf_stream.push_back('\r');
    crlf_stream.push_back(c);
  }
  const std::string* const streams[] = {&lf_stream, &crlf_stream};
  for (const std::string* stream : streams) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      auto evidence = std::make_shared<ClientEvidence>();
      auto tracker = std::make_shared<RecordingTracker>();
      evidence->status = 200;
      evidence->tool_wait_tracker = tracker;
      ResponseRelay relay(evidence, std::nullopt);
      for (std::size_t at = 0; at < stream->size(); at += piece) {
        relay.observe(std::string_view(*stream).substr(at, piece));
      }
      EXPECT_EQ(tracker->types, (std::vector<std::string>{"response.created", "response.completed"}))
          << "piece " << piece << (stream == &crlf_stream ? " CRLF" : " LF");
      EXPECT_EQ(tracker->answers, 1) << "piece " << piece;
      EXPECT_EQ(evidence->client_text(), *stream);
    }
  }
}

TEST(TraceDiagnosis, ReportsMissingStaleAndUnindexedFiles) {
  qv::test::TempDir root;
  auto empty = diagnose_trace_index(root.path());
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->at("indexStatus"), json::value("missing"));
  EXPECT_EQ(empty->at("needsRepair"), false);

  auto store = open_store(root.path());
  ASSERT_TRUE(capture_whole(store, "codex-cli:a", 1'700'000'000'000, answer_json(1, 1)).has_value());
  ASSERT_TRUE(capture_whole(store, "codex-cli:a", 1'700'000'001'000, answer_json(1, 1)).has_value());
  ASSERT_TRUE(capture_whole(store, "codex-cli:b", 1'700'000'002'000, answer_json(1, 1)).has_value());
  auto healthy = diagnose_trace_index(root.path());
  ASSERT_TRUE(healthy.has_value());
  EXPECT_EQ(healthy->at("indexStatus"), json::value("valid"));
  EXPECT_EQ(healthy->at("jsonlFiles"), 2);
  EXPECT_EQ(healthy->at("needsRepair"), false) << core::write_json(json::value(*healthy));

  // Cut the last line of a; remove b; add a stray log; a capitalised extension is no candidate.
  const fs::path a = root / (session_name_for_key("codex-cli:a") + ".jsonl");
  std::string text = qv::test::read_text(a);
  qv::test::write_text(a, text.substr(0, text.size() - 20));
  fs::remove(root / (session_name_for_key("codex-cli:b") + ".jsonl"));
  qv::test::write_text(root / "stray.jsonl", R"({"id":"t1"})" "\n");
  qv::test::write_text(root / "upper.JSONL", R"({"id":"t2"})" "\n");
  auto broken = diagnose_trace_index(root.path());
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->at("needsRepair"), true);
  EXPECT_EQ(broken->at("staleIndexedFiles"), json::array{json::value(a.string())});
  EXPECT_EQ(broken->at("missingIndexedFiles").as_array().size(), 1u);
  EXPECT_EQ(broken->at("unindexedFiles"), json::array{json::value((root / "stray.jsonl").string())});
  const auto& candidates = broken->at("candidates").as_array();
  ASSERT_EQ(candidates.size(), 2u);
  for (const auto& candidate : candidates) {
    if (candidate.at("jsonlPath") == json::value(a.string())) {
      EXPECT_EQ(candidate.at("validRecords"), 1);
      EXPECT_EQ(candidate.at("malformedRecords"), 1);
    } else {
      EXPECT_EQ(candidate.at("id"), json::value("session-" + sha256_hex("stray.jsonl").substr(0, 24)));
    }
  }
}

TEST(TraceStatistics, WorkerRecomputesOutdatedSessionsAndJoinsAtShutdown) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  ASSERT_TRUE(capture_whole(store, "codex-cli:a", 1'700'000'000'000, answer_json(100, 10)).has_value());
  auto events = store->events.subscribe();
  {
    std::lock_guard lock(store->mutex);
    // An older summary layout: no cache-hit aggregate and no snapshot version.
    json::object& summary = store->index.at("sessions").as_array()[0].as_object();
    summary.erase("cacheHitUsage");
    summary.erase("costSnapshotVersion");
    rebuild_trace_statistics(*store);
  }
  join_statistics_workers();
  std::lock_guard lock(store->mutex);
  EXPECT_EQ(store->statistics_revision, 1u);
  EXPECT_FALSE(store->statistics_busy.load());
  const std::string id = session_name_for_key("codex-cli:a");
  ASSERT_TRUE(store->usage_overlay.contains(id));
  const json::object& overlay = store->usage_overlay.at(id);
  EXPECT_EQ(overlay.at("totalTokens"), 110);
  EXPECT_EQ(overlay.at("costViewBasis"), json::value("legacy-current-reference"));
  EXPECT_EQ(overlay.at("cacheHitUsage").at("knownRequests"), 1);
  EXPECT_EQ(events->try_receive(), std::optional<std::string>(kResetEvent));
  EXPECT_EQ(trace_usage_statistics(*store, 1'700'000'010'000).at("total").at("tokens"), 110);
}

// A session summary written before per-field counts existed takes them from the
// statistics overlay when its next turn is stored.
TEST(TraceStatistics, OverlayFieldCountsFillAnOlderSummaryAtTheNextTurn) {
  qv::test::TempDir root;
  auto store = open_store(root.path());
  ASSERT_TRUE(capture_whole(store, "codex-cli:a", 1'700'000'000'000, answer_json(100, 10)).has_value());
  const std::string id = session_name_for_key("codex-cli:a");
  std::vector<std::string> models;
  {
    std::lock_guard lock(store->mutex);
    json::object& summary = store->index.at("sessions").as_array()[0].as_object();
    json::object overlay_models;
    for (auto& model : summary.at("usageByModel").as_object()) {
      model.value().as_object().erase("knownFieldCounts");
      overlay_models[model.key()] = json::object{{"knownFieldCounts", json::object{{"input", 7}}}};
      models.emplace_back(model.key());
    }
    store->usage_overlay[id] = json::object{{"usageByModel", std::move(overlay_models)}};
  }
  ASSERT_FALSE(models.empty());
  ASSERT_TRUE(capture_whole(store, "codex-cli:a", 1'700'000'001'000, answer_json(100, 10)).has_value());
  std::lock_guard lock(store->mutex);
  const json::object& summary = store->index.at("sessions").as_array()[0].as_object();
  for (const auto& model : models) {
    const json::value* counts = summary.at("usageByModel").at(model).as_object().if_contains("knownFieldCounts");
    ASSERT_NE(counts, nullptr) << model;
    EXPECT_GE(counts->at("input").to_number<std::int64_t>(), 7) << core::write_json(*counts);
  }
}

}  // namespace
}  // namespace qv::traces
