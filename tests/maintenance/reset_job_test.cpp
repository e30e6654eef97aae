// The reset job and its preparation over real temporary folders: the stamps, the
// job file as the worker reads it, the rules a job must satisfy, the recovery
// record compared byte for byte, and the folders a reset must refuse to archive.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/messages.hpp"
#include "core/sha256.hpp"
#include "core/vorna.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/reset_job.hpp"
#include "maintenance/reset_preparation.hpp"
#include "maintenance/reset_worker.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace qv::maintenance {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// A data folder R with its marker, the program's ordinary files and an isolated
// core state over it; the parent is the temporary folder.
struct DataFolder {
  // Declared before root because members are initialised in declaration order and root is built
  // from it. Backups, recovery records and custom Trace folders in these tests land in this
  // parent, beside the data folder, so a test can look for them here without meeting the data
  // folder's own entries.
  TempDir parent;
  fs::path root = parent / "data";
  core::Vorna state;

  // Of the entries made here, settings.json and traces are what a plan moves; the marker and the
  // lock stay behind. The nested file under traces shows that a folder is planned as one move and
  // not file by file.
  DataFolder() {
    fs::create_directory(root);
    write_text(root / ".qel-tarn-vorna", "isolated-tarn-vorna-v1\n");
    write_text(root / "vorna.lock", "");
    write_text(root / "settings.json", "{\"theme\": \"night\"}");
    fs::create_directories(root / "traces" / "2026");
    write_text(root / "traces" / "2026" / "a.jsonl", "{}\n");
    state.data_root = root;
    state.isolated = true;
  }

  // The default home does not exist, so the rules about the home folder stay quiet unless a test
  // passes one of its own. The pid is that of the test itself, a living process; the test that
  // runs the worker replaces manager_pid with the pid of an ended one.
  ResetProcess process(fs::path home = "/nonexistent-home") const {
    ResetProcess process;
    process.home = std::move(home);
    process.executable = "/usr/bin/qel-vask";
    process.arguments = {"/usr/bin/qel-vask", "--vorna-root", root.string(), "--rpc", "--reset-test-no-relaunch"};
    process.pid = platform::current_pid();
    return process;
  }
};

TEST(ResetStamp, FileDigestFolderWithoutDigestAndIdentityKeptAcrossRename) {
  TempDir dir;
  write_text(dir / "f", "abc");
  fs::create_directory(dir / "d");
  auto file = stamp_reset_path(dir / "f");
  ASSERT_TRUE(file) << file.error();
  EXPECT_FALSE(file->directory);
  EXPECT_EQ(file->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto folder = stamp_reset_path(dir / "d");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(folder->directory);
  EXPECT_EQ(folder->sha256, std::nullopt);

  // A rename changes the change time but must not change who the entry is.
  fs::rename(dir / "f", dir / "g");
  auto moved = stamp_reset_path(dir / "g");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, *file);
  // Another file with the same content is another entry.
  write_text(dir / "f", "abc");
  // The first file still exists as g, so the file system cannot give its inode to the new f. Had
  // it been deleted instead, the number could be reused at once and two different files might look
  // like one.
  auto other = stamp_reset_path(dir / "f");
  ASSERT_TRUE(other);
  EXPECT_NE(other->identity, file->identity);

  fs::create_symlink(dir / "g", dir / "link");
  EXPECT_EQ(stamp_reset_path(dir / "link").error(), msg::kResetPathType);
}

TEST(ResetStamp, SizeLimitIsInclusive) {
  TempDir dir;
  // Sparse files: the limit is on the size, which stamping then reads in full.
  for (auto [size, allowed] : {std::pair{kResetStampMaxBytes, true}, std::pair{kResetStampMaxBytes + 1, false}}) {
    const fs::path file = dir / std::to_string(size);
    write_text(file, "");
    fs::resize_file(file, size);
    auto stamp = stamp_reset_path(file);
    EXPECT_EQ(stamp.has_value(), allowed) << size;
    if (!allowed) {
      EXPECT_EQ(stamp.error(), msg::kResetFileTooLarge);
    }
  }
}

// A job prepared over the data folder (nothing moved yet).
Job prepared_job(DataFolder& data) {
  // Planning already writes to disk: the backup folders with their marker and lock, and job.json.
  // A failure is reported with EXPECT because ASSERT returns without a value and cannot be used
  // here; the caller then goes on with an empty Job. The error text is read only on failure, as
  // gtest evaluates the streamed part only then.
  auto job = plan_application_reset(data.state, false, data.process());
  EXPECT_TRUE(job) << job.error();
  return job ? *job : Job{};
}

TEST(ResetJobFile, WrittenInDeclaredOrderAndReadBack) {
  // isolated, relaunch, stage, worker_pid, test_pause and clear_browser_stores are left unset, so
  // the expected text also pins their defaults: false, true, "prepared", 0, false and false.
  Job job;
  job.root = "/r/data";
  job.backup = "/r/qelvask-reset-backup-0123456789abcdef0123456789abcdef";
  job.manager_pid = 42;
  job.root_identity = {"133", true, std::nullopt};
  job.moves.push_back({"/r/data/a", "/r/b/data/a", {"134", false, "ff"}});
  job.client_files.push_back({"/h/.codex/config.toml", {"135", false, "ee"}});
  job.executable = "/usr/bin/qel-vask";
  job.relaunch_args = {"--hidden"};
  // The keys go in as version, status and come out as status, version: the inside of result is
  // written in key order, while the job's own keys keep the declared order, with version before
  // root.
  job.result = boost::json::object{{"version", 1}, {"status", "completed"}};
  const std::string text = serialize_reset_job(job);
  EXPECT_EQ(text, R"({
  "version": 1,
  "root": "/r/data",
  "backup": "/r/qelvask-reset-backup-0123456789abcdef0123456789abcdef",
  "manager_pid": 42,
  "isolated": false,
  "root_identity": {
    "identity": "133",
    "directory": true,
    "sha256": null
  },
  "moves": [
    {
      "source": "/r/data/a",
      "destination": "/r/b/data/a",
      "stamp": {
        "identity": "134",
        "directory": false,
        "sha256": "ff"
      }
    }
  ],
  "client_files": [
    [
      "/h/.codex/config.toml",
      {
        "identity": "135",
        "directory": false,
        "sha256": "ee"
      }
    ]
  ],
  "executable": "/usr/bin/qel-vask",
  "relaunch_args": [
    "--hidden"
  ],
  "relaunch": true,
  "stage": "prepared",
  "worker_pid": 0,
  "test_pause": false,
  "result": {
    "status": "completed",
    "version": 1
  },
  "clear_browser_stores": false
})");
  auto read = deserialize_reset_job(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(serialize_reset_job(*read), text);
}

TEST(ResetJobFile, OptionalKeysDefaultAndDuplicatesAndMissingKeysAreRefused) {
  const std::string base = R"({"version":1,"root":"/r/d","backup":"/r/b","manager_pid":7,"isolated":true,
    "root_identity":{"identity":"1","directory":true},"moves":[],"client_files":[],"executable":"/x",
    "relaunch_args":[],"relaunch":false,"stage":"prepared")";
  auto job = deserialize_reset_job(base + "}");
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->worker_pid, 0u);
  EXPECT_FALSE(job->test_pause);
  EXPECT_TRUE(job->result.is_null());
  EXPECT_FALSE(job->clear_browser_stores);
  EXPECT_EQ(job->root_identity.sha256, std::nullopt);
  EXPECT_TRUE(deserialize_reset_job(base + R"(,"unknown":[1]})"));

  EXPECT_EQ(deserialize_reset_job(base + R"(,"stage":"completed"})").error(), core::msg::kJsonDuplicateKey);
  // The cut starts at the comma before stage, so what remains is a valid object lacking just that
  // key. The expected message is the prefix, the key name and a closing backtick.
  const std::string without_stage = base.substr(0, base.find(",\"stage\"")) + "}";
  EXPECT_EQ(deserialize_reset_job(without_stage).error(), std::string(msg::kResetJobMissingField) + "stage`");
}

TEST(ResetJobRules, PreparedJobPassesAndEachRuleRefuses) {
  DataFolder data;
  const Job job = prepared_job(data);
  ASSERT_TRUE(validate_reset_job(job));
  const std::string backup_name = job.backup.filename().string();
  // What is left after the prefix is 32 hex digits, so dropping the first gives the 31-digit name
  // and adding "a" the 33-digit one.
  const std::string digits = backup_name.substr(kResetBackupPrefix.size());

  struct Case {
    const char* name;
    std::function<void(Job&)> change;
    std::string expected;
  };
  std::vector<std::string> many_args(101, "--x");
  // The 10,001 moves are copies of a move already accepted, so it is their number and not their
  // content that is refused. The covering source is the temporary parent, which holds both the
  // data folder and the backup; moving it would carry away the folder meant to receive the files.
  const Case cases[] = {
      {"101 relaunch arguments", [&](Job& j) { j.relaunch_args = many_args; }, msg::kResetJobInvalid},
      {"manager pid 0", [](Job& j) { j.manager_pid = 0; }, msg::kResetJobInvalid},
      {"relative executable", [](Job& j) { j.executable = "qel-vask"; }, msg::kResetJobInvalid},
      {"10,001 moves",
       [](Job& j) { j.moves.resize(kResetMaxMoves + 1, j.moves.front()); }, msg::kResetJobLimits},
      {"5 client files", [](Job& j) { j.client_files.resize(5, ClientFile{"/x", {}}); }, msg::kResetJobLimits},
      {"31 digits",
       [&](Job& j) { j.backup = j.backup.parent_path() / (std::string(kResetBackupPrefix) + digits.substr(1)); },
       msg::kResetBackupMismatch},
      {"33 digits",
       [&](Job& j) { j.backup = j.backup.parent_path() / (std::string(kResetBackupPrefix) + digits + "a"); },
       msg::kResetBackupMismatch},
      {"root stamp changed", [](Job& j) { j.root_identity.identity = "1"; }, msg::kResetRootIdentity},
      {"destination outside the backup",
       [&](Job& j) { j.moves.front().destination = data.parent / "elsewhere"; }, msg::kResetForeignDestination},
      {"source covering the data folder",
       [&](Job& j) { j.moves.front().source = data.parent.path(); }, msg::kResetSourceCoversRecovery},
      {"relative root", [](Job& j) { j.root = "data"; }, msg::kResetDirNotAbsolute},
  };
  for (const Case& test_case : cases) {
    Job changed = job;
    test_case.change(changed);
    // The backup folders named by the changed case must exist to reach the rule.
    if (changed.backup != job.backup) fs::create_directory(changed.backup);
    auto valid = validate_reset_job(changed);
    ASSERT_FALSE(valid) << test_case.name;
    EXPECT_EQ(valid.error(), test_case.expected) << test_case.name;
    if (changed.backup != job.backup) fs::remove(changed.backup);
  }

  // Upper-case digits are a backup name too.
  Job upper = job;
  std::string upper_digits = digits;
  for (char& c : upper_digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.backup = job.backup.parent_path() / (std::string(kResetBackupPrefix) + upper_digits);
  // The planned destinations lie under the lower-case folder, which is a different path from the
  // upper-case one, so they would be refused as foreign. Without moves, the name rule is what
  // decides.
  upper.moves.clear();
  fs::create_directory(upper.backup);
  EXPECT_TRUE(validate_reset_job(upper)) << upper.backup;

  // A link on the way to the data folder.
  Job linked = job;
  fs::create_directory_symlink(data.root, data.parent / "via-link");
  // The link leads to the very same folder, so the root stamp would still match; what is refused
  // is a path that passes through a link.
  linked.root = data.parent / "via-link";
  EXPECT_EQ(validate_reset_job(linked).error(), msg::kResetDirLinked);
}

TEST(ResetPreparation, PlansEveryEntryButTheMarkerTheLockAndTheClientFolders) {
  DataFolder data;
  // codex is a client folder inside the data folder and is not moved as a whole: config.toml
  // stays, while backup-1.toml beside it becomes a move of its own. The empty clients folder adds
  // no move.
  fs::create_directories(data.root / "codex");
  write_text(data.root / "codex" / "config.toml", "model = \"x\"\n");
  write_text(data.root / "codex" / "backup-1.toml", "{}");
  fs::create_directories(data.root / "clients");
  const Job job = prepared_job(data);

  EXPECT_EQ(job.stage, "prepared");
  EXPECT_FALSE(job.relaunch);
  EXPECT_FALSE(job.test_pause);
  EXPECT_EQ(job.relaunch_args, (std::vector<std::string>{"--vorna-root", data.root.string()}));
  EXPECT_TRUE(job.client_files.empty());
  std::vector<std::string> sources;
  for (const Move& move : job.moves) sources.push_back(move.source.lexically_relative(data.root).string());
  std::ranges::sort(sources);
  EXPECT_EQ(sources, (std::vector<std::string>{"codex/backup-1.toml", "settings.json", "traces"}));
  for (const Move& move : job.moves) {
    const fs::path relative = move.source.lexically_relative(data.root);
    EXPECT_EQ(move.destination, job.backup / "data" / relative);
  }

  // The backup reads as a data folder, holds keys, and is the job's; nothing is pending yet.
  EXPECT_EQ(read_text(job.backup / "data" / ".qel-tarn-vorna"), "isolated-tarn-vorna-v1\n");
  EXPECT_EQ(read_text(job.backup / "data" / "vorna.lock"), "");
  EXPECT_EQ(test::mode_of(job.backup), 0700u);
  EXPECT_EQ(test::mode_of(job.backup / "data"), 0700u);
  EXPECT_EQ(read_text(job.backup / "job.json"), serialize_reset_job(job));
  // The result has two levels: an error means a record could not be accepted, while success with
  // nullopt means there is no record. job.json in the backup does not make a reset pending; the
  // record beside the data folder does.
  auto pending = load_reset_recovery(data.root);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(*pending, std::nullopt);
}

TEST(ResetPreparation, CustomFoldersBecomeExtraBackupsOnlyWhenOutsideTheDataFolder) {
  DataFolder data;
  const fs::path trace = data.parent / "custom-trace";
  // logs lies inside the Trace folder, so moving the Trace folder's entries already takes it
  // along; a backup of its own would ask for the same files twice.
  fs::create_directories(trace / "logs");
  write_text(trace / "t.jsonl", "x");
  data.state.settings.trace_root = trace.string();
  data.state.settings.log_root = (trace / "logs").string();
  const Job job = prepared_job(data);
  // One extra folder (index 0): the log folder lies inside the Trace folder.
  const std::string id = job.backup.filename().string().substr(kResetBackupPrefix.size());
  const fs::path extra = data.parent / (".qelvask-reset-backup-" + id + "-0");
  EXPECT_EQ(test::mode_of(extra), 0700u);
  int into_extra = 0;
  // Counts the moves whose destination is directly in the extra folder. The Trace folder's entries
  // are moved one by one, and the folder itself is not a move.
  for (const Move& move : job.moves) into_extra += move.destination.parent_path() == extra ? 1 : 0;
  EXPECT_EQ(into_extra, 2);  // logs and t.jsonl
  EXPECT_FALSE(fs::exists(data.parent / (".qelvask-reset-backup-" + id + "-1")));

  // A custom folder that does not exist adds nothing.
  DataFolder missing;
  missing.state.settings.trace_root = (missing.parent / "never-made").string();
  const Job plain = prepared_job(missing);
  for (const Move& move : plain.moves) EXPECT_TRUE(reset_path_within(plain.backup, move.destination));
}

TEST(ResetPreparation, RefusesFoldersThatWouldTakeTheHomeOrAClientWithThem) {
  struct Case {
    const char* name;
    std::function<void(DataFolder&, fs::path&)> arrange;  // may set the home folder
    const char* expected;
  };
  const Case cases[] = {
      {"data folder is the home", [](DataFolder& d, fs::path& home) { home = d.root; }, msg::kResetScopeTooWide},
      {"data folder contains the home",
       [](DataFolder& d, fs::path& home) {
         home = d.root / "user";
         fs::create_directory(home);
       },
       msg::kResetScopeTooWide},
      {"Trace folder is the home",
       [](DataFolder& d, fs::path& home) {
         home = d.parent / "home";
         fs::create_directory(home);
         d.state.settings.trace_root = home.string();
       },
       msg::kResetScopeTooWide},
      {"log folder inside a client folder",
       [](DataFolder& d, fs::path&) { d.state.settings.log_root = (d.root / "codex" / "logs").string(); },
       msg::kResetCustomOverlapsClient},
  };
  for (const Case& test_case : cases) {
    DataFolder data;
    fs::path home = "/nonexistent-home";
    test_case.arrange(data, home);
    auto job = plan_application_reset(data.state, false, data.process(home));
    ASSERT_FALSE(job) << test_case.name;
    EXPECT_EQ(job.error(), test_case.expected) << test_case.name;
    // Refused before anything was created beside the data folder.
    for (const auto& entry : fs::directory_iterator(data.parent.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("qelvask-reset-backup-")) << test_case.name;
    }
  }
}

TEST(ResetRecoveryRecord, ComparedByteForByte) {
  DataFolder data;
  const Job job = prepared_job(data);
  auto record_path = reset_recovery_path(data.root);
  ASSERT_TRUE(record_path);
  // The record lies beside the data folder and not inside it, so moving the data folder's entries
  // cannot take it away. Its name carries the first 24 hex digits of the SHA-256 of the root path,
  // which keeps the records of two data folders in one parent apart.
  EXPECT_EQ(*record_path,
            data.parent / (".qelvask-reset-" + core::sha256_hex(data.root.string()).substr(0, 24) + ".json"));
  const std::string exact = recovery_record_json(job);
  EXPECT_EQ(exact, "{\"job\":\"" + (job.backup / "job.json").string() + "\",\"root\":\"" + data.root.string() +
                       "\",\"version\":1}");

  write_text(*record_path, exact);
  auto pending = load_reset_recovery(data.root);
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(*pending, job.backup / "job.json");

  // Both variants hold the same JSON value as the exact record, one with its keys in another
  // order, one with added spaces. Comparing parsed values would accept them; the comparison of
  // bytes tells them apart.
  const std::string reordered =
      "{\"root\":\"" + data.root.string() + "\",\"job\":\"" + (job.backup / "job.json").string() + "\",\"version\":1}";
  const std::string spaced = "{\"job\": \"" + (job.backup / "job.json").string() + "\", \"root\": \"" +
                             data.root.string() + "\", \"version\": 1}";
  for (const std::string& variant : {reordered, spaced}) {
    write_text(*record_path, variant);
    EXPECT_EQ(load_reset_recovery(data.root).error(), msg::kResetJobIdentity) << variant;
    // Not this version's record for the job: never deleted.
    EXPECT_EQ(remove_reset_recovery(job).error(), msg::kResetRecoveryChanged);
    EXPECT_EQ(read_text(*record_path), variant);
  }
  // Ten bytes are the eight of {"job":" and two of the path, which is no complete JSON. That is
  // reported as damaged, a different error from the one for a readable record that does not match.
  write_text(*record_path, exact.substr(0, 10));
  EXPECT_EQ(load_reset_recovery(data.root).error(), msg::kResetRecoveryDamaged);

  write_text(*record_path, exact);
  ASSERT_TRUE(remove_reset_recovery(job));
  EXPECT_FALSE(fs::exists(*record_path));

  EXPECT_EQ(reset_recovery_path("/").error(), msg::kResetFilesystemRoot);
}

TEST(ResetWorkerStart, AWorkerThatNeverReportsReadyLeavesNothingPending) {
  struct Case {
    const char* name;
    fs::path executable;
    const char* expected;
  };
  const Case cases[] = {
      {"program missing", "/nonexistent/qel-vask", msg::kResetWorkerStartFailed},
      {"another first line", "/bin/echo", msg::kResetWorkerStartIncomplete},
  };
  for (const Case& test_case : cases) {
    DataFolder data;
    Job job = prepared_job(data);
    job.executable = test_case.executable;
    auto started = start_reset_worker_process(job, {});
    ASSERT_FALSE(started) << test_case.name;
    EXPECT_EQ(started.error(), test_case.expected) << test_case.name;
    // A record left here would announce a reset that no worker is carrying out, so after a failed
    // start it must be absent.
    EXPECT_FALSE(fs::exists(*reset_recovery_path(data.root))) << test_case.name;
    auto written = deserialize_reset_job(read_text(job.backup / "job.json"));
    ASSERT_TRUE(written);
    // The new stage is on disk even when the program is missing, so the job file is written before
    // the start is tried; prepared_job had left it at "prepared".
    EXPECT_EQ(written->stage, "waiting-for-exit") << test_case.name;
  }

  // A record already there is someone else's: refused and left as it is.
  DataFolder data;
  const Job job = prepared_job(data);
  write_text(*reset_recovery_path(data.root), "other");
  EXPECT_EQ(start_reset_worker_process(job, {}).error(), msg::kResetRecoveryExists);
  EXPECT_EQ(read_text(*reset_recovery_path(data.root)), "other");
}

TEST(ResetMove, NeverReplacesAnExistingDestination) {
  TempDir dir;
  write_text(dir / "a", "new");
  write_text(dir / "b", "kept");
  EXPECT_FALSE(move_reset_path(dir / "a", dir / "b"));
  EXPECT_EQ(read_text(dir / "b"), "kept");
  EXPECT_EQ(read_text(dir / "a"), "new");
  ASSERT_TRUE(move_reset_path(dir / "a", dir / "c"));
  EXPECT_EQ(read_text(dir / "c"), "new");
  EXPECT_FALSE(*entry_exists_nofollow(dir / "a"));
}

// An ending manager stops looking alive a moment before the kernel lets go of its
// files: the worker waits for the data folder's lock instead of failing at once.
TEST(ResetWorkerRun, TheDataLockOfAManagerThatIsEndingIsWaitedFor) {
  DataFolder data;
  Job job = prepared_job(data);
  // The manager has ended: a child of this test, already reaped.
  const pid_t ended = ::fork();
  // The child leaves with _exit so that it runs none of the exit handlers and flushes none of the
  // buffers it inherited from the test program.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  // Reaping matters: an ended child that nobody waited for stays a zombie, and its pid still looks
  // alive.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  job.manager_pid = static_cast<std::uint32_t>(ended);
  // The worker is called directly here, without start_reset_worker_process, so the test itself
  // writes the waiting stage and the recovery record.
  job.stage = "waiting-for-exit";
  ASSERT_TRUE(write_reset_job(job));
  auto record = reset_recovery_path(data.root);
  ASSERT_TRUE(record) << record.error();
  write_text(*record, recovery_record_json(job));

  auto lock = platform::FileLock::try_lock_exclusive(data.root / "vorna.lock");
  ASSERT_TRUE(lock);
  // run_reset_worker blocks this thread until it is done, so the lock has to be released from
  // another one. For about 400 ms the worker meets a held lock, and a single try would fail.
  std::thread letting_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    lock->unlock();
  });
  std::ostringstream ready;
  auto ran = run_reset_worker(job_file_path(job.backup), ready);
  // Joined before the next ASSERT: an early return with the thread still joinable would end the
  // whole test program through std::terminate. Joining also keeps lock alive until unlock has run.
  letting_go.join();
  ASSERT_TRUE(ran) << ran.error();
  auto written = deserialize_reset_job(read_text(job_file_path(job.backup)));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->stage, "completed");
  EXPECT_FALSE(fs::exists(data.root / "settings.json"));
}

}  // namespace
}  // namespace qv::maintenance
