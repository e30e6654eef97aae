/*
 * Plays the service's side of a Cursor run against the answer stream, and checks the run request
 * that opens it. Small builders encode server messages as nested protobuf fields and wrap them in
 * frames; drive() feeds these to one CursorAnswerStream and collects its replies and its outcome.
 * A table of cases then compares the kinds of reply and the finished answer or failure. The
 * request tests look at how a model is chosen from a catalogue and at the digests that tie the
 * first message to the stored blobs.
 */
#include "protocol/cursor_answer.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "protocol/cursor_client.hpp"
#include "protocol/cursor_messages.hpp"
#include "protocol/cursor_protobuf.hpp"
#include "protocol/cursor_run.hpp"

namespace qv::protocol {
namespace {

namespace json = boost::json;

// ---- server messages, written as the service writes them ----

std::string field(std::uint64_t number, std::string_view payload) {
  std::string out;
  pb_write_bytes_field(out, number, payload);
  return out;
}
std::string varint_field(std::uint64_t number, std::uint64_t value) {
  std::string out;
  pb_write_varint_field(out, number, value);
  return out;
}

// Answer updates sit in top-level field 1, and the field number inside it tells the kind. So
// text("Hi") is field 1 holding field 1 holding field 1 with "Hi", and thinking differs just in
// the middle number, 4.
std::string update(std::uint64_t kind, std::string_view content) { return field(1, field(kind, content)); }
std::string text(std::string_view delta) { return update(1, field(1, delta)); }
std::string thinking(std::string_view delta) { return update(4, field(1, delta)); }
// The five counters come back in the usage of the answer: 10 prompt tokens, 5 completion tokens, 4
// cached, 2 written to the cache and 1 for reasoning. They all differ, so a mix-up between two
// fields would show.
std::string turn_end() {
  return update(14, varint_field(1, 10) + varint_field(2, 5) + varint_field(3, 4) + varint_field(4, 2) +
                        varint_field(5, 1));
}
// Tells the stream how many tool calls to expect, which lets it finish after the last of them
// without a turn end.
std::string announce(std::uint64_t calls) { return update(27, varint_field(1, calls)); }

// An empty name is still written as a field, and the tool is then found through the qualified
// name.
struct Call {
  std::string name;
  std::string id;
  std::string entries;  // encoded argument entries
  std::string qualified;
};
// A null pointer leaves field 2 out altogether, which is different from sending an encoded null.
// Entries are plain strings, so several can be joined with + to make an argument list.
std::string entry(std::string_view key, const json::value* value) {
  std::string out = field(1, key);
  if (value != nullptr) out += field(2, pb_write_value(*value));
  return field(2, out);
}
// Wraps a request that the client has to answer: field 1 is the id, field 15 the key, and the body
// is one more field whose number tells the request. An empty body gives a request of no known
// kind.
std::string exec(std::uint64_t id, std::string_view key, std::string_view body) {
  return field(2, varint_field(1, id) + field(15, key) + std::string(body));
}
// A tool call is an exec request with field 11 as its body. The key is derived from the id, so two
// calls in one case have different keys.
std::string tool_call(std::uint64_t id, const Call& call) {
  std::string mcp = field(1, call.qualified) + field(3, call.id) + field(5, call.name) + call.entries;
  return exec(id, "key-" + std::to_string(id), field(11, mcp));
}
// Blob requests use top-level field 4, with field 2 inside for reading and field 3 for storing.
std::string blob_get(std::uint64_t id, std::string_view blob_id) {
  return field(4, varint_field(1, id) + field(2, field(1, blob_id)));
}
std::string blob_set(std::uint64_t id, std::string_view blob_id, std::string_view bytes) {
  return field(4, varint_field(1, id) + field(3, field(1, blob_id) + field(2, bytes)));
}

std::string frame(std::string_view message) { return connect_envelope(message); }
// Builds the closing frame by hand: flag byte 2, a four-byte length with the highest byte first,
// then the JSON text. For "{}" that is 02 00 00 00 02 7B 7D.
std::string end_frame(std::string_view json_text) {
  std::string out(1, '\x02');
  const auto size = static_cast<std::uint32_t>(json_text.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  out += json_text;
  return out;
}

json::value function_tool(std::string_view name) {
  return json::object{{"type", "function"},
                      {"function", json::object{{"name", name}, {"parameters", json::object{{"type", "object"}}}}}};
}

// ---- driving the machine ----

struct Input {
  enum Kind { chunk, end, tick } kind = chunk;
  std::string bytes;
};
// Puts all messages into a single chunk, so a case can check what happens to frames that arrive
// together with the one that ends the answer.
Input frames(std::vector<std::string> messages) {
  std::string bytes;
  for (const std::string& message : messages) bytes += frame(message);
  return {Input::chunk, bytes};
}
// Passes bytes on without adding a frame, for end frames that already have their header and for
// frames cut in two.
Input raw(std::string bytes) { return {Input::chunk, std::move(bytes)}; }
const Input kEnd{Input::end, ""};

// The outcome has two layers: an empty optional means the stream has not finished, and a value
// inside it is either an answer document or a failure text.
struct Played {
  std::vector<std::string> replies;
  std::optional<CursorOutcome> outcome;
};

// Runs the inputs through one stream, which keeps its state between them. The tools "read" and
// "write" are the ones it was told about, so a call of any other name is unknown.
Played drive(const CursorBlobStore& blobs, const std::vector<Input>& inputs) {
  CursorAnswerStream stream(blobs, {function_tool("read"), function_tool("write")}, json::value("gpt-x"));
  Played run;
  for (const Input& input : inputs) {
    CursorStep step = input.kind == Input::chunk ? stream.chunk(input.bytes)
                      : input.kind == Input::end ? stream.end()
                                                 : stream.tick();
    for (std::string& reply : step.replies) run.replies.push_back(std::move(reply));
    // Inputs go on being fed after an outcome, which shows that later bytes neither give a second
    // one nor add replies that the case does not list.
    if (step.outcome) {
      EXPECT_FALSE(run.outcome) << "a second outcome";
      run.outcome = std::move(step.outcome);
    }
  }
  return run;
}

// The top-level field of each reply, with the field of the message inside it
// that tells what kind of reply it is: 2.10 context, 2.36 catalogue, 5.1 close,
// 5.2 refusal, 3.2 blob, 3.3 set acknowledgement, 7.0 heartbeat.
std::vector<std::string> reply_kinds(const std::vector<std::string>& replies) {
  std::vector<std::string> kinds;
  for (const std::string& reply : replies) {
    // A reply that does not parse or has no field becomes "?", so the comparison with the expected
    // list fails instead of the helper crashing.
    auto message = pb_parse_fields(reply);
    if (!message || message->empty()) {
      kinds.push_back("?");
      continue;
    }
    const PbField& top = message->front();
    auto inner = pb_parse_fields(top.payload);
    // Stays 0 when the inner message has no fields, which is how an empty heartbeat in field 7
    // becomes "7.0".
    std::uint64_t kind = 0;
    if (inner) {
      for (const PbField& part : *inner) {
        // Fields 1 and 15 carry the id and key of the request, so they are skipped when looking
        // for the kind.
        if (part.number != 1 && part.number != 15) kind = part.number;
        // Under field 5 the number 1 is itself a kind, the close, so here the skip above must not
        // apply.
        if (top.number == 5) kind = part.number;
      }
    }
    kinds.push_back(std::to_string(top.number) + "." + std::to_string(kind));
  }
  return kinds;
}

// Returns a reference into the given answer, which has to outlive it, and expects a choices array
// with at least one entry.
const json::value& message_of(const json::value& answer) {
  return core::member_or_null(core::member_or_null(answer, "choices").as_array().front(), "message");
}

// Gives an empty list when the message has no tool_calls, so a case can check for no calls without
// testing the member first.
std::vector<std::string> call_names(const json::value& answer) {
  std::vector<std::string> names;
  if (const json::array* calls = core::as_array(core::member(message_of(answer), "tool_calls"))) {
    for (const json::value& call : *calls) names.push_back(core::json_str(core::member_or_null(call, "function"), "name"));
  }
  return names;
}

// Each case plays its inputs on a new stream. A failure text asks for that failure, a finish
// reason asks for an answer, and with neither the case is about the replies or about what its own
// check reads.
TEST(CursorAnswerStream, EdgeCasesOfTheAnswerStream) {
  CursorBlobStore blobs;
  // Stored before the cases are built because one of them asks for the blob by the digest returned
  // here.
  const std::string stored = cursor_blob_store(blobs, R"({"content":"hi","role":"user"})");
  const json::value two(2);
  const json::value three(3);
  struct Case {
    const char* name;
    std::vector<Input> inputs;
    const char* failure;        // nullptr: an answer document is expected
    const char* finish_reason;  // for an answer
    std::vector<std::string> replies;
    std::function<void(const json::value&, const std::vector<std::string>&)> check;
  };
  const std::vector<Case> cases = {
      {"text then turn end; later frames are not read",
       {frames({text("Hel"), text("lo"), turn_end(), text(" ignored")})},
       nullptr, "stop", {},
       [](const json::value& answer, const auto&) {
         EXPECT_EQ(core::json_str(message_of(answer), "content"), "Hello");
         // An answer without calls leaves the member out instead of sending an empty array.
         EXPECT_EQ(core::member(message_of(answer), "tool_calls"), nullptr);
         // The total of 15 is 10 prompt plus 5 completion tokens. The cached and reasoning counts
         // are details of those two and are not added again.
         EXPECT_EQ(core::write_json(core::member_or_null(answer, "usage")),
                   R"({"completion_tokens":5,"completion_tokens_details":{"reasoning_tokens":1},"prompt_tokens":10,)"
                   R"("prompt_tokens_details":{"cache_write_tokens":2,"cached_tokens":4},"total_tokens":15})");
         EXPECT_EQ(core::json_str(answer, "model"), "gpt-x");
         EXPECT_EQ(core::json_str(answer, "object"), "chat.completion");
         EXPECT_TRUE(core::json_str(answer, "id").starts_with("chatcmpl-"));
       }},
      {"a turn end before any tool call ends the answer without the later call",
       {frames({text("a"), turn_end(), tool_call(1, {"read", "c1", "", ""})})},
       nullptr, "stop", {},
       [](const json::value& answer, const auto&) { EXPECT_TRUE(call_names(answer).empty()); }},
      {"two announced calls finish right after the second, without exec closes",
       {frames({announce(2), tool_call(1, {"read", "c1", "", ""})}), frames({tool_call(2, {"write", "c2", "", ""})}),
        frames({text("never read")})},
       nullptr, "tool_calls", {},
       [](const json::value& answer, const auto&) {
         EXPECT_EQ(call_names(answer), (std::vector<std::string>{"read", "write"}));
         // With calls and no text the content is an empty string, not null or a missing member.
         EXPECT_EQ(core::json_str(message_of(answer), "content"), "");
       }},
      {"a qualified name loses its namespace prefixes",
       {frames({tool_call(1, {"", "c1", "", "qelvask-qelvask-write"})}), kEnd},
       nullptr, "tool_calls", {},
       [](const json::value& answer, const auto&) { EXPECT_EQ(call_names(answer), std::vector<std::string>{"write"}); }},
      {"a call of a tool the client did not send fails",
       {frames({tool_call(1, {"shell", "c1", "", ""})})}, msg::kCursorUnknownToolCall, nullptr, {}, nullptr},
      {"line feeds in call ids become __, an empty id gets a fresh one",
       {frames({tool_call(1, {"read", "a\nfc_1", "", ""}), tool_call(2, {"read", "", "", ""})}), kEnd},
       nullptr, "tool_calls", {},
       [](const json::value& answer, const auto&) {
         const json::array& calls = core::member_or_null(message_of(answer), "tool_calls").as_array();
         // The single line feed becomes two underscores, so "a\nfc_1" turns into "a__fc_1".
         EXPECT_EQ(core::json_str(calls[0], "id"), "a__fc_1");
         EXPECT_TRUE(core::json_str(calls[1], "id").starts_with("call_"));
         // The first 5 characters are the prefix "call_" and the generated part has 36.
         EXPECT_EQ(core::json_str(calls[1], "id").size(), 5u + 36u);
       }},
      {"an argument without a value is null, a repeated key keeps the later value",
       {frames({tool_call(1, {"read", "c1", entry("path", nullptr) + entry("n", &two) + entry("n", &three), ""})}),
        kEnd},
       nullptr, "tool_calls", {},
       [](const json::value& answer, const auto&) {
         const json::value& call = core::member_or_null(message_of(answer), "tool_calls").as_array()[0];
         // The integer 3 comes back as 3.0 because it passes through the encoded value form. The
         // later n replaces the 2, and the path entry without a value becomes null.
         EXPECT_EQ(core::json_str(core::member_or_null(call, "function"), "arguments"), R"({"n":3.0,"path":null})");
       }},
      {"an exec request of nothing known is refused, then closed",
       {frames({exec(7, "k", "")})}, nullptr, nullptr, {"5.2", "5.1"}, nullptr},
      {"a context request gets the client environment, then the close",
       {frames({exec(8, "k", field(10, ""))})}, nullptr, nullptr, {"2.10", "5.1"},
       [](const json::value&, const std::vector<std::string>& replies) {
         ASSERT_FALSE(replies.empty());
         EXPECT_NE(replies[0].find(cursor_client_info()), std::string::npos);
       }},
      {"a catalogue request gets the forwarded tools, then the close",
       {frames({exec(9, "k", field(36, ""))})}, nullptr, nullptr, {"2.36", "5.1"},
       [](const json::value&, const std::vector<std::string>& replies) {
         ASSERT_FALSE(replies.empty());
         EXPECT_NE(replies[0].find("connected"), std::string::npos);
         EXPECT_NE(replies[0].find("write"), std::string::npos);
       }},
      {"a stored digest gets its exact bytes, any other id is not found",
       {frames({blob_get(1, stored), blob_get(2, std::string(32, 'x'))})}, nullptr, nullptr, {"3.2", "3.2"},
       [](const json::value&, const std::vector<std::string>& replies) {
         ASSERT_EQ(replies.size(), 2u);
         EXPECT_NE(replies[0].find(R"({"content":"hi","role":"user"})"), std::string::npos);
         EXPECT_NE(replies[1].find("blob not found"), std::string::npos);
       }},
      {"a set request is acknowledged and nothing is kept",
       {frames({blob_set(3, std::string(32, 'y'), "theirs"), blob_get(4, std::string(32, 'y'))})}, nullptr, nullptr,
       {"3.3", "3.2"},
       [](const json::value&, const std::vector<std::string>& replies) {
         ASSERT_EQ(replies.size(), 2u);
         // The second request asks for the very id that was just set, so this answer shows that
         // the acknowledged bytes were not stored.
         EXPECT_NE(replies[1].find("blob not found"), std::string::npos);
       }},
      {"a stream that ends after text without a turn end is interrupted",
       {frames({text("partial")}), kEnd}, msg::kCursorAnswerInterrupted, nullptr, {}, nullptr},
      {"a turn end without text is no answer", {frames({turn_end()})}, msg::kCursorAnswerIncomplete, nullptr, {},
       nullptr},
      {"thinking alone is no answer", {frames({thinking("hmm"), turn_end()})}, msg::kCursorAnswerIncomplete, nullptr,
       {}, nullptr},
      {"reasoning travels beside the text",
       {frames({thinking("hmm"), text("ok"), turn_end()})}, nullptr, "stop", {},
       [](const json::value& answer, const auto&) {
         EXPECT_EQ(core::json_str(message_of(answer), "reasoning_content"), "hmm");
       }},
      {"an end-of-stream error wins over the text collected",
       {frames({text("so far")}), raw(end_frame(R"({"error":{"code":"resource_exhausted","message":"quota"}})"))},
       nullptr, nullptr, {},
       [](const json::value& answer, const auto&) {
         // A service error is delivered as a document and not as a failure text, and the code
         // resource_exhausted gives it the status 429.
         EXPECT_EQ(core::member_or_null(answer, "_cursor_status"), json::value(429));
         EXPECT_EQ(core::json_str(core::member_or_null(answer, "error"), "message"), "Cursor：quota");
       }},
      {"an end-of-stream frame that is not JSON", {raw(end_frame("nope"))}, msg::kCursorEndFrameInvalid, nullptr, {},
       nullptr},
      {"a plain end-of-stream frame ends the turn", {frames({text("done")}), raw(end_frame("{}"))}, nullptr, "stop", {},
       nullptr},
      {"a frame split across chunks is put together",
       {raw(frame(text("split")).substr(0, 3)), raw(frame(text("split")).substr(3)), frames({turn_end()})}, nullptr,
       "stop", {},
       [](const json::value& answer, const auto&) { EXPECT_EQ(core::json_str(message_of(answer), "content"), "split"); }},
      // Announced calls that never come leave an unfinished turn.
      {"two announced, one arrived, then the body ends",
       {frames({announce(2), tool_call(1, {"read", "c1", "", ""})}), kEnd}, msg::kCursorAnswerInterrupted, nullptr, {},
       nullptr},
      {"two announced, one arrived, then the end-of-stream frame",
       {frames({announce(2), tool_call(1, {"read", "c1", "", ""})}), raw(end_frame("{}"))},
       msg::kCursorAnswerInterrupted, nullptr, {}, nullptr},
      {"a turn end while announced calls are outstanding keeps reading",
       {frames({announce(2), turn_end(), tool_call(1, {"read", "c1", "", ""}), tool_call(2, {"write", "c2", "", ""})})},
       nullptr, "tool_calls", {},
       [](const json::value& answer, const auto&) {
         EXPECT_EQ(call_names(answer), (std::vector<std::string>{"read", "write"}));
         // The turn end came before the calls, but its counters were kept for the answer that the
         // second call completes.
         EXPECT_EQ(core::as_unsigned(core::member(core::member_or_null(answer, "usage"), "prompt_tokens")), 10u);
       }},
      {"a heartbeat is the two bytes 3A 00", {{Input::tick, ""}}, nullptr, nullptr, {"7.0"},
       [](const json::value&, const std::vector<std::string>& replies) {
         // 3A is 7 * 8 + 2, field 7 with a length-delimited payload, and 00 is its length. The
         // string needs its size of 2 spelled out, as the second byte would otherwise end it.
         EXPECT_EQ(replies, std::vector<std::string>{std::string("\x3a\x00", 2)});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Played run = drive(blobs, c.inputs);
    // The outcome is checked in two steps, first that there is one and then that it holds no
    // answer. Replies are not compared for a failing case.
    if (c.failure != nullptr) {
      ASSERT_TRUE(run.outcome);
      ASSERT_FALSE(*run.outcome) << core::write_json(**run.outcome);
      EXPECT_EQ(run.outcome->error(), c.failure);
      continue;
    }
    if (c.finish_reason != nullptr) {
      ASSERT_TRUE(run.outcome);
      ASSERT_TRUE(*run.outcome) << run.outcome->error();
      EXPECT_EQ(core::json_str(core::member_or_null(**run.outcome, "choices").as_array().front(), "finish_reason"),
                c.finish_reason);
    }
    // An empty expected list is a check too: it asserts that the stream sent nothing back, for
    // example no exec close after tool calls.
    EXPECT_EQ(reply_kinds(run.replies), c.replies);
    // Without an answer the check gets a null value, so checks that look at replies alone can
    // ignore the first argument.
    if (c.check) c.check(run.outcome && *run.outcome ? **run.outcome : json::value(), run.replies);
  }
}

TEST(CursorAnswerStream, ExecKeysAndBlobIdsStayRawBytes) {
  CursorBlobStore blobs;
  const std::string digest = cursor_blob_store(blobs, "document");
  // FF, FE and 80 cannot start a UTF-8 character, so any conversion to text on the way would
  // change the key.
  const std::string key("\xff\xfe\x80key", 6);
  Played run = drive(blobs, {frames({exec(5, key, field(10, "")), blob_get(6, digest)})});
  // The context request gives two replies, the environment and the close, and the blob request
  // gives the third, found at index 2.
  ASSERT_EQ(run.replies.size(), 3u);
  // The reply echoes the key byte for byte, where a text reading would have put U+FFFD in.
  auto reply = pb_parse_fields(run.replies[0]);
  ASSERT_TRUE(reply);
  auto exec_reply = pb_parse_fields(reply->front().payload);
  ASSERT_TRUE(exec_reply);
  bool echoed = false;
  // Looks through the parts for field 15 instead of relying on its position in the reply.
  for (const PbField& part : *exec_reply) echoed = echoed || (part.number == 15 && part.payload == key);
  EXPECT_TRUE(echoed);
  EXPECT_NE(run.replies[2].find("document"), std::string::npos);
}

TEST(CursorAnswerStream, AnAnswerOverThirtyTwoMegabytesFails) {
  CursorBlobStore blobs;
  // One half stays below 32 megabytes and two make 34,000,000 bytes, so no single frame is too
  // large and the limit has to count the text collected across frames.
  const std::string half(17'000'000, 'a');
  Played run = drive(blobs, {frames({text(half)}), frames({text(half)})});
  ASSERT_TRUE(run.outcome);
  ASSERT_FALSE(*run.outcome);
  EXPECT_EQ(run.outcome->error(), msg::kCursorAnswerTooLarge);
}

// ---- the request side ----

json::value parse(std::string_view text) { return *core::parse_json(text); }

TEST(CursorRunRequest, ModelChoice) {
  // The entries differ in which hints they give: m-max-only rules out non-max mode, m-second has
  // an empty slug before its default, m-noslug has parameters but no slug, m-plain has no
  // variants, and m-both has a default for each mode.
  const json::value catalogue = parse(R"({"models":[
    {"name":"m-max-only","supportsNonMaxMode":false,"variants":[{"isMaxMode":false,"legacySlug":"slug-a"}]},
    {"name":"m-second","variants":[{"legacySlug":""},{"isDefaultMaxConfig":true,"legacySlug":"slug-b","isMaxMode":true}]},
    {"name":"m-noslug","variants":[{"parameterValues":[{"id":"effort","value":"high"}]}]},
    {"name":"m-plain"},
    {"name":"m-both","variants":[{"isDefaultMaxConfig":true,"legacySlug":"max"},{"isDefaultNonMaxConfig":true,"legacySlug":"nonmax","isMaxMode":"true"}]}
  ]})");
  struct Case {
    const char* model;
    bool with_catalogue;
    const char* id;
    bool max_mode;
    std::size_t parameters;
  };
  // For m-max-only the model's own flag wins over the variant's isMaxMode of false. For m-both the
  // non-max default is taken although the max one is listed first, and its isMaxMode is the text
  // "true", not a boolean, so max mode stays off. A name the catalogue lacks is passed on
  // unchanged, and "auto" becomes "default" with no catalogue at all.
  const Case cases[] = {
      {"auto", false, "default", false, 0},     {"m-max-only", true, "slug-a", true, 0},
      {"m-second", true, "slug-b", true, 0},    {"m-noslug", true, "m-noslug", false, 1},
      {"m-plain", true, "m-plain", false, 0},   {"unknown", true, "unknown", false, 0},
      {"m-both", true, "nonmax", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const json::value body = json::object{{"model", c.model}};
    const CursorModelChoice choice = cursor_model_choice(body, c.with_catalogue ? &catalogue : nullptr);
    EXPECT_EQ(choice.model_id, c.id);
    EXPECT_EQ(choice.max_mode, c.max_mode);
    EXPECT_EQ(choice.parameters.size(), c.parameters);
  }
}

TEST(CursorRunRequest, TheRunCarriesDigestsOfStoredDocumentsAndFreshIds) {
  const json::value body = parse(R"({"model":"auto","messages":[{"role":"user","content":"hello"}]})");
  // The same body is built twice so that the conversation ids can be compared: they have to be
  // fresh for each run, even when the input is identical.
  auto first = build_cursor_run_request(body, nullptr);
  auto second = build_cursor_run_request(body, nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(core::write_json(core::member_or_null(first->summary, "maxMode")), "false");
  EXPECT_EQ(core::json_str(first->summary, "model"), "default");
  EXPECT_NE(core::json_str(first->summary, "conversationId"), core::json_str(second->summary, "conversationId"));

  // Unwraps the request layer by layer: the first message has one field holding the run, and the
  // first field of the run holds the state that lists the digests.
  auto message = pb_parse_fields(first->first_message);
  ASSERT_TRUE(message);
  ASSERT_EQ(message->size(), 1u);
  auto run = pb_parse_fields(message->front().payload);
  ASSERT_TRUE(run);
  auto state = pb_parse_fields(run->front().payload);
  ASSERT_TRUE(state);
  std::vector<std::string> digests;
  for (const PbField& part : *state) {
    // Field 1 of the state repeats, once for each stored document. The single user message here
    // gives one digest.
    if (part.number == 1) digests.push_back(part.payload);
  }
  ASSERT_EQ(digests.size(), 1u);
  // The raw digest bytes are the key of the blob map, so a digest sent to the service can be
  // looked up directly when it asks for that blob.
  ASSERT_TRUE(first->blobs.blobs.contains(digests[0]));
  EXPECT_NE(first->blobs.blobs.at(digests[0]).find("hello"), std::string::npos);
  // The prompt, the turn record and the one document are what the service may fetch.
  EXPECT_EQ(first->blobs.blobs.size(), 3u);
}

}  // namespace
}  // namespace qv::protocol
