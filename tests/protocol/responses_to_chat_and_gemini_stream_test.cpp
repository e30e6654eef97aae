/*
 * Checks how a Responses event stream becomes the frames that a Chat Completions or Gemini client
 * receives. The table test turns fixture events into an SSE body, feeds it to a ClientStreamState
 * in pieces, and compares the collected items with the fixture's frames. The other tests drive the
 * state directly to cover invalid UTF-8, the input cap, a failed read and the normal close. In
 * each of them items come back from feed, end or fail, and collect flattens them to strings so
 * that frames and transport errors can be compared in one ordered list.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "fixtures.hpp"
#include "protocol/responses_to_chat_and_gemini_stream.hpp"
#include "protocol/client_messages.hpp"

namespace qv::protocol {
namespace {

namespace json = boost::json;

constexpr std::uint64_t kCreated = 1700000000;

// Items as comparable text: a frame as it is, a transport error marked as such.
void collect(std::vector<std::string>& out, const std::vector<ClientStreamItem>& items) {
  for (const auto& item : items) out.push_back(item ? *item : "transport error: " + item.error());
}

// Feeds the body split at the given offsets, then closes the stream and returns all it produced.
// The cuts must ascend and lie within the body, because each piece runs from the previous cut: {3,
// 7} on ten bytes feeds bytes 0-2, 3-6 and 7-9. An empty list feeds the body whole.
std::vector<std::string> convert_in_pieces(const std::string& protocol, std::string_view body,
                                           const std::vector<std::size_t>& cuts) {
  // The protocol name must be one that protocol_from_name knows, since its result is dereferenced
  // at once.
  ClientStreamState state(*qv::protocol::protocol_from_name(protocol), kCreated);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    collect(out, state.feed(body.substr(start, cut - start)));
    start = cut;
  }
  collect(out, state.feed(body.substr(start)));
  // Frames may also come from end, so its items belong to the result; only after it must the state
  // report that it has ended.
  collect(out, state.end());
  EXPECT_TRUE(state.ended());
  return out;
}

std::string stream_body(const json::array& events, std::string_view line_end) {
  std::string body;
  for (const json::value& event : events) {
    // A string entry goes into the body as it stands, without "data: " or line ends, so a fixture
    // can spell out raw or malformed stream text.
    if (event.is_string()) {
      body += event.as_string();
      continue;
    }
    body += "data: " + core::write_json(event);
    body += line_end;
    // The second line end makes the blank line that closes the event.
    body += line_end;
  }
  return body;
}

std::vector<std::string> expected_frames(const json::array& frames) {
  std::vector<std::string> out;
  for (const json::value& frame : frames) {
    // The end marker is not JSON on the wire, so the fixture's string "[DONE]" stands for that
    // literal frame; other entries are framed as JSON data.
    out.push_back(frame == json::value("[DONE]") ? std::string("data: [DONE]\n\n") : sse_data_frame(frame));
  }
  return out;
}

// Each case: the events of a Responses stream and the exact frames the client
// gets, whatever way the network cuts the body.
TEST(ClientStream, CasesAtEveryCutPoint) {
  json::value cases = testing::read_fixture_json(testing::fixture_dir("responses-to-chat-and-gemini-stream") / "cases.json");
  for (const json::value& entry : cases.as_array()) {
    SCOPED_TRACE(std::string(entry.at("name").as_string()));
    const std::string protocol(entry.at("protocol").as_string());
    const std::vector<std::string> expected = expected_frames(entry.at("frames").as_array());
    for (std::string_view line_end : {"\n", "\r\n"}) {
      const std::string body = stream_body(entry.at("events").as_array(), line_end);
      ASSERT_EQ(convert_in_pieces(protocol, body, {}), expected);
      // Cuts run from 1 to size - 1, so both pieces hold at least one byte. With "\r\n" this also
      // cuts between the two characters of a line end.
      for (std::size_t cut = 1; cut < body.size(); ++cut) {
        ASSERT_EQ(convert_in_pieces(protocol, body, {cut}), expected) << "cut at " << cut;
      }
      std::vector<std::size_t> every_byte;
      for (std::size_t cut = 1; cut < body.size(); ++cut) every_byte.push_back(cut);
      ASSERT_EQ(convert_in_pieces(protocol, body, every_byte), expected) << "byte by byte";
    }
  }
}

// Bytes that are no UTF-8 inside a delta are read with U+FFFD in their place:
// the stream converts exactly as the same stream written with U+FFFD, at every
// cut point, and the final answer (holding the same bytes) agrees with it.
TEST(ClientStream, InvalidUtf8InADeltaBecomesReplacementCharacters) {
  auto body_with = [](std::string_view broken, std::string_view stray) {
    std::string text = "ab" + std::string(broken) + "cd";
    std::string body = R"(data: {"type":"response.created","response":{"id":"r1","model":"m"}})" "\n\n";
    body += R"(data: {"type":"response.output_text.delta","delta":")" + text + "\"}\n\n";
    body += R"(data: {"type":"response.output_text.delta","delta":")" + std::string(stray) + "!\"}\n\n";
    body += R"(data: {"type":"response.completed","response":{"id":"r1","model":"m","output":[)"
            R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
            text + std::string(stray) + "!\"}]}]}}\n\n";
    return body;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  // E2 82 is a three-byte sequence missing its last byte, and FF never occurs in UTF-8. Each is
  // expected to become one U+FFFD, so the two-byte fragment does not yield two.
  const std::string broken = body_with("\xE2\x82", "\xFF");
  const std::string mended = body_with(replacement, replacement);
  for (const char* protocol : {"chat-completions", "gemini"}) {
    SCOPED_TRACE(protocol);
    const std::vector<std::string> expected = convert_in_pieces(protocol, mended, {});
    std::string joined;
    for (const std::string& frame : expected) joined += frame;
    // The mended stream is the yardstick for the broken one, so it is first shown to carry both
    // replaced texts and no inconsistency message; otherwise two equally wrong outputs would pass.
    ASSERT_NE(joined.find("ab" + replacement + "cd"), std::string::npos) << joined;
    ASSERT_NE(joined.find(replacement + "!"), std::string::npos) << joined;
    ASSERT_EQ(joined.find(msg::kClientStreamInconsistent), std::string::npos) << joined;
    ASSERT_EQ(convert_in_pieces(protocol, broken, {}), expected);
    for (std::size_t cut = 1; cut < broken.size(); ++cut) {
      ASSERT_EQ(convert_in_pieces(protocol, broken, {cut}), expected) << "cut at " << cut;
    }
  }
}

TEST(ClientStream, PendingInputOverTheCapEndsWithATransportError) {
  ClientStreamState state(qv::protocol::Protocol::chat_completions, kCreated);
  std::vector<std::string> out;
  // One complete event gives the first item; the seven bytes "data: {" stay pending.
  collect(out, state.feed("data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n\ndata: {"));
  ASSERT_EQ(out.size(), 1u);
  // One more chunk that would hold complete events still passes the cap as a whole.
  std::string chunk(33554432, ' ');
  // The chunk is 33554432 + 3 bytes and would complete the pending event.
  chunk += "}\n\n";
  collect(out, state.feed(chunk));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], std::string("transport error: ") + msg::kClientFrameTooLarge);
  EXPECT_TRUE(state.ended());
  // Once ended by an error, the state yields nothing more, whether fed or closed.
  EXPECT_TRUE(state.feed("data: {}\n\n").empty());
  EXPECT_TRUE(state.end().empty());
}

TEST(ClientStream, UpstreamReadErrorEndsWithItsMessage) {
  ClientStreamState state(qv::protocol::Protocol::gemini, kCreated);
  std::vector<std::string> out;
  collect(out, state.feed("data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n\n"));
  collect(out, state.fail("connection reset"));
  // Closing after a failure adds no item, which keeps the count at two: the delta's frame and the
  // error.
  collect(out, state.end());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], "transport error: connection reset");
}

TEST(ClientStream, ClosesAfterTheFinalFramesWithoutMore) {
  ClientStreamState state(qv::protocol::Protocol::chat_completions, kCreated);
  std::vector<std::string> out;
  collect(out, state.feed("data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\",\"output\":[]}}\n\n"));
  EXPECT_EQ(out.back(), "data: [DONE]\n\n");
  // The final frames alone do not end the state; the caller still has to call end, which here adds
  // nothing.
  EXPECT_FALSE(state.ended());
  EXPECT_TRUE(state.end().empty());
  EXPECT_TRUE(state.ended());
}

}  // namespace
}  // namespace qv::protocol
