#include <fmt/core.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "gateway/messages.hpp"
#include "gateway/tool_waits.hpp"
#include "protocol/chat_to_responses_request.hpp"
#include "traces/response_capture.hpp"
#include "traces/response_relay.hpp"
#include "gateway_harness.hpp"

namespace qv::gateway::test {
namespace {

namespace json = boost::json;

json::value parse(std::string_view text) { return core::parse_json(text).value(); }

class ToolWaits : public ::testing::Test {
 protected:
  std::shared_ptr<RequestActivity> activity = std::make_shared<RequestActivity>();
  UpstreamConnection conn;
  std::uint64_t next_sequence = 1;

  ToolWaits() { conn.settings["id"] = "c"; }

  std::uint64_t waiting() { return waiting_tool_count(*activity); }

  std::shared_ptr<ToolWaitTracker> request(const json::value& input, std::string_view protocol = "responses",
                                           std::string_view session = "s1") {
    return settle_tool_waits(activity, next_sequence++, conn, "codex-cli", session, input,
                             *protocol::protocol_from_name(protocol));
  }

  static json::value history() { return parse(R"([{"role":"user","content":"list files"}])"); }
  static json::value call_item(std::string_view arguments = R"({\"path\":\".\",\"all\":true})") {
    return parse(std::string(R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"ls","arguments":")") +
                 std::string(arguments) + "\"}");
  }
  static json::value answer(std::string_view id = "resp_1") {
    return json::object{
        {"id", id}, {"object", "response"}, {"status", "completed"}, {"output", json::array{call_item()}}};
  }
  // The history the client resends: the call, then its result.
  static json::value resend(const json::value& call) {
    json::array items = history().as_array();
    items.push_back(call);
    items.push_back(parse(R"({"type":"function_call_output","call_id":"call_1","output":"a b"})"));
    return items;
  }

  // An answer streamed to a Responses client that ends in one call.
  void stream_call(ToolWaitTracker& tracker, std::string_view id = "resp_1") {
    const std::uint64_t before = waiting();
    observe_tool_wait_event(tracker, json::object{{"type", "response.output_item.added"}, {"item", call_item()}},
                            std::nullopt);
    EXPECT_EQ(waiting(), before + 1) << "the placeholder counts while the answer streams";
    observe_tool_wait_event(tracker, json::object{{"type", "response.completed"}, {"response", answer(id)}},
                            std::nullopt);
  }
};

// The normal form of an item, written out the plain way.
json::value normal_form(const json::value& item) {
  if (auto call = canonical_tool_call(item)) return *call;
  if (const json::value* role = core::member(item, "role"); role && role->is_string()) {
    json::array parts;
    const json::value& content = core::member_or_null(item, "content");
    if (content.is_string()) parts.push_back(json::object{{"type", "text"}, {"text", content}});
    if (content.is_array()) {
      for (const auto& part : content.as_array()) {
        std::string type = core::json_str(part, "type");
        if (type == "input_text" || type == "output_text" || type == "text") {
          parts.push_back(json::object{{"type", "text"}, {"text", core::member_or_null(part, "text")}});
        } else {
          parts.push_back(part);
        }
      }
    }
    return json::object{{"role", *role}, {"content", std::move(parts)}};
  }
  json::value copy = item;
  if (copy.is_object()) {
    copy.as_object().erase("id");
    copy.as_object().erase("status");
  }
  return copy;
}

// A fingerprint's running digests as texts.
std::vector<std::string> texts(const std::vector<HistoryDigest>& prefixes) {
  std::vector<std::string> out;
  for (const auto& digest : prefixes) out.emplace_back(digest.text());
  return out;
}

// The running digests of a history, computed the plain way.
std::vector<std::string> plain_prefixes(const json::value& input) {
  core::Sha256 hash;
  std::vector<std::string> expected{hash.hex()};
  for (const auto& item : input.as_array()) {
    if (core::json_str(item, "type") == "reasoning") continue;
    const std::string text = core::write_json(normal_form(item));
    std::string length(8, '\0');
    for (int i = 7, size = static_cast<int>(text.size()); i >= 0; --i, size >>= 8) length[i] = static_cast<char>(size & 0xff);
    hash.update(length);
    hash.update(text);
    expected.push_back(hash.hex());
  }
  return expected;
}

// The fingerprint hashes each item in a normal form: a message as its role and
// text parts, a call in canonical form, anything else without its id and status.
// Digests stored by earlier requests must keep matching, so the running digests
// are checked against that form written out the plain way.
TEST(HistoryFingerprint, DigestsFollowTheNormalFormOfEachItem) {
  const json::value input = parse(R"([
      {"role":"user","content":"plain \"quoted\" text"},
      {"type":"message","id":"m1","role":"assistant","status":"completed",
       "content":[{"type":"output_text","text":"a","annotations":[]},{"type":"refusal","refusal":"no"}]},
      {"role":"developer","content":null},
      {"type":"reasoning","id":"rs","summary":[]},
      {"type":"function_call","id":"fc","call_id":"c1","name":"ls","arguments":"{\"b\":1,\"a\":[2]}"},
      {"type":"function_call","call_id":"c2","name":"bad","arguments":"not json"},
      {"type":"function_call_output","id":"o1","status":"completed","call_id":"c1","output":"files"},
      {"type":"custom_tool_call","call_id":"c3","name":"patch","input":"*** Begin"},
      {"type":"web_search_call","id":"ws","status":"completed","action":{"query":"x"}},
      "odd item"])");
  const HistoryFingerprint fingerprint = history_fingerprint(input);
  EXPECT_EQ(texts(fingerprint.prefixes), plain_prefixes(input));
  ASSERT_EQ(fingerprint.calls.size(), 3u);  // c1, the unreadable c2, c3
  EXPECT_EQ(fingerprint.calls[0].call_id, "c1");
  EXPECT_EQ(fingerprint.calls[0].digest, core::sha256_hex(core::write_json(normal_form(input.at(4)))));
  ASSERT_EQ(fingerprint.outputs.size(), 1u);
  EXPECT_EQ(fingerprint.outputs[0].index, 5u);

  // A text input is one user message, a short one and one too long to be
  // remembered (read where it lies) alike, escapes included.
  for (const std::string& text : {std::string("hello"), std::string(5 * 1024 * 1024, 'x') + "\"\n\u00e9 end"}) {
    const json::value as_list = json::array{json::object{{"role", "user"}, {"content", text}}};
    const HistoryFingerprint fingerprint = history_fingerprint(json::value(text));
    EXPECT_EQ(texts(fingerprint.prefixes), texts(history_fingerprint(as_list).prefixes));
    EXPECT_EQ(texts(fingerprint.prefixes), plain_prefixes(as_list));
    EXPECT_TRUE(fingerprint.calls.empty() && fingerprint.outputs.empty());
  }
}

// A conversation resends its history with every request, and items met again
// after the same prefix, long or short, are not written out and hashed again.
// What comes back must be what hashing gives, for the same item, for one that
// differs only in its form (a number's kind or sign, member order, content as
// text or as parts) and for the items that follow.
TEST(HistoryFingerprint, ResentItemsGiveThePlainDigests) {
  for (const std::string& pad : {std::string(8 * 1024, 'p'), std::string("p")}) {
    SCOPED_TRACE(pad.size());
    auto message = [&](std::string_view role, std::string_view content) {
      return json::value(json::object{{"role", role}, {"content", std::string(content) + pad}});
    };
    auto output = [&](json::value number, bool swapped = false) {
      json::object item;
      if (swapped) item["output"] = json::object{{"n", number}, {"text", pad}};
      item["type"] = "function_call_output";
      item["call_id"] = "c9";
      if (!swapped) item["output"] = json::object{{"n", number}, {"text", pad}};
      return json::value(std::move(item));
    };
    const json::value call =
        parse(R"({"type":"function_call","call_id":"c9","name":"ls","arguments":")" + pad + R"("})");
    const json::value parts = json::object{
        {"role", "system"},
        {"content", json::array{json::object{{"type", "input_text"}, {"text", "memo system " + pad}}}}};
    const std::vector<json::value> histories{
        json::array{message("system", "memo system "), message("user", "one ")},
        json::array{message("system", "memo system "), message("user", "one "), call, output(1)},
        json::array{message("system", "memo system "), message("user", "one "), call, output(1.0)},
        json::array{message("system", "memo system "), message("user", "one "), call, output(std::uint64_t{1})},
        json::array{message("system", "memo system "), message("user", "one "), call, output(-0.0)},
        json::array{message("system", "memo system "), message("user", "one "), call, output(0.0)},
        json::array{message("system", "memo system "), message("user", "one "), call, output(1, true)},
        json::array{parts, message("user", "one ")},
        json::array{message("system", "memo system "), message("user", "two ")},
        json::array{message("user", "one "), message("system", "memo system ")},
    };
    // Twice over, so that every history is met both fresh and remembered.
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < histories.size(); ++i) {
        SCOPED_TRACE(fmt::format("round {}, history {}", round, i));
        const HistoryFingerprint fingerprint = history_fingerprint(histories[i]);
        EXPECT_EQ(texts(fingerprint.prefixes), plain_prefixes(histories[i]));
        if (histories[i].as_array().size() > 2) {
          ASSERT_EQ(fingerprint.calls.size(), 1u);
          EXPECT_EQ(fingerprint.calls[0].digest, core::sha256_hex(core::write_json(normal_form(call))));
          ASSERT_EQ(fingerprint.outputs.size(), 1u);
          EXPECT_EQ(fingerprint.outputs[0].index, 3u);
        }
      }
    }
  }
}

// A client without a session key sends the same history with a new long last
// item every time. Looking up what is remembered after that history compares
// with a bounded number of earlier items, not with every one sent before.
TEST(HistoryFingerprint, ALookupComparesNoMoreItemsAsRequestsAfterOneHistoryGrow) {
  const std::string pad(2 * 1024, 'p');
  auto history = [&](int request) {
    return json::value(json::array{
        json::object{{"role", "system"}, {"content", "counted system " + pad}},
        json::object{{"role", "user"}, {"content", "counted question " + pad}},
        json::object{{"role", "user"}, {"content", pad + fmt::format(" request {:06}", request)}}});
  };
  auto comparisons_for = [&](int from, int to) {
    const std::uint64_t before = remembered_step_comparisons();
    for (int request = from; request < to; ++request) {
      const json::value input = history(request);
      EXPECT_EQ(texts(history_fingerprint(input).prefixes), plain_prefixes(input));
    }
    return remembered_step_comparisons() - before;
  };
  (void)comparisons_for(0, 50);
  const std::uint64_t early = comparisons_for(50, 100);
  (void)comparisons_for(100, 400);
  const std::uint64_t late = comparisons_for(400, 450);
  EXPECT_GT(early, 0u) << "the shared opening is looked up";
  EXPECT_LE(late, early) << "lookups after the shared history grew with the requests sent before";

  // The shared opening is still found: a request that repeats an earlier one whole
  // gives the plain digests from what is remembered.
  EXPECT_EQ(texts(history_fingerprint(history(449)).prefixes), plain_prefixes(history(449)));
}

// Once the gateway is quiet the remembered steps are let go of: the same history
// is then hashed afresh, with nothing remembered to compare it with, and gives the
// same fingerprint, calls and outputs; the next time it is found again.
TEST(HistoryFingerprint, AHistoryHashedAfreshOnceRememberedStepsAreForgottenGivesTheSameFingerprint) {
  const std::string pad(4 * 1024, 'f');
  const json::value input = parse(R"([{"role":"user","content":"forgotten question )" + pad + R"("},)"
                                  R"({"type":"function_call","call_id":"f1","name":"ls","arguments":"{}"},)"
                                  R"({"type":"function_call_output","call_id":"f1","output":"a b )" + pad + R"("}])");
  auto fingerprint_counting = [&](std::uint64_t& comparisons) {
    const std::uint64_t before = remembered_step_comparisons();
    HistoryFingerprint fingerprint = history_fingerprint(input);
    comparisons = remembered_step_comparisons() - before;
    return fingerprint;
  };
  std::uint64_t comparisons = 0;
  (void)fingerprint_counting(comparisons);
  const HistoryFingerprint remembered = fingerprint_counting(comparisons);
  EXPECT_GT(comparisons, 0u) << "the second time the history is found among the remembered steps";

  forget_remembered_steps();
  const HistoryFingerprint afresh = fingerprint_counting(comparisons);
  EXPECT_EQ(comparisons, 0u) << "nothing is remembered after the steps were forgotten";
  EXPECT_EQ(texts(afresh.prefixes), plain_prefixes(input));
  EXPECT_EQ(texts(afresh.prefixes), texts(remembered.prefixes));
  ASSERT_EQ(afresh.calls.size(), 1u);
  ASSERT_EQ(remembered.calls.size(), 1u);
  EXPECT_EQ(afresh.calls[0].digest, remembered.calls[0].digest);
  ASSERT_EQ(afresh.outputs.size(), 1u);
  ASSERT_EQ(remembered.outputs.size(), 1u);
  EXPECT_EQ(afresh.outputs[0].index, remembered.outputs[0].index);

  (void)fingerprint_counting(comparisons);
  EXPECT_GT(comparisons, 0u) << "the afresh hashing is remembered again";
}

// A Chat client's history is fingerprinted from its messages as they lie: the
// fingerprint is the one of its Responses form, for every kind of message, fresh
// and remembered, and a body that form refuses has no history to read.
TEST(HistoryFingerprint, AChatHistoryGivesTheFingerprintOfItsResponsesForm) {
  const std::string pad(2 * 1024, 'q');
  auto body = [](std::string messages, std::string rest = "") {
    return parse(R"({"model":"m","messages":[)" + messages + "]" + rest + "}");
  };
  const std::string system = R"({"role":"system","content":"be brief )" + pad + R"("})";
  const std::string question = R"({"role":"user","content":"list files )" + pad + R"("})";
  // An answer with thinking, text and two calls: one message, several items.
  const std::string answer = R"({"role":"assistant","reasoning_content":"think","content":"looking )" + pad +
                             R"(","tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{\"a\":1}"}},)"
                             R"({"id":"c2","type":"function","function":{"name":"cat","arguments":"not json"}}]})";
  const std::string results = R"({"role":"tool","tool_call_id":"c1","content":"a b )" + pad +
                              R"("},{"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"x"}]})";
  const std::string parts = R"({"role":"user","content":[{"type":"text","text":"see )" + pad +
                            R"("},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]})";
  struct Case {
    std::string name;
    json::value body;
    bool readable;
  };
  const std::vector<Case> cases{
      {"plain", body(system + "," + question), true},
      {"calls and results", body(system + "," + question + "," + answer + "," + results), true},
      {"parts and a silent answer",
       body(system + "," + parts + R"(,{"role":"assistant","content":null},{"role":"developer","content":"d"})"), true},
      {"short calls", body(R"({"role":"assistant","content":null,"tool_calls":[{"id":"k","type":"function",)"
                           R"("function":{"name":"n","arguments":"{}"}}]})"),
       true},
      {"same history, other tools", body(system + "," + question, R"(,"tools":[{"type":"function","function":{"name":"ls"}}])"),
       true},
      {"empty", body(""), true},
      {"a role no protocol has", body(system + R"(,{"role":"robot","content":"x"})"), false},
      {"content that is a number", body(system + R"(,{"role":"user","content":5})"), false},
      {"a part that is audio", body(R"({"role":"user","content":[{"type":"input_audio"}]})"), false},
      {"a call that is no function", body(R"({"role":"assistant","tool_calls":[{"id":"k","type":"custom"}]})"), false},
      {"two answers asked for", body(system, R"(,"n":2)"), false},
      {"a tool that is no function", body(system, R"(,"tools":[{"type":"web_search"}])"), false},
      {"a tool without a definition", body(system, R"(,"tools":[{"type":"function","function":"ls"}])"), false},
      {"stream options it cannot keep", body(system, R"(,"stream_options":{"include_obfuscation":true})"), false},
      {"messages that are no list", parse(R"({"model":"m","messages":{"role":"user"}})"), false},
  };
  // Twice over, so that every message is met both fresh and remembered.
  for (int round = 0; round < 2; ++round) {
    for (const Case& entry : cases) {
      SCOPED_TRACE(fmt::format("round {}, {}", round, entry.name));
      const HistoryFingerprint fingerprint = chat_history_fingerprint(entry.body);
      auto converted = protocol::chat_to_responses_request(entry.body);
      ASSERT_EQ(converted.has_value(), entry.readable);
      if (!entry.readable) {
        EXPECT_FALSE(fingerprint.complete);
        EXPECT_EQ(texts(fingerprint.prefixes), std::vector<std::string>{core::Sha256().hex()});
        continue;
      }
      const json::value& input = converted->at("input");
      const HistoryFingerprint expected = history_fingerprint(input);
      EXPECT_TRUE(fingerprint.complete);
      EXPECT_EQ(texts(fingerprint.prefixes), plain_prefixes(input));
      ASSERT_EQ(fingerprint.calls.size(), expected.calls.size());
      for (std::size_t i = 0; i < expected.calls.size(); ++i) {
        EXPECT_EQ(fingerprint.calls[i].index, expected.calls[i].index);
        EXPECT_EQ(fingerprint.calls[i].call_id, expected.calls[i].call_id);
        EXPECT_EQ(fingerprint.calls[i].digest, expected.calls[i].digest);
      }
      ASSERT_EQ(fingerprint.outputs.size(), expected.outputs.size());
      for (std::size_t i = 0; i < expected.outputs.size(); ++i) {
        EXPECT_EQ(fingerprint.outputs[i].index, expected.outputs[i].index);
        EXPECT_EQ(fingerprint.outputs[i].call_id, expected.outputs[i].call_id);
      }
    }
  }
  // A Responses item with the text of a remembered Chat message is its own item:
  // the answer above is one message there and three items here.
  const json::value as_item = json::array{parse(system), parse(question), parse(answer)};
  EXPECT_EQ(texts(history_fingerprint(as_item).prefixes), plain_prefixes(as_item));
}

TEST_F(ToolWaits, ResentHistorySettlesTheWait) {
  {
    auto tracker = request(history());
    stream_call(*tracker);
    EXPECT_TRUE(tracker->finished());
  }
  EXPECT_EQ(waiting(), 1u) << "the wait outlives its answer";
  {
    std::lock_guard lock(activity->mutex);
    const ToolWait& wait = activity->waits.begin()->second;
    EXPECT_FALSE(wait.unresolved);
    ASSERT_EQ(wait.pending_calls.size(), 1u);
    EXPECT_EQ(wait.pending_calls[0].call_id, "call_1");
    EXPECT_EQ(wait.response_hash, core::sha256_hex("resp_1"));
  }
  // Arguments in another value do not answer the call; the same arguments in
  // another key order do.
  request(resend(call_item(R"({\"path\":\"/\",\"all\":true})")));
  EXPECT_EQ(waiting(), 1u);
  request(json::array{}, "responses", "other-session");
  EXPECT_EQ(waiting(), 1u);
  request(resend(call_item(R"({\"all\":true,\"path\":\".\"})")));
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(ToolWaits, PreviousResponseSettlesTheWait) {
  const json::value first = json::object{{"model", "m"}, {"input", history()}};
  {
    auto tracker = request(first.at("input"));
    settle_responses_tool_waits(*tracker, first);
    stream_call(*tracker);
  }
  EXPECT_EQ(waiting(), 1u);
  auto follow_up = [&](std::string_view outputs) {
    json::value body = json::object{{"model", "m"}, {"previous_response_id", "resp_1"}, {"input", parse(outputs)}};
    auto tracker = request(body.at("input"));
    settle_responses_tool_waits(*tracker, body);
  };
  follow_up(R"([{"type":"function_call_output","call_id":"call_1","output":"x"},
                {"type":"function_call_output","call_id":"call_1","output":"y"}])");
  EXPECT_EQ(waiting(), 1u) << "two outputs for one call keep it pending";
  follow_up(R"([{"type":"function_call_output","call_id":"call_1","output":"x"}])");
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(ToolWaits, TwoWaitsWithTheSameCallAreNotSettledByOneResend) {
  for (int i = 0; i < 2; ++i) {
    auto tracker = request(history());
    stream_call(*tracker, "resp_" + std::to_string(i));
  }
  EXPECT_EQ(waiting(), 2u);
  request(resend(call_item()));
  EXPECT_EQ(waiting(), 2u);
}

TEST_F(ToolWaits, CallsThatCanNeverBeAnsweredLeaveNoWait) {
  // Each answer shows a tool call while it streams, then ends without a call the
  // client could answer: the placeholder must not block a stop forever.
  struct Case {
    const char* name;
    const char* protocol;
    std::function<void(ToolWaitTracker&)> run;
  };
  const std::string messages_stream =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
      "\"role\":\"assistant\",\"model\":\"m\",\"content\":[],\"usage\":{\"input_tokens\":1,\"output_tokens\":0}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
      "{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"ls\",\"input\":{}}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
      "{\"type\":\"input_json_delta\",\"partial_json\":\"{}\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"max_tokens\"},"
      "\"usage\":{\"output_tokens\":5}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  for (const Case& c : {
           Case{"messages answer stopped at its token limit", "anthropic-messages",
                [&](ToolWaitTracker& t) {
                  observe_tool_wait_event(t, parse(R"({"type":"content_block_start","index":0,
                      "content_block":{"type":"tool_use","id":"toolu_1","name":"ls","input":{}}})"),
                                          messages_stream);
                  EXPECT_EQ(waiting(), 1u);
                  observe_tool_wait_event(t, parse(R"({"type":"message_stop"})"), messages_stream);
                }},
           Case{"truncated capture", "responses",
                [&](ToolWaitTracker& t) {
                  observe_tool_wait_event(
                      t, json::object{{"type", "response.output_item.added"}, {"item", call_item()}}, std::nullopt);
                  observe_tool_wait_body(t, R"({"id":"resp_1","output":[{"type":"function_call")", true);
                }},
           Case{"gemini call without id", "gemini",
                [&](ToolWaitTracker& t) {
                  observe_tool_wait_event(t, parse(R"({"candidates":[{"content":{"parts":[
                      {"functionCall":{"name":"ls","args":{"path":"."}}}]}}]})"),
                                          std::nullopt);
                  EXPECT_EQ(waiting(), 1u);
                  observe_tool_wait_event(t, parse(R"({"candidates":[{"finishReason":"STOP"}]})"), std::nullopt);
                }},
           Case{"responses answer stopped incomplete", "responses",
                [&](ToolWaitTracker& t) {
                  observe_tool_wait_event(
                      t, json::object{{"type", "response.output_item.added"}, {"item", call_item()}}, std::nullopt);
                  json::value incomplete = answer();
                  incomplete.as_object()["status"] = "incomplete";
                  observe_tool_wait_event(t, json::object{{"type", "response.incomplete"}, {"response", incomplete}},
                                          std::nullopt);
                }},
       }) {
    SCOPED_TRACE(c.name);
    auto tracker = request(history(), c.protocol);
    c.run(*tracker);
    EXPECT_TRUE(tracker->finished());
    EXPECT_EQ(waiting(), 0u);
  }
}

TEST_F(ToolWaits, AnAbandonedAnswerDropsItsPlaceholder) {
  {
    auto tracker = request(history());
    observe_tool_wait_event(*tracker, json::object{{"type", "response.output_item.added"}, {"item", call_item()}},
                            std::nullopt);
    EXPECT_EQ(waiting(), 1u);
  }  // the client went away before the answer ended
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(ToolWaits, WholeChatBodyRegistersItsCall) {
  auto tracker = request(history(), "chat-completions");
  observe_tool_wait_body(*tracker, R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,
      "finish_reason":"tool_calls","message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1",
      "type":"function","function":{"name":"ls","arguments":"{\"path\":\".\"}"}}]}}]})",
                         false);
  EXPECT_TRUE(tracker->finished());
  EXPECT_EQ(waiting(), 1u);
}

TEST_F(ToolWaits, OverflowCountsOnceAndClearsWithTheLastWait) {
  {
    std::lock_guard lock(activity->mutex);
    for (std::uint64_t key = 1000; key < 1000 + kMaxToolWaits; ++key) insert_tool_wait(*activity, key, ToolWait{});
    EXPECT_FALSE(activity->overflow);
    insert_tool_wait(*activity, 5, ToolWait{});
    EXPECT_TRUE(activity->overflow);
    EXPECT_EQ(count_waiting_tools(activity->waits, activity->overflow), kMaxToolWaits + 1);
    activity->waits.clear();
    activity->overflow = false;
  }
  // One real wait beside an earlier overflow; settling it leaves the map empty.
  {
    auto tracker = request(history());
    stream_call(*tracker);
  }
  {
    std::lock_guard lock(activity->mutex);
    activity->overflow = true;
  }
  EXPECT_EQ(waiting(), 2u);
  request(resend(call_item()));
  EXPECT_EQ(waiting(), 0u);

  // An answer with more calls than one wait holds overflows at once; a request
  // that settles nothing leaves that marker alone.
  {
    json::array output;
    for (std::size_t i = 0; i <= kMaxPendingCallsPerWait; ++i) {
      json::value call = call_item();
      call.as_object()["call_id"] = "call_" + std::to_string(i);
      output.push_back(call);
    }
    auto tracker = request(history());
    observe_tool_wait_body(
        *tracker,
        core::write_json(json::object{{"id", "resp_many"}, {"status", "completed"}, {"output", std::move(output)}}),
        false);
  }
  EXPECT_EQ(waiting(), 1u);
  request(resend(call_item()));
  EXPECT_EQ(waiting(), 1u);
}

// A relayed Responses stream's large events are outlined before they are built:
// a long text delta is passed over, and a call as large is still read.
TEST_F(ToolWaits, ARelayedStreamRegistersItsCallWhateverTheSizeOfItsEvents) {
  const std::string long_text(100000, 't');
  json::value big_call = call_item();
  big_call.as_object()["arguments"] = "{\"text\":\"" + std::string(100000, 'a') + "\"}";
  json::value completed = answer();
  completed.as_object()["output"] = json::array{big_call};
  auto event = [](const json::value& data) {
    return "event: " + core::json_str(data, "type") + "\ndata: " + core::write_json(data) + "\n\n";
  };
  const std::string streaming =
      event(json::object{{"type", "response.output_text.delta"}, {"delta", long_text}}) +
      event(json::object{{"type", "response.output_item.added"}, {"output_index", 0}, {"item", big_call}}) +
      event(json::object{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", big_call}});
  const std::string end = event(json::object{{"type", "response.completed"}, {"response", completed}});

  auto tracker = request(history());
  auto evidence = std::make_shared<traces::ClientEvidence>();
  evidence->status = 200;
  evidence->is_event_stream = true;
  evidence->tool_wait_tracker = relay_tool_waits(tracker);
  {
    traces::ResponseRelay relay(evidence, std::nullopt);
    relay.observe(streaming);
    EXPECT_EQ(waiting(), 1u) << "the call counts while the answer streams";
    EXPECT_FALSE(tracker->finished());
    relay.observe(end);
    EXPECT_TRUE(tracker->finished());
    ASSERT_TRUE(relay.end().has_value());
  }
  EXPECT_EQ(waiting(), 1u);
  request(resend(big_call));
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(ToolWaits, AWaitingCallRefusesANormalStopUntilItsResultArrives) {
  GatewayHarness gateway;
  ASSERT_TRUE(gateway.start());
  activity = gateway.runtime()->activity;
  {
    auto tracker = request(history());
    stream_call(*tracker);
  }
  auto refused = gateway.stop(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format(fmt::runtime(msg::kWaitingTools), 1));
  request(resend(call_item()));
  EXPECT_TRUE(gateway.stop(false));
}

}  // namespace
}  // namespace qv::gateway::test
