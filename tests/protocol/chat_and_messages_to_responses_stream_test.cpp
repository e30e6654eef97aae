/*
 * Checks the converter that turns a live chat-completions or anthropic-messages upstream body into
 * a stream of Responses client events. A test builds a converter, calls start() first, then feeds
 * it bytes and in most cases closes it with end() or fail(), joining the returned frames into one
 * client stream. A recording sink writes what the converter tells it into a log shared with the
 * test, so the calls can still be read after the converter has dropped the sink. Fixtures compare
 * whole streams at many cut points, while the single tests cover capture, failures,
 * contradictions, the size limit and early forwarding.
 */
#include "protocol/chat_and_messages_to_responses_stream.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "fixtures.hpp"
#include "protocol/messages.hpp"
#include "responses_stream_check.hpp"

namespace qv::protocol {
namespace {

namespace json = boost::json;
using testing::json_of;

// Shared between the test and the sink, because the converter destroys the sink while the test
// still has to read what was recorded. A result without a value means that finish was not called.
struct SinkLog {
  std::vector<std::string> calls;  // "chunk", "publish", "finish"
  std::string chunks;
  std::optional<LiveConversionResult> result;
  std::optional<std::string> warning;  // what publish_turn answers
  // Set by the sink's destructor, which lets a test see the moment at which the converter releases
  // its capture.
  bool destroyed = false;
};

// The converter owns this sink through a unique_ptr, so the sink holds no results of its own and
// writes straight into the shared log.
class RecordingSink : public LiveConversionSink {
 public:
  explicit RecordingSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  ~RecordingSink() override { log_->destroyed = true; }
  void upstream_chunk(std::string_view bytes) override {
    // The call is logged apart from its bytes, so a test can check how the body was split and also
    // that the pieces join up to the original.
    log_->calls.push_back("chunk");
    log_->chunks.append(bytes);
  }
  std::optional<std::string> publish_turn(const json::value&) override {
    // The turn itself is not kept. The answer is the warning that the test put into the log
    // beforehand, and an empty optional stands for no warning.
    log_->calls.push_back("publish");
    return log_->warning;
  }
  void finish(LiveConversionResult result) override {
    log_->calls.push_back("finish");
    log_->result = std::move(result);
  }

 private:
  std::shared_ptr<SinkLog> log_;
};

using Upstream = testing::LiveUpstream;

// Builds a converter from a fixture description. The trace id is fixed, which makes the response
// id predictable: "trace1" appears to the client as "resp_trace1". The setup is moved on, since it
// owns the sink.
LiveResponsesConverter make_converter(const Upstream& upstream, std::shared_ptr<SinkLog> log) {
  LiveResponsesSetup setup;
  setup.event_stream = upstream.event_stream;
  // The lookup result is dereferenced untested, so a fixture has to name a protocol that the
  // lookup knows.
  setup.protocol = *qv::protocol::protocol_from_name(upstream.protocol);
  setup.trace_record_id = "trace1";
  setup.model = upstream.model;
  setup.tool_names = upstream.tools;
  // With a null log no sink is installed and the converter runs without a capture.
  if (log) setup.sink = std::make_unique<RecordingSink>(std::move(log));
  return stream_to_responses_events(std::move(setup));
}

using testing::joined;

// The whole client stream for the body cut at the given points.
std::string convert(const Upstream& upstream, std::string_view body, const std::vector<std::size_t>& cuts,
                    std::shared_ptr<SinkLog> log = nullptr) {
  LiveResponsesConverter converter = make_converter(upstream, std::move(log));
  std::string out = joined(converter.start());
  out += testing::feed_at_cuts(converter, body, cuts);
  // The converter keeps its own copy of what it has sent. It has to equal the joined frames,
  // including those from start(), for whatever cuts were used.
  EXPECT_EQ(converter.emitted_text(), out);
  return out;
}

// Ids and times that the answer conversion takes from the clock: "created_at"
// values and "rs_"/"msg_" + digits ids are blanked.
std::string without_clock(std::string_view text) {
  // Jumps from quote to quote, since each value to blank begins at one. For example,
  // "created_at":1700000000 becomes "created_at":0, and "rs_123" becomes "rs_*". An id such as
  // "msg_resp_trace1" has no digits after its prefix and is kept.
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t quote = text.find('"', pos);
    if (quote == std::string_view::npos) quote = text.size();
    out.append(text.substr(pos, quote - pos));
    pos = quote;
    if (pos == text.size()) break;
    std::string_view rest = text.substr(pos);
    std::size_t prefix = 0;
    bool id = true;
    if (rest.starts_with("\"created_at\":")) {
      // The prefix counts the opening quote: 13 characters for "created_at": with its colon, 4 for
      // "rs_ and 5 for "msg_.
      prefix = 13;
      id = false;
    } else if (rest.starts_with("\"rs_")) {
      prefix = 4;
    } else if (rest.starts_with("\"msg_")) {
      prefix = 5;
    }
    // The digit run starts after the prefix. With no prefix matched the search stops at the quote
    // itself, so end is 0.
    std::size_t end = rest.find_first_not_of("0123456789", prefix);
    if (end == std::string_view::npos) end = rest.size();
    // An id has to be digits right up to its closing quote, otherwise it is ordinary text and
    // stays. A time is a bare number, so whatever follows its digits does not matter.
    if (prefix == 0 || end == prefix || (id && (end == rest.size() || rest[end] != '"'))) {
      // Copies just the quote and moves one character on. Without that step the same quote would
      // be found again and the loop would not end.
      out += '"';
      ++pos;
      continue;
    }
    out.append(rest.substr(0, prefix));
    // The time becomes 0 rather than a star so that the event data remains valid JSON. The closing
    // quote of an id is left for the next round to copy.
    out += id ? "*" : "0";
    pos += end;
  }
  return out;
}

// Each fixture is <name>.upstream (the upstream body), <name>.json {"protocol",
// "event_stream", "model", "tools"} and <name>.events, the client stream expected
// (clock values blanked). The network may cut the upstream anywhere: every cut
// point, every byte on its own and every line-end form give the same client stream.
// QV_WRITE_FIXTURES=1 writes missing .events files for review.
class LiveResponsesFixture : public ::testing::TestWithParam<std::filesystem::path> {};

// The uncut run gives the reference stream. It is compared with the expected file first, and an
// ASSERT ends the test on a mismatch before the many cut runs start.
TEST_P(LiveResponsesFixture, AtEveryCutPoint) {
  const std::filesystem::path& path = GetParam();
  std::string body = testing::read_fixture_text(path);
  Upstream upstream = testing::read_live_upstream(std::filesystem::path(path).replace_extension(".json"));

  std::string raw = convert(upstream, body, {});
  std::string whole = without_clock(raw);
  // Blanking the clock only when needed keeps the thousands of runs below quick.
  auto same = [&](const std::string& other) { return other == raw || without_clock(other) == whole; };
  auto expected_path = std::filesystem::path(path).replace_extension(".events");
  // Any value of the variable switches writing on, even an empty one. An existing file is not
  // overwritten, so it has to be deleted before it can be written anew.
  if (!std::filesystem::exists(expected_path) && std::getenv("QV_WRITE_FIXTURES") != nullptr) {
    std::ofstream(expected_path, std::ios::binary) << whole;
  }
  ASSERT_EQ(whole, testing::read_fixture_text(expected_path));
  testing::check_responses_stream(whole);

  // The callback receives the body as an argument instead of using the outer one, because the
  // helper may pass a variant of it, such as one with other line ends.
  testing::expect_same_at_every_cut(
      body, [&](std::string_view piece, const std::vector<std::size_t>& cuts) { return convert(upstream, piece, cuts); },
      same);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LiveResponsesFixture,
                         ::testing::ValuesIn(testing::fixture_files("chat-and-messages-to-responses-stream", ".upstream")),
                         testing::fixture_test_name);

// Two events, each closed by its blank line, with no [DONE] after them: the finish reason and the
// end of the body are enough to complete the answer.
const std::string kChatStream =
    "data: {\"id\":\"chatcmpl-1\",\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";

TEST(LiveResponses, SinkGetsEveryChunkThenTheTurnThenTheRecord) {
  auto log = std::make_shared<SinkLog>();
  log->warning = "续接上下文超过 16 MB 上限";
  LiveResponsesConverter converter = make_converter(Upstream{}, log);
  std::string out = joined(converter.start());
  EXPECT_TRUE(log->calls.empty()) << "start reads nothing";
  // The cut after 10 bytes falls inside the JSON of the first data line, so neither piece matches
  // an event border and the sink still sees two chunks.
  out += joined(converter.feed(kChatStream.substr(0, 10)));
  out += joined(converter.feed(kChatStream.substr(10)));
  EXPECT_FALSE(log->destroyed);
  out += joined(converter.end());

  // The turn is published before finish, which is what allows the warning it returns to be part of
  // the finished result.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"chunk", "chunk", "publish", "finish"}));
  EXPECT_TRUE(log->destroyed) << "the converter lets go of a finished capture";
  EXPECT_EQ(log->chunks, kChatStream);
  ASSERT_TRUE(log->result.has_value());
  const LiveConversionResult& result = *log->result;
  EXPECT_EQ(result.client_raw_body, out) << "the record keeps every frame, the terminal one included";
  EXPECT_EQ(result.cache_warning, log->warning);
  EXPECT_EQ(result.upstream_answer.at("choices").at(0).at("message").at("content"), json::value("Hi"));
  std::vector<testing::ClientEvent> events = testing::read_client_events(out);
  EXPECT_EQ(events.back().type, "response.completed");
  // The recorded response body has to be the same document that the client got in its last event,
  // ids included.
  EXPECT_EQ(result.response_body, events.back().data.at("response"));
  EXPECT_EQ(result.response_body.at("id"), json::value("resp_trace1"));
  EXPECT_EQ(result.response_body.at("output").at(0).at("id"), json::value("msg_resp_trace1"));
}

// Each case drives a fresh converter into a failure and then checks the same end state: one
// response.failed event, no published turn, no result and a released sink. A null code marks the
// control case, which has to complete instead.
TEST(LiveResponses, FailuresEndWithOneFailedEventAndAnUnfinishedCapture) {
  struct Case {
    const char* name;
    std::function<Frames(LiveResponsesConverter&)> drive;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"shutdown before the upstream said anything",
       [](LiveResponsesConverter& c) { return c.fail(LiveStreamStop::gateway_stopped); }, msg::kFailGatewayStopped,
       msg::kGatewayStopped},
      {"shutdown mid-stream",
       [](LiveResponsesConverter& c) {
         // Adding 2 to the position keeps the blank line, so exactly one whole event has been
         // converted when the stop arrives.
         Frames frames = c.feed(kChatStream.substr(0, kChatStream.find("\n\n") + 2));
         Frames more = c.fail(LiveStreamStop::gateway_stopped);
         frames.insert(frames.end(), more.begin(), more.end());
         return frames;
       },
       msg::kFailGatewayStopped, msg::kGatewayStopped},
      {"upstream read failed",
       [](LiveResponsesConverter& c) {
         Frames frames = c.feed("data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n");
         Frames more = c.fail(LiveStreamStop::upstream_stream_error);
         frames.insert(frames.end(), more.begin(), more.end());
         return frames;
       },
       msg::kFailUpstreamStreamError, msg::kUpstreamStreamBroken},
      {"empty upstream body", [](LiveResponsesConverter& c) { return c.end(); }, msg::kFailIncompleteStream,
       msg::kStreamEmpty},
      {"body not UTF-8 outside the data lines",
       [](LiveResponsesConverter& c) {
         // The byte C3 opens a two-byte UTF-8 sequence and 28 cannot continue it. The bad bytes
         // sit in a comment line that carries no data, yet the body as a whole is still refused.
         Frames frames = c.feed(": \xC3\x28\n\n" + kChatStream);
         Frames more = c.end();
         frames.insert(frames.end(), more.begin(), more.end());
         return frames;
       },
       msg::kFailIncompleteStream, msg::kBodyNotUtf8},
      {"answer with an error object",
       [](LiveResponsesConverter& c) {
         // The frames of these two feeds are dropped, which does no harm because the control case
         // looks just at the log and not at the client stream.
         c.feed("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{},\"id\":\"x\"}\n\n");
         c.feed("data: [DONE]\n\n");
         return c.end();
       },
       nullptr, nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto log = std::make_shared<SinkLog>();
    LiveResponsesConverter converter = make_converter(Upstream{}, log);
    std::string out = joined(converter.start()) + joined(test.drive(converter));
    if (test.code == nullptr) {
      EXPECT_TRUE(log->result.has_value()) << "control case: an ordinary answer completes";
      continue;
    }
    EXPECT_TRUE(converter.ended());
    EXPECT_TRUE(log->destroyed) << "the capture is released at once";
    EXPECT_FALSE(log->result.has_value());
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "publish"), 0);
    // Once ended, the converter answers any further call with no frames, so a late chunk or a
    // second stop cannot add a second terminal event.
    EXPECT_TRUE(converter.feed(kChatStream).empty());
    EXPECT_TRUE(converter.end().empty());
    EXPECT_TRUE(converter.fail(LiveStreamStop::gateway_stopped).empty());

    testing::check_responses_stream(out);
    std::vector<testing::ClientEvent> events = testing::read_client_events(out);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const testing::ClientEvent& e) { return e.type == "response.failed"; }),
              1);
    // Comparing the whole object also shows that a failed response carries neither a model nor
    // partial output, even when text had already been forwarded.
    EXPECT_EQ(core::write_json(events.back().data.at("response")),
              core::write_json(json::object{{"id", "resp_trace1"},
                                            {"status", "failed"},
                                            {"error", {{"type", test.code}, {"message", test.message}}}}));
  }
}

// What the client already saw cannot be taken back: a final answer that does not
// continue it ends the stream as failed, never with a silently different answer.
TEST(LiveResponses, FinalAnswersThatContradictTheStreamFail) {
  // In the first case the start event already gives the input {"a":1} and a delta then adds
  // {"b":2}. In the second the id grows from "call_" to "call_xyz" after the client has seen the
  // item.
  struct Case {
    const char* name;
    const char* protocol;
    std::string body;
    const char* message;
  };
  const Case cases[] = {
      {"tool input in the start event and in deltas", "anthropic-messages",
       "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"content\":[]}}\n\n"
       "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\","
       "\"id\":\"t1\",\"name\":\"shell\",\"input\":{\"a\":1}}}\n\n"
       "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"input_json_delta\","
       "\"partial_json\":\"{\\\"b\\\":2}\"}}\n\n"
       "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"}}\n\n"
       "data: {\"type\":\"message_stop\"}\n\n",
       msg::kStreamedArgumentsDiffer},
      // The call was announced under the first piece of its id.
      {"tool-call id still growing after the announcement", "chat-completions",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_\",\"function\":"
       "{\"name\":\"shell\",\"arguments\":\"{}\"}}]}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"xyz\"}]},"
       "\"finish_reason\":\"tool_calls\"}]}\n\n",
       msg::kStreamedItemMissing},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Upstream upstream;
    upstream.protocol = test.protocol;
    // The tool has to be declared under the name that both bodies call.
    upstream.tools["shell"] = json::object{{"type", "function"}, {"name", "shell"}};
    auto log = std::make_shared<SinkLog>();
    std::string out = convert(upstream, test.body, {}, log);
    testing::check_responses_stream(out);
    std::vector<testing::ClientEvent> events = testing::read_client_events(out);
    EXPECT_EQ(core::write_json(events.back().data.at("response").at("error")),
              core::write_json(json::object{{"type", msg::kFailInconsistentStream}, {"message", test.message}}));
    EXPECT_FALSE(log->result.has_value());
  }
}

TEST(LiveResponses, ThirtyTwoMebibytesAreTheMostOfAnUpstreamBody) {
  std::string answer = R"({"choices":[{"finish_reason":"stop","message":{"content":"big"}}]})";
  // Trailing spaces are valid after a JSON document, so the body reaches the limit exactly and
  // still parses.
  std::string exact = answer + std::string(kMaxConvertedBody - answer.size(), ' ');
  Upstream plain;
  // A plain JSON body cannot be converted in parts, so feed returns nothing and the events come
  // from end().
  plain.event_stream = false;

  auto log = std::make_shared<SinkLog>();
  LiveResponsesConverter accepted = make_converter(plain, log);
  accepted.start();
  EXPECT_TRUE(accepted.feed(exact).empty());
  std::vector<testing::ClientEvent> events = testing::read_client_events(joined(accepted.end()));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, "response.completed");

  log = std::make_shared<SinkLog>();
  LiveResponsesConverter refused = make_converter(plain, log);
  refused.start();
  EXPECT_TRUE(refused.feed(exact.substr(0, kMaxConvertedBody - 1)).empty());
  // One byte below the limit plus two spaces makes one byte too many. The failure comes from feed
  // at once, without waiting for end().
  events = testing::read_client_events(joined(refused.feed("  ")));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(core::write_json(events[0].data.at("response").at("error")),
            core::write_json(json::object{{"type", msg::kFailResponseTooLarge}, {"message", msg::kResponseTooLarge}}));
  EXPECT_EQ(log->chunks.size(), kMaxConvertedBody - 1) << "the chunk over the limit is not captured";
  EXPECT_TRUE(log->destroyed);
}

TEST(LiveResponses, TextIsForwardedBeforeTheUpstreamEnds) {
  LiveResponsesConverter converter = make_converter(Upstream{}, nullptr);
  std::vector<testing::ClientEvent> start = testing::read_client_events(joined(converter.start()));
  ASSERT_EQ(start.size(), 2u);
  EXPECT_EQ(core::write_json(start[0].data),
            R"({"response":{"error":null,"id":"resp_trace1","model":"m","object":"response","output":[],)"
            R"("status":"in_progress"},"sequence_number":0,"type":"response.created"})");
  std::vector<testing::ClientEvent> first =
      testing::read_client_events(joined(converter.feed("data: {\"choices\":[{\"delta\":{\"content\":\"He\"}}]}\n\n")));
  // The first text brings two opening events ahead of its delta. Later text needs no such opening
  // and gives a single event.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[2].type, "response.output_text.delta");
  EXPECT_EQ(first[2].data.at("delta"), json::value("He"));
  EXPECT_TRUE(converter.feed("data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}").empty())
      << "an event is not converted before its blank line";
  std::vector<testing::ClientEvent> second = testing::read_client_events(joined(converter.feed("\n\n")));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].data.at("delta"), json::value("llo"));
  // Start used the numbers 0 and 1 and the first text 2 to 4, so this delta is 5. The incomplete
  // event in between used up no number.
  EXPECT_EQ(second[0].data.at("sequence_number"), json::value(5));
}

}  // namespace
}  // namespace qv::protocol
