// Continuations and local compaction through a running gateway: what reaches the
// fake upstream when a follow-up names its previous answer, and what a client
// gets back when the gateway compacts for an upstream that cannot.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "gateway/continuation_messages.hpp"
#include "gateway/continuation_store.hpp"
#include "gateway/upstream_road.hpp"
#include "gateway_harness.hpp"
#include "protocol/local_checkpoint.hpp"
#include "support/fake_upstream.hpp"

namespace qv::gateway::test {
namespace {

namespace json = boost::json;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;

constexpr const char* kFirstKey = "sk-first-owner-0123456789";
constexpr const char* kSecondKey = "sk-second-owner-987654321";

// The fake upstream returns exactly this text and one test compares the client's body with it byte
// for byte, so its spacing and key order matter. The id resp_1 is the one the follow-ups name.
const std::string kFirstAnswer =
    R"({"id":"resp_1","object":"response","status":"completed","model":"m1","output":[{"type":"message",)"
    R"("id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"first answer"}]}]})";

// With an empty format the connection speaks the Responses protocol; "chat-completions" makes the
// gateway convert.
GatewayConnection connection_of(const std::string& id, const std::string& base_url, const char* key,
                                std::string format = "") {
  return api_key_connection(id, base_url, key, format);
}

class ContinuationRoad : public RoadTest {
 protected:
  void start(GatewayConnection connection) {
    // Both keys are handed over at the start, before a test switches from the first connection to
    // the second.
    start_road(std::move(connection), std::nullopt, {kFirstKey, kSecondKey});
  }
  void switch_connection(GatewayConnection connection) { switch_codex_connection(std::move(connection)); }

  // The session_id is the same for each post, so the requests of a test belong to one conversation
  // and a follow-up can find the turn stored before it.
  Reply post(const std::string& body, std::string path = "/v1/responses") {
    return send(harness.port(), "POST", path, body, {{"content-type", "application/json"}, {"session_id", "sess-7"}});
  }
};

// The follow-up goes to a connection that did not produce resp_1: it cannot
// resolve the id, so the stored turn is sent in its place. A Chat Completions
// upstream keeps no state at all and needs the same.
TEST_F(ContinuationRoad, FollowUpToAnotherOwnerCarriesTheStoredContext) {
  struct Case {
    const char* name;
    std::string format;
  };
  // Both rows name the same resp_1, so the stored turn has to survive being expanded once and
  // serve a second time.
  const Case cases[] = {{"responses upstream of another key", ""}, {"chat upstream", "chat-completions"}};
  // The URL prefix tells the connections apart, and the path after it tells the protocols apart: a
  // Responses request to the second connection ends in /responses, a converted one in
  // /chat/completions.
  FakeUpstream fake;
  fake.answer("POST", "/first/responses", FakeAnswer::json(200, kFirstAnswer));
  fake.answer("POST", "/second/responses",
              FakeAnswer::json(200, R"({"id":"resp_2","object":"response","status":"completed","model":"m1",)"
                                    R"("output":[]})"));
  fake.answer("POST", "/second/chat/completions",
              FakeAnswer::json(200, R"({"id":"c2","object":"chat.completion","created":1,"model":"m1","choices":[)"
                                    R"({"index":0,"message":{"role":"assistant","content":"ok"},)"
                                    R"("finish_reason":"stop"}]})"));
  start(connection_of("first", fake.url("/first"), kFirstKey));

  Reply first = post(R"({"model":"m1","input":[{"type":"message","role":"user","content":"first question"}]})");
  ASSERT_EQ(first.status, 200u) << first.body;
  // Nothing needs converting here, so the client receives the upstream's bytes unchanged.
  EXPECT_EQ(first.body, kFirstAnswer);

  for (const auto& c : cases) {
    switch_connection(connection_of("second", fake.url("/second"), kSecondKey, c.format));
    // Counting from here shows that a follow-up costs exactly one upstream request: the total goes
    // from 1 to 2 in the first round and from 2 to 3 in the second.
    const std::size_t before = fake.requests().size();
    Reply follow = post(R"({"model":"m1","previous_response_id":"resp_1",)"
                        R"("input":[{"type":"message","role":"user","content":"second question"}]})");
    ASSERT_EQ(follow.status, 200u) << c.name << ": " << follow.body;
    // This is a copy of the recorded requests, and the reference to the last body below stays
    // valid as long as it lives.
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    const std::string& body = seen.back().body;
    auto sent = core::parse_json(body);
    ASSERT_TRUE(sent) << c.name;
    EXPECT_EQ(sent->get_object().if_contains("previous_response_id"), nullptr) << c.name << ": " << body;
    // Searching the whole written body works for both rows, since the turns sit under different
    // keys in the two protocols.
    std::string all = core::write_json(*sent);
    for (const char* text : {"first question", "first answer", "second question"}) {
      EXPECT_NE(all.find(text), std::string::npos) << c.name << " lacks " << text << ": " << all;
    }
    // Presence alone would not do: the stored turn has to come before the new question, or the
    // model would read the conversation backwards.
    EXPECT_LT(all.find("first question"), all.find("second question")) << c.name;
  }

  // The answer did not wait for the synced write, which still follows: the turn reaches the disk.
  const std::string stored = core::sha256_hex("resp_1") + ".json";
  bool on_disk = false;
  // Up to 500 looks with 10 ms between them give the write about five seconds, and the loop ends
  // as soon as the file appears.
  for (int attempt = 0; attempt < 500 && !on_disk; ++attempt) {
    // The search is recursive because the record lies in a folder named by a digest of the
    // conversation, which this test does not compute.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(harness.data() / "continuations")) {
      if (entry.path().filename() == stored) on_disk = true;
    }
    if (!on_disk) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(on_disk);
}

TEST_F(ContinuationRoad, ResponsesUpstreamOfTheSameOwnerKeepsThePreviousResponseId) {
  FakeUpstream fake;
  fake.answer("POST", "/first/responses", FakeAnswer::json(200, kFirstAnswer));
  start(connection_of("first", fake.url("/first"), kFirstKey));
  ASSERT_EQ(post(R"({"model":"m1","input":"first question"})").status, 200u);
  // The text is compared whole with what the upstream received, so the gateway must forward the id
  // and leave the key order as the client wrote it.
  const std::string follow = R"({"input":"next","model":"m1","previous_response_id":"resp_1"})";
  ASSERT_EQ(post(follow).status, 200u);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, follow);
}

TEST_F(ContinuationRoad, LocalCheckpointWithBadBase64IsRefusedBeforeTheUpstream) {
  FakeUpstream fake;
  fake.answer("POST", "/first/responses", FakeAnswer::json(200, kFirstAnswer));
  start(connection_of("first", fake.url("/first"), kFirstKey));
  // The qelc1: prefix claims the item as a local checkpoint, so its broken content is an error
  // here and is not passed on as another service's opaque data.
  Reply refused = post(R"({"model":"m1","input":[{"type":"compaction","encrypted_content":"qelc1:%%not-base64%%"},)"
                       R"({"type":"message","role":"user","content":"go on"}]})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, error_body("responses", msg::kLocalCheckpointCorrupt));
  // An empty request list shows that the refusal came from the gateway itself and cost no upstream
  // call.
  EXPECT_TRUE(fake.requests().empty());
}

// A Chat Completions upstream cannot compact: the gateway asks it for a summary
// and answers with a local checkpoint, which a later request expands again.
TEST_F(ContinuationRoad, CompactionForAChatUpstreamIsAnsweredWithALocalCheckpoint) {
  FakeUpstream fake;
  fake.answer("POST", "/second/chat/completions",
              FakeAnswer::json(200, R"({"id":"c1","object":"chat.completion","created":1,"model":"m1","choices":[)"
                                    R"({"index":0,"message":{"role":"assistant","content":"SUMMARY-TEXT"},)"
                                    R"("finish_reason":"stop"}]})"));
  start(connection_of("second", fake.url("/second"), kSecondKey, "chat-completions"));

  // The client asks for a stream, yet the compaction must come back as one JSON document, as the
  // content type check below confirms.
  Reply compacted = post(R"({"model":"m1","stream":true,"tools":[{"type":"function","name":"shell"}],)"
                         R"("input":[{"type":"message","role":"user","content":"long work"}]})",
                         "/v1/responses/compact");
  ASSERT_EQ(compacted.status, 200u) << compacted.body;
  EXPECT_NE(compacted.header("content-type").find("application/json"), std::string::npos);
  auto answer = core::parse_json(compacted.body);
  ASSERT_TRUE(answer) << compacted.body;
  EXPECT_EQ(core::json_str(*answer, "object"), "response.compaction") << compacted.body;
  // If no compaction item is found this stays empty, and the prefix check after the loop then
  // fails with the body shown.
  std::string checkpoint;
  for (const auto& item : answer->at("output").get_array()) {
    if (core::json_str(item, "type") == "compaction") checkpoint = core::json_str(item, "encrypted_content");
  }
  ASSERT_TRUE(checkpoint.starts_with(protocol::kLocalCheckpointPrefix)) << compacted.body;

  auto summary_request = core::parse_json(fake.requests().at(0).body);
  ASSERT_TRUE(summary_request);
  // The rewrite leaves an empty tools array, but the Chat Completions body must carry no tools key
  // at all.
  EXPECT_EQ(summary_request->get_object().if_contains("tools"), nullptr) << fake.requests()[0].body;
  EXPECT_NE(fake.requests()[0].body.find("CONTEXT CHECKPOINT COMPACTION"), std::string::npos);

  // Plays the client's next turn: the checkpoint goes back exactly as received, in front of a new
  // message.
  json::object next{{"model", "m1"},
                    {"input", json::array{json::object{{"type", "compaction"}, {"encrypted_content", checkpoint}},
                                          json::object{{"type", "message"}, {"role", "user"}, {"content", "go on"}}}}};
  ASSERT_EQ(post(core::write_json(next)).status, 200u);
  ASSERT_EQ(fake.requests().size(), 2u);
  // The search is in the request, not in the fake's repeated answer, so the summary can only have
  // come out of the decoded checkpoint. The prefix must be gone as well, or the upstream would be
  // shown the encoded form.
  EXPECT_NE(fake.requests()[1].body.find("SUMMARY-TEXT"), std::string::npos) << fake.requests()[1].body;
  EXPECT_EQ(fake.requests()[1].body.find("qelc1:"), std::string::npos) << fake.requests()[1].body;
}

}  // namespace
}  // namespace qv::gateway::test

namespace qv::gateway::test {
namespace {

// A turn converted live from a Chat Completions stream is published before its
// terminal event reaches the client, so the follow-up can name it at once.
TEST_F(ContinuationRoad, LiveConvertedTurnIsPublishedForTheFollowUp) {
  FakeUpstream fake;
  // The text arrives in the first chunk and the finish reason in a second one with an empty delta,
  // so the stored answer has to be put together from the stream.
  fake.answer("POST", "/chat/chat/completions",
              FakeAnswer::sse({"data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m1\","
                               "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"live answer\"},"
                               "\"finish_reason\":null}]}\n\n",
                               "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m1\","
                               "\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
                               "data: [DONE]\n\n"}));
  fake.answer("POST", "/second/responses",
              FakeAnswer::json(200, R"({"id":"resp_2","object":"response","status":"completed","output":[]})"));
  start(connection_of("chat", fake.url("/chat"), kFirstKey, "chat-completions"));

  Reply first = post(R"({"model":"m1","stream":true,"input":"first question"})");
  ASSERT_EQ(first.status, 200u) << first.body;
  std::size_t completed = first.body.find("\"type\":\"response.completed\"");
  ASSERT_NE(completed, std::string::npos) << first.body;
  // The gateway picks the response id during conversion, so it is cut out of the stream. The
  // offset 6 is the length of "id":" with its quotes, and the id runs to the next quote.
  std::size_t id_at = first.body.find("\"id\":\"resp_");
  ASSERT_NE(id_at, std::string::npos) << first.body;
  std::string id = first.body.substr(id_at + 6, first.body.find('"', id_at + 6) - (id_at + 6));

  switch_connection(connection_of("second", fake.url("/second"), kSecondKey));
  const std::size_t before = fake.requests().size();
  // No wait comes before this request, so a turn published after the terminal event could be
  // missing here.
  Reply follow = post(R"({"model":"m1","previous_response_id":")" + id + R"(","input":"second question"})");
  ASSERT_EQ(follow.status, 200u) << follow.body;
  ASSERT_EQ(fake.requests().size(), before + 1);
  const std::string sent = fake.requests().back().body;
  EXPECT_EQ(sent.find("previous_response_id"), std::string::npos) << sent;
  // The upstream of this request never saw the stream, so the words "live answer" can only come
  // from the stored turn.
  for (const char* text : {"first question", "live answer", "second question"}) {
    EXPECT_NE(sent.find(text), std::string::npos) << text << " missing: " << sent;
  }
}

}  // namespace
}  // namespace qv::gateway::test
