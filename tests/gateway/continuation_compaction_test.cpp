/*
 * Exercises compaction done by the gateway itself: the decision to take it on, the rewrite into a
 * summary request, the answer built from the upstream's summary, and the marks left on trace
 * records. Most cases hand parsed JSON straight to the functions without a server. The answer
 * carries its summary as a checkpoint item, so the tests expand that item again instead of
 * inspecting its encoding. The publishing test also needs a temporary directory, because its
 * follow-up finds the stored turn by the id in the answer.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "gateway/continuation_messages.hpp"
#include "gateway/continuation_store.hpp"
#include "gateway/local_compaction.hpp"
#include "protocol/messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::gateway::test {
namespace {

namespace json = boost::json;

// Calling value() on a failed parse throws, so a mistyped fixture ends the test at once instead of
// comparing wrong data.
json::value parse(std::string_view text) { return core::parse_json(text).value(); }

TEST(LocalCompaction, DecidesOnlyWhereTheUpstreamCannotCompact) {
  UpstreamConnection api;
  UpstreamConnection subscription;
  subscription.settings["subscriptionAccountId"] = "acct";
  // The copy is taken after subscriptionAccountId is set, so the two subscription rows differ only
  // in the oauth flag.
  UpstreamConnection oauth = subscription;
  oauth.oauth = true;
  const json::value trigger = parse(R"({"input":[{"role":"user","content":"x"},{"type":"compaction_trigger"}]})");
  const json::value plain = parse(R"({"input":[{"role":"user","content":"x"}]})");
  struct Case {
    const char* name;
    bool claude;
    bool conversion;
    const UpstreamConnection* connection;
    const char* path;
    const json::value* body;
    bool local;
  };
  // Two routes lead to a local compaction: the compact path when the protocol is converted, and a
  // trigger item on a subscription without oauth. Conversion alone is not enough, and a Claude
  // route is refused even with both a compact path and a trigger.
  for (const Case& c : {
           Case{"compact path, converted", false, true, &api, "/v1/responses/compact", &plain, true},
           Case{"compact path, same protocol", false, false, &api, "/v1/responses/compact", &plain, false},
           Case{"trigger, subscription", false, false, &subscription, "/v1/responses", &trigger, true},
           Case{"trigger, oauth subscription", false, false, &oauth, "/v1/responses", &trigger, false},
           Case{"no trigger, converted", false, true, &api, "/v1/responses", &plain, false},
           Case{"claude route", true, true, &api, "/v1/responses/compact", &trigger, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_local_compaction({c.claude, c.conversion, c.connection, c.path, c.body}), c.local);
  }
}

TEST(LocalCompaction, RewritesIntoASummaryRequest) {
  json::value body = parse(R"({"instructions":"rules","stream":true,"tool_choice":"auto","parallel_tool_calls":true,
      "context_management":{},"tools":[{"type":"function","name":"f"}],
      "input":[{"type":"compaction_trigger"},{"role":"user","content":"x"},{"type":"additional_tools"},
               {"type":"compaction_trigger"}]})");
  json::value rewritten = rewrite_compaction_request(body);
  // Both trigger items, the leading and the trailing one, and the additional_tools item are gone,
  // which leaves the user message alone.
  EXPECT_EQ(rewritten.at("input"), parse(R"([{"role":"user","content":"x"}])"));
  EXPECT_EQ(rewritten.at("instructions"), json::value("rules" + std::string(kSummaryInstruction)));
  // The tools key stays with an empty array, unlike the three keys below, which must be absent
  // altogether.
  EXPECT_EQ(rewritten.at("tools"), json::array());
  EXPECT_EQ(rewritten.at("stream"), json::value(false));
  EXPECT_EQ(rewritten.at("max_output_tokens"), json::value(4096));
  for (const char* gone : {"tool_choice", "parallel_tool_calls", "context_management"})
    EXPECT_FALSE(rewritten.as_object().contains(gone)) << gone;

  struct Limit {
    const char* given;
    std::uint64_t sent;
  };
  // Integers are clamped to 1 through 4096: 0 becomes 1, 100 stays and 20000 becomes 4096. A
  // negative number, a fraction or a quoted number falls back to 4096 and is not clamped from
  // below.
  for (const Limit& l : {Limit{"0", 1}, Limit{"100", 100}, Limit{"4096", 4096}, Limit{"20000", 4096}, Limit{"-5", 4096},
                         Limit{"12.5", 4096}, Limit{"\"100\"", 4096}}) {
    SCOPED_TRACE(l.given);
    json::value limited = parse(std::string(R"({"max_output_tokens":)") + l.given + "}");
    EXPECT_EQ(rewrite_compaction_request(limited).at("max_output_tokens").to_number<std::uint64_t>(), l.sent);
  }
}

TEST(LocalCompaction, AnswerCarriesACheckpointThatExpandsAgain) {
  json::value upstream = parse(R"({"id":"resp_9","status":"completed","usage":{"input_tokens":3},"output":[
      {"type":"reasoning","summary":[{"type":"summary_text","text":"ignored?"}]},
      {"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}]},
      {"type":"message","role":"assistant","content":[{"type":"output_text","text":"b"},{"type":"refusal"}]}]})");
  // The reasoning item has no content array, so only the two messages count.
  auto answer = build_compaction_answer(upstream);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("object"), json::value("response.compaction"));
  // The answer gets an id of its own and does not reuse the upstream's resp_9.
  EXPECT_TRUE(answer->at("id").as_string().starts_with("cmp_"));
  EXPECT_EQ(answer->at("usage"), upstream.at("usage"));
  const json::value& item = answer->at("output").at(0);
  EXPECT_EQ(item.at("type"), json::value("compaction"));
  auto expanded = expand_local_checkpoint(item);
  // The outer result tells whether decoding failed and the inner optional whether the item was a
  // local checkpoint, so both are checked before the double dereference.
  ASSERT_TRUE(expanded && *expanded);
  // The texts of the two messages are joined by a newline, and the refusal part, which has no
  // text, adds nothing.
  EXPECT_EQ((*expanded)->at("content"), json::value(std::string(protocol::msg::kCheckpointPrefix) + "a\nb"));

  // A summary of nothing but spaces counts as none: the result is an error, not an empty
  // checkpoint.
  auto empty = build_compaction_answer(parse(R"({"output":[{"type":"reasoning","content":[{"text":"  "}]}]})"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), msg::kNoCompactionSummary);
}

TEST(LocalCompaction, PublishedCheckpointIsReplayedAsTheSummary) {
  qv::test::TempDir dir;
  UpstreamConnection conn;
  conn.settings["id"] = "c";
  json::value client_body = parse(R"({"model":"m","input":[{"role":"user","content":"long history"}]})");
  auto answered = answer_local_compaction(
      parse(R"({"output":[{"type":"message","content":[{"type":"output_text","text":"summary"}]}]})"), dir.path(), conn,
      "s", client_body, "m");
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answered->cache_warning);
  // The id is made while answering, so the follow-up has to take it from the answer.
  const std::string id(answered->answer.at("id").as_string());
  // The true asks for full context, so the stored turn is expanded even though the same connection
  // produced it.
  auto restored =
      restore_continuation_context(RestoreInput{dir.path(), dir.path(), conn, "s", true, {}},
                                   json::object{{"model", "m"}, {"previous_response_id", id}, {"input", "continue"}});
  ASSERT_TRUE(restored) << restored.error();
  // The order matters: the compacted input first, then the checkpoint as a user message, then the
  // new input, whose plain string has become a message too.
  EXPECT_EQ(restored->at("input"), parse(R"([{"role":"user","content":"long history"},
      {"role":"user","content":"Continue from this context checkpoint without repeating completed work:\nsummary"},
      {"role":"user","content":"continue"}])"));
}

TEST(LocalCompaction, MarksTraceRecords) {
  struct Case {
    const char* name;
    const char* record;
    const char* mode;  // nullptr: not marked
  };
  // The path matches despite a trailing slash and a query. The client's summary prompt matches
  // despite leading spaces, other letter case and text after it, but not when an image shares the
  // message.
  for (const Case& c : {
           Case{"compact path with query", R"({"request":{"path":"/v1/responses/compact/?x=1","body":{}}})",
                "upstream"},
           Case{"trigger", R"({"request":{"path":"/v1/responses","body":{"input":[{"type":"compaction_trigger"}]}}})",
                "upstream"},
           Case{"client summary",
                R"({"request":{"path":"/v1/messages","body":{"messages":[{"role":"user","content":
                  [{"type":"text","text":"  YOUR TASK IS TO CREATE A DETAILED SUMMARY OF THE CONVERSATION SO FAR, please"}]}]}}})",
                "client-summary"},
           Case{"mixed parts",
                R"({"request":{"path":"/v1/messages","body":{"messages":[{"role":"user","content":
                  [{"type":"text","text":"Your task is to create a detailed summary of the conversation so far"},
                   {"type":"image"}]}]}}})",
                nullptr},
           Case{"ordinary", R"({"request":{"path":"/v1/responses","body":{"input":"hi"}}})", nullptr},
       }) {
    SCOPED_TRACE(c.name);
    json::object record = parse(c.record).as_object();
    detect_compaction(record);
    if (!c.mode) {
      // An unmarked record must lack the key entirely; a false value would fail here.
      EXPECT_FALSE(record.contains("compact"));
      continue;
    }
    EXPECT_EQ(record.at("compact"), json::value(true));
    EXPECT_EQ(record.at("contextChanges").at("compactionMode"), json::value(c.mode));
  }
  // The null contextChanges must be replaced by an object before the mode can be stored in it. The
  // path is not a compact one, so the mode comes from the true argument.
  json::object local = parse(R"({"request":{"path":"/v1/responses","body":{}},"contextChanges":null})").as_object();
  mark_compaction(local, true, "/v1/responses");
  EXPECT_EQ(local.at("contextChanges").at("compactionMode"), json::value("gateway-summary"));
}

}  // namespace
}  // namespace qv::gateway::test
