/*
 * Checks how an upstream's event stream is put together into one whole answer, and the SSE reading
 * beneath it. The assembler tests feed fixture bodies whole and cut at many places, and compare
 * the answer or the refusal as text. The merge helpers are tested alone. The parser tests then set
 * the push parser, which takes pieces as they arrive, against for_each_sse_event, which reads a
 * complete body; both must give the same events. The last test covers next_sse_data, which works
 * line by line and has its own rules for line ends.
 */
#include "protocol/stream_assembly.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "fixtures.hpp"
#include "protocol/messages.hpp"
#include "protocol/sse.hpp"

namespace qv::protocol {
namespace {

namespace json = boost::json;
using testing::json_of;

// A fixed clock value: an id made from it is the same on each run, so fixtures can hold it as
// text.
constexpr std::uint64_t kSeedMs = 1700000000000;

// The assembled answer as text, or "refusal: " + text, for easy comparison.
std::string outcome(const std::expected<json::value, std::string>& result) {
  // The prefix keeps a refusal from being mistaken for an answer that happens to have the same
  // text.
  return result ? core::write_json(*result) : "refusal: " + result.error();
}

// Feeds the body split at ascending offsets and returns the outcome of end. The last feed takes
// whatever follows the final cut, which is the whole body when there are no cuts.
std::string assemble_in_pieces(std::string_view body, const std::string& protocol, const std::string& model,
                               const std::vector<std::size_t>& cuts) {
  UpstreamStreamAssembler assembler(*qv::protocol::protocol_from_name(protocol), model, kSeedMs);
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    assembler.feed(body.substr(start, cut - start));
    start = cut;
  }
  assembler.feed(body.substr(start));
  return outcome(assembler.end());
}

// Each fixture is <name>.sse with <name>.json {"protocol", "model", "answer" or "refusal"}.
// The network may cut a stream anywhere and upstreams end lines with LF, CRLF or
// CR: every cut point, every byte on its own and every line-end form must give
// the same answer.
TEST(AssembleUpstreamStream, FixturesAtEveryCutPoint) {
  for (const auto& path : testing::fixture_files("stream-assembly", ".sse")) {
    SCOPED_TRACE(path.filename().string());
    std::string body = testing::read_fixture_text(path);
    // The .json file beside the .sse one says how to read the stream and what must come out.
    json::value meta = testing::read_fixture_json(std::filesystem::path(path).replace_extension(".json"));
    std::string protocol(meta.at("protocol").as_string());
    std::string model(meta.at("model").as_string());
    const json::value* refusal = meta.as_object().if_contains("refusal");
    std::string expected = refusal != nullptr ? "refusal: " + std::string(refusal->as_string())
                                              : core::write_json(meta.at("answer"));

    // The uncut body is checked first, so a plain mismatch is reported as such before the cut
    // points are tried.
    ASSERT_EQ(assemble_in_pieces(body, protocol, model, {}), expected);
    testing::expect_same_at_every_cut(
        body,
        [&](std::string_view piece, const std::vector<std::size_t>& cuts) {
          return assemble_in_pieces(piece, protocol, model, cuts);
        },
        [&](const std::string& out) { return out == expected; });

    // The one-call form differs only in the clock-named id.
    auto whole = assemble_upstream_stream(body, *qv::protocol::protocol_from_name(protocol), model);
    // A refusal holds no id, so its text can be compared directly.
    if (refusal != nullptr) {
      EXPECT_EQ(outcome(whole), expected);
    } else {
      ASSERT_TRUE(whole.has_value()) << whole.error();
      json::value answer = meta.at("answer");
      // This id shows that the stream named none and the seed was used. The one-call form takes no
      // seed, so only the prefix can be checked; its id is then copied into the expected answer
      // and everything else must match exactly.
      if (answer.as_object()["id"] == json::value("native_1700000000000")) {
        EXPECT_TRUE(whole->at("id").as_string().starts_with("native_"));
        answer.as_object()["id"] = whole->at("id");
      }
      EXPECT_EQ(core::write_json(*whole), core::write_json(answer));
    }
  }
}

// The second event would finish a valid answer by itself, yet the outcome remains the refusal
// caused by the first.
TEST(AssembleUpstreamStream, NothingIsReadAfterARefusal) {
  UpstreamStreamAssembler assembler(qv::protocol::Protocol::chat_completions, "m", kSeedMs);
  assembler.feed("data: {broken\n\n");
  assembler.feed("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
  EXPECT_EQ(outcome(assembler.end()), std::string("refusal: ") + msg::kSseJsonCorrupt);
}

// A large Responses event is outlined before it is built: one the rules pass
// over still refuses the stream when it is corrupt, and one they read is read.
TEST(AssembleUpstreamStream, LargeResponsesEventsAreReadAsSmallOnes) {
  const std::string text(100000, 'x');
  auto event = [](const json::value& data) { return "data: " + core::write_json(data) + "\n\n"; };
  const std::string delta = event(json::object{{"type", "response.output_text.delta"}, {"delta", text}});
  const std::string done = event(json::object{
      {"type", "response.output_item.done"},
      {"output_index", 0},
      {"item", json::object{{"type", "message"}, {"content", json::array{json::object{{"text", text}}}}}}});
  // The terminal response has an empty output, so the text in the assembled answer can only have
  // come from the output_item.done event.
  const std::string completed = event(json::object{{"type", "response.completed"},
                                                   {"response", json::object{{"id", "r"}, {"output", json::array{}}}}});
  // The string and the object are never closed: the blank line comes straight after the text, so
  // the event's data is cut-off JSON.
  const std::string corrupt = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"" + text + "\n\n";

  auto whole = assemble_upstream_stream(delta + done + completed, Protocol::responses, "m");
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->at("output").at(0).at("content").at(0).at("text"), json::value(text));
  // The intact events that follow do not rescue the stream.
  EXPECT_EQ(outcome(assemble_upstream_stream(corrupt + done + completed, Protocol::responses, "m")),
            std::string("refusal: ") + msg::kSseJsonCorrupt);
}

TEST(AssembleUpstreamStream, CrlfPairsAndMixedSeparatorsSplitAtTheEarliest) {
  // "\r\n\r\n", "\n\n", "\r\r" and "\n\r\n" all end an event.
  std::string body =
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\r\r"
      "data: {\"choices\":[{\"delta\":{\"content\":\"d\"},\"finish_reason\":\"stop\"}]}\n\r\n";
  auto answer = assemble_upstream_stream(body, qv::protocol::Protocol::chat_completions, "m");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // All four contents arrive in order, which shows that each separator closed its event and that
  // none ran into the next.
  EXPECT_EQ(answer->at("choices").at(0).at("message").at("content"), json::value("abcd"));
}

TEST(MergeHelpers, FragmentsAndDeepMerge) {
  // A fragment equal to what is already held is taken as a repeat and not appended; a different
  // one is added at the end.
  EXPECT_EQ(merge_fragment("call_1", "call_1"), "call_1");
  EXPECT_EQ(merge_fragment("call_", "1"), "call_1");
  EXPECT_EQ(merge_fragment("", ""), "");
  json::value target = json_of(R"({"a":{"x":1,"y":2},"b":[1],"c":5})");
  // Objects merge member by member at every depth, while other values replace what was there. So
  // "x" stays, "y" becomes null instead of being removed, and the list [1] becomes [2] rather than
  // [1, 2].
  merge_json(target, json_of(R"({"a":{"y":null,"z":3},"b":[2],"d":{"e":1}})"));
  EXPECT_EQ(core::write_json(target), R"({"a":{"x":1,"y":null,"z":3},"b":[2],"c":5,"d":{"e":1}})");
  // A source that is not an object replaces the whole target.
  merge_json(target, json_of("7"));
  EXPECT_EQ(target, json::value(7));
}

TEST(SseParser, LinesEventsAndTheEndOfTheStream) {
  SseParser parser;
  parser.feed("data: a\r");
  // The leading "\n" belongs to the "\r" that ended the piece before. Read as a line end of its
  // own it would be a blank line and would close the event after "a".
  parser.feed("\ndata:b\r");
  EXPECT_FALSE(parser.next_event().has_value());
  parser.feed("\n\rdata: \xE3\x80\x80 c\n");  // the blank line is "\r"; U+3000 is white space
  EXPECT_EQ(parser.next_event().value_or("<none>"), "a\nb");
  // These lines follow "data: c" without a blank line between them, so they belong to its event;
  // the event's text is made of its data lines alone.
  parser.feed("event: x\nid: 1\n\n");
  parser.feed(": comment only\n\n");
  EXPECT_EQ(parser.next_event().value_or("<none>"), "c");
  // An event holding only a comment gives nothing.
  EXPECT_FALSE(parser.next_event().has_value());
  parser.feed("data: last without terminator");
  // End closes the last event although neither its line nor the event was terminated.
  parser.end();
  EXPECT_EQ(parser.next_event().value_or("<none>"), "last without terminator");
  EXPECT_FALSE(parser.next_event().has_value());
}

// A body held whole gives the events the push parser gives, whatever its line
// ends; reading stops where the caller says.
TEST(SseParser, AWholeBodyGivesTheEventsOfThePushParser) {
  const std::vector<std::string> bodies = {
      "data: a\r\ndata:b\r\n\r\ndata: c\n\n",
      "data: a\rdata: b\r\rdata:\r\r: comment\revent: x\r\r",
      "event: e\ndata: one\n\ndata: two\ndata: three\n\ndata: last without terminator",
      "data: \xE3\x80\x80 wide space\r\n\r\n\r\n\n\ndata: [DONE]\n\ndata: x\r",
      "\n\nid: 1\n\n",
      "",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    SseParser parser;
    parser.feed(body);
    parser.end();
    // The push parser, fed the body in one piece, sets the expected list.
    std::vector<std::string> expected;
    while (auto event = parser.next_event()) expected.push_back(*event);
    std::vector<std::string> got;
    for_each_sse_event(body, [&](std::string_view event) {
      got.emplace_back(event);
      // True asks for the next event, false stops the reading.
      return true;
    });
    EXPECT_EQ(got, expected);
    // Stopping after the first event can only be seen where a second one would have followed.
    if (expected.size() < 2) continue;
    got.clear();
    for_each_sse_event(body, [&](std::string_view event) {
      got.emplace_back(event);
      return false;
    });
    // The callback refused more at its first call, so exactly the first event has been read.
    EXPECT_EQ(got, std::vector<std::string>{expected.front()});
  }
}

// Lines the network cut are gathered before they are read: fed in two pieces
// at every cut point, or a byte at a time, a stream gives the events it gives
// whole, a long data line included.
TEST(SseParser, LinesCutByTheNetworkGiveTheSameEvents) {
  const std::string long_line(200000, 'x');
  const std::vector<std::string> bodies = {
      "data: a\r\ndata:b\r\n\r\ndata: c\n\n",
      "data:\t  first\ndata: second\n\nevent: e\rdata: third\r\r",
      "id: 1\ndata: \xE3\x80\x80 wide\n\ndata: last without terminator",
      "data: " + long_line + "\r\ndata: " + long_line + "\n\ndata:" + long_line,
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    std::vector<std::string> expected;
    // Here the whole-body reader sets the expected list, the reverse of the test above.
    for_each_sse_event(body, [&](std::string_view event) {
      expected.emplace_back(event);
      return true;
    });
    // The long body has 600021 bytes, and trying each cut would parse it that many times. Steps of
    // 9973 leave 61 cuts; the short bodies are cut at each position.
    const std::size_t step = body.size() > 1000 ? 9973 : 1;
    for (std::size_t cut = 1; cut < body.size(); cut += step) {
      SseParser parser;
      parser.feed(body.substr(0, cut));
      parser.feed(body.substr(cut));
      parser.end();
      std::vector<std::string> got;
      while (auto event = parser.next_event()) got.push_back(std::move(*event));
      ASSERT_EQ(got, expected) << "cut at " << cut;
    }
    SseParser bytewise;
    // The view points at the loop variable and is valid only during the call, so the parser has to
    // gather the bytes itself.
    for (char c : body) bytewise.feed(std::string_view(&c, 1));
    bytewise.end();
    std::vector<std::string> got;
    while (auto event = bytewise.next_event()) got.push_back(std::move(*event));
    EXPECT_EQ(got, expected);
  }
}

// Each call returns one data line; lines of one event are not joined. The field name must be lower
// case and start the line, so "DATA:" and " data:" are skipped, and white space after the colon is
// dropped.
TEST(SseParser, NextSseDataReadsOneEventsDataLines) {
  SseLines lines("event: e\r\ndata:first\r\nDATA: no\n data: no\ndata:\t\t second\r\r\ndata:");
  EXPECT_EQ(next_sse_data(lines).value_or("<none>"), "first");
  // Only the "\r" directly before "\n" belongs to the line end. The one before it stays in the
  // text, since a lone "\r" does not end a line here as it does in SseParser.
  EXPECT_EQ(next_sse_data(lines).value_or("<none>"), "second\r");
  // A final "data:" without a line end still counts and gives an empty text, which differs from
  // the empty optional that marks the end.
  EXPECT_EQ(next_sse_data(lines).value_or("<none>"), "");
  EXPECT_FALSE(next_sse_data(lines).has_value());
}

}  // namespace
}  // namespace qv::protocol
