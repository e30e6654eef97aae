// The pieces of the data-folder relocation that decide on their own: the name of a
// copy's temporary, the rewrite of the trace index's session paths, the walk of a
// source folder, and the two progress sinks with their throttling.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "operations/messages.hpp"
#include "operations/storage_migration.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace qv::operations {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The tests call the relocation's functions directly, without a dispatcher or a running core. The
// process id and the current time go in as arguments, so neither the temporary's name nor the
// throttling depends on the real clock or process. The folder tests build a small tree in a
// temporary directory and change it step by step, so each later expectation rests on what the
// earlier steps left. The progress tests follow one path: counters become a percent, the percent
// becomes a snapshot, and a sink decides whether that snapshot is kept or sent.
TEST(StorageMigration, TemporaryReplacesTheExtensionWithTheProcessId) {
  struct Case {
    const char* destination;
    const char* temporary;
  };
  // Only the last extension is replaced, so "upstream-errors.previous.jsonl" keeps ".previous". A
  // leading dot does not start an extension, so ".hidden" stays whole, just as README does.
  const Case cases[] = {
      {"/d/traces/index.json", "/d/traces/index.storage-4242.tmp"},
      {"/d/logs/upstream-errors.previous.jsonl", "/d/logs/upstream-errors.previous.storage-4242.tmp"},
      {"/d/logs/README", "/d/logs/README.storage-4242.tmp"},
      {"/d/logs/.hidden", "/d/logs/.hidden.storage-4242.tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(migration_temp_path(c.destination, 4242), fs::path(c.temporary)) << c.destination;
  }
}

TEST(StorageMigration, IndexRewriteMovesOnlySessionsBelowTheTraceFolder) {
  const json::object index{
      {"version", 1},
      {"sessions", json::array{json::object{{"id", "a"}, {"jsonlPath", "/data/traces/session-a.jsonl"}},
                               json::object{{"id", "b"}, {"jsonlPath", "/elsewhere/session-b.jsonl"}},
                               json::object{{"id", "c"}, {"jsonlPath", "/data/traces//nested/session-c.jsonl"}},
                               json::object{{"id", "d"}}}}};
  // The source prefix ends in a slash here and session c has a doubled one. Both must be
  // normalised, or the new path would lose or double a separator.
  auto rewritten = rewrite_index_paths(core::write_json(index), "/data/traces/", "/dest/traces");
  ASSERT_TRUE(rewritten) << rewritten.error();
  auto parsed = core::parse_json(*rewritten);
  ASSERT_TRUE(parsed);
  const json::array& sessions = parsed->at("sessions").as_array();
  EXPECT_EQ(core::json_str(sessions[0], "jsonlPath"), "/dest/traces/session-a.jsonl");
  EXPECT_EQ(core::json_str(sessions[1], "jsonlPath"), "/elsewhere/session-b.jsonl");
  EXPECT_EQ(core::json_str(sessions[2], "jsonlPath"), "/dest/traces/nested/session-c.jsonl");
  // A session without a path must not gain one through the rewrite.
  EXPECT_EQ(core::member(sessions[3], "jsonlPath"), nullptr);
  // Written again in the pretty form.
  EXPECT_EQ(*rewritten, core::write_json(*parsed, core::JsonStyle::pretty));
}

TEST(StorageMigration, IndexRewriteRefusesDamagedIndexesAndPathsThatClimb) {
  struct Case {
    std::string index;
    std::string message;  // empty: the JSON reader's own text
  };
  // A "." component is refused like "..", although it stays inside the folder. The folder's own
  // path is refused too, because no file name is left below it. The last case is cut off in the
  // middle of the array, so it fails in parsing.
  const std::vector<Case> cases = {
      {R"({"version":1})", msg::kMigrationIndexDamaged},
      {R"({"sessions":{}})", msg::kMigrationIndexDamaged},
      {R"({"sessions":[{"jsonlPath":"/data/traces/../secret.jsonl"}]})", msg::kMigrationIndexPathInvalid},
      {R"({"sessions":[{"jsonlPath":"/data/traces/./a.jsonl"}]})", msg::kMigrationIndexPathInvalid},
      {R"({"sessions":[{"jsonlPath":"/data/traces"}]})", msg::kMigrationIndexPathInvalid},
      {R"({"sessions":[)", ""},
  };
  for (const auto& c : cases) {
    auto rewritten = rewrite_index_paths(c.index, "/data/traces", "/dest/traces");
    ASSERT_FALSE(rewritten) << c.index;
    if (!c.message.empty()) EXPECT_EQ(rewritten.error(), c.message) << c.index;
    else EXPECT_FALSE(rewritten.error().empty());
  }
}

TEST(StorageMigration, SourceFoldersWithLinksOrSpecialEntriesAreRefused) {
  test::TempDir dir;
  const fs::path root = dir / "traces";
  fs::create_directories(root / "a" / "b");
  test::write_text(root / "a" / "b" / "deep.jsonl", "x");
  test::write_text(root / "top.jsonl", "y");
  std::vector<fs::path> files;
  // The walk goes into subfolders but lists files only: deep.jsonl and top.jsonl make two, while
  // "a" and "b" are not counted.
  ASSERT_TRUE(collect_data_files(root, files));
  EXPECT_EQ(files.size(), 2u);
  std::vector<fs::path> none;
  // A source folder that does not exist is a success with nothing to move, not an error.
  EXPECT_TRUE(collect_data_files(dir / "missing", none));
  EXPECT_TRUE(none.empty());

  // The link's target is never created, so the refusal has to come from the entry itself and not
  // from following it.
  fs::create_symlink(dir / "elsewhere", root / "a" / "link");
  auto linked = collect_data_files(root, files);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), msg::kDataFolderRedirect);
  // The link has to go first, so that the next refusal can only be caused by the pipe.
  fs::remove(root / "a" / "link");

  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  auto piped = collect_data_files(root, files);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error(), msg::kDataFolderRedirect);
}

TEST(StorageMigration, PruneRemovesOnlyFoldersLeftEmpty) {
  test::TempDir dir;
  const fs::path root = dir / "logs";
  fs::create_directories(root / "empty" / "deeper");
  fs::create_directories(root / "kept");
  test::write_text(root / "kept" / "file", "x");
  // "deeper" has to be removed before "empty" counts as empty, so the pruning works from the
  // bottom up.
  prune_empty_dirs(root);
  EXPECT_FALSE(fs::exists(root / "empty"));
  EXPECT_TRUE(fs::exists(root / "kept" / "file"));
  fs::remove(root / "kept" / "file");
  // With its last file gone, "kept" is removed and then the root itself, which is not spared.
  prune_empty_dirs(root);
  EXPECT_FALSE(fs::exists(root));
}

json::object merging(std::uint64_t percent) {
  return json::object{{"phase", "merging"}, {"percent", percent}};
}

TEST(StorageMigration, EventSinkSendsAtMostOneSnapshotPer100MsButAlwaysTheFinalOne) {
  test::FakeShell shell;
  const auto start = std::chrono::steady_clock::now();
  auto last_sent = start;
  // Nothing in the first 100 ms of the run.
  EXPECT_FALSE(emit_storage_migration_progress(last_sent, shell, merging(1), start + 50ms));
  // The limit is inclusive: exactly 100 ms is enough. It also shows that the refused call at 50 ms
  // left last_sent alone, since otherwise only 50 ms would have passed.
  EXPECT_TRUE(emit_storage_migration_progress(last_sent, shell, merging(2), start + 100ms));
  // Two snapshots 50 ms apart: only the first goes out.
  EXPECT_FALSE(emit_storage_migration_progress(last_sent, shell, merging(3), start + 150ms));
  EXPECT_TRUE(emit_storage_migration_progress(last_sent, shell, merging(4), start + 250ms));
  // The final one 1 ms after the previous event still goes out.
  const json::object complete{{"phase", "complete"}, {"percent", 100}};
  EXPECT_TRUE(emit_storage_migration_progress(last_sent, shell, complete, start + 251ms));
  ASSERT_EQ(shell.events.size(), 3u);
  for (const auto& [name, payload] : shell.events) EXPECT_EQ(name, kStorageProgressEvent);
  EXPECT_EQ(shell.events[0].second, json::value(merging(2)));
  EXPECT_EQ(shell.events[2].second, json::value(complete));
}

TEST(StorageMigration, ListSinkKeepsASnapshotOnlyWhenItsPercentChanges) {
  json::array list;
  ListProgressSink sink(list);
  // The first 0 is kept although it equals a fresh counter, so "nothing delivered yet" must differ
  // from "last percent was 0".
  for (std::uint64_t percent : {0, 0, 0, 1, 1, 2, 99, 99}) sink.deliver(merging(percent));
  sink.deliver(json::object{{"phase", "complete"}, {"percent", 100}});
  ASSERT_EQ(list.size(), 5u);
  std::vector<std::int64_t> kept;
  for (const auto& snapshot : list) kept.push_back(snapshot.at("percent").to_number<std::int64_t>());
  EXPECT_EQ(kept, (std::vector<std::int64_t>{0, 1, 2, 99, 100}));
}

TEST(StorageMigration, PercentStaysBelowOneHundredUntilTheEnd) {
  json::array list;
  ListProgressSink sink(list);
  MigrationCounters counters;
  emit_migration_progress(counters, 10, sink);
  EXPECT_EQ(list.back().at("percent"), json::value(std::uint64_t{0}));  // nothing to count against
  counters.total_bytes = 100;
  // 200 bytes against a total of 100 would exceed 100 percent. It is held at 99, because 100
  // belongs to the final snapshot.
  emit_migration_progress(counters, 200, sink);
  EXPECT_EQ(list.back().at("percent"), json::value(std::uint64_t{99}));
  // A product past 2^64 saturates instead of wrapping to a small percent.
  counters.processed_bytes = 0;
  counters.total_bytes = std::numeric_limits<std::uint64_t>::max();
  // Half of the maximum times 100 does not fit in 64 bits. Saturated to 2^64-1 and divided by the
  // total of 2^64-1 it gives 1, whereas a wrapped product would be 2^64-100 and give 0.
  emit_migration_progress(counters, std::numeric_limits<std::uint64_t>::max() / 2, sink);
  EXPECT_EQ(list.back().at("percent"), json::value(std::uint64_t{1}));
}

}  // namespace
}  // namespace qv::operations
