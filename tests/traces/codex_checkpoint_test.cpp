/*
 * Checks rebuild_codex_context, which finds a thread's rollout file through the SQLite state
 * databases in a client's home folder and rebuilds the conversation as it stood before the
 * compaction whose encrypted content has the given SHA-256. The builder functions below produce
 * one newline-ended JSON record per call; a test concatenates them, writes the result to rollout_
 * and points a database row at it. A result has three levels: an error text, nullopt when nothing
 * belongs to the thread, or a checkpoint that names the provider and may lack a context. Rebuilds
 * share a cache that outlives a single test, so SetUp clears it, as do loops that ask for one hash
 * over changing content. The closing tests drive the line reader and the choice of replacement
 * items directly.
 */
#include "traces/codex_checkpoint.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "json_fixture.hpp"
#include "support/temp_dir.hpp"
#include "traces/messages.hpp"

namespace qv::traces {
namespace {

namespace fs = std::filesystem;
using test::js;

// Default id of the meta record and the id that rebuild() asks for, so a test that overrides
// nothing describes a thread that matches its rollout.
constexpr std::string_view kThread = "019a-thread";

// The gateway's replay preparation in miniature: another service's encrypted
// compaction is dropped and makes the list unreplayable, other encrypted content
// is stripped, and an item of type "refuse" is refused.
std::expected<ReplayableItems, std::string> sanitize_for_test(const json::value& value) {
  ReplayableItems out;
  // Each item is copied out of the array, so stripping a key below leaves the caller's value as it
  // was.
  for (json::value item : value.as_array()) {
    const std::string type = core::json_str(item, "type");
    // Stops at the first such item and gives up what was collected; the tests expect this exact
    // text to come out of the rebuild unchanged.
    if (type == "refuse") return std::unexpected(std::string("refused item"));
    if ((type == "compaction" || type == "compaction_summary") && !core::json_str(item, "encrypted_content").empty()) {
      // The loop goes on after dropping the item, so the others are still returned. A caller has
      // to look at replayable, because a filled items list alone does not mean that the list can
      // be replayed.
      out.replayable = false;
      continue;
    }
    // A compaction without encrypted content also gets here and is kept like any other item.
    if (item.is_object()) item.as_object().erase("encrypted_content");
    out.items.push_back(std::move(item));
  }
  return out;
}

// Parsing and writing again puts the record on one line, and the newline marks it as finished: a
// last record without one is reported as unfinished history.
std::string line(std::string_view json_text) { return core::write_json(js(json_text)) + "\n"; }
// The first record of a rollout. Its id has to equal the requested thread, and its provider is the
// one a checkpoint reports.
std::string meta(std::string_view id = kThread, std::string_view provider = "openai") {
  return core::write_json(json::object{{"type", "session_meta"},
                                       {"payload", json::object{{"id", id}, {"model_provider", provider}}}}) +
         "\n";
}
// The id sits inside the payload so that tests can see it removed: a rebuilt context must not
// carry the ids of the recorded items.
std::string user(std::string_view text, std::string_view id = "msg_1") {
  return core::write_json(json::object{
             {"type", "response_item"},
             {"payload", json::object{{"type", "message"}, {"role", "user"}, {"id", id}, {"content", text}}}}) +
         "\n";
}
// The message stays empty, so a base for later turns can only come from the replacement list given
// here.
std::string compacted(json::array replacement) {
  return core::write_json(
             json::object{{"type", "compacted"},
                          {"payload", json::object{{"message", ""}, {"replacement_history", std::move(replacement)}}}}) +
         "\n";
}
// The secret doubles as the lookup key: a test finds this compaction by asking for sha256_hex of
// the same string.
json::value encrypted_compaction(std::string_view secret) {
  return json::object{{"type", "compaction"}, {"encrypted_content", secret}};
}
// A bare item as it stands inside a replacement list, without the response_item wrapper and the id
// that user() adds.
json::value user_item(std::string_view text) {
  return json::object{{"type", "message"}, {"role", "user"}, {"content", text}};
}

// Returns void because the ASSERT macros need it. A failure here ends this helper but not the
// calling test, which runs on with the failure recorded.
void run_sql(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  // SQLite leaves the error pointer null on success and for some failures, and streaming a null
  // char pointer is not allowed, hence the fallback text.
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

// Snapshot of every entry under a folder with its size and write time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type::rep>> listing(const fs::path& root) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type::rep>> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders and links get size 0; file_size is only meaningful for a regular file and would
    // follow a link to its target.
    const auto size = entry.is_regular_file() && !entry.is_symlink() ? entry.file_size() : 0;
    // last_write_time follows links too, and would throw for one whose target is gone, so a link
    // is recorded with time 0.
    out[entry.path().string()] = {size, fs::symlink_status(entry.path()).type() == fs::file_type::symlink
                                            ? 0
                                            : fs::last_write_time(entry.path()).time_since_epoch().count()};
  }
  return out;
}

// Gives each test an empty home with a dated sessions folder. A test then supplies the two halves
// a rebuild needs: a database row that names the rollout, and the rollout itself.
class CodexCheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_codex_checkpoint_cache_for_test();
    // Resolves links in the temporary folder's own path, so that the links a test creates are the
    // only ones that can affect the path checks.
    home_ = fs::canonical(temp_.path());
    fs::create_directories(home_ / "sessions" / "2026" / "12");
    // Only the path is fixed here. No file exists until write_rollout is called, and a database
    // may be added before that because it stores just the path.
    rollout_ = home_ / "sessions" / "2026" / "12" / "rollout-1.jsonl";
  }

  // A state database as the client writes it, in WAL mode like the client's own.
  void add_database(std::string_view name, std::string_view thread, const fs::path& rollout) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((home_ / name).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    // The table has the columns the tests need: the thread id, the path of its rollout and a
    // provider.
    run_sql(db, "PRAGMA journal_mode=WAL; CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, "
                "model_provider TEXT);");
    sqlite3_stmt* insert = nullptr;
    // The provider column is filled with a word no test expects back, which shows that the
    // reported provider comes from the rollout's first record.
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO threads VALUES (?1, ?2, 'ignored')", -1, &insert, nullptr),
              SQLITE_OK);
    // The length is passed because a string_view need not end in a null byte, and SQLITE_TRANSIENT
    // makes SQLite take its own copy before the call returns.
    sqlite3_bind_text(insert, 1, thread.data(), static_cast<int>(thread.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, rollout.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    // The statement is finalized before the close; sqlite3_close_v2 would otherwise keep the
    // connection alive. Closing the last connection also moves the log into the database file and
    // removes the log, so later listings start from a settled folder.
    sqlite3_finalize(insert);
    sqlite3_close_v2(db);
  }

  void write_rollout(const std::string& text) { qv::test::write_text(rollout_, text); }

  // Asks about kThread in home_. With with_context false only the provider is wanted, so tests of
  // the lookup can pass a hash such as "abc" that no record carries.
  CodexCheckpointResult rebuild(std::string_view hash, bool with_context = true,
                                const ReplaySanitizer& sanitize = sanitize_for_test) {
    return rebuild_codex_context(home_, kThread, hash, with_context, sanitize);
  }

  qv::test::TempDir temp_;
  fs::path home_;
  fs::path rollout_;
};

TEST_F(CodexCheckpointTest, InvalidInputsFindNothingWithoutReadingTheHome) {
  // A home that is a plain file: listing it would fail, so a none proves it was never read.
  const fs::path not_a_folder = home_ / "plain";
  qv::test::write_text(not_a_folder, "x");
  const std::string hash = core::sha256_hex("secret");
  // 129 bytes is one over the longest accepted id. The empty id and the empty hash below are
  // turned away in the same manner, as nothing found and not as an error.
  EXPECT_EQ(rebuild_codex_context(not_a_folder, std::string(129, 't'), hash, true, sanitize_for_test),
            CodexCheckpointResult(std::nullopt));
  EXPECT_EQ(rebuild_codex_context(not_a_folder, "", hash, true, sanitize_for_test),
            CodexCheckpointResult(std::nullopt));
  EXPECT_EQ(rebuild_codex_context(not_a_folder, kThread, "", true, sanitize_for_test),
            CodexCheckpointResult(std::nullopt));
  // 128 bytes is a valid id: the listing is attempted and its failure is the answer.
  auto listed = rebuild_codex_context(not_a_folder, std::string(128, 't'), hash, true, sanitize_for_test);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), core::io_error_text(ENOTDIR));
  // No Codex client at all: nothing to rebuild.
  EXPECT_EQ(rebuild_codex_context(home_ / "missing", kThread, hash, true, sanitize_for_test),
            CodexCheckpointResult(std::nullopt));
}

TEST_F(CodexCheckpointTest, StateDatabasesMustAgreeOnTheRollout) {
  write_rollout(meta() + user("hello"));
  // Entries that are not databases of the client are passed over.
  fs::create_directory(home_ / "state_folder.sqlite");
  qv::test::write_text(home_ / "state_garbage.sqlite", "not a database");
  // This database knows the thread but names another rollout. Its file name lacks the state_
  // prefix, so it must neither answer the first lookup below nor conflict with the later ones.
  add_database("other.sqlite", kThread, home_ / "sessions" / "elsewhere.jsonl");

  EXPECT_EQ(rebuild("abc"), CodexCheckpointResult(std::nullopt)) << "no database knows the thread";

  add_database("state_5.sqlite", kThread, rollout_);
  add_database("state_4.sqlite", kThread, rollout_);
  // A different rollout is no conflict here, because the row belongs to another thread.
  add_database("state_3.sqlite", "another-thread", home_ / "sessions" / "elsewhere.jsonl");
  auto agreed = rebuild("abc", false);
  ASSERT_TRUE(agreed.has_value()) << agreed.error();
  ASSERT_TRUE(agreed->has_value());
  EXPECT_EQ((*agreed)->model_provider, "openai");
  EXPECT_FALSE((*agreed)->context.has_value());

  // A link named like a database is not followed.
  add_database("real_state.bin", kThread, home_ / "sessions" / "other.jsonl");
  // The target names other.jsonl for the same thread, so following the link would turn the
  // agreement of state_4 and state_5 into a conflict.
  fs::create_symlink(home_ / "real_state.bin", home_ / "state_9.sqlite");
  EXPECT_TRUE(rebuild("abc", false).has_value());

  // The same row as behind the link, now in a regular file: one dissenting database is enough to
  // refuse, whatever the others agree on.
  add_database("state_6.sqlite", kThread, home_ / "sessions" / "other.jsonl");
  EXPECT_EQ(rebuild("abc", false), CodexCheckpointResult(std::unexpected(std::string(msg::kCodexIndexConflict))));
}

TEST_F(CodexCheckpointTest, RolloutsOutsideTheSessionFoldersAreRefused) {
  const std::string content = meta() + user("hello");
  const auto outside = std::unexpected(std::string(msg::kCodexRolloutOutside));

  // The file exists and has valid content, so the refusal can only come from where it lies.
  const fs::path loose = home_ / "rollout-loose.jsonl";
  qv::test::write_text(loose, content);
  add_database("state_1.sqlite", kThread, loose);
  EXPECT_EQ(rebuild("abc", false), CodexCheckpointResult(outside));
  // Each database is removed before the next one is added; two that name different rollouts for
  // the thread would bring up the conflict error instead.
  fs::remove(home_ / "state_1.sqlite");

  // A link inside "sessions" that leads to a file inside it is still refused.
  write_rollout(content);
  const fs::path link = home_ / "sessions" / "link.jsonl";
  fs::create_symlink(rollout_, link);
  add_database("state_2.sqlite", kThread, link);
  EXPECT_EQ(rebuild("abc", false), CodexCheckpointResult(outside));
  fs::remove(home_ / "state_2.sqlite");

  // A path that climbs out with "..".
  add_database("state_3.sqlite", kThread, home_ / "sessions" / ".." / "rollout-loose.jsonl");
  EXPECT_EQ(rebuild("abc", false), CodexCheckpointResult(outside));
  fs::remove(home_ / "state_3.sqlite");

  // The archive folder is the second accepted place, next to sessions.
  fs::create_directories(home_ / "archived_sessions");
  qv::test::write_text(home_ / "archived_sessions" / "old.jsonl", content);
  add_database("state_4.sqlite", kThread, home_ / "archived_sessions" / "old.jsonl");
  auto archived = rebuild("abc", false);
  ASSERT_TRUE(archived.has_value()) << archived.error();
  EXPECT_TRUE(archived->has_value());
}

TEST_F(CodexCheckpointTest, SessionMetaDecidesWhetherTheRolloutBelongsToTheThread) {
  add_database("state_5.sqlite", kThread, rollout_);
  struct Case {
    std::string content;
    CodexCheckpointResult expected;
  };
  // Nothing is found for an empty file, another thread's id, an empty provider, or a first record
  // of another type even if it has the right id. Text that does not parse and a meta record cut
  // just before its newline are errors. An unfamiliar provider name is passed on as it is.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"{not json\n", std::unexpected(std::string(msg::kCodexMetaDamaged))},
      {meta("someone-else"), std::nullopt},
      {meta(kThread, ""), std::nullopt},
      {line(R"({"type":"response_item","payload":{"id":"019a-thread","model_provider":"x"}})"), std::nullopt},
      {meta().substr(0, meta().size() - 1), std::unexpected(std::string(msg::kCodexHistoryUnfinished))},
      {meta(kThread, "parvex"), CodexCheckpoint{"parvex", std::nullopt}},
  };
  for (const auto& c : cases) {
    write_rollout(c.content);
    EXPECT_EQ(rebuild("abc", false), c.expected) << c.content;
  }
}

TEST_F(CodexCheckpointTest, FirstCompactionRebuildsFromTheStartOfTheConversation) {
  add_database("state_5.sqlite", kThread, rollout_);
  // The event record must leave no item, the reasoning item must lose its id and encrypted
  // content, and "after" lies behind the checkpoint. The replacement list of the wanted compaction
  // is not used either, so "one" comes out once.
  write_rollout(meta() + user("one", "msg_1") +
                line(R"({"type":"response_item","payload":{"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"think"}],"encrypted_content":"opaque"}})") +
                line(R"({"type":"event_msg","payload":{"type":"token_count"}})") + user("two", "msg_2") +
                compacted(json::array{user_item("one"), encrypted_compaction("FIRST")}) + user("after", "msg_3"));

  auto rebuilt = rebuild(core::sha256_hex("FIRST"));
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  ASSERT_TRUE(rebuilt->has_value());
  EXPECT_EQ((*rebuilt)->model_provider, "openai");
  ASSERT_TRUE((*rebuilt)->context.has_value());
  const json::array expected = js(R"([
    {"type":"message","role":"user","content":"one"},
    {"type":"reasoning","summary":[{"type":"summary_text","text":"think"}]},
    {"type":"message","role":"user","content":"two"}])").as_array();
  // The context is copied into a JSON array so that both sides compare as JSON values, item by
  // item and in order.
  EXPECT_EQ(json::value(json::array((*rebuilt)->context->begin(), (*rebuilt)->context->end())), json::value(expected));
  for (const auto& item : *(*rebuilt)->context) EXPECT_FALSE(item.as_object().contains("id"));

  // The same question again is answered from the cached range.
  EXPECT_EQ(codex_checkpoint_cache_size_for_test(), 1u);
  // The answer must equal the first one in full, and the entry count stays at 1 because the
  // repeated question adds nothing.
  EXPECT_EQ(rebuild(core::sha256_hex("FIRST")), rebuilt);
  EXPECT_EQ(codex_checkpoint_cache_size_for_test(), 1u);
}

TEST_F(CodexCheckpointTest, LaterCompactionStartsFromThePreviousReplacement) {
  add_database("state_5.sqlite", kThread, rollout_);
  // The previous compaction is readable everywhere: its replacement is the base.
  write_rollout(meta() + user("old") + compacted(json::array{user_item("summary of old")}) + user("new", "msg_9") +
                compacted(json::array{encrypted_compaction("SECOND")}));
  // "old" is gone from the expected context because the earlier replacement stands for it; only
  // "new" was recorded between the two compactions.
  auto rebuilt = rebuild(core::sha256_hex("SECOND"));
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  ASSERT_TRUE(rebuilt->has_value() && (*rebuilt)->context);
  EXPECT_EQ(json::value(json::array((*rebuilt)->context->begin(), (*rebuilt)->context->end())),
            js(R"([{"type":"message","role":"user","content":"summary of old"},
                   {"type":"message","role":"user","content":"new"}])"));

  // A compaction that kept only a summary message gives that message as the base.
  write_rollout(meta() + user("old") + line(R"({"type":"compacted","payload":{"message":"the summary"}})") +
                user("new") + compacted(json::array{encrypted_compaction("THIRD")}));
  // The base built from a message is a user item without a type field, unlike the recorded message
  // that follows it.
  rebuilt = rebuild(core::sha256_hex("THIRD"));
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  ASSERT_TRUE(rebuilt->has_value() && (*rebuilt)->context);
  EXPECT_EQ(json::value(json::array((*rebuilt)->context->begin(), (*rebuilt)->context->end())),
            js(R"([{"role":"user","content":"the summary"},{"type":"message","role":"user","content":"new"}])"));

  // The previous compaction is itself encrypted: the plain history since the
  // start still stands for it, and the context runs on from there.
  write_rollout(meta() + user("old") + compacted(json::array{encrypted_compaction("EARLIER")}) + user("new") +
                compacted(json::array{encrypted_compaction("FOURTH")}));
  rebuilt = rebuild(core::sha256_hex("FOURTH"));
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  ASSERT_TRUE(rebuilt->has_value() && (*rebuilt)->context);
  // The two items are "old" and "new". The encrypted compaction between them cannot serve as a
  // base and adds no item of its own.
  EXPECT_EQ((*rebuilt)->context->size(), 2u);
}

// Here the rollout belongs to the thread but no context can be given. That is a success with an
// empty context, so the caller still learns the provider.
TEST_F(CodexCheckpointTest, UnreadableOrMissingCheckpointsGiveTheProviderOnly) {
  add_database("state_5.sqlite", kThread, rollout_);
  struct Case {
    const char* name;
    std::string content;
  };
  // In the first case nothing readable precedes the foreign compaction, so no plain history can
  // stand in for it. In the last one the range before the checkpoint holds no items, and that
  // counts as no context instead of an empty list.
  const std::vector<Case> cases = {
      {"conversation starts from another service's compaction",
       meta() + compacted(json::array{encrypted_compaction("FOREIGN")}) + user("next") +
           compacted(json::array{encrypted_compaction("MINE")})},
      {"history carries another service's compaction item",
       meta() + user("one") + line(R"({"type":"response_item","payload":{"type":"compaction","encrypted_content":"X"}})") +
           compacted(json::array{encrypted_compaction("MINE")})},
      {"no line carries the hash", meta() + user("one") + compacted(json::array{encrypted_compaction("OTHER")})},
      {"nothing before the checkpoint", meta() + compacted(json::array{encrypted_compaction("MINE")})},
  };
  for (const auto& c : cases) {
    // All cases ask for the same hash, so an entry left by the previous content must not be there
    // to answer.
    clear_codex_checkpoint_cache_for_test();
    write_rollout(c.content);
    EXPECT_EQ(rebuild(core::sha256_hex("MINE")), CodexCheckpointResult(CodexCheckpoint{"openai", std::nullopt}))
        << c.name;
  }
}

TEST_F(CodexCheckpointTest, DamagedOrUnfinishedHistoryFails) {
  add_database("state_5.sqlite", kThread, rollout_);
  const std::string hash = core::sha256_hex("MINE");
  const std::string checkpoint = compacted(json::array{encrypted_compaction("MINE")});
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  };
  // The first case has no checkpoint at all: an unfinished last line is reported ahead of a
  // missing hash. The damaged record does end in a newline, so it is complete but does not parse.
  // The third passes on the sanitizer's own text.
  const std::vector<Case> cases = {
      {"last line still being written", meta() + user("one") + "{\"type\":\"response_it", msg::kCodexHistoryUnfinished},
      {"damaged record inside the context", meta() + user("one") + "{oops\n" + checkpoint, msg::kCodexRecordDamaged},
      {"refused item", meta() + line(R"({"type":"response_item","payload":{"type":"refuse"}})") + checkpoint,
       "refused item"},
  };
  for (const auto& c : cases) {
    clear_codex_checkpoint_cache_for_test();
    write_rollout(c.content);
    EXPECT_EQ(rebuild(hash), CodexCheckpointResult(std::unexpected(c.message))) << c.name;
  }
  // A damaged line after the checkpoint is outside the context and harmless.
  clear_codex_checkpoint_cache_for_test();
  write_rollout(meta() + user("one") + checkpoint + "{oops\n");
  auto rebuilt = rebuild(hash);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  EXPECT_TRUE(rebuilt->has_value() && (*rebuilt)->context);
}

TEST_F(CodexCheckpointTest, OversizedContextFailsInsteadOfTruncating) {
  add_database("state_5.sqlite", kThread, rollout_);
  const std::string checkpoint = compacted(json::array{encrypted_compaction("MINE")});
  std::string content = meta();
  // Nine messages of 1,048,576 letters each make 9,437,184 bytes of text. Every single record
  // stays under the line limit, so it is the sum that gets refused.
  for (int i = 0; i < 9; ++i) content += user(std::string(1024 * 1024, 'a' + i));
  write_rollout(content + checkpoint);
  EXPECT_EQ(rebuild(core::sha256_hex("MINE")),
            CodexCheckpointResult(std::unexpected(std::string(msg::kCodexContextTooLarge))));

  // One record over 16 MiB inside the range.
  clear_codex_checkpoint_cache_for_test();
  // The text alone fills the limit, and the JSON around it pushes the record over. The range would
  // lack a turn if the record were skipped, so the rebuild fails.
  write_rollout(meta() + user(std::string(kMaxHistoryLineBytes, 'z')) + checkpoint);
  EXPECT_EQ(rebuild(core::sha256_hex("MINE")),
            CodexCheckpointResult(std::unexpected(std::string(msg::kCodexRecordTooLarge))));
}

TEST_F(CodexCheckpointTest, HistoryChangingDuringTheRebuildIsRefused) {
  add_database("state_5.sqlite", kThread, rollout_);
  write_rollout(meta() + user("one") + compacted(json::array{encrypted_compaction("MINE")}));
  // The client appends a turn while the rollout is being read.
  const fs::path rollout = rollout_;
  // The rebuild calls the sanitizer while it is at work, which makes it a handy place to change
  // the file in the middle of a run.
  const ReplaySanitizer appending = [&rollout](const json::value& items) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file has grown before the sanitizer returns.
    std::ofstream(rollout, std::ios::app) << user("more");
    return sanitize_for_test(items);
  };
  EXPECT_EQ(rebuild(core::sha256_hex("MINE"), true, appending),
            CodexCheckpointResult(std::unexpected(std::string(msg::kCodexHistoryChanging))));
  // The next continuation sees the grown file as it now stands, under a fresh cache entry.
  auto rebuilt = rebuild(core::sha256_hex("MINE"));
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  EXPECT_TRUE(rebuilt->has_value() && (*rebuilt)->context);
  // One entry after two calls: the refused attempt has left none beside the one for the grown
  // file.
  EXPECT_EQ(codex_checkpoint_cache_size_for_test(), 1u);
}

TEST_F(CodexCheckpointTest, CacheKeepsTheNewestEntries) {
  add_database("state_5.sqlite", kThread, rollout_);
  write_rollout(meta() + user("one") + compacted(json::array{encrypted_compaction("MINE")}));
  // None of these 40 hashes occurs in the rollout, so lookups without a context take up entries as
  // well. The limit must not exceed 40, or the count below could not reach it.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(rebuild(core::sha256_hex("hash " + std::to_string(i))).has_value());
  EXPECT_EQ(codex_checkpoint_cache_size_for_test(), kCheckpointCacheEntries);
}

TEST_F(CodexCheckpointTest, NothingInTheClientFolderIsWrittenOrCreated) {
  add_database("state_5.sqlite", kThread, rollout_);
  write_rollout(meta() + user("one") + compacted(json::array{encrypted_compaction("MINE")}));
  // Taken once the database is closed. Opening a WAL database in the usual way creates log and
  // shared-memory files beside it, and the comparison would show them.
  const auto before = listing(home_);
  ASSERT_TRUE(rebuild(core::sha256_hex("MINE")).has_value());
  EXPECT_EQ(listing(home_), before);

  // While the client holds its database open in WAL mode, its latest rows are
  // read from the log without touching anything.
  sqlite3* client = nullptr;
  ASSERT_EQ(sqlite3_open_v2((home_ / "state_5.sqlite").c_str(), &client, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The new path sits in the log while this connection stays open; the database file itself still
  // holds the old one.
  run_sql(client, "UPDATE threads SET rollout_path = '" + (home_ / "sessions" / "moved.jsonl").string() + "'");
  // After the rename the old path leads nowhere, so a rebuilt context proves that the row was read
  // from the log.
  fs::rename(rollout_, home_ / "sessions" / "moved.jsonl");
  const auto during = listing(home_);
  auto moved = rebuild(core::sha256_hex("MINE"));
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_TRUE(moved->has_value() && (*moved)->context);
  EXPECT_EQ(listing(home_), during);
  // Closed only after the comparison, since closing the last connection folds the log into the
  // database and deletes it.
  sqlite3_close_v2(client);
}

TEST(HistoryLineTest, ReadsLinesAcrossBufferBoundaries) {
  const std::string long_line = std::string(20'000, 'l') + "\n";
  // The lines start at offsets 0, 2 and 3: "a" with its newline takes two bytes, the blank line
  // one. The long line has 20,001 bytes, and "tail" has no newline.
  std::istringstream in("a\n\n" + long_line + "tail");
  HistoryReader reader(in);
  std::string line;
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  while (true) {
    // The position is taken before the read, so it is the offset of the line about to be returned,
    // the value seek needs to come back to it.
    const std::uint64_t start = reader.position();
    auto read = read_history_line(reader, line);
    if (!read) {
      EXPECT_EQ(read.error(), msg::kCodexHistoryUnfinished);
      break;
    }
    ASSERT_EQ(*read, HistoryLine::more);
    seen.emplace_back(line, start);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("a\n"), std::uint64_t{0}));
  EXPECT_EQ(seen[1], std::make_pair(std::string("\n"), std::uint64_t{2}));
  EXPECT_EQ(seen[2], std::make_pair(long_line, std::uint64_t{3}));

  // The reader has already run into the end of the stream; seeking must make it usable again and
  // drop what it had buffered.
  ASSERT_TRUE(reader.seek(3).has_value());
  ASSERT_EQ(read_history_line(reader, line), HistoryLine::more);
  EXPECT_EQ(line, long_line);
}

TEST(HistoryLineTest, OverlongLinesAreDroppedAndEndIsClean) {
  // With its newline the first line is one byte longer than the limit.
  std::istringstream in(std::string(kMaxHistoryLineBytes, 'x') + "\nnext\n");
  HistoryReader reader(in);
  std::string line;
  ASSERT_EQ(read_history_line(reader, line), HistoryLine::more);
  // An empty string marks a dropped line. It cannot be mistaken for a blank one, which is returned
  // as a lone newline, and the reader already stands at the next line.
  EXPECT_TRUE(line.empty());
  ASSERT_EQ(read_history_line(reader, line), HistoryLine::more);
  EXPECT_EQ(line, "next\n");
  EXPECT_EQ(read_history_line(reader, line), HistoryLine::end);

  // Without a newline the overlong text is an error and not a dropped line, because the writer may
  // still be adding to it.
  std::istringstream unfinished(std::string(kMaxHistoryLineBytes + 10, 'x'));
  HistoryReader cut(unfinished);
  auto read = read_history_line(cut, line);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), msg::kCodexHistoryUnfinished);
}

TEST(CompactedReplacementTest, ChoosesReplacementHistoryOrMessage) {
  struct Case {
    const char* payload;
    std::optional<const char*> expected;  // JSON array text
  };
  // A non-empty list wins over the message. An encrypted compaction spoils the whole list although
  // the item beside it would survive, and an empty list does not fall back to the message. Null
  // counts as no list, so the message is used if it is a non-empty string.
  const std::vector<Case> cases = {
      {R"({"replacement_history":[{"type":"message","role":"user","content":"kept"}],"message":"unused"})",
       R"([{"type":"message","role":"user","content":"kept"}])"},
      {R"({"replacement_history":[{"type":"compaction","encrypted_content":"E"},{"role":"user","content":"x"}]})",
       std::nullopt},
      {R"({"replacement_history":[],"message":"unused"})", std::nullopt},
      {R"({"replacement_history":null,"message":"summary"})", R"([{"role":"user","content":"summary"}])"},
      {R"({"message":""})", std::nullopt},
      {R"({"message":7})", std::nullopt},
      {R"("not an object")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto items = compacted_replacement_items(js(c.payload), sanitize_for_test);
    ASSERT_TRUE(items.has_value()) << c.payload;
    // No expected text means success without a usable base, which is different from the error
    // checked after the loop.
    if (!c.expected) {
      EXPECT_FALSE(items->has_value()) << c.payload;
      continue;
    }
    ASSERT_TRUE(items->has_value()) << c.payload;
    EXPECT_EQ(json::value(json::array((*items)->begin(), (*items)->end())), js(*c.expected)) << c.payload;
  }
  EXPECT_EQ(compacted_replacement_items(js(R"({"replacement_history":[{"type":"refuse"}]})"), sanitize_for_test)
                .error(),
            "refused item");
}

}  // namespace
}  // namespace qv::traces
