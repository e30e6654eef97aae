/*
 * Checks how a trace record is sorted into main turns, title requests and utility requests, and
 * how title sessions are tied to conversations. The classification tests pass JSON records through
 * classify_trace_request with a small prompt reader; the last test fills a store by hand and lists
 * it. The hash of the trimmed user prompt joins the two halves: classification puts it on a title
 * request, and listing uses it to find the conversation.
 */
#include "traces/classification.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "traces/digests.hpp"
#include "traces/trace_store.hpp"
#include "json_fixture.hpp"

namespace qv::traces {
namespace {

using test::js;

// Stands in for the gateway's prompt reader: the body's "prompt" text.
std::string_view body_prompt(const json::value& body, std::string&) {
  // A missing prompt, or one that is not text, gives an empty view. Otherwise the view points into
  // the body, so the string argument is left alone.
  return as_string(member(&body, "prompt")).value_or("");
}

json::object classify(const std::string& record) { return classify_trace_request(js(record), body_prompt); }

TEST(Classification, MainTurnsKeepTheirPrompt) {
  auto c = classify(R"({"request":{"body":{"prompt":"fix the bug"}}})");
  // Compares the whole object, so an extra field such as auxiliary would fail here too.
  EXPECT_EQ(c, js(R"({"firstPrompt":"fix the bug","hasMainTurn":true,"captureClassificationVersion":1})"));
  auto fallback = classify(R"({"request":{"body":{"prompt":"  "}},"clientFirstPrompt":"from client"})");
  EXPECT_EQ(fallback.at("firstPrompt"), "from client");
  // A caller that keeps a summary's length gets the prompt cut on a character
  // boundary; the title markers are still read in the whole prompt.
  const json::value long_prompt = js(R"({"request":{"body":{"prompt":"题题题 fix"}}})");
  // The limit counts characters: two of these take six bytes in UTF-8.
  EXPECT_EQ(classify_trace_request(long_prompt, body_prompt, 2).at("firstPrompt"), "题题");
  EXPECT_EQ(classify_trace_request(long_prompt, body_prompt, 20).at("firstPrompt"), "题题题 fix");
  const json::value quoted = js(R"({"request":{"headers":{"x-codex-turn-metadata":"{\"thread_source\":\"thread_title\"}"},
                                    "body":{"prompt":"Name it.\nUser prompt:\n fix the bug "}}})");
  // A limit of 3 would cut this prompt before its marker, yet the hash covers the trimmed text
  // after it.
  EXPECT_EQ(classify_trace_request(quoted, body_prompt, 3).at("titlePromptHash"), json::value(sha256_hex("fix the bug")));
}

TEST(Classification, TitleAndUtilityRequestsAreHidden) {
  // The answer's title is split over two text parts; they join to {"title":" Bug fix "}, which is
  // parsed and trimmed.
  const std::string schema_title =
      R"({"request":{"body":{"prompt":"Write a short title for a task.\nUser prompt:\n  fix the bug \n","text":{"format":{"schema":{"properties":{"title":{}}}}}}},
          "response":{"body":{"status":"completed","output":[{"role":"assistant","content":[{"text":"{\"title\":"},{"text":"\" Bug fix \"}"}]}]}}})";
  auto title = classify(schema_title);
  EXPECT_EQ(title.at("auxiliary"), "title");
  EXPECT_EQ(title.at("hidden"), true);
  EXPECT_EQ(title.at("firstPrompt"), "");
  EXPECT_EQ(title.at("hasMainTurn"), false);
  EXPECT_EQ(title.at("titlePromptHash"), json::value(sha256_hex("fix the bug")));
  EXPECT_EQ(title.at("title"), "Bug fix");

  // The schema alone is not enough without both markers in the prompt.
  auto no_marker = classify(R"({"request":{"body":{"prompt":"short title for a task","text":{"format":{"schema":{"properties":{"title":{}}}}}}}})");
  EXPECT_FALSE(no_marker.contains("auxiliary"));

  // A cut answer gives the hash but no title.
  auto cut = classify(R"({"request":{"headers":{"x-codex-turn-metadata":"{\"thread_source\":\"thread_title\"}"},"body":{"prompt":"User prompt:\nhi"}},
                          "response":{"body":{"status":"incomplete","output":[{"role":"assistant","content":[{"text":"{\"title\":\"Hi\"}"}]}]}}})");
  // No schema here: the thread_source in the header is enough to make it a title request.
  EXPECT_EQ(cut.at("auxiliary"), "title");
  EXPECT_TRUE(cut.contains("titlePromptHash"));
  EXPECT_FALSE(cut.contains("title"));

  auto utility = classify(R"({"request":{"body":{"prompt":"x","client_metadata":{"x-codex-turn-metadata":"{\"turn_trigger\":\"composer_predictions\"}"}}}})");
  EXPECT_EQ(utility.at("auxiliary"), "utility");
  EXPECT_EQ(utility.at("firstPrompt"), "");
}

// A title of 240 characters is taken, and one of 241 gives no title at all instead of a cut one.
// The spaces around the title don't count, nor do bytes: 240 of these make 720.
TEST(Classification, TitleLengthLimit) {
  for (auto [length, taken] : {std::pair{240, true}, std::pair{241, false}}) {
    std::string title;
    for (int i = 0; i < length; ++i) title += "题";
    auto c = classify(R"({"request":{"headers":{"x-codex-turn-metadata":"{\"thread_source\":\"thread_title\"}"}},
                          "response":{"body":{"choices":[{"finish_reason":"stop","message":{"content":"{\"title\":\" )" + title + R"( \"}"}}]}}})");
    EXPECT_EQ(c.contains("title"), taken) << length;
  }
}

TEST(Classification, DesktopRecordOfACommandLineThreadIsReattributed) {
  // Left open inside headers, so a case can add another header before the three closing braces.
  const std::string base = R"({"source":"codex-vscode","clientConversationKey":"codex-vscode:t1","request":{"headers":{"originator":"codex-tui","thread-id":"t1")";
  auto moved = classify(base + "}}}");
  EXPECT_EQ(moved.at("source"), "codex-cli");
  EXPECT_EQ(moved.at("clientConversationKey"), "codex-cli:t1");
  auto conflicting = classify(base + R"(,"session-id":"other"}}})");
  EXPECT_FALSE(conflicting.contains("source"));
}

TEST(Classification, TitleSessionsLinkToTheirOneConversation) {
  qv::test::TempDir root;
  auto store = open_trace_store(root.path(), 0, false, root.path(), "en").value();
  // Held for the direct edits and both listings; declared after store, so it is released before
  // the store goes.
  std::lock_guard lock(store->mutex);
  const std::string hash = sha256_hex("fix the bug");
  auto sessions = js(R"([
    {"id":"title","source":"codex","hidden":true,"titlePromptHash":")" + hash + R"(","title":"Bug fix","startedAt":"2026-01-01T00:30:00.000Z","clientConversationKey":"codex:title"},
    {"id":"conv","source":"codex","firstPrompt":" fix the bug ","startedAt":"2026-01-01T00:00:00.001Z","clientConversationKey":"codex:conv"},
    {"id":"late","source":"codex","firstPrompt":"fix the bug","startedAt":"2026-01-01T00:00:00.000Z"}
  ])");
  store->index.as_object()["sessions"] = sessions;
  // The overlay adds fields by session id without touching the index; the listing merges them.
  store->classification_overlay["conv"] = js(R"({"hasMainTurn":true})").as_object();

  // "late" started exactly 30 minutes before the title request and is not a host.
  auto listed = list_trace_sessions(*store);
  // conv started 29 minutes 59.999 seconds before the title, just inside the window, and its
  // spaces are trimmed before comparing.
  EXPECT_EQ(listed[0].at("titleHostSessionId"), "conv");
  EXPECT_EQ(listed[0].at("clientConversationKey"), "codex:conv");
  EXPECT_EQ(listed[1].at("title"), "Bug fix");
  EXPECT_EQ(listed[1].at("hasMainTurn"), true);
  EXPECT_EQ(store->index.at("sessions"), sessions);  // the store is not changed

  // Two equally good conversations leave the title unlinked.
  store->index.as_object()["sessions"].as_array()[2].as_object()["startedAt"] = "2026-01-01T00:10:00.000Z";
  auto ambiguous = list_trace_sessions(*store);
  EXPECT_FALSE(ambiguous[0].as_object().contains("titleHostSessionId"));
}

}  // namespace
}  // namespace qv::traces
