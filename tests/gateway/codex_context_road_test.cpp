// A Codex conversation that moves to another service through the gateway: the
// compaction the client resends can only be read by the service that made it, so
// the gateway puts back the context it stood for, rebuilt from the client's own
// state database and rollout.

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "gateway/continuation_store.hpp"
#include "gateway/upstream_road.hpp"
#include "gateway_harness.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"
#include "traces/messages.hpp"

namespace qv::gateway::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;

constexpr const char* kKey = "sk-codex-road-0123456789";
// Ties the pieces together: the same id is sent in the session_id header, keyed in the threads
// table and written in the rollout's session_meta.
constexpr const char* kThread = "sess-7";

// A rollout holds one JSON object per line, so each record ends with its own newline.
std::string record(json::object value) { return core::write_json(value) + "\n"; }

// Creates the client's database with a single thread row that points at the given rollout. The
// path is placed in the SQL text unescaped, so it must not contain a single quote.
void add_state_database(const fs::path& home, const fs::path& rollout) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((home / "state_5.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  const std::string sql = "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT); INSERT INTO threads VALUES ('" +
                          std::string(kThread) + "', '" + rollout.string() + "');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // Closed before the request is sent, so the gateway opens a finished file.
  sqlite3_close_v2(db);
}

// Starts a gateway whose Codex target is a fake service, with a client home inside the harness's
// data folder. Each test then writes its own rollout and database before posting, since both are
// looked up for the request and not at the start.
class CodexContextRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(harness.data() / "codex" / "sessions");
    // canonical throws for a missing path, so the folders are created first. It also resolves
    // symbolic links, so the rollout path stored in the database is the real one.
    home = fs::canonical(harness.data() / "codex");
    fake.answer("POST", "/other/responses",
                FakeAnswer::json(200, R"({"id":"resp_9","object":"response","status":"completed","model":"m1",)"
                                      R"("output":[]})"));
    GatewayConnection connection{json::object{{"id", "other"},
                                              {"displayName", "other"},
                                              {"baseUrl", fake.url("/other")},
                                              {"bearerToken", kKey}},
                                 false, false};
    harness.input().client_targets = ClientTargets{connection, std::nullopt};
    harness.input().connection_bearer_tokens = {kKey};
    ASSERT_TRUE(harness.start());
  }

  // Sends a compaction this service cannot read, followed by a new message. Its sealed text is the
  // same as in the first test's rollout.
  Reply post_after_compaction() {
    const std::string body =
        R"({"model":"m1","input":[{"type":"compaction","encrypted_content":"SEALED-BY-OPENAI"},)"
        R"({"type":"message","role":"user","content":"carry on"}]})";
    return send(harness.port(), "POST", "/v1/responses", body,
                {{"content-type", "application/json"}, {"session_id", kThread}});
  }

  // Members are destroyed in reverse order, so the gateway goes away before the service it talks
  // to.
  FakeUpstream fake;
  GatewayHarness harness;
  fs::path home;
};

TEST_F(CodexContextRoad, ForeignCompactionIsReplacedByTheRebuiltContext) {
  const fs::path rollout = home / "sessions" / "rollout-1.jsonl";
  json::object user{{"type", "message"}, {"role", "user"}, {"id", "msg_1"}, {"content", "what the compaction hid"}};
  // The user message stands before the compacted line, so it belongs to what the compaction
  // replaced. The replacement history holds only the sealed item, so the readable text has to come
  // from the earlier record.
  qv::test::write_text(
      rollout,
      record({{"type", "session_meta"}, {"payload", json::object{{"id", kThread}, {"model_provider", "openai"}}}}) +
          record({{"type", "response_item"}, {"payload", user}}) +
          record({{"type", "compacted"},
                  {"payload", json::object{{"message", ""},
                                           {"replacement_history",
                                            json::array{json::object{{"type", "compaction"},
                                                                     {"encrypted_content", "SEALED-BY-OPENAI"}}}}}}}));
  add_state_database(home, rollout);

  Reply reply = post_after_compaction();
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  auto sent = core::parse_json(seen[0].body);
  ASSERT_TRUE(sent);
  // The rebuilt message takes the compaction's place ahead of "carry on". Its msg_1 id is left
  // out, while type, role and content are kept.
  EXPECT_EQ(sent->at("input"), json::value(json::array{
                                   json::object{{"type", "message"}, {"role", "user"}, {"content", "what the compaction hid"}},
                                   json::object{{"type", "message"}, {"role", "user"}, {"content", "carry on"}}}))
      << seen[0].body;
}

TEST_F(CodexContextRoad, RolloutOutsideTheClientFoldersRefusesTheRequest) {
  // The file lies in the client's home but not under sessions, and that alone does not make it
  // acceptable. Its contents are well formed, so the location is what gets it refused.
  const fs::path rollout = home / "elsewhere.jsonl";
  qv::test::write_text(rollout, record({{"type", "session_meta"},
                                        {"payload", json::object{{"id", kThread}, {"model_provider", "openai"}}}}));
  add_state_database(home, rollout);

  Reply reply = post_after_compaction();
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, error_body("responses", traces::msg::kCodexRolloutOutside));
  // The request is dropped whole; it is not sent on with the unreadable compaction still in it.
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace qv::gateway::test
