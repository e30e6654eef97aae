// The data-folder relocation as the real program runs it in isolated line mode:
// the trial relocation of traces, logs and the legacy folder end to end, its
// refusals that leave every file as it was and no temporary behind, and the
// relocation operation's answers while a reply streams and when this program has
// no installation folder.

#include <sys/stat.h>

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "operations/messages.hpp"
#include "support/dashboard_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::read_text;
using test::RunningProgram;
using test::write_text;

// Used for the file, for its index entry and for the path expected after the move, so the three
// cannot drift apart.
constexpr const char* kSession = "session-0123456789abcdef01234567.jsonl";

bool ok(const json::value& reply) { return core::is_true(core::member(reply, "ok")); }
using test::error_of;
using test::result_of;

// Every file below `root` with its content; links are listed as links.
std::map<std::string, std::string> contents_below(const fs::path& root) {
  // Sorted by path, so two snapshots can be compared directly and a difference in name or content
  // shows as inequality.
  std::map<std::string, std::string> files;
  // Looks at the entry itself instead of following a link, and a folder that does not exist gives
  // an empty map.
  if (!fs::exists(fs::symlink_status(root))) return files;
  // The iterator does not go into linked folders by default, so a link cannot lead it out of the
  // tree.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    const std::string name = fs::relative(it->path(), root).string();
    // Links are tested first and recorded by their target without being read. Pipes and folders
    // match neither branch: opening a pipe to read it could block the test.
    if (fs::is_symlink(status)) files[name] = "link to " + fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(status)) files[name] = read_text(it->path());
  }
  return files;
}

// Collects the paths of leftover files by name pattern. An empty list means a relocation, finished
// or refused, has tidied up after itself.
std::vector<std::string> temporaries_below(const fs::path& root) {
  std::vector<std::string> found;
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".storage-") != std::string::npos || name.ends_with(".tmp")) found.push_back(entry.path().string());
  }
  return found;
}

// Gives each test a data folder made by a real first run, a seeding step for the three folders
// that move, and helpers that ask the running program for a trial relocation.
class StorageProgram : public ::testing::Test {
 protected:
  // Done here and not in a constructor because a failed ASSERT must be able to stop the test
  // before its body runs.
  void SetUp() override {
    root = dir / "run";
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                   R"({"method":"getState","args":[]})" "\n");
    ASSERT_EQ(first.exit_code, 0) << first.err;
  }

  // A trace folder with one session and its index, a log file large enough for
  // many 64 KiB reads, and a nested legacy folder.
  void seed() {
    // Existing folders are accepted, so this can be called again once a test has emptied the root.
    fs::create_directories(root / "traces");
    fs::create_directories(root / "logs");
    write_text(root / "traces" / kSession, "{\"id\":\"t1\"}\n");
    // One entry points into the trace folder and one elsewhere. Moving must rewrite the first path
    // and leave the second as it is.
    const json::object index{
        {"version", 1},
        {"sessions", json::array{json::object{{"id", "s1"}, {"jsonlPath", (root / "traces" / kSession).string()}},
                                 json::object{{"id", "outside"}, {"jsonlPath", "/elsewhere/session.jsonl"}}}}};
    write_text(root / "traces" / "index.json", core::write_json(index, core::JsonStyle::pretty));
    // The size is 3,145,745 bytes: 48 full reads of 64 KiB and a rest of 17, so the last, short
    // read is covered too.
    write_text(root / "logs" / "upstream-errors.jsonl", std::string(3 * 1024 * 1024 + 17, 'e'));
    fs::create_directories(root / "legacy-data-backup" / "old");
    write_text(root / "legacy-data-backup" / "old" / "notes.json", "{}");
  }

  RunningProgram start() { return RunningProgram(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}); }

  // The destination goes through the JSON writer, so characters in the path that need escaping
  // cannot break the request.
  json::value trial(RunningProgram& program, const fs::path& destination) {
    const std::string args = core::write_json(json::array{json::object{{"destination", destination.string()}}});
    return test::ask(program, "smokeStorageMigration", args);
  }

  // The folder the program's trace store works on now.
  std::string store_root(RunningProgram& program) {
    // Asks the program itself, because the settings file could name a new folder while the open
    // store still works on the old one.
    return core::json_str(result_of(test::ask(program, "inspectTraceIndexRepair", "[]")), "rootPath");
  }

  test::TempDir dir;
  fs::path root;
};

// Moves the seeded folders once and checks the result, the progress, the settings and the files.
// It then repeats the request in the same program, which must find nothing left to do.
TEST_F(StorageProgram, TrialMovesTracesLogsAndLegacyDataAndASecondRunMovesNothing) {
  seed();
  const fs::path dest = root / "dest";
  // The program's own files in the trace folder (its writer lock) move as well.
  std::int64_t files = 0;
  // Counted from the disk rather than written as a number, because the fixture's first run may
  // have left files beside the four seeded ones.
  for (const char* folder : {"traces", "logs", "legacy-data-backup"}) {
    files += static_cast<std::int64_t>(contents_below(root / folder).size());
  }
  RunningProgram program = start();
  const json::value moved = trial(program, dest);
  ASSERT_TRUE(ok(moved)) << core::write_json(moved);
  const json::value& state = result_of(moved);

  const json::value result = core::member_or_null(state, "storageMigrationResult");
  // Compared as a whole object, so an extra member, a wrong count or a pending cleanup would each
  // fail.
  EXPECT_EQ(result, json::value(json::object{{"cleanupPending", 0}, {"destination", dest.string()}, {"files", files}}));
  // The file must hold the same result in the same compact form, byte for byte.
  EXPECT_EQ(read_text(root / "storage-migration-result.json"), core::write_json(result));

  // One snapshot per percent, the last one complete.
  const json::array* progress = core::as_array(core::member(state, "migrationProgress"));
  ASSERT_NE(progress, nullptr);
  ASSERT_GE(progress->size(), 2u);
  // At most one snapshot for each of 0 to 99 percent, plus the closing one, makes 101.
  EXPECT_LE(progress->size(), 101u);
  std::set<std::int64_t> seen;
  // Stops before the last snapshot, which is checked on its own below.
  for (std::size_t i = 0; i + 1 < progress->size(); ++i) {
    EXPECT_EQ(core::json_str((*progress)[i], "phase"), "merging");
    const std::int64_t percent = (*progress)[i].at("percent").to_number<std::int64_t>();
    // While merging, progress stays at 99 at most, so 100 is kept for the moment the move is
    // complete.
    EXPECT_LE(percent, 99);
    // insert reports false in `second` for a value already in the set, so a percentage recorded
    // twice fails.
    EXPECT_TRUE(seen.insert(percent).second) << "percent " << percent << " kept twice";
  }
  const json::value& last = progress->back();
  EXPECT_EQ(core::json_str(last, "phase"), "complete");
  EXPECT_EQ(last.at("percent"), json::value(100));
  // The closing snapshot has to account for every byte, not only show 100 percent.
  EXPECT_EQ(last.at("processedBytes"), last.at("totalBytes"));
  EXPECT_EQ(last.at("completedFiles"), json::value(files));

  // The settings and the open store name the new places; the sources are gone.
  auto settings = core::parse_json(read_text(root / "settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(core::json_str(*settings, "traceRoot"), (dest / "traces").string());
  EXPECT_EQ(core::json_str(*settings, "logRoot"), (dest / "logs").string());
  EXPECT_EQ(core::json_str(*settings, "bulkStorageInstallRoot"), dest.string());
  // The open store has changed over without a restart.
  EXPECT_EQ(store_root(program), (dest / "traces").string());
  EXPECT_FALSE(fs::exists(root / "traces"));
  EXPECT_FALSE(fs::exists(root / "logs"));
  EXPECT_FALSE(fs::exists(root / "legacy-data-backup"));
  // The size includes the odd 17 bytes, so a lost last read would show.
  EXPECT_EQ(read_text(dest / "logs" / "upstream-errors.jsonl").size(), 3u * 1024 * 1024 + 17);
  EXPECT_EQ(read_text(dest / "legacy-data-backup" / "old" / "notes.json"), "{}");
  auto index = core::parse_json(read_text(dest / "traces" / "index.json"));
  ASSERT_TRUE(index);
  const json::array& sessions = index->at("sessions").as_array();
  // The path inside the moved folder follows it; the one elsewhere stays.
  EXPECT_EQ(core::json_str(sessions[0], "jsonlPath"), (dest / "traces" / kSession).string());
  EXPECT_EQ(core::json_str(sessions[1], "jsonlPath"), "/elsewhere/session.jsonl");
  EXPECT_TRUE(temporaries_below(root).empty());

  const std::string settings_after = read_text(root / "settings.json");
  // The same destination again: its folders are now the sources, so the request succeeds with no
  // result member, no progress and an unchanged settings file.
  const json::value again = trial(program, dest);
  ASSERT_TRUE(ok(again)) << core::write_json(again);
  EXPECT_EQ(core::member(result_of(again), "storageMigrationResult"), nullptr);
  EXPECT_EQ(core::member_or_null(result_of(again), "migrationProgress"), json::value(json::array()));
  EXPECT_EQ(read_text(root / "settings.json"), settings_after);
  EXPECT_EQ(program.wait().exit_code, 0);
}

// What a refused relocation must leave: the sources, settings.json and the store
// as they were, and no temporary anywhere.
struct Refusal {
  // Names the case in failure output through SCOPED_TRACE.
  const char* name;
  // Runs after the sources are seeded and the destination's logs folder exists, and before the
  // program starts. It makes the one change that must cause the refusal.
  std::function<void(const fs::path& root, const fs::path& dest)> arrange;
  std::string message;
};

// Each case prepares one obstacle, takes a snapshot, tries the relocation and compares everything
// with the snapshot.
TEST_F(StorageProgram, RefusedRelocationsChangeNothingAndLeaveNoTemporary) {
  const std::vector<Refusal> refusals = {
      {"a different file of the same name at the destination",
       [](const fs::path&, const fs::path& dest) { write_text(dest / "logs" / "upstream-errors.jsonl", "other"); },
       operations::msg::kDestinationFileDiffers},
      {"a link inside a source folder",
       [](const fs::path& root, const fs::path&) { fs::create_symlink("/etc/hostname", root / "logs" / "link"); },
       operations::msg::kDataFolderRedirect},
      {"a pipe inside a source folder",
       [](const fs::path& root, const fs::path&) { ASSERT_EQ(::mkfifo((root / "logs" / "pipe").c_str(), 0600), 0); },
       operations::msg::kDataFolderRedirect},
      {"a destination file that links to its source",
       [](const fs::path& root, const fs::path& dest) {
         // The logs folder already exists when this runs; create_directories accepts that.
         fs::create_directories(dest / "logs");
         fs::create_symlink(root / "logs" / "upstream-errors.jsonl", dest / "logs" / "upstream-errors.jsonl");
       },
       operations::msg::kDestinationNotRegular},
      {"a destination file that is a second name of its source",
       [](const fs::path& root, const fs::path& dest) {
         fs::create_directories(dest / "logs");
         // A second name has the same content as its source, so comparing bytes would take it for
         // a finished copy. Only the identity of the file tells them apart, and treating it as a
         // copy could end with the source removed.
         fs::create_hard_link(root / "logs" / "upstream-errors.jsonl", dest / "logs" / "upstream-errors.jsonl");
       },
       operations::msg::kDestinationIsSource},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // Clears what the previous case arranged or left. The settings in the root stay, and each case
    // starts from freshly seeded folders.
    fs::remove_all(root / "dest");
    fs::remove_all(root / "traces");
    fs::remove_all(root / "logs");
    fs::remove_all(root / "legacy-data-backup");
    seed();
    const fs::path dest = root / "dest";
    fs::create_directories(dest / "logs");
    refusal.arrange(root, dest);
    // Started only after the obstacle is in place, so the program sees the folders as the case
    // wants them.
    RunningProgram program = start();
    // As the program keeps them once it has opened its trace store.
    ASSERT_TRUE(ok(test::ask(program, "getState", "[]")));
    // These snapshots come after the first answer, so files the program itself writes on opening
    // its store do not count as changes.
    const std::string settings = read_text(root / "settings.json");
    const auto traces = contents_below(root / "traces");
    const auto logs = contents_below(root / "logs");
    const auto legacy = contents_below(root / "legacy-data-backup");

    const json::value refused = trial(program, dest);
    EXPECT_EQ(error_of(refused), refusal.message) << core::write_json(refused);
    EXPECT_EQ(read_text(root / "settings.json"), settings);
    EXPECT_EQ(contents_below(root / "traces"), traces);
    EXPECT_EQ(contents_below(root / "logs"), logs);
    EXPECT_EQ(contents_below(root / "legacy-data-backup"), legacy);
    // The store must still work on the old folder, not only leave its files alone.
    EXPECT_EQ(store_root(program), (root / "traces").string());
    // The result file is written for a finished move only, so a refusal must not create it.
    EXPECT_FALSE(fs::exists(root / "storage-migration-result.json"));
    EXPECT_EQ(temporaries_below(root), std::vector<std::string>());
    // The program ends before the next round removes the folders it was using.
    EXPECT_EQ(program.wait().exit_code, 0);
  }
}

// Covers two destinations that can be refused from their paths alone, before any file is touched.
TEST_F(StorageProgram, TrialRefusesADestinationThatIsASourceFolder) {
  seed();
  const std::string settings = read_text(root / "settings.json");
  RunningProgram program = start();
  // Lexically: the trace folder itself as the destination root.
  EXPECT_EQ(error_of(trial(program, root / "traces")), operations::msg::kRootsContainEachOther);
  // A trial needs a folder below the isolated root; the root itself does not count.
  EXPECT_EQ(error_of(trial(program, root)), operations::msg::kTrialOutsideIsolatedRoot);
  EXPECT_EQ(read_text(root / "settings.json"), settings);
  EXPECT_EQ(program.wait().exit_code, 0);
}

// The same folder under a second name: a bind mount, made in a mount namespace of
// the program's own so that it ends with the program.
TEST_F(StorageProgram, TrialRefusesADestinationThatIsTheSameFolderAsASource) {
  seed();
  const fs::path dest = root / "dest";
  fs::create_directories(dest / "traces");
  // Tries the same mount in a short-lived namespace first. Where the system does not permit it,
  // the test is skipped rather than failed.
  auto probe = test::run_program("/usr/bin/unshare", {"--mount", "--propagation", "private", "sh", "-c",
                                                      "mount --bind \"$0\" \"$1\"", (root / "traces").string(),
                                                      (dest / "traces").string()});
  if (probe.exit_code != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;

  // The paths follow the script as $0 to $3, so the shell does not interpret characters in them.
  // exec puts the program in the shell's place, so the input, output and exit code the test sees
  // are the program's own.
  RunningProgram program("/usr/bin/unshare",
                         {"--mount", "--propagation", "private", "sh", "-c",
                          "mount --bind \"$0\" \"$1\" && exec \"$2\" --vorna-root \"$3\" --rpc",
                          (root / "traces").string(), (dest / "traces").string(), QV_PROGRAM_PATH, root.string()});
  ASSERT_TRUE(ok(test::ask(program, "getState", "[]")));
  const std::string settings = read_text(root / "settings.json");
  // The mount exists only in the program's namespace, so this process reads the trace folder by
  // its ordinary path.
  const auto traces = contents_below(root / "traces");
  // The two paths differ as text, so this refusal has to come from recognising the folder itself.
  EXPECT_EQ(error_of(trial(program, dest)), operations::msg::kRootsContainEachOther);
  EXPECT_EQ(program.wait().exit_code, 0);
  EXPECT_EQ(read_text(root / "settings.json"), settings);
  EXPECT_EQ(contents_below(root / "traces"), traces);
  EXPECT_EQ(temporaries_below(root), std::vector<std::string>());
}

// Asks for the relocation twice: once while a reply is held open, once after it has finished. The
// two refusals must differ.
TEST(StorageOperationsProgram, RelocationWaitsForAStreamingReplyAndNeedsAnInstallationFolder) {
  test::TempDir dir;
  test::FakeUpstream upstream;
  // The upstream holds its reply back until the gate named "finish" is opened, so the test decides
  // how long the reply is running.
  upstream.answer("POST", "/v1/responses",
                  test::FakeAnswer::sse({"event: response.created\ndata: {\"type\":\"response.created\"}\n\n"})
                      .hold_head_until("finish"));
  // The helper returns an empty text on success, so a failure prints its reason.
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, dir.path(), upstream.url("/v1"), "sk-move-0123456789"), "");
  RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", dir.path().string(), "--rpc"});
  const json::value inspected = test::ask(program, "inspectStorageMigration", "[]");
  EXPECT_TRUE(ok(inspected)) << core::write_json(inspected);
  // Tells a result that is present and null from one that is absent; only the first is the
  // expected answer here.
  ASSERT_NE(core::member(inspected, "result"), nullptr);
  EXPECT_TRUE(result_of(inspected).is_null());
  const std::uint16_t port = test::start_traced_gateway(program);
  ASSERT_NE(port, 0);
  // Sent from another thread because the call waits for the reply, and the reply waits for a gate
  // this thread opens later.
  auto streaming = std::async(std::launch::async, [port] {
    return traces::test::dash_send(port, "POST", "/v1/responses", {{"content-type", "application/json"}},
                                   R"({"model":"gpt-4.1","input":"hello","stream":true})");
  });
  // Once the upstream has the request, the program is certainly in the middle of a reply. Asking
  // sooner could find none running.
  ASSERT_TRUE(upstream.wait_for_requests(1, 10s));
  const json::value refused = test::ask(program, "migrateStorage", "[]");
  // Opened before the answer is judged, so the waiting request can finish whatever the outcome.
  upstream.open_gate("finish");
  EXPECT_EQ(error_of(refused), operations::msg::kRepliesStillRunning) << core::write_json(refused);
  (void)streaming.get();

  // With no reply in the way, the request gets as far as the missing installation folder.
  EXPECT_EQ(error_of(test::ask(program, "migrateStorage", "[]")), operations::msg::kNoInstallDataRoot);
  // Tracing was left running.
  EXPECT_TRUE(core::is_true(core::member(result_of(test::ask(program, "getState", "[]")), "tracingEnabled")));
  EXPECT_EQ(program.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::app
