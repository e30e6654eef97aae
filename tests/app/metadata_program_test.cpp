// The metadata refresh service of the running program in line mode, against a
// fake registry ("/parvex") and a fake event service ("/events") on 127.0.0.1.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

#include "catalog/messages.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;
using qv::test::RunningProgram;

// Each test starts the program on a temporary folder, speaks to it in JSON lines and checks the
// answers against the files it leaves and the requests the fake recorded. Live tests share one id
// counter between ask and wait_for_state, so an answer line can be matched to its question; the
// other runs hand over their whole input at the start. The fake's answers are set before the
// program that needs them runs, and named gates decide when a held answer goes on. This registry
// body describes a single model, which fixes the counts the tests expect.
constexpr std::string_view kRegistry = R"({"openai":{"models":{"gpt-meta":{
  "limit":{"context":128000,"output":16384},"tool_call":true,"cost":{"input":1.5,"output":6}}}}})";
// The inner quotes belong to the value: HTTP entity tags are quoted strings, and the tests compare
// this text whole with the cached etag and the If-None-Match header.
constexpr std::string_view kEtag = "\"v1\"";

// The endpoint switch gets the fake's root address, and the program's requests then arrive at
// /parvex and /events below it. A run without the switch answers refreshMetadata with an error.
std::vector<std::string> args_for(const qv::test::TempDir& dir, const FakeUpstream& fake) {
  return {"--vorna-root", dir.path().string(), "--rpc", "--metadata-test-endpoint", fake.url("/")};
}

FakeAnswer not_modified() {
  FakeAnswer answer;
  answer.status = 304;
  // HTTP allows no body with a 304, so the answer must carry nothing but its head.
  answer.whole_body = "";
  return answer;
}

// The args text is pasted in unescaped, so it must already be a JSON array. The newline ends the
// request in line mode: id 1, "refreshMetadata" and "[]" give
// {"requestId":1,"method":"refreshMetadata","args":[]} and a line end.
std::string request_line(int id, std::string_view method, std::string_view args) {
  return "{\"requestId\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) + "\",\"args\":" +
         std::string(args) + "}\n";
}

// Asks the running program one question and waits for its answer line.
json::value ask(RunningProgram& program, int id, std::string_view method, std::string_view args = "[]") {
  program.write_input(request_line(id, method, args));
  for (;;) {
    // The 20 s hold for each line, not for the whole question, so other output in between prolongs
    // the wait. Lines that do not parse or that carry another id are dropped, hence only one
    // question may be open at a time.
    auto line = program.read_output_line(20s);
    if (!line) return nullptr;
    auto parsed = core::parse_json(*line);
    if (parsed && core::member_or_null(*parsed, "requestId") == json::value(id)) return *parsed;
  }
}

using qv::test::answers_of;

// Polls the stored refresh state until `done` accepts it; null when it never does.
template <typename Done>
json::value wait_for_state(RunningProgram& program, int& next_id, Done done, std::chrono::seconds limit = 15s) {
  // The limit is checked between questions only, so a last ask that gets no line can overrun it by
  // its own 20 s.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // The counter is the caller's own and keeps rising across waits, so a second wait on the same
    // program never reuses an id.
    json::value answer = ask(program, next_id++, "getMetadataState");
    const json::value& state = core::member_or_null(answer, "result");
    // The state refers into the answer, which ends with this round; returning by value copies it
    // out in time.
    if (done(state)) return state;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

// The write time is kept beside the bytes because a file rewritten with the same content would
// pass a comparison of bytes alone.
struct FileStamp {
  std::string bytes;
  fs::file_time_type written;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp(const fs::path& path) { return {qv::test::read_text(path), fs::last_write_time(path)}; }

// Counts exact matches over everything the fake has recorded so far, so a caller looking for a new
// request must compare with an earlier count.
std::size_t requests_to(const FakeUpstream& fake, std::string_view target) {
  std::size_t count = 0;
  for (const auto& request : fake.requests()) count += request.target == target ? 1 : 0;
  return count;
}

TEST(MetadataProgram, TimerRefreshThenAPushedPricingEventAnsweredNotModified) {
  qv::test::TempDir dir;
  FakeUpstream fake;
  fake.answer("GET", "/parvex", FakeAnswer::json(200, std::string(kRegistry)).header("ETag", std::string(kEtag)));
  // The stream stays silent until "push" is opened, then sends one event, ended by its blank line.
  // The gate "never" is not opened here, which keeps the connection up instead of ending the
  // stream after the event.
  fake.answer("GET", "/events",
              FakeAnswer::chunked(200, "text/event-stream")
                  .wait_for("push")
                  .chunk("event: metadata\nid: 42\ndata: {\"topics\":[\"pricing\"],\"revision\":7}\n\n")
                  .wait_for("never"));
  RunningProgram program(QV_PROGRAM_PATH, args_for(dir, fake));
  int id = 1;

  // The first timer tick comes 2 s after the start and refreshes everything.
  json::value first = wait_for_state(program, id, [](const json::value& state) {
    return core::json_str(state, "status") == "ready";
  });
  ASSERT_TRUE(first.is_object()) << "no refresh came";
  // A refresh the timer starts is recorded as "fallback"; the one started by the event below must
  // say "push".
  EXPECT_EQ(core::json_str(first, "reason"), "fallback");
  EXPECT_EQ(core::member_or_null(first, "parvexCount"), json::value(1));
  const fs::path capabilities = dir / "model-capabilities-cache.json";
  const fs::path prices = dir / "pricing-cache" / "parvex-pricing.json";
  auto price_cache = core::parse_json(qv::test::read_text(prices));
  ASSERT_TRUE(price_cache);
  EXPECT_EQ(core::json_str(*price_cache, "etag"), kEtag);
  EXPECT_EQ(core::member_or_null(*price_cache, "rules").as_array().size(), 1u);

  // From here on the registry has nothing new; a refresh already under way ends first.
  const std::size_t before = requests_to(fake, "/parvex");
  fake.answer("GET", "/parvex", not_modified());
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Nothing has been pushed yet, so this waits for the timer to ask the registry again by itself.
  while (requests_to(fake, "/parvex") == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(requests_to(fake, "/parvex"), before);
  // The count rises when a request arrives, not when its refresh is over. The pause lets that
  // refresh finish its file writes before the stamps are taken; otherwise they could change for a
  // reason other than the push.
  std::this_thread::sleep_for(500ms);
  const FileStamp capabilities_before = stamp(capabilities);
  const FileStamp prices_before = stamp(prices);

  fake.open_gate("push");
  // The state is already "ready" from the timer, so waiting for the status would accept an old
  // refresh. Revision 7 occurs only in the pushed event.
  json::value pushed = wait_for_state(program, id, [](const json::value& state) {
    return core::member_or_null(state, "revision") == json::value(7);
  });
  ASSERT_TRUE(pushed.is_object()) << "the pushed refresh never came";
  EXPECT_EQ(core::json_str(pushed, "status"), "ready");
  EXPECT_EQ(core::json_str(pushed, "reason"), "push");
  EXPECT_EQ(core::member_or_null(pushed, "topics"), json::value(json::array{"pricing"}));
  EXPECT_EQ(core::member_or_null(pushed, "errors"), json::value(json::array{}));
  // The file is compared as a whole: the id of the handled event, 42, is kept as text.
  EXPECT_EQ(qv::test::read_text(dir / "metadata-stream-state.json"), R"({"lastEventId":"42","version":1})");
  bool conditional = false;
  for (const auto& request : fake.requests()) {
    // One request with the cached tag is enough, since the first request had no tag to send.
    conditional = conditional || (request.target == "/parvex" && request.header("if-none-match") == kEtag);
  }
  EXPECT_TRUE(conditional);
  // After a 304 the caches must not be written at all, not even with equal content, so bytes and
  // times both have to match.
  EXPECT_TRUE(stamp(capabilities) == capabilities_before);
  EXPECT_TRUE(stamp(prices) == prices_before);

  auto result = program.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(MetadataProgram, RefreshMetadataAnswersWithItsStateOrItsMessage) {
  qv::test::TempDir dir;
  FakeUpstream fake;
  fake.answer("GET", "/v1/models", FakeAnswer::json(200, R"({"data":[{"id":"b-model"},{"id":"a-model"}]})"));
  ASSERT_EQ(qv::test::prepare_data_folder(QV_PROGRAM_PATH, dir.path(), fake.url("/v1"), "sk-meta"), "");

  // Without the switch the service is off and says so.
  auto off = qv::test::run_program(QV_PROGRAM_PATH, {"--vorna-root", dir.path().string(), "--rpc"}, {},
                                   request_line(1, "refreshMetadata", "[]"));
  // The answers are looked up by request id, not by position, which is why the run further down
  // reads entry 3 although it asked a single question.
  EXPECT_EQ(core::json_str(answers_of(off.out)[1], "error"), catalog::msg::kMetadataOff);

  fake.answer("GET", "/parvex", FakeAnswer::json(503, R"({"error":"busy"})"));
  // Question 1 names an empty topic list and is refused; question 2 names nothing and runs a full
  // refresh with the reason "manual". The refusal must not stop the second one.
  auto busy = qv::test::run_program(QV_PROGRAM_PATH, args_for(dir, fake), {},
                                    request_line(1, "refreshMetadata", R"([{"topics":[]}])") +
                                        request_line(2, "refreshMetadata", "[]"));
  EXPECT_EQ(busy.exit_code, 0) << busy.err;
  auto answers = answers_of(busy.out);
  EXPECT_EQ(core::json_str(answers[1], "error"), catalog::msg::kMetadataTopicsInvalid);
  const json::value& partial = core::member_or_null(answers[2], "result");
  EXPECT_EQ(core::json_str(partial, "status"), "partial") << core::write_json(answers[2]);
  EXPECT_EQ(core::json_str(partial, "reason"), "manual");
  EXPECT_EQ(core::member_or_null(partial, "errors"), json::value(json::array{"元数据 HTTP 503"}));
  // The model lists still come: the selected connection's list is fetched again.
  EXPECT_EQ(core::member_or_null(partial, "refreshedModels"), json::value(2));
  auto stored = qv::test::run_program(QV_PROGRAM_PATH, {"--vorna-root", dir.path().string(), "--rpc"}, {},
                                      request_line(3, "getMetadataState", "[]"));
  // The last state is read back from disk by a new run, and reading it works even with the service
  // switched off.
  EXPECT_EQ(core::member_or_null(answers_of(stored.out)[3], "result"), partial);

  fake.answer("GET", "/parvex", FakeAnswer::json(200, "{}"));
  auto empty = qv::test::run_program(QV_PROGRAM_PATH, args_for(dir, fake), {},
                                     request_line(1, "refreshMetadata", R"([{"topics":["models","pricing"],"reason":"repair"}])"));
  // Copied, not bound by reference, because the map that answers_of returns is gone after this
  // statement.
  const json::value state = core::member_or_null(answers_of(empty.out)[1], "result");
  EXPECT_EQ(core::member_or_null(state, "errors"),
            json::value(json::array{catalog::msg::kRegistryNoCapabilities, catalog::msg::kRegistryNoPrices}))
      << empty.out;
  EXPECT_EQ(core::json_str(state, "reason"), "repair");
  // A registry answer without usable entries reports an error for each cache and creates neither
  // file.
  EXPECT_FALSE(fs::exists(dir / "model-capabilities-cache.json"));
  EXPECT_FALSE(fs::exists(dir / "pricing-cache" / "parvex-pricing.json"));
}

TEST(MetadataProgram, AStopAbandonsTheRefreshInFlightAndALaterOneCompletes) {
  qv::test::TempDir dir;
  FakeUpstream fake;
  fake.answer("GET", "/parvex",
              FakeAnswer::json(200, std::string(kRegistry)).hold_head_until("release"));
  {
    RunningProgram program(QV_PROGRAM_PATH, args_for(dir, fake));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (requests_to(fake, "/parvex") == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    // Exactly one: while the first request hangs, no second refresh may have asked the registry.
    ASSERT_EQ(requests_to(fake, "/parvex"), 1u);
    // The gate is still closed here, so a clean exit shows that the stop does not wait for the
    // registry's answer.
    auto result = program.wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  EXPECT_FALSE(fs::exists(dir / "metadata-refresh-state.json"));
  EXPECT_FALSE(fs::exists(dir / "model-capabilities-cache.json"));

  // The same held answer serves the next run, so the gate has to be open before that run asks.
  fake.open_gate("release");
  auto later = qv::test::run_program(QV_PROGRAM_PATH, args_for(dir, fake), {},
                                     request_line(1, "refreshMetadata", R"([{"topics":["capabilities"]}])"));
  const json::value state = core::member_or_null(answers_of(later.out)[1], "result");
  EXPECT_EQ(core::json_str(state, "status"), "ready") << later.out;
  EXPECT_TRUE(fs::exists(dir / "metadata-refresh-state.json"));
}

TEST(MetadataProgram, PushedEventsFasterThanRefreshesAreAllHandledInOrder) {
  qv::test::TempDir dir;
  FakeUpstream fake;
  // Every registry answer takes a while, so the events queue up behind the worker.
  fake.answer("GET", "/parvex",
              FakeAnswer::chunked(200, "application/json")
                  .header("ETag", std::string(kEtag))
                  .pause(100ms)
                  .chunk(std::string(kRegistry)));
  std::string events;
  constexpr int kEvents = 20;
  // Event n carries n both as id and as revision, so the third has id 3 and revision 3, and all
  // twenty go out in one chunk.
  for (int n = 1; n <= kEvents; ++n) {
    events += "event: metadata\nid: " + std::to_string(n) + "\ndata: {\"topics\":[\"pricing\"],\"revision\":" +
              std::to_string(n) + "}\n\n";
  }
  fake.answer("GET", "/events", FakeAnswer::chunked(200, "text/event-stream").chunk(events).wait_for("never"));
  RunningProgram program(QV_PROGRAM_PATH, args_for(dir, fake));
  int id = 1;
  std::vector<std::uint64_t> seen;
  json::value last = wait_for_state(
      program, id,
      [&](const json::value& state) {
        auto revision = core::as_unsigned(core::member(state, "revision"));
        // Polling can miss a revision or meet it twice. Only direct repeats are skipped, so a step
        // back such as 3, 4, 3 stays in the list and fails the order check.
        if (revision && (seen.empty() || seen.back() != *revision)) seen.push_back(*revision);
        return revision == std::optional<std::uint64_t>(kEvents);
      },
      // Twenty refreshes in turn; a loaded machine running other tests beside it took
      // over 30 s for what takes 3 s alone.
      120s);
  ASSERT_TRUE(last.is_object()) << "the last pushed refresh never came";
  EXPECT_TRUE(std::ranges::is_sorted(seen)) << core::write_json(json::value_from(seen));
  // The seen list may have gaps, so the number of registry requests shows that no event was merged
  // into another. Timer refreshes can add to it, hence at least twenty.
  EXPECT_GE(requests_to(fake, "/parvex"), static_cast<std::size_t>(kEvents));
  EXPECT_EQ(qv::test::read_text(dir / "metadata-stream-state.json"), R"({"lastEventId":"20","version":1})");
  auto result = program.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace qv::app
