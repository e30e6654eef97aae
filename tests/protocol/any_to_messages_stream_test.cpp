/*
 * Feeds upstream answer bodies to the live converter and checks the Anthropic Messages event
 * stream that comes out. Fixture bodies are converted whole and then cut at many places, and each
 * result must match the stored stream and obey the event order a client depends on. Hand-written
 * cases cover the sink, which sees the raw chunks and the finished answer, and the ways a stream
 * can stop early. The converter owns its sink, so the tests watch it through a log they share with
 * it.
 */
#include "protocol/any_to_messages_stream.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/json_access.hpp"
#include "fixtures.hpp"
#include "protocol/messages.hpp"
#include "protocol/sse.hpp"

namespace qv::protocol {
namespace {

namespace json = boost::json;

// Shared between test and sink, because the converter destroys the sink while the test still has
// to read what happened to it.
struct SinkLog {
  std::vector<std::string> calls;
  std::string chunks;
  std::optional<LiveConversionResult> result;
  bool destroyed = false;
};

class RecordingSink : public LiveConversionSink {
 public:
  explicit RecordingSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  // Lets a test see that the converter has let go of its sink, even when finish was never called.
  ~RecordingSink() override { log_->destroyed = true; }
  void upstream_chunk(std::string_view bytes) override {
    log_->calls.push_back("chunk");
    log_->chunks.append(bytes);
  }
  std::optional<std::string> publish_turn(const json::value&) override {
    log_->calls.push_back("publish");
    return std::nullopt;
  }
  void finish(LiveConversionResult result) override {
    log_->calls.push_back("finish");
    log_->result = std::move(result);
  }

 private:
  std::shared_ptr<SinkLog> log_;
};

using Upstream = testing::LiveUpstream;

LiveMessagesConverter make_converter(const Upstream& upstream, std::shared_ptr<SinkLog> log = nullptr) {
  LiveMessagesSetup setup;
  setup.event_stream = upstream.event_stream;
  setup.protocol = *qv::protocol::protocol_from_name(upstream.protocol);
  setup.model = upstream.model;
  setup.tool_names = upstream.tools;
  // A fixed clock makes ids repeatable: an id built from it reads msg_stream_1700000000000 in each
  // run.
  setup.clock = [] { return std::uint64_t{1700000000000}; };
  if (log) setup.sink = std::make_unique<RecordingSink>(std::move(log));
  return stream_to_anthropic_events(std::move(setup));
}

using testing::joined;

std::string convert(const Upstream& upstream, std::string_view body, const std::vector<std::size_t>& cuts,
                    std::shared_ptr<SinkLog> log = nullptr) {
  LiveMessagesConverter converter = make_converter(upstream, std::move(log));
  std::string out;
  out += testing::feed_at_cuts(converter, body, cuts);
  // What the converter says it has emitted must equal the frames it handed out, joined in order,
  // however the body was cut.
  EXPECT_EQ(converter.emitted_text(), out);
  return out;
}

// Answer ids that the conversion takes from the clock ("msg_" + digits) are blanked.
std::string without_clock(std::string_view text) {
  // Copies the text piece by piece: "msg_123" in quotes becomes "msg_*", while
  // "msg_stream_1700000000000" stays, as no digit follows the prefix directly.
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t found = text.find("\"msg_", pos);
    if (found == std::string_view::npos) break;
    std::size_t digits = found + 5;
    std::size_t end = text.find_first_not_of("0123456789", digits);
    out.append(text.substr(pos, digits - pos));
    // Blanks only when at least one digit was found and the closing quote follows at once, so an
    // id with other characters after the digits is kept.
    if (end != std::string_view::npos && end > digits && text[end] == '"') {
      out += '*';
      pos = end;
    } else {
      // Moving past the prefix keeps the search going forward; otherwise the same match would be
      // found again without end.
      pos = digits;
    }
  }
  out.append(text.substr(pos));
  return out;
}

// Takes the result of if_contains, which is null for a missing key. A fraction, a string or a JSON
// null is no count either.
bool is_count(const json::value* value) { return value != nullptr && (value->is_uint64() || value->is_int64()); }

// What a Messages client library relies on: every frame's event name is its data's
// "type"; the stream is message_start, blocks opened and closed one at a time with
// indexes 0, 1, 2, ..., message_delta and message_stop, or ends with one error
// event; usage always holds integer input and output counts.
void check_messages_stream(std::string_view stream) {
  // The frames are parsed into a list first, since the order checks below need to know whether the
  // stream ends in an error. A failed ASSERT leaves only this function, not the test that called
  // it.
  std::vector<std::pair<std::string, json::value>> events;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    std::size_t end = stream.find("\n\n", pos);
    ASSERT_NE(end, std::string_view::npos) << "unterminated frame";
    std::string_view frame = stream.substr(pos, end - pos);
    ASSERT_TRUE(frame.starts_with("event: "));
    std::size_t newline = frame.find('\n');
    // "event: " is 7 characters long. Below, newline + 7 skips the line end and the 6 characters
    // of "data: ".
    std::string name(frame.substr(7, newline - 7));
    ASSERT_TRUE(frame.substr(newline + 1).starts_with("data: "));
    json::value data = testing::json_of(frame.substr(newline + 7));
    ASSERT_EQ(core::json_str(data, "type"), name);
    events.emplace_back(name, std::move(data));
    pos = end + 2;
  }
  ASSERT_FALSE(events.empty());
  std::size_t error_count = 0;
  for (const auto& [name, data] : events) error_count += name == "error" ? 1 : 0;
  if (error_count > 0) {
    // An error has to be the last event and the only one of its kind, so nothing may follow it,
    // not even message_stop.
    ASSERT_EQ(error_count, 1u);
    ASSERT_EQ(events.back().first, "error");
    EXPECT_EQ(core::json_str(events.back().second.at("error"), "type"), msg::kLiveMessagesErrorType);
  } else {
    ASSERT_EQ(events.back().first, "message_stop");
  }
  // open is the index of the block now open, or -1 for none; next is the index the following block
  // must carry.
  std::int64_t open = -1, next = 0;
  // With an error the last event is left out, as it was checked above. A stream of one lone error
  // thus skips the loop, and an error may also arrive while a block is still open.
  for (std::size_t i = 0; i + (error_count > 0 ? 1 : 0) < events.size(); ++i) {
    const auto& [name, data] = events[i];
    if (i == 0) {
      ASSERT_EQ(name, "message_start");
      const json::value& usage = data.at("message").at("usage");
      EXPECT_TRUE(is_count(usage.as_object().if_contains("input_tokens")));
      EXPECT_TRUE(is_count(usage.as_object().if_contains("output_tokens")));
      continue;
    }
    ASSERT_NE(name, "message_start");
    if (name == "content_block_start") {
      // Blocks never overlap: the previous one must have been stopped before another starts.
      ASSERT_EQ(open, -1);
      ASSERT_EQ(data.at("index").to_number<std::int64_t>(), next);
      open = next++;
    } else if (name == "content_block_delta") {
      // With no block open this compares against -1, so a delta outside a block fails.
      ASSERT_EQ(data.at("index").to_number<std::int64_t>(), open);
    } else if (name == "content_block_stop") {
      ASSERT_EQ(data.at("index").to_number<std::int64_t>(), open);
      open = -1;
    } else if (name == "message_delta") {
      ASSERT_EQ(open, -1);
      EXPECT_TRUE(data.at("delta").at("stop_sequence").is_null());
      const json::value& usage = data.at("usage");
      EXPECT_TRUE(is_count(usage.as_object().if_contains("input_tokens")));
      EXPECT_TRUE(is_count(usage.as_object().if_contains("output_tokens")));
    }
  }
}

// Each fixture is <name>.upstream (the upstream body), <name>.json {"protocol",
// "event_stream", "model", "tools"} and <name>.events, the client stream expected
// (clock ids blanked). Every cut point, every byte on its own and every line-end
// form give the same client stream. QV_WRITE_FIXTURES=1 writes missing .events files.
class LiveMessagesFixture : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(LiveMessagesFixture, AtEveryCutPoint) {
  const std::filesystem::path& path = GetParam();
  std::string body = testing::read_fixture_text(path);
  Upstream upstream = testing::read_live_upstream(std::filesystem::path(path).replace_extension(".json"));

  std::string raw = convert(upstream, body, {});
  std::string whole = without_clock(raw);
  // Equal raw text settles the matter without blanking; only a difference, perhaps just in clock
  // ids, needs the slower comparison.
  auto same = [&](const std::string& other) { return other == raw || without_clock(other) == whole; };
  auto expected_path = std::filesystem::path(path).replace_extension(".events");
  // Writes a file only if it is missing and the variable is set, so an existing expectation is
  // never overwritten. The comparison below then reads back what was written.
  if (!std::filesystem::exists(expected_path) && std::getenv("QV_WRITE_FIXTURES") != nullptr) {
    std::ofstream(expected_path, std::ios::binary) << whole;
  }
  ASSERT_EQ(whole, testing::read_fixture_text(expected_path));
  check_messages_stream(whole);

  testing::expect_same_at_every_cut(
      body, [&](std::string_view piece, const std::vector<std::size_t>& cuts) { return convert(upstream, piece, cuts); },
      same);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LiveMessagesFixture,
                         ::testing::ValuesIn(testing::fixture_files("any-to-messages-stream", ".upstream")),
                         testing::fixture_test_name);

// Two upstream events: the text "Hi", then the finish reason. The first takes 78 bytes with its
// blank line, which matters to the tests that cut this string.
const std::string kChatStream =
    "data: {\"id\":\"chatcmpl-1\",\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";

TEST(LiveMessages, SinkGetsEveryChunkAndTheAnswerButNoTurn) {
  auto log = std::make_shared<SinkLog>();
  LiveMessagesConverter converter = make_converter(Upstream{}, log);
  // Ten bytes end inside the first event's JSON, so the converter has to hold them back until the
  // rest arrives.
  std::string out = joined(converter.feed(kChatStream.substr(0, 10)));
  EXPECT_TRUE(out.empty()) << "nothing is sent before the first text";
  out += joined(converter.feed(kChatStream.substr(10)));
  EXPECT_NE(out.find("msg_stream_1700000000000"), std::string::npos) << out;
  out += joined(converter.end());

  // The order matters: each feed reaches the sink as its own chunk, and finish comes once, after
  // both. No publish call may appear.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"chunk", "chunk", "finish"}));
  EXPECT_TRUE(log->destroyed);
  EXPECT_EQ(log->chunks, kChatStream);
  ASSERT_TRUE(log->result.has_value());
  // The captured client body must be the very bytes sent, including the frames that only end()
  // returned.
  EXPECT_EQ(log->result->client_raw_body, out);
  EXPECT_EQ(core::json_str(log->result->upstream_answer, "id"), "chatcmpl-1");
  EXPECT_EQ(core::json_str(log->result->response_body, "type"), "message");
  EXPECT_EQ(core::json_str(log->result->response_body.at("content").at(0), "text"), "Hi");
  EXPECT_FALSE(log->result->cache_warning.has_value());
  // Once ended, the converter gives nothing more, whether it is ended again or fed further data.
  EXPECT_TRUE(joined(converter.end()).empty());
  EXPECT_TRUE(joined(converter.feed("data: {}\n\n")).empty());
}

std::string error_message(const std::string& frame) {
  EXPECT_TRUE(frame.starts_with("event: error\ndata: ")) << frame;
  return core::json_str(testing::json_of(frame.substr(frame.find('\n') + 7)).at("error"), "message");
}

TEST(LiveMessages, StopsEndWithOneErrorEventAndLeaveTheCaptureUnfinished) {
  struct Case {
    const char* name;
    std::string before;  // fed before the stop
    std::optional<LiveStreamStop> stop;
    std::string message;
    // Frames expected from the feed before the stop; the error frame is not counted.
    std::size_t frames_before;
  };
  // The 80 bytes of the first case hold the whole first event and two bytes of the next, so text
  // has gone out before the stop. The last case has no stop value: one byte over kMaxConvertedBody
  // makes feed itself end the stream.
  const std::vector<Case> cases = {
      {"gateway stop after text", kChatStream.substr(0, 80), LiveStreamStop::gateway_stopped, msg::kGatewayStopped, 3},
      {"read error before anything", "", LiveStreamStop::upstream_stream_error, msg::kMessagesUpstreamBroken, 0},
      {"body over the cap", std::string(kMaxConvertedBody + 1, 'x'), std::nullopt, msg::kMessagesResponseTooLarge,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<SinkLog>();
    LiveMessagesConverter converter = make_converter(Upstream{}, log);
    Frames frames = converter.feed(c.before);
    if (c.stop) {
      ASSERT_EQ(frames.size(), c.frames_before);
      Frames stop = converter.fail(*c.stop);
      frames.insert(frames.end(), stop.begin(), stop.end());
    }
    ASSERT_EQ(frames.size(), c.frames_before + 1);
    EXPECT_EQ(error_message(frames.back()), c.message);
    check_messages_stream(converter.emitted_text());
    EXPECT_TRUE(converter.ended());
    EXPECT_TRUE(log->destroyed);
    // A stopped stream gives up its sink without finish, so a partial answer is never recorded as
    // a result.
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "finish"), 0);
    // A second stop or a late end must not add another event after the error.
    EXPECT_TRUE(converter.fail(LiveStreamStop::gateway_stopped).empty());
    EXPECT_TRUE(converter.end().empty());
  }
}

}  // namespace
}  // namespace qv::protocol
