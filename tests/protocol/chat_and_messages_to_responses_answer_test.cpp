/*
 * Converts complete Chat Completions and Anthropic Messages answers to Responses answers and
 * compares them with expected JSON. Fields taken from the clock are checked for plausibility and
 * then replaced by fixed values, so the rest can be compared exactly. A sample name mapping shows
 * how upstream tool names turn back into the client's names and item types. The last table covers
 * two separate judgements of an upstream answer: whether it is refused, and whether it counts as
 * complete.
 */
#include "protocol/chat_and_messages_to_responses_answer.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "fixtures.hpp"
#include "protocol/completeness.hpp"
#include "protocol/messages.hpp"

namespace qv::protocol {
namespace {

namespace json = boost::json;
using testing::json_of;

// Clock-derived fields are checked for their shape and then blanked.
json::value without_clock(json::value response) {
  json::object& object = response.as_object();
  // Read after the conversion has run, so created_at cannot lie ahead of it unless the clock is
  // set back. The check below allows the conversion to be up to 60 seconds old.
  std::uint64_t now = core::now_unix_secs();
  EXPECT_LE(object.at("created_at").to_number<std::uint64_t>(), now);
  EXPECT_GE(object.at("created_at").to_number<std::uint64_t>() + 60, now);
  object["created_at"] = 0;
  for (json::value& item : object.at("output").as_array()) {
    std::string id(item.at("id").as_string());
    for (std::string_view prefix : {"rs_", "msg_"}) {
      // Only reasoning and message ids come from the clock. Tool call ids such as fc_c1 derive
      // from the upstream id and stay to be compared exactly.
      if (!id.starts_with(prefix)) continue;
      EXPECT_EQ(id.find_first_not_of("0123456789", prefix.size()), std::string::npos) << id;
      // At least 11 digits must follow the prefix, while a present-day time in seconds has 10, so
      // an id built from whole seconds would fail.
      EXPECT_GT(id.size(), prefix.size() + 10) << id;
      item.as_object()["id"] = std::string(prefix) + "*";
    }
  }
  return response;
}

// The key is the tool name as the upstream answer has it; the value holds what the client gets
// back. files__read returns as read in namespace files, and apply_patch returns as a custom tool
// call, its empty namespace being left out of the item.
ToolMapping::Names sample_names() {
  ToolMapping::Names names;
  names["files__read"] = json::object{{"type", "function"}, {"name", "read"}, {"namespace", "files"}};
  names["apply_patch"] = json::object{{"type", "custom"}, {"name", "apply_patch"}, {"namespace", ""}};
  return names;
}

TEST(ChatToResponses, ReasoningTextAndToolCallsWithClientNames) {
  // reasoning_content wins over reasoning. For the custom tool, c2's arguments are a JSON object
  // whose "input" is unwrapped, while c3's are not JSON and pass through as raw text. The last
  // call has no id and an unmapped name, so it becomes "fc_" with a null call_id and keeps its
  // name.
  json::value completion = json_of(R"({"id":"chatcmpl-1","model":"m","choices":[{"finish_reason":"tool_calls","message":{
    "content":"Working","reasoning_content":"think","reasoning":"ignored",
    "tool_calls":[
      {"id":"c1","function":{"name":"files__read","arguments":"{\"path\":\"a\"}"}},
      {"id":"c2","function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin Patch\"}"}},
      {"id":"c3","function":{"name":"apply_patch","arguments":"not json"}},
      {"function":{"name":"other","arguments":"{}"}}]}}],
    "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})");
  // The conversion must leave the upstream answer untouched, so a copy is kept for the comparison.
  const json::value before = completion;
  json::value response = without_clock(chat_to_responses_response(completion, sample_names()));
  EXPECT_EQ(completion, before);
  EXPECT_EQ(core::write_json(response), core::write_json(json_of(R"({
    "id":"resp_chatcmpl-1","object":"response","created_at":0,"status":"completed","model":"m","error":null,
    "incomplete_details":null,
    "output":[
      {"id":"rs_*","type":"reasoning","summary":[{"type":"summary_text","text":"think"}]},
      {"id":"msg_*","type":"message","status":"completed","role":"assistant",
       "content":[{"type":"output_text","text":"Working","annotations":[]}]},
      {"id":"fc_c1","type":"function_call","status":"completed","call_id":"c1","name":"read","namespace":"files","arguments":"{\"path\":\"a\"}"},
      {"id":"fc_c2","type":"custom_tool_call","status":"completed","call_id":"c2","name":"apply_patch","input":"*** Begin Patch"},
      {"id":"fc_c3","type":"custom_tool_call","status":"completed","call_id":"c3","name":"apply_patch","input":"not json"},
      {"id":"fc_","type":"function_call","status":"completed","call_id":null,"name":"other","arguments":"{}"}],
    "usage":{"input_tokens":3,"output_tokens":4,"total_tokens":7,"input_tokens_details":{"cached_tokens":0,"cache_write_tokens":0},
             "output_tokens_details":{"reasoning_tokens":0}}})")));
}

TEST(ChatToResponses, StatusFromFinishReasonAndMissingParts) {
  struct Case {
    const char* completion;
    const char* status;
    const char* incomplete;
    std::size_t items;
  };
  // Only "length" makes the answer incomplete here; content_filter still yields completed. Empty
  // text gives no item. A reasoning_content that is present but null blocks the fallback to
  // reasoning, and content given as a list of parts gives no message, so that row has 0 items. A
  // single object in place of the choices or tool_calls list is read as its one element.
  const Case cases[] = {
      {R"({"choices":[{"finish_reason":"length","message":{"content":"cut"}}]})", "incomplete",
       R"({"reason":"max_output_tokens"})", 1},
      {R"({"choices":[{"finish_reason":"content_filter","message":{"content":""}}]})", "completed", "null", 0},
      {R"({"choices":[{"message":{"reasoning_content":null,"reasoning":"x","content":[{"type":"text","text":"parts"}]}}]})",
       "completed", "null", 0},
      {R"({"choices":{"finish_reason":"stop","message":{"tool_calls":{"id":"a","function":{"name":"f"}}}}})",
       "completed", "null", 1},
      {R"({})", "completed", "null", 0},
      {R"("not an answer")", "completed", "null", 0},
  };
  for (const Case& c : cases) {
    json::value response = chat_to_responses_response(json_of(c.completion), {});
    EXPECT_EQ(response.at("status"), json::value(c.status)) << c.completion;
    EXPECT_EQ(core::write_json(response.at("incomplete_details")), c.incomplete) << c.completion;
    EXPECT_EQ(response.at("output").as_array().size(), c.items) << c.completion;
    // None of the rows reports usage, and the result must then say null rather than invent zero
    // counts.
    EXPECT_TRUE(response.at("usage").is_null()) << c.completion;
  }
}

TEST(MessagesToResponses, BlocksBecomeItemsAndUsageIsCountedTheAnthropicWay) {
  // The text blocks "a" and "b" join into one message "ab" although a redacted_thinking block lies
  // between them, and that block yields no item. Input tokens add up the plain, cache-read and
  // cache-written ones: 10 + 4 + 6 = 20, and with 5 output tokens the total is 25. The tool call
  // without input gets the arguments text "null".
  json::value answer = json_of(R"({"id":"msg_01","model":"claude","stop_reason":"max_tokens",
    "content":[{"type":"thinking","thinking":"hm","signature":"s"},{"type":"text","text":"a"},
               {"type":"redacted_thinking","data":"x"},{"type":"text","text":"b"},
               {"type":"tool_use","id":"tu1","name":"files__read","input":{"path":"p"}},
               {"type":"tool_use","id":"tu2","name":"noinput"}],
    "usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":4,"cache_creation_input_tokens":6}})");
  json::value response = without_clock(messages_to_responses_response(answer, sample_names()));
  EXPECT_EQ(core::write_json(response), core::write_json(json_of(R"({
    "id":"resp_msg_01","object":"response","created_at":0,"status":"incomplete","model":"claude","error":null,
    "incomplete_details":{"reason":"max_output_tokens"},
    "output":[
      {"id":"rs_*","type":"reasoning","summary":[{"type":"summary_text","text":"hm"}]},
      {"id":"msg_*","type":"message","status":"completed","role":"assistant",
       "content":[{"type":"output_text","text":"ab","annotations":[]}]},
      {"id":"fc_tu1","type":"function_call","status":"completed","call_id":"tu1","name":"read","namespace":"files","arguments":"{\"path\":\"p\"}"},
      {"id":"fc_tu2","type":"function_call","status":"completed","call_id":"tu2","name":"noinput","arguments":"null"}],
    "usage":{"input_tokens":20,"output_tokens":5,"total_tokens":25,
             "input_tokens_details":{"cached_tokens":4,"cache_write_tokens":6},
             "output_tokens_details":{"reasoning_tokens":0}}})")));
  // Stopping for a tool call is a normal end, even when the answer has no content, id or usage.
  EXPECT_EQ(messages_to_responses_response(json_of(R"({"stop_reason":"tool_use"})"), {}).at("status"),
            json::value("completed"));
}

TEST(Completeness, RefusalsAndCompleteAnswersTable) {
  struct Case {
    const char* protocol;
    const char* answer;
    const char* refusal;  // nullptr: accepted
    // Stricter than not being refused: a content_filter or refusal stop is accepted yet not
    // complete, while each row with a refusal is also incomplete.
    bool complete;
  };
  // Tool calls are checked whatever the finish reason: chat arguments must be the text of a JSON
  // object, so "", "[1]" and a cut-off object are refused, as is an empty id. Messages input must
  // be an object itself, not text holding one. A custom tool's input is free text, so "{" passes.
  // An error object outweighs an otherwise finished answer, but an error that is plain text does
  // not.
  const Case cases[] = {
      {"chat-completions", R"({"choices":[{"finish_reason":"stop","message":{"content":"x"}}]})", nullptr, true},
      {"chat-completions", R"({"choices":[{"finish_reason":"content_filter"}]})", nullptr, false},
      {"chat-completions", R"({"choices":[]})", msg::kAnswerUnfinished, false},
      {"chat-completions", R"({"id":"x"})", msg::kAnswerUnfinished, false},
      {"chat-completions", R"({"choices":[{"finish_reason":"other"}]})", msg::kAnswerUnfinished, false},
      {"chat-completions", R"({"choices":[{"finish_reason":"tool_calls","message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]}}]})", nullptr, true},
      {"chat-completions", R"({"choices":[{"finish_reason":"tool_calls","message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":""}}]}}]})", msg::kChatToolCallBroken, false},
      {"chat-completions", R"({"choices":[{"finish_reason":"tool_calls","message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"[1]"}}]}}]})", msg::kChatToolCallBroken, false},
      {"chat-completions", R"({"choices":[{"finish_reason":"tool_calls","message":{"tool_calls":{"id":"","function":{"name":"f","arguments":"{}"}}}}]})", msg::kChatToolCallBroken, false},
      {"chat-completions", R"({"choices":[{"finish_reason":"stop","message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{\"a\":"}}]}}]})", msg::kChatToolCallBroken, false},
      {"anthropic-messages", R"({"stop_reason":"end_turn","content":[{"type":"text","text":"x"}]})", nullptr, true},
      {"anthropic-messages", R"({"stop_reason":"refusal"})", nullptr, false},
      {"anthropic-messages", R"({"stop_reason":null})", msg::kAnswerUnfinished, false},
      {"anthropic-messages", R"({"content":[]})", msg::kAnswerUnfinished, false},
      {"anthropic-messages", R"({"stop_reason":"tool_use","content":[{"type":"tool_use","id":"t","name":"n","input":{}}]})", nullptr, true},
      {"anthropic-messages", R"({"stop_reason":"tool_use","content":[{"type":"tool_use","id":"t","name":"n","input":"{}"}]})", msg::kMessagesToolCallBroken, false},
      {"anthropic-messages", R"({"stop_reason":"tool_use","content":{"type":"tool_use","id":"t","input":{}}})", msg::kMessagesToolCallBroken, false},
      {"responses", R"({"status":"completed","output":[{"type":"message"}]})", nullptr, true},
      {"openai-responses", R"({"status":"incomplete","output":[{"type":"function_call","arguments":"{}"}]})", nullptr, false},
      {"responses", R"({"status":"completed","output":[]})", nullptr, false},
      {"responses", R"({"status":"completed","output":{"type":"message"}})", nullptr, false},
      {"responses", R"({"status":"completed","output":[{"type":"function_call","arguments":"{\"x\""}]})", msg::kToolArgumentsIncomplete, false},
      {"responses", R"({"status":"completed","output":[{"type":"custom_tool_call","input":"{"}]})", nullptr, true},
      {"responses", R"({"status":"completed","output":[{"type":"message"}],"error":{"message":"x"}})", msg::kUpstreamError, false},
      {"chat-completions", R"({"choices":[{"finish_reason":"stop"}],"error":{"message":"x"}})", msg::kUpstreamError, false},
      {"anthropic-messages", R"({"stop_reason":"end_turn","error":"text is no error object"})", nullptr, true},
  };
  for (const Case& c : cases) {
    json::value answer = json_of(c.answer);
    auto refusal = classify_upstream_result(answer, *qv::protocol::protocol_from_name(c.protocol));
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refusal.has_value()) << c.protocol << " " << c.answer << " -> " << refusal.value_or("");
    } else {
      // The placeholder makes an unexpected acceptance show up as a readable mismatch in the
      // failure output.
      EXPECT_EQ(refusal.value_or("<accepted>"), c.refusal) << c.protocol << " " << c.answer;
    }
    // Checked for each row, refused or not, since completeness is decided by a separate function.
    EXPECT_EQ(is_answer_complete(*qv::protocol::protocol_from_name(c.protocol), answer), c.complete) << c.protocol << " " << c.answer;
  }
}

}  // namespace
}  // namespace qv::protocol
