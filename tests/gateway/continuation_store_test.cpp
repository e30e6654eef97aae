/*
 * Tests the store that keeps finished turns so that a later request can continue them on another
 * connection. Publishing turns a request and its answer into a record file named by the response
 * id, and updates owners.json, which notes who produced the encrypted items and item ids.
 * Restoring reads both to decide whether a body passes unchanged, is expanded, loses foreign parts
 * or is refused. Staged turns wait in memory until a sync writes them, and a turn handed over
 * holds back reads of its conversation until it is published. The later tests cover those orders
 * with threads and a gate.
 */
#include "gateway/continuation_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "core/guarded_temp.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "gateway/continuation_messages.hpp"
#include "gateway/continuation_restore.hpp"
#include "protocol/messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::gateway::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Also used on files the store wrote; a damaged one throws here and ends the test.
json::value parse(std::string_view text) { return core::parse_json(text).value(); }

// The id, base URL and token go into the owner digest, so two connections built with different ids
// and tokens are different owners. An empty model leaves codexModel unset, which stands for a
// connection without a default model.
UpstreamConnection connection(std::string id, std::string token, std::string model = "") {
  UpstreamConnection out;
  out.settings["id"] = id;
  out.settings["baseUrl"] = "http://127.0.0.1:9/v1";
  out.settings["bearerToken"] = token;
  out.settings["codexProviderId"] = id;
  if (!model.empty()) out.settings["codexModel"] = model;
  return out;
}

json::value completed(std::string_view id, json::value output) {
  return json::object{{"id", id}, {"object", "response"}, {"status", "completed"}, {"output", std::move(output)}};
}

// Standard base64 with padding, written out so that checkpoints can be built here without the code
// under test. For example, "hi" gives 26, 6 and 36, which is aGk and one padding sign.
std::string b64(std::string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= text.size(); i += 3) {
    // The casts matter for bytes above 127: a signed char would extend its sign over the other
    // bytes of the group, and one test encodes 0xff 0xfe.
    unsigned n = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  // One byte left over fills two characters and is padded with two signs.
  if (text.size() - i == 1) {
    unsigned n = (unsigned char)text[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (text.size() - i == 2) {
    // Two bytes left over are 16 bits; the third character takes the last four of them and two
    // zero bits.
    unsigned n = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += "=";
  }
  return out;
}

// Each test gets a fresh fixture and with it an empty directory. Both owners use the same scope
// unless a test says otherwise, so they look into the same conversation folder.
class ContinuationStore : public ::testing::Test {
 protected:
  qv::test::TempDir dir;
  // Only this owner has a default model, which the owner model tests depend on.
  UpstreamConnection owner_a = connection("conn-a", "key-a", "model-default");
  UpstreamConnection owner_b = connection("conn-b", "key-b");
  const std::string scope = "codex-cli:session-1";

  // The reasoning item has an empty summary, so nothing readable remains once its encrypted
  // content is taken away, and it does not reach the record.
  json::value first_request() {
    return parse(R"({"model":"m1","instructions":"be brief","input":[
        {"role":"user","content":"hello"},
        {"type":"reasoning","summary":[],"encrypted_content":"x"}]})");
  }
  json::value first_answer() {
    return completed("resp_1", parse(R"([
        {"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"thinking"}],"encrypted_content":"enc-a"},
        {"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"hi"}]}])"));
  }
  // A failed assertion here returns from this helper alone; the calling test goes on and fails at
  // its own checks.
  void publish_first() {
    ASSERT_TRUE(record_response_continuation(dir.path(), owner_a, scope, first_request(), first_answer(), "m1"));
  }
  // No source for the Codex client's history is given. A test that wants one sets
  // rebuild_codex_context on the result.
  RestoreInput restore_input(const UpstreamConnection& conn, bool needs_full_context) {
    return RestoreInput{dir.path(), dir.path() / "codex", conn, scope, needs_full_context, {}};
  }
};

// Only reasoning items another service wrote change; any other body comes back as
// it came, its history not copied.
TEST(ForeignInput, OnlyReasoningItemsChange) {
  struct Case {
    const char* input;
    const char* expected;  // nullptr: the body as it came
  };
  // Reasoning with encrypted content stays and loses only its empty content and the internal
  // metadata key. Without encrypted content its readable text becomes an assistant message, empty
  // texts are skipped, and an item with no text at all disappears. A single object as input comes
  // back as an array.
  const Case cases[] = {
      {R"([{"role":"user","content":"hi"},{"type":"function_call_output","call_id":"c","output":"x"}])", nullptr},
      {R"("just text")", nullptr},
      {R"([{"type":"reasoning","encrypted_content":"e","summary":[]}])", nullptr},
      {R"([{"type":"reasoning","encrypted_content":"e","content":[],"internal_chat_message_metadata_passthrough":{}}])",
       R"([{"type":"reasoning","encrypted_content":"e"}])"},
      {R"([{"role":"user","content":"hi"},{"type":"reasoning","summary":[{"text":"thought"},{"text":""}]}])",
       R"([{"role":"user","content":"hi"},{"type":"message","role":"assistant","content":[{"type":"output_text","text":"thought"}]}])"},
      {R"([{"type":"reasoning","summary":[]},{"role":"user","content":"hi"}])", R"([{"role":"user","content":"hi"}])"},
      {R"({"type":"reasoning","content":[{"text":"t"}]})",
       R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"t"}]}])"},
  };
  for (const Case& c : cases) {
    json::value body = parse(std::string(R"({"model":"m","input":)") + c.input + "}");
    // The body is moved into the call below, so the comparison needs this copy from before.
    const json::value before = body;
    // The address of the first item's text shows whether the history was copied: moving the body
    // keeps the array's storage, while a copy would lie elsewhere. It is compared only where the
    // body must come back as it was.
    const void* first_text = nullptr;
    if (const json::array* items = body.at("input").if_array(); items && items->at(0).get_object().contains("content")) {
      const json::value& content = items->at(0).at("content");
      if (content.is_string()) first_text = content.get_string().data();
    }
    auto converted = convert_foreign_input(std::move(body));
    ASSERT_TRUE(converted.has_value()) << c.input;
    if (c.expected == nullptr) {
      EXPECT_EQ(*converted, before) << c.input;
      if (first_text) {
        EXPECT_EQ(converted->at("input").at(0).at("content").get_string().data(), first_text) << c.input;
      }
    } else {
      EXPECT_EQ(converted->at("input"), parse(c.expected)) << c.input;
      EXPECT_EQ(converted->at("model"), "m");
    }
  }
  // A summary text that is a number cannot be turned into a message, so the whole body is refused
  // instead of the item being dropped silently.
  auto refused = convert_foreign_input(parse(R"({"input":[{"type":"reasoning","summary":[{"text":1}]}]})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), msg::kForeignReasoning);
}

TEST_F(ContinuationStore, FoldersAreDigestsOfScopeOrConnection) {
  // With a scope the connection does not enter the digest, so a conversation keeps its folder when
  // the user changes connection. Without a scope the connection id takes its place.
  fs::path scoped = continuation_key(dir.path(), owner_a, "abc");
  fs::path unscoped = continuation_key(dir.path(), owner_a, "");
  // The folder name is the first 32 of the digest's 64 hex characters.
  EXPECT_EQ(scoped, dir.path() / "continuations" / core::sha256_hex("session:abc").substr(0, 32));
  EXPECT_EQ(unscoped, dir.path() / "continuations" / core::sha256_hex("unscoped:conn-a").substr(0, 32));
  // The fields are joined by newlines, and the third one is empty for this connection. The key
  // goes in as well, so the same service with another key counts as another owner.
  EXPECT_EQ(seal_owner(owner_a), core::sha256_hex("conn-a\nhttp://127.0.0.1:9/v1\n\nkey-a"));
}

TEST_F(ContinuationStore, PublishWritesRecordAndOwners) {
  publish_first();
  fs::path folder = continuation_key(dir.path(), owner_a, scope);
  json::value record = parse(qv::test::read_text(folder / (core::sha256_hex("resp_1") + ".json")));
  // The record names its producer by digest, so the key itself is not in the file.
  EXPECT_EQ(record.at("owner"), json::value(seal_owner(owner_a)));
  EXPECT_EQ(record.at("complete"), json::value(true));
  EXPECT_EQ(record.at("instructions"), json::value("be brief"));
  // The empty reasoning of the request is dropped, the answer's reasoning loses its encrypted part.
  EXPECT_EQ(record.at("input"), parse(R"([{"role":"user","content":"hello"},
      {"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"thinking"}]},
      {"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"hi"}]}])"));
  json::value owners = parse(qv::test::read_text(folder / "owners.json"));
  EXPECT_EQ(owners.at("latestResponse"), json::value(core::sha256_hex("resp_1")));
  // Encrypted content is listed under its digest, while items are listed under their plain ids.
  EXPECT_EQ(owners.at("seals").at(core::sha256_hex("enc-a")).at("owner"), json::value(seal_owner(owner_a)));
  EXPECT_EQ(owners.at("items").at("rs_1").at("owner"), json::value(seal_owner(owner_a)));
  // The turn asked for m1 and the connection's default is model-default, so the conversation does
  // not follow the default.
  EXPECT_EQ(owners.at("usesDefaultModel"), json::value(false));
}

TEST_F(ContinuationStore, UnfinishedAnswersPublishNothing) {
  json::value incomplete = first_answer();
  incomplete.as_object()["status"] = "incomplete";
  // Skipping an unfinished answer is a success, not an error, and it does not even create the
  // directory.
  ASSERT_TRUE(record_response_continuation(dir.path(), owner_a, scope, first_request(), incomplete, "m1"));
  EXPECT_FALSE(fs::exists(dir.path() / "continuations"));
  // A compaction answer has no status field, yet it is published like a completed one.
  json::value compaction = parse(R"({"id":"cmp_1","object":"response.compaction","output":[]})");
  ASSERT_TRUE(record_response_continuation(dir.path(), owner_a, scope, first_request(), compaction, "m1"));
  EXPECT_TRUE(fs::exists(continuation_key(dir.path(), owner_a, scope) / (core::sha256_hex("cmp_1") + ".json")));
}

TEST_F(ContinuationStore, FollowUpIsExpandedWhereTheUpstreamCannotContinueIt) {
  publish_first();
  // The new input is the output of a tool call, which makes it easy to find behind the stored
  // items.
  const json::value follow_up = parse(R"({"model":"m1","previous_response_id":"resp_1",
      "input":[{"type":"function_call_output","call_id":"c1","output":"ok"}]})");
  struct Case {
    const char* name;
    bool other_owner;
    bool needs_full_context;
    bool expanded;
  };
  // Either reason is enough for expansion: another owner, or a protocol that needs the full
  // context. Only the same owner on the same protocol may go on using the id.
  for (const Case& c :
       {Case{"same owner, same protocol", false, false, false}, Case{"same owner, other protocol", false, true, true},
        Case{"other owner", true, false, true}}) {
    SCOPED_TRACE(c.name);
    auto restored =
        restore_continuation_context(restore_input(c.other_owner ? owner_b : owner_a, c.needs_full_context), follow_up);
    ASSERT_TRUE(restored) << restored.error();
    if (!c.expanded) {
      // The upstream that produced the answer can resolve the id itself, so the body must not
      // change at all.
      EXPECT_EQ(*restored, follow_up);
      continue;
    }
    EXPECT_FALSE(restored->as_object().contains("previous_response_id"));
    // The follow-up carries no instructions, so these come from the stored turn.
    EXPECT_EQ(restored->at("instructions"), json::value("be brief"));
    const json::array& input = restored->at("input").as_array();
    // One stored question, two items of the answer and the new tool output make four; the empty
    // reasoning of the first request is not among them.
    ASSERT_EQ(input.size(), 4u);
    EXPECT_EQ(input[0], parse(R"({"role":"user","content":"hello"})"));
    EXPECT_EQ(input[3].at("call_id"), json::value("c1"));
    if (c.other_owner) {
      EXPECT_FALSE(input[1].as_object().contains("id")) << "another owner's item id is not replayed";
    }
  }
}

TEST_F(ContinuationStore, MissingPreviousResponse) {
  const json::value body = parse(R"({"model":"m1","previous_response_id":"resp_gone","input":"next"})");
  // An id the store does not know may still mean something to the upstream, so it is passed on
  // when the upstream can resolve it.
  auto kept = restore_continuation_context(restore_input(owner_a, false), body);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->at("previous_response_id"), json::value("resp_gone"));
  // With full context required there is nothing to put in place of the id, and sending the
  // question alone would lose the conversation, so the request is refused.
  auto refused = restore_continuation_context(restore_input(owner_a, true), body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kPreviousResponseMissing);
}

TEST_F(ContinuationStore, EncryptedItemsAreServedOnlyToTheirOwner) {
  publish_first();
  const json::value body = parse(R"({"model":"m1","input":[
      {"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"thinking"}],"encrypted_content":"enc-a"},
      {"type":"reasoning","id":"rs_2","summary":[],"encrypted_content":"enc-unknown"},
      {"role":"user","content":"go on"}]})");
  auto own = restore_continuation_context(restore_input(owner_a, false), body);
  ASSERT_TRUE(own);
  // The owner gets its body back untouched, including enc-unknown, which no published turn has
  // listed.
  EXPECT_EQ(*own, body);

  auto foreign = restore_continuation_context(restore_input(owner_b, false), body);
  ASSERT_TRUE(foreign);
  // For another owner rs_1 keeps its readable summary but loses its id and encrypted content. With
  // those gone rs_2 has nothing left, so it is removed.
  EXPECT_EQ(foreign->at("input"), parse(R"([
      {"type":"reasoning","summary":[{"type":"summary_text","text":"thinking"}]},
      {"role":"user","content":"go on"}])"));

  // The same foreign connection, now marked official: readable reasoning is sent as an assistant
  // message there, not as a reasoning item.
  UpstreamConnection official = owner_b;
  official.official = true;
  auto converted = restore_continuation_context(restore_input(official, false), body);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->at("input").at(0),
            parse(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"thinking"}]})"));
}

// Requests that the store cannot change skip the wait for the blocking pool; the
// check must never skip one that the store would change.
TEST_F(ContinuationStore, OnlyBodiesTheStoreLeavesAloneSkipTheRestore) {
  // This makes resp_1, msg_1 and enc-a known to the store, so the rows that name them must not be
  // skipped.
  publish_first();
  UpstreamConnection official = owner_b;
  official.official = true;
  struct Case {
    const char* body;
    const UpstreamConnection* connection;
    bool skipped;
  };
  // A previous id, an item id or encrypted content is enough to need the restore. The official
  // connection needs it even for a plain message.
  const Case cases[] = {
      {R"({"model":"m1","input":"plain text"})", &owner_b, true},
      {R"({"model":"m1","input":[{"role":"user","content":"hi"},{"type":"function_call_output","call_id":"c","output":"x"}]})",
       &owner_b, true},
      {R"({"model":"m1","input":[{"role":"user","content":"hi"}],"previous_response_id":"resp_1"})", &owner_b, false},
      {R"({"model":"m1","input":[{"type":"message","id":"msg_1","role":"assistant","content":[]}]})", &owner_b, false},
      {R"({"model":"m1","input":[{"type":"reasoning","summary":[],"encrypted_content":"enc-a"}]})", &owner_b, false},
      {R"({"model":"m1","input":[{"role":"user","content":"hi"}]})", &official, false},
  };
  for (const auto& item : cases) {
    const json::value body = parse(item.body);
    const RestoreInput input = restore_input(*item.connection, false);
    EXPECT_EQ(continuation_restore_changes_nothing(input, body), item.skipped) << item.body;
    // For the skipped bodies the restore is run anyway and must return them equal. The other
    // direction is not demanded: a restore that was not skipped may still change nothing.
    if (item.skipped) {
      auto restored = restore_continuation_context(input, body);
      ASSERT_TRUE(restored) << item.body;
      EXPECT_EQ(*restored, body) << item.body;
    }
  }
}

TEST_F(ContinuationStore, LocalCheckpoints) {
  auto item = [](std::string content) {
    return json::value(json::object{{"type", "compaction"}, {"encrypted_content", content}});
  };
  // The round trip keeps the newline inside the text, and the item comes back as a user message
  // with the fixed prefix in front.
  auto good = expand_local_checkpoint(item("qelc1:" + b64("done: parser\nnext: tests")));
  ASSERT_TRUE(good && *good);
  EXPECT_EQ(**good,
            json::value(json::object{{"role", "user"},
                                     {"content", std::string(protocol::msg::kCheckpointPrefix) + "done: parser\nnext: tests"}}));
  // Content without the prefix is not an error: the result holds an empty optional, which tells
  // the caller that the item belongs to someone else.
  EXPECT_FALSE(expand_local_checkpoint(item("opaque")).value());
  // Five ways to be corrupt: characters outside the alphabet, a blank text, missing padding,
  // leftover bits that are not zero, and bytes that are not UTF-8. In aGl= the l stands for 37,
  // whose two lowest bits are 01, where the proper spelling ends in k for 36.
  for (const std::string& bad : std::vector<std::string>{"qelc1:%%%notbase64", "qelc1:" + b64("   "), "qelc1:aGk",
                                                         "qelc1:aGl=", "qelc1:" + b64("\xff\xfe")}) {
    SCOPED_TRACE(bad);
    auto refused = expand_local_checkpoint(item(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), msg::kLocalCheckpointCorrupt);
  }
  // A request carrying a broken checkpoint is refused with the same text.
  json::value body = json::object{{"model", "m1"}, {"input", json::array{item("qelc1:%%")}}};
  auto restored = restore_continuation_context(restore_input(owner_a, false), body);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), msg::kLocalCheckpointCorrupt);
}

TEST_F(ContinuationStore, ForeignCompactionMarksCheckpoint) {
  const json::value request = parse(R"({"model":"m1","input":[
      {"role":"user","content":"a"},
      {"type":"reasoning","summary":[]},
      {"role":"user","content":"b"},
      {"type":"compaction","encrypted_content":"foreign-blob"}]})");
  ASSERT_TRUE(record_response_continuation(dir.path(), owner_a, scope, request, first_answer(), "m1"));
  json::value record =
      parse(qv::test::read_text(continuation_key(dir.path(), owner_a, scope) / (core::sha256_hex("resp_1") + ".json")));
  // The store cannot read another service's compaction, so it marks the record as lacking part of
  // the context.
  EXPECT_EQ(record.at("complete"), json::value(false));
  // The position counts stored items, not those of the request: the empty reasoning is dropped,
  // "a" and "b" take 0 and 1, and the compaction stood at 2.
  EXPECT_EQ(record.at("checkpoint"), json::value(json::object{{"hash", core::sha256_hex("foreign-blob")}, {"at", 2}}));
  // Without the Codex client's history the dropped context cannot be rebuilt.
  auto restored = restore_continuation_context(restore_input(owner_b, true),
                                               parse(R"({"model":"m1","previous_response_id":"resp_1","input":[]})"));
  // The record exists, but expanding it would leave out what the compaction replaced, so the
  // restore fails instead of sending a shortened history.
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), msg::kCompactionContextMissing);
}

// A body the publish may spend has its input moved into the record, not copied:
// the record must read exactly as one staged from a body it only reads.
TEST_F(ContinuationStore, ASpentRequestBodyGivesTheSameRecord) {
  const std::string checkpoint = "qelc1:" + b64("done: parser\nnext: tests");
  // The bodies cover the shapes input can take: a string, a mixed array with loose text and both
  // kinds of compaction, a single object, none at all, a follow-up to resp_0 and a corrupt
  // checkpoint.
  const std::vector<std::string> bodies = {
      R"({"model":"m1","instructions":"quote key-a","input":"a long prompt with key-a in it"})",
      R"({"model":"m1","input":[{"role":"user","content":"a"},{"type":"reasoning","summary":[]},"loose text",
          {"type":"reasoning","summary":[{"type":"summary_text","text":"s"}],"encrypted_content":"e"},
          {"type":"compaction","encrypted_content":")" + checkpoint + R"("},
          {"role":"user","content":[{"type":"input_text","text":"b"}]},
          {"type":"compaction","encrypted_content":"foreign-blob"}]})",
      R"({"model":"m1","instructions":[{"role":"system","content":"x"}],"input":{"role":"user","content":"one"}})",
      R"({"model":"m1"})",
      R"({"model":"m1","previous_response_id":"resp_0","input":"next"})",
      R"({"model":"m1","input":[{"type":"compaction","encrypted_content":"qelc1:%%"}]})",
  };
  // The fifth body continues resp_0, so that turn has to be in a conversation before the body is
  // staged there.
  const json::value previous_answer = completed("resp_0", parse(R"([{"type":"message","id":"msg_0","role":"assistant",
      "content":[{"type":"output_text","text":"earlier"}]}])"));
  auto stored = [&](const std::string& scope_name) {
    return qv::test::read_text(continuation_key(dir.path(), owner_a, scope_name) / (core::sha256_hex("resp_1") + ".json"));
  };
  // The two records are published at different moments, so their time field is removed before they
  // are compared.
  auto without_time = [](std::string text) {
    json::value record = parse(text);
    record.as_object().erase("at");
    return record;
  };
  for (std::size_t at = 0; at < bodies.size(); ++at) {
    SCOPED_TRACE(bodies[at]);
    // Each variant gets its own conversation; in a shared one both would write the same resp_1
    // file and there would be nothing to compare.
    const std::string kept_scope = "kept-" + std::to_string(at);
    const std::string spent_scope = "spent-" + std::to_string(at);
    for (const auto& name : {kept_scope, spent_scope}) {
      ASSERT_TRUE(record_response_continuation(dir.path(), owner_a, name, parse(R"({"model":"m1","input":"first"})"),
                                               previous_answer, "m1"));
    }
    const json::value body = parse(bodies[at]);
    // The constant body can only be read, so this call shows the copying way.
    auto kept = stage_response_continuation(dir.path(), owner_a, kept_scope, body, first_answer(), "m1", {"key-a"});
    json::value spendable = parse(bodies[at]);
    // The moved body may be used up, which is why it was parsed separately and is not looked at
    // again.
    auto spent = stage_response_continuation(dir.path(), owner_a, spent_scope, std::move(spendable), first_answer(),
                                             "m1", {"key-a"});
    // Both ways must agree on refusal too, with the same message; only then are the files
    // compared.
    ASSERT_EQ(kept.has_value(), spent.has_value());
    if (!kept) {
      EXPECT_EQ(kept.error(), spent.error());
      continue;
    }
    ASSERT_TRUE(*kept && *spent);
    // Staging leaves the record in memory, so each turn is synced before its file is read.
    ASSERT_TRUE(sync_continuation(**kept));
    ASSERT_TRUE(sync_continuation(**spent));
    const std::string kept_text = stored(kept_scope);
    // The first body quotes key-a in its instructions and its input, and key-a is the owner's own
    // token. The record must not show it.
    EXPECT_EQ(kept_text.find("key-a"), std::string::npos);
    EXPECT_EQ(without_time(stored(spent_scope)), without_time(kept_text));
  }
}

TEST_F(ContinuationStore, OwnerModelFollowsTheConnectionDefault) {
  // The requested model equals the connection's default, and this is what ties the conversation to
  // whatever the default is later.
  ASSERT_TRUE(
      record_response_continuation(dir.path(), owner_a, scope, first_request(), first_answer(), "model-default"));
  // The user has since chosen another default model for the connection.
  UpstreamConnection changed = owner_a;
  changed.settings["codexModel"] = "model-new";
  // The old default name now yields the new default, while another name is returned as asked.
  // Without a scope there is no conversation to consult, so the name stays as it is.
  EXPECT_EQ(continuation_owner_model(dir.path(), changed, scope, "model-default").value(), "model-new");
  EXPECT_EQ(continuation_owner_model(dir.path(), changed, scope, "other").value(), "other");
  EXPECT_EQ(continuation_owner_model(dir.path(), changed, "", "model-default").value(), "model-default");
  fs::path owners = continuation_key(dir.path(), owner_a, scope) / "owners.json";
  qv::test::write_text(owners, "not json");
  // A damaged owners.json is reported; falling back to the requested name would hide that the
  // wrong model may be used.
  auto refused = continuation_owner_model(dir.path(), changed, scope, "model-default");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kContinuationCorrupt);
}

// The model is known without the disk once the store has read or published the
// conversation's owners.json, and a publish after a read is what it knows then.
TEST_F(ContinuationStore, OwnerModelKnownFromMemoryFollowsTheLatestPublish) {
  UpstreamConnection changed = owner_a;
  changed.settings["codexModel"] = "model-new";
  // An empty result means "not known here" and sends the caller to the disk; it does not mean that
  // there is no model.
  EXPECT_FALSE(known_continuation_owner_model(dir.path(), changed, scope, "model-default"));
  // Without a conversation or a default model there is nothing to read.
  EXPECT_EQ(known_continuation_owner_model(dir.path(), changed, "", "model-default"), "model-default");
  // The second owner has no default model, so the requested name can be returned without knowing
  // anything about the conversation.
  EXPECT_EQ(known_continuation_owner_model(dir.path(), owner_b, scope, "model-default"), "model-default");

  // Read while the conversation has no owners.json yet: the requested model.
  EXPECT_EQ(continuation_owner_model(dir.path(), changed, scope, "model-default").value(), "model-default");
  // The absence of the file is remembered as well, so the same question now needs no disk.
  EXPECT_EQ(known_continuation_owner_model(dir.path(), changed, scope, "model-default"), "model-default");

  // The turn asked for the default model by name: from now on that name follows the default.
  ASSERT_TRUE(
      record_response_continuation(dir.path(), owner_a, scope, first_request(), first_answer(), "model-default"));
  // The publish has replaced the remembered absence; an answer kept from the earlier read would
  // still be model-default.
  EXPECT_EQ(known_continuation_owner_model(dir.path(), changed, scope, "model-default"), "model-new");
  EXPECT_EQ(known_continuation_owner_model(dir.path(), changed, scope, "other"), "other");
  EXPECT_EQ(continuation_owner_model(dir.path(), changed, scope, "model-default").value(), "model-new");

  // A file that cannot be read is not answered from memory afterwards.
  qv::test::write_text(continuation_key(dir.path(), owner_a, scope) / "owners.json", "not json");
  // The failed read also drops what memory held, or the next lookup would answer model-new
  // although the file no longer says so.
  ASSERT_FALSE(continuation_owner_model(dir.path(), changed, scope, "model-default"));
  EXPECT_FALSE(known_continuation_owner_model(dir.path(), changed, scope, "model-default"));
}

// The record of a turn keeps no credential, by the trace store's rule: the
// connection's own key and the exchange's known ones go wherever they appear,
// texts too short to be a credential stay.
TEST_F(ContinuationStore, RecordHidesTheCredentialsAnAnswerEchoes) {
  // The request quotes the connection's own key in its instructions and a known credential in a
  // message, next to the harmless short text abc.
  json::value request = parse(R"({"model":"m1","instructions":"sign with key-a","input":[
      {"role":"user","content":"my token is sk-known-0123, not abc"}]})");
  json::value answer = completed("resp_1", parse(R"([
      {"type":"message","id":"msg_1","role":"assistant","content":[
        {"type":"output_text","text":"echo key-a and Bearer sk-known-0123"}]}])"));
  // The credential is passed both with and without its Bearer prefix. The answer's "Bearer
  // sk-known-0123" turns into a single [redacted], so the longer form must be matched before the
  // shorter one can break it up.
  ASSERT_TRUE(record_response_continuation(dir.path(), owner_a, scope, request, answer, "m1",
                                           {"Bearer sk-known-0123", "sk-known-0123", "abc"}));
  const std::string text =
      qv::test::read_text(continuation_key(dir.path(), owner_a, scope) / (core::sha256_hex("resp_1") + ".json"));
  json::value record = parse(text);
  EXPECT_EQ(record.at("instructions"), json::value("sign with [redacted]"));
  // The answer's text is cleaned as well as the request's. The key-a of five characters is hidden
  // and the abc of three stays.
  EXPECT_EQ(record.at("input"), parse(R"([
      {"role":"user","content":"my token is [redacted], not abc"},
      {"type":"message","id":"msg_1","role":"assistant","content":[
        {"type":"output_text","text":"echo [redacted] and [redacted]"}]}])"));
  // The owner digest is computed from the real key and must not change when the texts are cleaned,
  // or later turns would take the record for a foreign one.
  EXPECT_EQ(record.at("owner"), json::value(seal_owner(owner_a)));
}

TEST_F(ContinuationStore, RecordAndOwnerLimits) {
  ContinuationLimits small;
  // The first turn's record cannot fit into 100 bytes, so the size check has to refuse it before a
  // file appears.
  small.max_record_bytes = 100;
  auto too_large =
      record_response_continuation(dir.path(), owner_a, scope, first_request(), first_answer(), "m1", {}, small);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), msg::kContinuationTooLarge);
  EXPECT_FALSE(fs::exists(continuation_key(dir.path(), owner_a, scope) / (core::sha256_hex("resp_1") + ".json")));

  ContinuationLimits few_seals;
  // The answer below brings two different encrypted items, one more than the limit allows.
  few_seals.max_seals = 1;
  json::value answer = completed("resp_2", parse(R"([{"type":"reasoning","summary":[],"encrypted_content":"e1"},
                                                    {"type":"reasoning","summary":[],"encrypted_content":"e2"}])"));
  auto full = record_response_continuation(dir.path(), owner_a, scope, first_request(), answer, "m1", {}, few_seals);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), msg::kOpaqueStateFull);
  fs::path folder = continuation_key(dir.path(), owner_a, scope);
  // Running out of room for owners does not undo the turn: its record is on disk, while
  // owners.json is not written at all, not even with the one item that would fit.
  EXPECT_TRUE(fs::exists(folder / (core::sha256_hex("resp_2") + ".json"))) << "the record stays";
  EXPECT_FALSE(fs::exists(folder / "owners.json"));
}

// Each turn adds its items to owners.json as the file holds it: the object the
// last publish here made stands for the file only while the file is that text.
TEST_F(ContinuationStore, EachTurnAddsToTheOwnersTheFileHolds) {
  publish_first();
  // Publishes a turn whose answer has a single message, so each call adds exactly one name to the
  // items.
  auto publish = [&](std::string_view id, std::string_view item) {
    json::value answer = completed(id, json::array{json::object{
        {"type", "message"}, {"id", item}, {"role", "assistant"},
        {"content", json::array{json::object{{"type", "output_text"}, {"text", "ok"}}}}}});
    ASSERT_TRUE(record_response_continuation(dir.path(), owner_a, scope, first_request(), answer, "m1")) << id;
  };
  const fs::path owners_path = continuation_key(dir.path(), owner_a, scope) / "owners.json";
  auto items = [&] {
    std::vector<std::string> names;
    const json::value owners = parse(qv::test::read_text(owners_path));
    for (const auto& item : owners.at("items").as_object()) {
      names.emplace_back(item.key());
    }
    // The names are sorted so that the comparisons do not depend on the order of keys in the file.
    std::sort(names.begin(), names.end());
    return names;
  };
  publish("resp_2", "msg_2");
  // The second publish keeps both names from the first turn and adds its own.
  EXPECT_EQ(items(), (std::vector<std::string>{"msg_1", "msg_2", "rs_1"}));

  // Changed by hand between two turns: the next turn adds to what the file says.
  json::value edited = parse(qv::test::read_text(owners_path));
  // One name is removed and one added. Building on the object kept in memory would bring msg_1
  // back and lose hand_1.
  edited.at("items").as_object().erase("msg_1");
  edited.at("items").as_object()["hand_1"] = json::object{{"owner", "someone"}};
  qv::test::write_text(owners_path, core::write_json(edited));
  publish("resp_3", "msg_3");
  EXPECT_EQ(items(), (std::vector<std::string>{"hand_1", "msg_2", "msg_3", "rs_1"}));
  // Nobody touched the file this time, so the kept object may be used, and it must already contain
  // the edit taken over in the turn before.
  publish("resp_4", "msg_4");
  EXPECT_EQ(items(), (std::vector<std::string>{"hand_1", "msg_2", "msg_3", "msg_4", "rs_1"}));
  // Let go of after a quiet: the next turn reads the file again.
  forget_kept_continuation_owners();
  publish("resp_5", "msg_5");
  // After forgetting, the names can only come from the file, and the list is complete again.
  EXPECT_EQ(items(), (std::vector<std::string>{"hand_1", "msg_2", "msg_3", "msg_4", "msg_5", "rs_1"}));
}

TEST_F(ContinuationStore, RetentionSweep) {
  fs::path root = dir.path() / "continuations";
  // An old conversation: its only file is past the age limit.
  fs::path stale = root / "0123456789abcdef0123456789abcdef";
  fs::create_directories(stale);
  qv::test::write_text(stale / "old.json", "{}");
  // The file was written a moment ago, so its time is set back by 25 hours to make it look old.
  // The age limit is the default one; this test lowers only the number of files.
  fs::last_write_time(stale / "old.json", fs::file_time_type::clock::now() - std::chrono::hours(25));
  // An empty conversation folder.
  fs::create_directories(root / "fedcba9876543210fedcba9876543210");

  ContinuationLimits limits;
  // Four turns leave four records and owners.json, five files where three are allowed.
  limits.max_files = 3;
  for (int i = 1; i <= 4; ++i) {
    json::value request = json::object{{"model", "m1"}, {"input", "turn"}};
    // No separate call starts the sweep; publishing with these limits is enough.
    ASSERT_TRUE(record_response_continuation(dir.path(), owner_a, scope, request,
                                             completed("resp_" + std::to_string(i), json::array()), "m1", {}, limits));
    // File times are coarse; the sweep orders by them.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(stale)) << "a folder emptied by the sweep is removed";
  EXPECT_FALSE(fs::exists(root / "fedcba9876543210fedcba9876543210")) << "empty folders are removed";
  fs::path folder = continuation_key(dir.path(), owner_a, scope);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    ++files;
  }
  // The latest record and owners.json are both kept, which leaves room for one older record;
  // resp_1, the oldest, has to go.
  EXPECT_EQ(files, 3u);
  EXPECT_TRUE(fs::exists(folder / (core::sha256_hex("resp_4") + ".json"))) << "the latest record is protected";
  EXPECT_TRUE(fs::exists(folder / "owners.json"));
  EXPECT_FALSE(fs::exists(folder / (core::sha256_hex("resp_1") + ".json")));
}

TEST_F(ContinuationStore, ForeignCompactionIsReplacedByTheContextItSummarizes) {
  const json::value compacted = parse(R"({"model":"m1","input":[{"role":"user","content":"history 1"}]})");
  const json::value compaction = parse(
      R"({"id":"resp_c","object":"response.compaction","output":[{"type":"compaction","encrypted_content":"cmp-a"}]})");
  // This stores the compacted input under the compaction's id and notes the first connection as
  // the owner of cmp-a.
  ASSERT_TRUE(record_response_continuation(dir.path(), owner_a, scope, compacted, compaction, "m1"));
  const json::value body = parse(R"({"model":"m1","input":[
      {"role":"developer","content":"rules"},
      {"role":"user","content":"old"},
      {"type":"compaction","encrypted_content":"cmp-a"},
      {"role":"user","content":"new"}]})");
  auto own = restore_continuation_context(restore_input(owner_a, false), body);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, body) << "the producing credential reads its own compaction";
  // The second owner cannot read cmp-a, but it shares the conversation's folder and so finds the
  // input that was compacted.
  auto foreign = restore_continuation_context(restore_input(owner_b, false), body);
  ASSERT_TRUE(foreign) << foreign.error();
  // The stored history takes the place of the compaction and of the user message before it, which
  // the compaction already covered. The developer message in front is kept, and so is what
  // follows.
  EXPECT_EQ(foreign->at("input"), parse(R"([{"role":"developer","content":"rules"},
      {"role":"user","content":"history 1"},{"role":"user","content":"new"}])"));

  // A compaction of an unknown service: only the Codex client's own history can stand in for it.
  const json::value unknown = parse(R"({"model":"m1","input":[{"type":"compaction","encrypted_content":"cmp-x"}]})");
  auto refused = restore_continuation_context(restore_input(owner_b, false), unknown);
  // Nothing was stored for cmp-x and no history source is set, so the content cannot be recovered
  // and the request is refused.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kForeignCompactionUnrecoverable);
  RestoreInput with_history = restore_input(owner_b, false);
  std::vector<std::string> asked;
  // Stands in for reading the client's history. It notes each question and returns items only when
  // they are wanted, so the test can see how often and in what form it was asked.
  with_history.rebuild_codex_context = [&](const fs::path&, std::string_view asked_scope, std::string_view hash,
                                           bool want_items) -> std::expected<std::optional<CodexContext>, std::string> {
    EXPECT_EQ(asked_scope, scope);
    asked.push_back(std::string(hash) + (want_items ? "+items" : ""));
    return CodexContext{
        "conn-b", want_items ? std::optional<JsonItems>(JsonItems{parse(R"({"role":"user","content":"rebuilt"})")})
                             : std::nullopt};
  };
  auto rebuilt = restore_continuation_context(with_history, unknown);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(rebuilt->at("input"), parse(R"([{"role":"user","content":"rebuilt"}])"));
  // The callback is asked twice by the digest of the compaction: first without items, then with
  // them. The content of the compaction itself is not passed on.
  EXPECT_EQ(asked, (std::vector<std::string>{core::sha256_hex("cmp-x"), core::sha256_hex("cmp-x") + "+items"}));
}

// Turns published while no synced write ran are written by the next one together:
// what it leaves on disk is what a restarted program reads.
TEST_F(ContinuationStore, TurnsPublishedTogetherAreWrittenByOneSync) {
  const std::string other_scope = "codex-cli:session-2";
  // Staging publishes the turn in memory and returns what its sync needs; the outer result is
  // failure and the inner one may be empty.
  auto first = stage_response_continuation(dir.path(), owner_a, scope, first_request(), first_answer(), "m1");
  ASSERT_TRUE(first && *first) << (first ? "" : first.error());
  // The follow-up names resp_1 while that turn is not on disk yet, so staging it must find the
  // turn in memory.
  const json::value follow_up = parse(R"({"model":"m1","previous_response_id":"resp_1","input":[
      {"role":"user","content":"more"}]})");
  const json::value second_answer = completed("resp_2", parse(R"([
      {"type":"message","id":"msg_2","role":"assistant","content":[{"type":"output_text","text":"done"}]}])"));
  auto second = stage_response_continuation(dir.path(), owner_a, scope, follow_up, second_answer, "m1");
  ASSERT_TRUE(second && *second);
  // Another owner in another conversation, to show that one sync is not limited to a single
  // folder.
  auto other = stage_response_continuation(dir.path(), owner_b, other_scope, first_request(),
                                           completed("resp_3", json::array()), "m1");
  ASSERT_TRUE(other && *other);

  const fs::path folder = continuation_key(dir.path(), owner_a, scope);
  const fs::path other_folder = continuation_key(dir.path(), owner_b, other_scope);
  const fs::path second_record = folder / (core::sha256_hex("resp_2") + ".json");
  EXPECT_FALSE(fs::exists(second_record)) << "published turns wait in memory for their synced write";

  // Only the first turn is synced, yet the files of all three must exist afterwards.
  ASSERT_TRUE(sync_continuation(**first));
  for (const fs::path& path : {folder / (core::sha256_hex("resp_1") + ".json"), second_record,
                               other_folder / (core::sha256_hex("resp_3") + ".json"), other_folder / "owners.json"}) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  json::value owners = parse(qv::test::read_text(folder / "owners.json"));
  // Both turns of this conversation share one owners.json, and the later one decides what the
  // latest response is.
  EXPECT_EQ(owners.at("latestResponse"), json::value(core::sha256_hex("resp_2")));
  EXPECT_TRUE(owners.at("items").as_object().contains("rs_1")) << "the first turn's owners are kept";
  EXPECT_TRUE(owners.at("items").as_object().contains("msg_2"));
  json::value record = parse(qv::test::read_text(second_record));
  // The five are the first question, the reasoning and message of its answer, "more" and the last
  // message.
  EXPECT_EQ(record.at("input").as_array().size(), 5u) << "the first turn's context, the question and the answer";
  // The writes go through temporary files, and none may be left in the folder.
  for (const auto& entry : fs::directory_iterator(folder)) EXPECT_NE(entry.path().extension(), ".vorna-tmp");

  // The later turns' own syncs find their files written.
  EXPECT_TRUE(sync_continuation(**second));
  EXPECT_TRUE(sync_continuation(**other));
  // The second owner did not produce resp_2, so this forces an expansion from the stored record;
  // with empty new input the five stored items come back.
  auto restored = restore_continuation_context(restore_input(owner_b, false),
                                               parse(R"({"model":"m1","previous_response_id":"resp_2","input":[]})"));
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->at("input").as_array().size(), 5u);
}

// A file that cannot be written is reported by the sync of the turn that published
// it, whichever turn's sync wrote it, and only once; the other turn's files are written.
TEST_F(ContinuationStore, AFailedWriteIsReportedByItsOwnTurn) {
  // Both orders are tried because the first sync writes the files of both turns, and the error
  // then has to reach the right one.
  for (bool failing_turn_syncs_first : {false, true}) {
    SCOPED_TRACE(failing_turn_syncs_first ? "failing turn first" : "other turn first");
    // A directory per round keeps the blocked file and the records of one round out of the next.
    qv::test::TempDir root;
    const std::string good_scope = "codex-cli:good";
    const std::string bad_scope = "codex-cli:bad";
    // The failing turn is staged first in both rounds; only the order of the syncs changes.
    auto bad = stage_response_continuation(root.path(), owner_a, bad_scope, first_request(), first_answer(), "m1");
    ASSERT_TRUE(bad && *bad);
    auto good = stage_response_continuation(root.path(), owner_a, good_scope, first_request(),
                                            completed("resp_2", json::array()), "m1");
    ASSERT_TRUE(good && *good);
    // A directory where the guarded write's temporary goes: that write is refused.
    const fs::path bad_folder = continuation_key(root.path(), owner_a, bad_scope);
    // The directory blocks owners.json alone; the record of the same turn uses another name and
    // can still be written.
    fs::create_directories(bad_folder / "owners.vorna-tmp");

    const ContinuationSync& first = failing_turn_syncs_first ? **bad : **good;
    const ContinuationSync& then = failing_turn_syncs_first ? **good : **bad;
    auto first_result = sync_continuation(first);
    auto then_result = sync_continuation(then);
    // Maps the results back from order of call to turn, so the checks below are the same for both
    // rounds.
    auto bad_result = failing_turn_syncs_first ? first_result : then_result;
    auto good_result = failing_turn_syncs_first ? then_result : first_result;
    ASSERT_FALSE(bad_result);
    // The message names the path in the way, even when the other turn's sync was the one that ran
    // into it.
    EXPECT_EQ(bad_result.error(), core::temp_exists_message(bad_folder / "owners.vorna-tmp"));
    EXPECT_TRUE(good_result) << good_result.error();
    // A second sync of the same turn succeeds because the error has been handed out, not because
    // the file was written: owners.json is still absent below.
    EXPECT_TRUE(sync_continuation(**bad)) << "reported once";

    const fs::path good_folder = continuation_key(root.path(), owner_a, good_scope);
    EXPECT_TRUE(fs::exists(good_folder / "owners.json"));
    EXPECT_TRUE(fs::exists(bad_folder / (core::sha256_hex("resp_1") + ".json"))) << "the record is written";
    EXPECT_FALSE(fs::exists(bad_folder / "owners.json"));
  }
}

TEST_F(ContinuationStore, PooledRestoreRunsOffTheHandlerThread) {
  publish_first();
  const json::value follow_up = parse(R"({"model":"m1","previous_response_id":"resp_1","input":[]})");
  // Keeps the threads started by the runner so that they can be joined; destroying a joinable
  // thread would terminate the program.
  std::vector<std::thread> pool;
  std::thread::id restored_on;
  // Plays the blocking pool: each task gets a thread, which notes its id before running the
  // restore.
  auto runner = [&](std::function<void()> task) {
    pool.emplace_back([&restored_on, task = std::move(task)] {
      restored_on = std::this_thread::get_id();
      task();
    });
  };
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, run_continuation_restore(restore_input(owner_b, false), follow_up, runner),
                                    boost::asio::use_future);
  // The time limit keeps a restore that never finishes from hanging the test run.
  io.run_for(std::chrono::seconds(10));
  // Joining comes before restored_on is read, so the write on the other thread is finished and
  // visible here.
  for (auto& thread : pool) thread.join();
  // The readiness check comes before get(), which would otherwise block for good if the coroutine
  // had not ended.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto restored = done.get();
  ASSERT_TRUE(restored) << restored.error();
  // The stored question and the two items of its answer; the follow-up itself adds none.
  EXPECT_EQ(restored->at("input").as_array().size(), 3u);
  EXPECT_NE(restored_on, std::this_thread::get_id());

  boost::asio::io_context inline_io;
  auto refused =
      boost::asio::co_spawn(inline_io,
                            run_continuation_restore(restore_input(owner_a, true),
                                                     parse(R"({"model":"m1","previous_response_id":"gone"})"), {}),
                            boost::asio::use_future);
  inline_io.run();
  auto result = refused.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), msg::kPreviousResponseMissing);
}

// A turn is handed over before its answer goes out and published behind it. A
// read of the conversation queued meanwhile waits for it, and the owner model is
// not answered from memory while the turn may still change it.
TEST_F(ContinuationStore, AReadWaitsForTheTurnsHandedOverBeforeIt) {
  const fs::path folder = continuation_key(dir.path(), owner_a, scope);
  // Reading once puts the answer into memory. Without this the empty result further down would
  // prove nothing, since an unread conversation is unknown anyway.
  ASSERT_EQ(continuation_owner_model(dir.path(), owner_a, scope, "m1").value(), "m1");
  ASSERT_TRUE(known_continuation_owner_model(dir.path(), owner_a, scope, "m1"));

  std::promise<void> gate;
  // A shared future can be copied into the task, which then waits until the test opens the gate.
  std::shared_future<void> opened = gate.get_future().share();
  hand_over_turn(folder, [this, opened] {
    opened.wait();
    publish_first();
  });
  EXPECT_FALSE(pending_turn_owner_models(folder));  // one pending, which did not say its model
  // The value read before is still in memory, but it is withheld because the pending publish may
  // change it.
  EXPECT_FALSE(known_continuation_owner_model(dir.path(), owner_a, scope, "m1"));
  // Another conversation's reads do not wait for it.
  EXPECT_TRUE(known_continuation_owner_model(dir.path(), owner_a, "", "m1"));

  // An upstream that keeps no state needs the whole context of the turn named.
  const json::value follow_up = parse(R"({"model":"m1","previous_response_id":"resp_1","input":[]})");
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, run_continuation_restore(restore_input(owner_b, true), follow_up),
                                    boost::asio::use_future);
  // The handler runs on a thread of its own so that this one can watch the future and open the
  // gate.
  std::thread handler([&io] { io.run(); });
  // The timeout is the expected result: after 200 ms the restore is still waiting for the turn.
  // Had it read the store at once, it would have finished with resp_1 missing.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The gate has to open before the join, because the handler thread ends only after the restore,
  // and the restore waits for the turn.
  gate.set_value();
  handler.join();
  wait_for_turns(folder, turns_handed_over());  // the publish reads the fixture
  auto restored = done.get();
  ASSERT_TRUE(restored) << restored.error();
  // The three stored items show that the read took place after the publish.
  EXPECT_EQ(restored->at("input").as_array().size(), 3u);
  auto pending = pending_turn_owner_models(folder);
  // A present but empty list means that nothing is pending, while the empty optional seen earlier
  // meant that a pending turn had not named its model.
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
}

// While a turn that says which model its client asked for is being published, the
// owner model is known from memory as that publish will leave it; a turn that does
// not say sends the lookup to the disk.
TEST_F(ContinuationStore, OwnerModelKnownWhileATurnIsPublishedIsWhatThePublishLeaves) {
  const fs::path folder = continuation_key(dir.path(), owner_a, scope);
  UpstreamConnection changed = owner_a;
  changed.settings["codexModel"] = "model-new";
  // Starts with a conversation that follows the default, so that the turn handed over next has
  // something to change.
  ASSERT_TRUE(
      record_response_continuation(dir.path(), owner_a, scope, first_request(), first_answer(), "model-default"));
  ASSERT_EQ(known_continuation_owner_model(dir.path(), changed, scope, "model-default"), "model-new");

  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // The client has switched to m1: the default model's name is its own name again.
  hand_over_turn(
      folder,
      [this, opened] {
        opened.wait();
        ASSERT_TRUE(record_response_continuation(dir.path(), owner_a, scope, first_request(), first_answer(), "m1"));
      },
      TurnOwnerModel{"m1", "model-default"});
  // The pending turn asked for m1 while the default was model-default. The two differ, so the
  // conversation will no longer follow the default, and the name already stands for itself
  // although the publish is still held at the gate.
  EXPECT_EQ(known_continuation_owner_model(dir.path(), changed, scope, "model-default"), "model-default");
  EXPECT_EQ(known_continuation_owner_model(dir.path(), changed, scope, "m1"), "m1");
  // This turn names no model, so what it will leave behind cannot be foretold, and the lookup
  // below comes back empty even though the earlier turn did name one.
  hand_over_turn(folder, [opened] { opened.wait(); });
  EXPECT_FALSE(known_continuation_owner_model(dir.path(), changed, scope, "model-default"));

  // Opens the gate for both tasks at once, as they wait on copies of the same shared future.
  gate.set_value();
  // The first task uses the fixture, so it must be finished before the test ends and the fixture
  // is destroyed.
  wait_for_turns(folder, turns_handed_over());
  // What memory foretold during the publish is now compared with memory after it, and then with
  // the read from disk.
  EXPECT_EQ(known_continuation_owner_model(dir.path(), changed, scope, "model-default"), "model-default");
  EXPECT_EQ(continuation_owner_model(dir.path(), changed, scope, "model-default").value(), "model-default");
}

}  // namespace
}  // namespace qv::gateway::test
