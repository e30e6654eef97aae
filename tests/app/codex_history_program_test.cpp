// The program's own core state carries the Codex session-history service, so the
// Codex enhancement settings reach the real routine over the isolated Codex home.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/vorna.hpp"
#include "support/file_holder.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

// Session files are moved to the program's provider and back, and their bytes are compared at both
// ends. Migrating rewrites the first line of a file so that its payload names qel_vask as
// model_provider, while history-ledger.json keeps track of what a restore has to put back. The
// first test calls the service directly on the core state; the others reach it by sending
// updateCodexEnhancements to a running program. The last one covers a file that another process
// has open during the migration.
TEST(CodexHistoryProgram, TheCoreStateCarriesTheSessionHistoryService) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  auto app = App::open(root, core::CommandLine({"qel-vask", "--vorna-root", root.string(), "--rpc"}));
  ASSERT_TRUE(app) << app.error();
  const fs::path session = root / "codex" / "sessions" / "rollout.jsonl";
  fs::create_directories(session.parent_path());
  const std::string rest = "{\"type\":\"response_item\"}\n";
  test::write_text(session, "{\"payload\":{\"id\":\"a\"},\"type\":\"session_meta\"}\n" + rest);

  (*app)->core()->with([&](core::Vorna& state) {
    // A failed ASSERT in this lambda leaves the lambda, not the test, so the file checks after it
    // still run and may report further failures.
    ASSERT_TRUE(state.codex_session_history);
    auto migrated = state.codex_session_history(state, core::HistoryMove::migrate);
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(core::as_count(core::member(*migrated, "migratedJsonlFiles")), 1u);
  });
  // The first line had no provider, so one is added at the end of its payload. The second line
  // must keep its bytes.
  EXPECT_EQ(test::read_text(session),
            "{\"payload\":{\"id\":\"a\",\"model_provider\":\"qel_vask\"},\"type\":\"session_meta\"}\n" + rest);
  EXPECT_TRUE(fs::exists(root / "history-ledger.json"));

  (*app)->core()->with([&](core::Vorna& state) {
    auto restored = state.codex_session_history(state, core::HistoryMove::restore);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(core::as_count(core::member(*restored, "restoredJsonlFiles")), 1u);
  });
  EXPECT_EQ(test::read_text(session), "{\"payload\":{\"id\":\"a\"},\"type\":\"session_meta\"}\n" + rest);
  // With nothing left to restore, the ledger is removed as well.
  EXPECT_FALSE(fs::exists(root / "history-ledger.json"));
}

// The Codex enhancement settings move the sessions through the running program:
// the answer carries the counters, the client's bytes after each first line stay
// as they were, and the restore puts both kinds of first line back exactly.
TEST(CodexHistoryProgram, EnhancementSettingsMoveTheSessionsAndBack) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, "http://127.0.0.1:9/v1", "sk-real-key"), "");
  // The files lie two folders below sessions, so the migration has to descend into subfolders to
  // count both of them.
  const fs::path sessions = root / "codex" / "sessions" / "2026" / "12";
  fs::create_directories(sessions);
  const std::string rest = "{\"type\":\"response_item\",\"payload\":{\"text\":\"hi\"}}\n";
  const std::string bare = "{\"payload\":{\"id\":\"a\"},\"type\":\"session_meta\"}\n";
  const std::string openai = "{\"payload\":{\"id\":\"b\",\"model_provider\":\"openai\"},\"type\":\"session_meta\"}\n";
  test::write_text(sessions / "rollout-a.jsonl", bare + rest);
  test::write_text(sessions / "rollout-b.jsonl", openai + rest);

  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"});
  const boost::json::value moved = test::ask(program, "updateCodexEnhancements",
                                             R"([{"unifySessionHistory":true,"migrateExisting":true}])");
  const boost::json::value& history = core::member_or_null(core::member_or_null(moved, "result"), "history");
  ASSERT_TRUE(history.is_object()) << core::write_json(moved);
  EXPECT_EQ(core::as_count(core::member(history, "migratedJsonlFiles")), 2u);
  for (const char* name : {"rollout-a.jsonl", "rollout-b.jsonl"}) {
    const std::string text = test::read_text(sessions / name);
    EXPECT_NE(text.find("\"model_provider\":\"qel_vask\""), std::string::npos) << text;
    // The first line must still end with its closing brace and a newline, directly followed by the
    // old remainder. A lost or doubled line break would fail here.
    EXPECT_TRUE(text.ends_with("}\n" + rest)) << text;
  }
  EXPECT_TRUE(fs::exists(root / "history-ledger.json"));

  const boost::json::value restored = test::ask(program, "updateCodexEnhancements",
                                                R"([{"unifySessionHistory":false,"restoreExisting":true}])");
  const boost::json::value& result = core::member_or_null(restored, "result");
  ASSERT_TRUE(core::member_or_null(result, "history").is_object()) << core::write_json(restored);
  // Whole files are compared: the first gets back a line without any provider, the second its
  // openai one.
  EXPECT_EQ(test::read_text(sessions / "rollout-a.jsonl"), bare + rest);
  EXPECT_EQ(test::read_text(sessions / "rollout-b.jsonl"), openai + rest);
  EXPECT_FALSE(fs::exists(root / "history-ledger.json"));
  const boost::json::value state = test::ask(program, "getCodexEnhancements", "[]");
  EXPECT_EQ(core::member_or_null(core::member_or_null(state, "result"), "historyRestorePending"), boost::json::value(false))
      << core::write_json(state);
}

// A session file the client holds open is left as it is but stays on record with
// the first line it had, so a restore reports it as left behind instead of
// forgetting it.
TEST(CodexHistoryProgram, ASessionFileTheClientHoldsStaysOnRecord) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, "http://127.0.0.1:9/v1", "sk-real-key"), "");
  const fs::path session = root / "codex" / "sessions" / "rollout.jsonl";
  fs::create_directories(session.parent_path());
  const std::string first = "{\"payload\":{\"id\":\"b\",\"model_provider\":\"openai\"},\"type\":\"session_meta\"}\n";
  const std::string whole = first + "{\"type\":\"response_item\"}\n";
  test::write_text(session, whole);

  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"});
  // The return type is deduced as a value, so the history is copied out. That is needed because
  // the callers pass a temporary answer, and a reference into it would dangle.
  auto history_of = [](const boost::json::value& answer) {
    const boost::json::value& history = core::member_or_null(core::member_or_null(answer, "result"), "history");
    EXPECT_TRUE(history.is_object()) << core::write_json(answer);
    return history;
  };
  {
    // The child keeps the file open for reading and appending until this block ends, which spans
    // the whole migration request.
    test::FileHeldByChild client(session, O_RDWR | O_APPEND);
    const boost::json::value history = history_of(test::ask(
        program, "updateCodexEnhancements", R"([{"unifySessionHistory":true,"migrateExisting":true}])"));
    EXPECT_EQ(core::as_count(core::member(history, "migratedJsonlFiles")), 0u);
    EXPECT_EQ(core::as_count(core::member(history, "skippedLockedJsonlFiles")), 1u);
  }
  EXPECT_EQ(test::read_text(session), whole);
  auto ledger = core::parse_json(test::read_text(root / "history-ledger.json"));
  ASSERT_TRUE(ledger);
  // The ledger key is the path relative to the codex folder, and the stored line includes its
  // newline. The file is recorded although the migration did not change it.
  EXPECT_EQ(core::write_json(core::member_or_null(*ledger, "files")),
            core::write_json(boost::json::object{{"sessions/rollout.jsonl", boost::json::object{{"line", first}}}}));

  const boost::json::value history = history_of(test::ask(
      program, "updateCodexEnhancements", R"([{"unifySessionHistory":false,"restoreExisting":true}])"));
  // The holder went out of scope before this request, yet the file still counts as 1 left behind
  // and the restore stays pending, as the next check shows.
  EXPECT_EQ(core::as_count(core::member(history, "skippedLockedJsonlFiles")), 1u);
  const boost::json::value state = test::ask(program, "getCodexEnhancements", "[]");
  EXPECT_EQ(core::member_or_null(core::member_or_null(state, "result"), "historyRestorePending"), boost::json::value(true))
      << core::write_json(state);
  EXPECT_EQ(test::read_text(session), whole);
  EXPECT_EQ(program.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::app
