// What the gateway gets to look at of an answer while it passes through: the
// whole plain body, or each event's data however the network cut the stream and
// whichever line ends the upstream writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/answer_watch.hpp"

namespace qv::gateway {
namespace {

std::vector<std::string> looked_at(bool event_stream, const std::vector<std::string>& chunks) {
  AnswerWatch watch(event_stream);
  std::vector<std::string> seen;
  for (const std::string& chunk : chunks) watch.take(chunk, [&](std::string_view text) { seen.emplace_back(text); });
  return seen;
}

TEST(AnswerWatch, LooksAtEachEventsDataOrTheWholePlainBody) {
  struct Case {
    const char* name;
    bool event_stream;
    std::vector<std::string> chunks;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"plain body, growing", false, {R"({"a")", ":1}"}, {R"({"a")", R"({"a":1})"}},
      {"events with LF", true, {"event: x\ndata: {\"id\":1}\n\ndata:{\"id\":2}\n\n"}, {R"({"id":1})", R"({"id":2})"}},
      {"events with CRLF", true, {"data: {\"error\":\"quota\"}\r\n\r\n"}, {R"({"error":"quota"})"}},
      {"an event cut anywhere", true, {"da", "ta: {\"id\"", ":3}\r", "\n\r\n"}, {R"({"id":3})"}},
      {"an unfinished event", true, {"data: {\"id\":4}\n"}, {}},
      {"data lines of one event joined", true, {"data: a\ndata: b\n\n"}, {"a\nb"}},
  };
  for (const Case& c : cases) EXPECT_EQ(looked_at(c.event_stream, c.chunks), c.seen) << c.name;
}

TEST(AnswerWatch, StopsLookingPastTheCap) {
  const std::string big(kWatchedWindowCap, 'x');
  EXPECT_EQ(looked_at(false, {"{", big, "}"}), std::vector<std::string>{"{"});
  // An event larger than the cap ends the watch: later events are not looked at.
  EXPECT_EQ(looked_at(true, {"data: " + big, "\n\ndata: late\n\n"}), std::vector<std::string>{});
  // Many small events stay watched however long the stream runs.
  std::vector<std::string> chunks(2'000, "data: " + std::string(200, 'y') + "\n\n");
  EXPECT_EQ(looked_at(true, chunks).size(), chunks.size());
}

}  // namespace
}  // namespace qv::gateway
