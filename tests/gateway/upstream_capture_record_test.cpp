/*
 * Checks the JSON record that a gateway builds for one captured request. A fixture fills an input
 * with pointers to a connection, a request head and bodies, and each test changes a few fields,
 * builds the record and reads its members. The tests cover the removal of credentials, the flags
 * that tell how the sent request differs from the client's, and the client's own view when the
 * request came in through another protocol. One test compares building from copied bodies with
 * building from bodies handed over for good, and the last one exercises the URL redaction by
 * itself.
 */
#include "gateway/capture_record.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <boost/json/parse.hpp>

#include "core/json.hpp"
#include "gateway/upstream_road.hpp"
#include "traces/transformed_flag.hpp"

namespace qv::gateway {
namespace {

namespace json = boost::json;

// The input holds plain pointers into this fixture, so whatever a test puts in place of a member
// must outlive the call to build_capture_record.
class CaptureRecord : public ::testing::Test {
 protected:
  // The base URL carries a key of its own besides the bearer token, so that the recorded base URL
  // has something to redact.
  UpstreamConnection connection{
      json::parse(R"({"id":"conn-1","displayName":"Up","baseUrl":"https://up.example/v1?api_key=sk-in-base",
                      "bearerToken":"sk-conn-key"})")
          .as_object(),
      false, false};
  // Each header stands for one rule: credentials known by their header name, one name in two
  // letter cases, a saved key under an unsuspicious name, and a value with bytes outside ASCII.
  RequestHead head{"POST",
                   "/v1/responses?key=client-query-key&alt=sse",
                   {{"Authorization", "Bearer sk-conn-key"},
                    {"Cookie", "sid=1"},
                    {"x-goog-api-key", "g-key"},
                    {"X-Trace", "first"},
                    {"x-trace", "second"},
                    {"x-relay-key", "sk-saved-other"},
                    {"x-binary", "caf\xC3\xA9"},
                    {"user-agent", "codex/1"}}};
  json::value parsed = json::parse(R"({"model":"gpt-x","input":"hi","previous_response_id":"resp_1"})");
  CaptureRecordInput input;

  // By default the parsed and the sent body are the same object, which stands for a request passed
  // on unchanged. Tests about changes point sent_body elsewhere.
  void SetUp() override {
    input.start_ms = 1714550950123;
    input.trace_number = 9;
    input.completed_ms = 1714550951000;
    input.client_id = "codex-cli";
    input.conversation_key = "codex-cli:s1";
    input.connection = &connection;
    input.head = &head;
    input.parsed_body = &parsed;
    input.sent_body = &parsed;
    input.model = "gpt-x";
    input.client_protocol_label = "responses";
    input.upstream_protocol = "responses";
    input.upstream_url = "https://up.example/v1/responses?key=client-query-key&alt=sse";
    input.status = 200;
    input.reference_price = json::object{{"input", 1.5}};
    // This list lets the builder find the key in "x-relay-key", whose name does not give it away.
    input.known_credentials = {"sk-saved-other"};
  }
};

TEST_F(CaptureRecord, NoCredentialReachesTheRecord) {
  auto record = build_capture_record(input);
  // Searching the serialised record covers every field at once, including fields added to the
  // record later.
  auto text = core::write_json(record);
  for (auto secret : {"sk-conn-key", "sk-saved-other", "client-query-key", "sk-in-base", "g-key", "sid=1"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  const auto& headers = record.at("request").at("headers").as_object();
  // Names are stored in lower case and the later of two equal names wins, hence "second".
  // Credential headers vanish altogether, a known key in another header becomes "[redacted]", and
  // the non-ASCII value is recorded as an empty string.
  EXPECT_EQ(headers, (json::object{{"x-trace", "second"},
                                   {"x-relay-key", "[redacted]"},
                                   {"x-binary", ""},
                                   {"user-agent", "codex/1"}}));
  EXPECT_EQ(record.at("request").at("url"), "/v1/responses?key=[redacted]&alt=sse");
  EXPECT_EQ(record.at("upstream").at("url"), "https://up.example/v1/responses?key=[redacted]&alt=sse");
  EXPECT_EQ(record.at("upstream").at("baseUrl"), "https://up.example/v1?api_key=[redacted]");
}

TEST_F(CaptureRecord, UnchangedApiKeyRequestIsNotTransformed) {
  // Replaces the fixture's body because that one names a previous_response_id; without it there is
  // no earlier history that could have been restored.
  json::value plain = json::parse(R"({"model":"gpt-x","input":"hi"})");
  input.parsed_body = &plain;
  input.sent_body = &plain;
  auto record = build_capture_record(input);
  // Works on the record in place, and the tests read the transformed flag after this step.
  traces::settle_transformed(record);
  // The id is made of start_ms and trace_number, so two requests that start in the same
  // millisecond still differ by number. The same start_ms gives the UTC time below, milliseconds
  // included.
  EXPECT_EQ(record.at("id"), "trace-1714550950123-9");
  EXPECT_EQ(record.at("startedAt"), "2024-05-01T08:09:10.123Z");
  EXPECT_EQ(record.at("protocol"), "openai-responses");
  EXPECT_EQ(record.at("request").at("apiType"), "responses");
  // The path leaves out the query that the recorded URL keeps in redacted form.
  EXPECT_EQ(record.at("request").at("path"), "/v1/responses");
  EXPECT_FALSE(record.contains("sourceLabel"));
  EXPECT_FALSE(record.contains("compact"));
  const auto& changes = record.at("contextChanges").as_object();
  EXPECT_EQ(changes.at("transformed"), false);
  EXPECT_EQ(changes.at("modelRemapped"), false);
  EXPECT_EQ(changes.at("historyRestored"), false);
  EXPECT_FALSE(changes.contains("conversionNotes"));
  EXPECT_EQ(record.at("referencePriceVersion"), 1);
  EXPECT_FALSE(record.contains("providerPrice"));
}

// The client sent a previous_response_id with a plain string. The sent body has a message list and
// no such id, and this is recorded as restored history.
TEST_F(CaptureRecord, RestoredHistoryAndRemappedModelAreRecorded) {
  json::value sent = json::parse(R"({"model":"other","input":[{"role":"user","content":"hi"}]})");
  input.sent_body = &sent;
  input.service_switch_model = "other";
  input.model = "other";
  auto record = build_capture_record(input);
  traces::settle_transformed(record);
  const auto& changes = record.at("contextChanges").as_object();
  EXPECT_EQ(changes.at("historyRestored"), true);
  EXPECT_EQ(changes.at("transformed"), true);
  EXPECT_EQ(changes.at("modelRemapped"), true);
  EXPECT_EQ(changes.at("serviceSwitch"), (json::object{{"providerId", "conn-1"}, {"providerName", "Up"}, {"model", "other"}}));
  // The client's model is read from the parsed body, so it stays "gpt-x" although input.model and
  // the sent body say "other".
  EXPECT_EQ(record.at("request").at("clientModel"), "gpt-x");
}

// With an origin set, the request part shows what the client itself sent, and the body converted
// from it moves to normalizedRequest at the top level of the record.
TEST_F(CaptureRecord, GeminiEntryKeepsTheClientsViewAndNotes) {
  CaptureOrigin origin{"gemini-cli", "/gemini/v1beta/models/m:streamGenerateContent?key=client-query-key", "gemini",
                       json::parse(R"({"contents":[],"generationConfig":{"topK":3,
                                       "thinkingConfig":{"includeThoughts":true}}})")};
  input.origin = &origin;
  CaptureRecordHelpers helpers;
  helpers.client_display_name = [](std::string_view id) { return id == "gemini-cli" ? "Gemini CLI" : std::string(id); };
  // This fake tells by its answer which body it was given. "from-origin" below proves that the
  // first prompt is looked up in the client's body, not in the converted one.
  helpers.first_user_prompt = [](const json::value& body) { return body.is_object() && body.as_object().contains("contents") ? "from-origin" : "from-parsed"; };
  auto record = build_capture_record(input, helpers);
  traces::settle_transformed(record);
  EXPECT_EQ(record.at("protocol"), "gemini");
  EXPECT_EQ(record.at("sourceLabel"), "Gemini CLI");
  EXPECT_EQ(record.at("request").at("apiType"), "gemini");
  EXPECT_EQ(record.at("request").at("body"), origin.client_body);
  EXPECT_EQ(record.at("normalizedRequest"), parsed);
  EXPECT_FALSE(record.at("request").as_object().contains("normalizedRequest"));
  EXPECT_EQ(record.at("request").at("url"), "/gemini/v1beta/models/m:streamGenerateContent?key=[redacted]");
  EXPECT_EQ(record.at("clientFirstPrompt"), "from-origin");
  // Both notes come from the client's generationConfig, one for topK and one for includeThoughts.
  // Array comparison also fixes their order.
  EXPECT_EQ(record.at("contextChanges").at("conversionNotes"),
            (json::array{"topK 无跨协议等价项，使用上游采样规则", "展示上游提供的思考摘要，不生成或估算隐藏思考内容"}));
  // The flag is true although parsed_body and sent_body are one object here: the conversion from
  // the client's format already counts as a change.
  EXPECT_EQ(record.at("contextChanges").at("transformed"), true);
}

// The path ending in "/compact" marks the record as a compaction done upstream. The version header
// is listed as omitted because the connection has both flags and the chatgpt.com host.
TEST_F(CaptureRecord, CompactionAndChatgptVersionHeader) {
  UpstreamConnection chatgpt{json::parse(R"({"id":"o","baseUrl":"https://chatgpt.com/backend-api"})").as_object(), true,
                             true};
  RequestHead compact_head{"POST", "/v1/responses/compact", {{"version", "0.50.0"}}};
  input.connection = &chatgpt;
  input.head = &compact_head;
  auto record = build_capture_record(input);
  EXPECT_EQ(record.at("compact"), true);
  EXPECT_EQ(record.at("contextChanges").at("compactionMode"), "upstream");
  EXPECT_EQ(record.at("contextChanges").at("omittedUpstreamHeaders"), json::array{"version"});

  // The head now has an ordinary path, so the local_compaction flag alone must produce the
  // "gateway-summary" mode.
  input.local_compaction = true;
  input.head = &head;
  EXPECT_EQ(build_capture_record(input).at("contextChanges").at("compactionMode"), "gateway-summary");
}

// A caller that reads its bodies no more gives them to the record, which takes
// them over: the record is the same, member order included, as when it copies
// them, whatever the builder reads from them (first prompt, changes, notes,
// compaction found in the client's body).
TEST_F(CaptureRecord, GivenBodiesMakeTheSameRecord) {
  struct Case {
    const char* name;
    const char* client;  // nullptr: no origin
    const char* parsed;
    const char* sent;    // nullptr: not JSON
    bool websocket_turn = false;
  } cases[] = {
      {"responses, history restored", nullptr, R"({"model":"a","input":"hi","previous_response_id":"r"})",
       R"({"model":"b","input":[{"role":"user","content":"hi"}]})"},
      {"chat as sent", R"({"model":"m","messages":[{"role":"user","content":"q"}]})",
       R"({"model":"m","messages":[{"role":"user","content":"q"}]})",
       R"({"model":"m","messages":[{"role":"user","content":"q"}]})"},
      {"gemini notes", R"({"contents":[],"generationConfig":{"topK":3,"thinkingConfig":{"includeThoughts":true}}})",
       R"({"model":"g","input":[]})", R"({"model":"g","input":[]})"},
      {"client summary asked",
       R"({"messages":[{"role":"user","content":"Your task is to create a detailed summary of the conversation so far"}]})",
       R"({"model":"m","input":"x"})", nullptr},
      {"websocket turn", nullptr, R"({"type":"response.create","input":"a"})",
       R"({"model":"w","input":[{"role":"user","content":[{"type":"input_text","text":"first"}]}]})", true},
  };
  const CaptureRecordHelpers helpers = road_record_helpers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These constant originals feed the copying run and are the source of the second set, so that
    // nothing the giving run takes away can affect the expected text.
    const json::value parsed_body = json::parse(c.parsed);
    const json::value sent_body = c.sent ? json::parse(c.sent) : json::value(nullptr);
    std::optional<CaptureOrigin> origin;
    if (c.client) origin = CaptureOrigin{"gemini-cli", "/gemini/v1beta/models/m:generateContent", "gemini", json::parse(c.client)};
    CaptureRecordInput copying = input;
    copying.origin = origin ? &*origin : nullptr;
    copying.parsed_body = &parsed_body;
    copying.sent_body = c.sent ? &sent_body : nullptr;
    copying.websocket_turn = c.websocket_turn;
    // Compared as text because equality of Boost.JSON objects ignores member order, which is part
    // of what must match.
    const std::string expected = core::write_json(build_capture_record(copying, helpers));

    json::value given_parsed = parsed_body;
    json::value given_sent = sent_body;
    std::optional<CaptureOrigin> given_origin = origin;
    CaptureRecordInput giving = copying;
    giving.origin = given_origin ? &*given_origin : nullptr;
    giving.parsed_body = &given_parsed;
    giving.sent_body = c.sent ? &given_sent : nullptr;
    // The reading pointers and the given pointers name the same objects, so the builder has to
    // finish reading a body before it moves it into the record.
    giving.given_parsed_body = &given_parsed;
    giving.given_sent_body = c.sent ? &given_sent : nullptr;
    giving.given_client_body = given_origin ? &given_origin->client_body : nullptr;
    EXPECT_EQ(core::write_json(build_capture_record(giving, helpers)), expected);
    // Taken over, not copied: a moved-from object is left empty.
    auto taken = [](const json::value& value) { return value.is_null() || value == json::object{}; };
    EXPECT_TRUE(taken(given_parsed));
    // In the row without a sent body this value was null from the start, so the check holds there
    // without anything being moved.
    EXPECT_TRUE(taken(given_sent));
    EXPECT_TRUE(!given_origin || taken(given_origin->client_body));
  }
}

// Parameter names are matched without regard to case and after percent-decoding, so "Key" and
// "%6bey" both count as "key", yet their spelling is kept in the output. Names such as
// "api-version" and the fragment stay untouched. A known credential is also replaced when it
// stands in the path.
TEST(RedactUrlCredentials, KeepsEverythingButTheCredentials) {
  struct Case {
    std::string_view url, expected;
  } cases[] = {
      {"https://u.example/v1?api-version=2024&alt=sse", "https://u.example/v1?api-version=2024&alt=sse"},
      {"https://u.example/v1?access_token=a&x=1&Key=b#frag", "https://u.example/v1?access_token=[redacted]&x=1&Key=[redacted]#frag"},
      {"https://user:pw@u.example/v1", "https://[redacted]@u.example/v1"},
      {"/v1/x?%6bey=abc", "/v1/x?%6bey=[redacted]"},
      {"/v1/known-secret/x", "/v1/[redacted]/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_credentials(c.url, {"known-secret"}), c.expected) << c.url;
}

}  // namespace
}  // namespace qv::gateway
