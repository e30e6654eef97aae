// The metadata event stream as the scheduler reads it: events cut from the buffer
// wherever the chunks happen to end, the requests they make and the identifier
// kept for the next connection.

#include "catalog/metadata_stream.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace qv::catalog {
namespace {

namespace json = boost::json;

// Feeds the stream in pieces of cut characters and drains the buffer after each one, since one
// piece can complete several events. take_event_text has to remove what it returns from the
// buffer, or the inner loop would not end. Text after the last blank line stays in the buffer and
// is not reported. cut must be at least 1, or the outer loop would not advance.
std::vector<std::string> events_of(std::string_view stream, std::size_t cut) {
  std::string buffer;
  std::vector<std::string> events;
  for (std::size_t at = 0; at < stream.size(); at += cut) {
    buffer += stream.substr(at, cut);
    while (auto text = take_event_text(buffer)) events.push_back(*text);
  }
  return events;
}

// Tries each piece length from one character up to the whole stream, so a boundary also falls
// inside "\r\n\r\n" and between the two carriage returns.
TEST(MetadataStream, EventsEndAtTheFirstBlankLineWhereverTheChunksEnd) {
  const std::string stream = "event: metadata\nid: 42\ndata: {\"topics\":[\"pricing\"],\"revision\":7}\n\n"
                             "data: a\r\n\r\n"
                             "data: b\r\r"
                             "data: c\n\n";
  for (std::size_t cut = 1; cut <= stream.size(); ++cut) {
    const auto events = events_of(stream, cut);
    // Stops here on a wrong count, because the checks below index the second and third event.
    ASSERT_EQ(events.size(), 3u) << cut;
    EXPECT_EQ(events[1], "data: a");
    // Two carriage returns alone do not end an event.
    EXPECT_EQ(events[2], "data: b\r\rdata: c");
  }
}

// Runs each text through parse_metadata_event and then push_request. The request and the
// identifier are judged apart: the "message" event makes no request, yet its id 9 is still
// delivered.
TEST(MetadataStream, MetadataEventsMakePushRequests) {
  struct Case {
    std::string text;
    std::string request;  // empty: no request
    std::optional<std::string> id;
  };
  // An identifier of 257 characters is dropped, while the event that carried it still makes its
  // request.
  const std::string long_id(257, 'x');
  // Revision 7 is kept, while -1, 1.5 and a missing revision become null. Two data lines are
  // joined before the JSON is parsed, and the topic "x" is left out beside "models". "id 5" has no
  // colon, so it sets no identifier.
  const std::vector<Case> cases = {
      {"event: metadata\nid: 42\ndata: {\"topics\":[\"pricing\"],\"revision\":7}",
       R"({"reason":"push","revision":7,"topics":["pricing"]})", "42"},
      {"event: metadata\ndata: {\"topics\":\ndata: [\"models\",\"x\"]}",
       R"({"reason":"push","revision":null,"topics":["models"]})", std::nullopt},
      {"event: metadata\r\ndata: {\"topics\":[\"pricing\"],\"revision\":-1}\r", 
       R"({"reason":"push","revision":null,"topics":["pricing"]})", std::nullopt},
      {"event: metadata\ndata: {\"topics\":[\"pricing\"],\"revision\":1.5}",
       R"({"reason":"push","revision":null,"topics":["pricing"]})", std::nullopt},
      {"event: message\nid: 9\ndata: {\"topics\":[\"pricing\"]}", "", "9"},
      {"event: metadata\ndata: {\"topics\":[]}", "", std::nullopt},
      {"event: metadata\ndata: not json", "", std::nullopt},
      {"event: metadata\nid: " + long_id + "\ndata: {\"topics\":[\"models\"]}",
       R"({"reason":"push","revision":null,"topics":["models"]})", std::nullopt},
      {"id 5\nevent: metadata\ndata: {\"topics\":[\"models\"]}",
       R"({"reason":"push","revision":null,"topics":["models"]})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto event = parse_metadata_event(c.text);
    ASSERT_TRUE(event) << c.text;
    auto request = push_request(*event);
    EXPECT_EQ(request ? core::write_json(*request) : std::string(), c.request) << c.text;
    EXPECT_EQ(event->id, c.id) << c.text;
  }
  // A byte that is not valid UTF-8 fails the parse itself, whereas "not json" above still parses
  // as an event and only yields no request.
  EXPECT_FALSE(parse_metadata_event("data: \xff"));
}

TEST(MetadataStream, TheLastIdentifierOutlivesTheConnection) {
  qv::test::TempDir dir;
  // With no state file yet, the answer is an empty string and not an error.
  EXPECT_EQ(load_last_event_id(dir.path()), "");
  ASSERT_TRUE(save_last_event_id(dir.path(), "42"));
  EXPECT_EQ(qv::test::read_text(dir / "metadata-stream-state.json"), R"({"lastEventId":"42","version":1})");
  EXPECT_EQ(load_last_event_id(dir.path()), "42");
  // Broken JSON, a number as identifier and an array at the root all read like a missing file, so
  // the next connection starts without an identifier.
  for (std::string_view damaged : {"{", R"({"lastEventId":5})", "[]"}) {
    qv::test::write_text(dir / "metadata-stream-state.json", damaged);
    EXPECT_EQ(load_last_event_id(dir.path()), "") << damaged;
  }
}

// Parameters after the semicolon are accepted. The comparison is case-sensitive, and a missing
// type or one with a control character is refused.
TEST(MetadataStream, OnlyEventStreamAnswersAreRead) {
  EXPECT_TRUE(is_event_stream_type("text/event-stream"));
  EXPECT_TRUE(is_event_stream_type("text/event-stream; charset=utf-8"));
  EXPECT_FALSE(is_event_stream_type("application/json"));
  EXPECT_FALSE(is_event_stream_type("Text/Event-Stream"));
  EXPECT_FALSE(is_event_stream_type(std::nullopt));
  EXPECT_FALSE(is_event_stream_type("text/event-stream\x01"));
}

}  // namespace
}  // namespace qv::catalog
