#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/portable_update.hpp"
#include "core/sha256.hpp"
#include "core/start_up_messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

namespace fs = std::filesystem;

// The two contents differ, so reading the program file back tells which one is installed.
constexpr std::string_view kOld = "old program bytes";
constexpr std::string_view kNew = "new program bytes, a little longer";
// Fits a signed 32-bit pid but lies far above the highest pid Linux hands out (4194304), so there
// is no old program to wait for.
constexpr std::uint32_t kGonePid = 2147483646;

// A portable install: the program, and the verified download in its "updates" folder.
class PortableUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, because the tests compare whole paths and the temporary folder may itself be
    // reached through a symlink.
    install = fs::canonical(dir.path()) / "install";
    fs::create_directories(install / "updates");
    program = install / "qel-vask";
    download = install / "updates" / "qel-vask-new";
    test::write_text(program, kOld);
    // Differs from the download's 0700, so a test can tell a kept mode from one carried over with
    // the new file.
    fs::permissions(program, fs::perms(0750));
    test::write_text(download, kNew);
    fs::permissions(download, fs::perms(0700));

    steps = default_install_update_steps();
    // The process really running is the test binary, so the updater is told it is the download,
    // the same path args() gives as the first argument and to --install-update.
    steps.own_executable = [this]() -> std::expected<fs::path, std::string> { return download; };
    // Records what would be launched and answers with ready_answer, which means success until a
    // test sets an error, so no new program has to report in.
    steps.await_ready = [this](const UpdateLaunch& launch, const fs::path&, const fs::path& challenge) -> UpdateDone {
      launches.push_back(launch);
      challenge_dirs.push_back(challenge);
      return ready_answer;
    };
    steps.check_interval = std::chrono::milliseconds(1);
  }

  // The pid stands last among the fixed arguments, so a test can replace it through back() as long
  // as it passes no extras.
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> all = {download.string(),      "--install-update", download.string(),
                                    "--replace-executable", program.string(),   "--expected-sha256",
                                    sha256_hex(kNew),       "--parent-pid",     std::to_string(kGonePid)};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  int run(std::vector<std::string> arguments) { return run_install_update(CommandLine(std::move(arguments)), steps); }
  // Fits only while the program holds kOld; a test that installs other bytes has to work out the
  // path from their digest.
  fs::path backup() const { return recovery_backup_path(program, sha256_hex(kOld)); }
  // Empty when there is no record, which is how a run without a failure shows.
  std::string failure() const {
    const auto record = install / "updates" / "qel-vask-new.error.txt";
    return fs::exists(record) ? test::read_text(record) : std::string();
  }

  test::TempDir dir;
  fs::path install, program, download;
  InstallUpdateSteps steps;
  UpdateDone ready_answer;
  // Filled together with challenge_dirs, so equal indexes belong to the same call of await_ready.
  std::vector<UpdateLaunch> launches;
  std::vector<fs::path> challenge_dirs;
};

TEST_F(PortableUpdate, ReplacesTheProgramKeepsItsModeAndTheBackup) {
  ASSERT_EQ(run(args()), 0) << failure();
  EXPECT_EQ(test::read_text(program), kNew);
  EXPECT_EQ(fs::status(program).permissions(), fs::perms(0750));
  EXPECT_EQ(backup().filename().string(), "qel-vask.previous-" + sha256_hex(kOld).substr(0, 16));
  EXPECT_EQ(test::read_text(backup()), kOld);
  // The download is copied rather than moved, so it remains, while the temporary file beside the
  // program must be gone.
  EXPECT_TRUE(fs::exists(download));
  EXPECT_FALSE(fs::exists(install / "qel-vask.update-tmp"));
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].program, program);
  EXPECT_EQ(launches[0].working_dir, install);
  EXPECT_TRUE(launches[0].args.empty());
  EXPECT_EQ(challenge_dirs[0], install / "updates");
  EXPECT_EQ(failure(), "");
}

TEST_F(PortableUpdate, FailedCopyPutsTheOldProgramBack) {
  // Leaves a partial file behind as well as an error, so the test passes only if that file is
  // replaced by the old one. The backup is gone afterwards because it went back into place.
  steps.copy = [](int, const fs::path& to, unsigned) -> UpdateDone {
    test::write_text(to, "half a progr");  // the disk filled up half-way
    return std::unexpected(std::string("No space left on device (os error 28)"));
  };
  EXPECT_EQ(run(args()), 1);
  EXPECT_EQ(test::read_text(program), kOld);
  EXPECT_EQ(fs::status(program).permissions(), fs::perms(0750));
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(failure(), "No space left on device (os error 28)");
  EXPECT_TRUE(launches.empty());
}

TEST_F(PortableUpdate, CopyThatDoesNotVerifyIsUndone) {
  // Reports success, so the fault shows only when the written bytes are checked against the
  // expected digest.
  steps.copy = [](int, const fs::path& to, unsigned) -> UpdateDone {
    test::write_text(to, "different bytes");
    return {};
  };
  EXPECT_EQ(run(args()), 1);
  EXPECT_EQ(test::read_text(program), kOld);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(failure(), msg::kReplacementVerifyFailed);
}

TEST_F(PortableUpdate, RefusalsBeforeAnythingMovesLeaveTheInstallAlone) {
  // Has the same file name, content and mode as the real download, so its location is the one
  // thing that can get it refused.
  const std::string other_updates = (fs::canonical(dir.path()) / "elsewhere" / "updates" / "qel-vask-new").string();
  fs::create_directories(fs::path(other_updates).parent_path());
  test::write_text(other_updates, kNew);
  fs::permissions(other_updates, fs::perms(0700));
  // The right digest in capitals is still refused: the comparison wants lowercase hex.
  const std::string upper = [] {
    std::string text = sha256_hex(kNew);
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();

  // In the first case --install-update has no value after it, which counts as missing. Pid 0 is a
  // readable number and gets the mismatch message, whereas 12x cannot be read as a number and has
  // a message of its own.
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{download.string(), "--install-update"}, "Missing --install-update"},
      {{download.string(), "--install-update", download.string(), "--replace-executable", program.string(),
        "--expected-sha256", sha256_hex(kNew)},
       "Missing --parent-pid"},
      {{download.string(), "--install-update", download.string(), "--replace-executable", program.string(),
        "--expected-sha256", upper, "--parent-pid", "77"},
       msg::kUpdatePathMismatch},
      {{download.string(), "--install-update", download.string(), "--replace-executable", program.string(),
        "--expected-sha256", sha256_hex(kNew), "--parent-pid", "0"},
       msg::kUpdatePathMismatch},
      {{download.string(), "--install-update", other_updates, "--replace-executable", program.string(),
        "--expected-sha256", sha256_hex(kNew), "--parent-pid", "77"},
       msg::kUpdatePathMismatch},
      {{download.string(), "--install-update", download.string(), "--replace-executable", "relative/qel-vask",
        "--expected-sha256", sha256_hex(kNew), "--parent-pid", "77"},
       msg::kPortablePathInvalid},
      {{download.string(), "--install-update", download.string(), "--replace-executable", program.string(),
        "--expected-sha256", sha256_hex(kNew), "--parent-pid", "12x"},
       msg::kProcessIdInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.arguments), 1) << c.message;
    // The cases share one install and one record file, so each refusal has to replace the text of
    // the one before.
    EXPECT_EQ(failure(), c.message);
    EXPECT_EQ(test::read_text(program), kOld);
    EXPECT_FALSE(fs::exists(backup()));
  }
}

TEST_F(PortableUpdate, WaitsOnlyWhileThePidStillRunsTheOldProgram) {
  // The old program is a real one here, running under the pid handed over.
  fs::remove(program);
  // Copied to the program's own path so that the /proc exe link of the running process names that
  // path.
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms(0750));
  const std::string running_bytes = test::read_text(program);
  steps.check_interval = std::chrono::milliseconds(10);  // room for the killed program to become a zombie
  const pid_t old_program = ::fork();
  ASSERT_GE(old_program, 0);
  if (old_program == 0) {
    ::execl(program.c_str(), "qel-vask", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Before exec the child still shows the test binary as its exe and would pass for a pid running
  // some other program. 3000 tries of 10 ms allow it about 30 seconds.
  for (int i = 0; i < 3000 && fs::read_symlink("/proc/" + std::to_string(old_program) + "/exe") != program; ++i) {
    ::usleep(10'000);
  }
  auto with_pid = [&](pid_t pid) {
    auto all = args();
    all.back() = std::to_string(pid);
    return all;
  };
  // The wait gives up while the process is alive, and it does so before the program file is
  // touched.
  EXPECT_EQ(run(with_pid(old_program)), 1);
  EXPECT_EQ(failure(), msg::kOldProgramStillRunning);
  EXPECT_EQ(test::read_text(program), running_bytes);
  ::kill(old_program, SIGKILL);

  // Ended but not yet reaped by its parent: a zombie is not a running program.
  const auto backup_of_running = recovery_backup_path(program, sha256_hex(running_bytes));
  // Clears the refusal from the run above, so that a text printed below belongs to the next run.
  fs::remove(install / "updates" / "qel-vask-new.error.txt");
  // The child is reaped only by the waitpid further down, so its pid stays taken by a zombie
  // throughout this run.
  EXPECT_EQ(run(with_pid(old_program)), 0) << failure();
  EXPECT_EQ(test::read_text(program), kNew);
  EXPECT_EQ(test::read_text(backup_of_running), running_bytes);
  int status = 0;
  ::waitpid(old_program, &status, 0);

  // A pid now running some other program: the old one has ended.
  fs::remove(backup_of_running);
  // The last run left kNew installed; with kOld back in place, backup() names the right file
  // again.
  test::write_text(program, kOld);
  EXPECT_EQ(run(with_pid(::getpid())), 0) << failure();
  EXPECT_EQ(test::read_text(backup()), kOld);
}

TEST_F(PortableUpdate, ProgramMustBeAnExecutableRegularFile) {
  // Takes away the execute bits and nothing else.
  fs::permissions(program, fs::perms(0640));
  EXPECT_EQ(run(args()), 1);
  EXPECT_EQ(failure(), msg::kPortablePathInvalid);

  fs::permissions(program, fs::perms(0750));
  fs::rename(program, install / "real");
  // The link leads to an executable regular file, so it is refused for being a link and not for
  // its target.
  fs::create_symlink(install / "real", program);
  EXPECT_EQ(run(args()), 1);
  EXPECT_EQ(failure(), msg::kPortablePathInvalid);
  EXPECT_TRUE(fs::is_symlink(program));
}

TEST_F(PortableUpdate, EarlierBackupBlocksTheReplacement) {
  // The name depends on the old content alone, so a file left by an earlier update of the same
  // bytes sits exactly where this one would put its backup. The update stops rather than overwrite
  // it.
  test::write_text(backup(), "kept from last time");
  EXPECT_EQ(run(args()), 1);
  EXPECT_EQ(failure(), msg::kRecoveryBackupExists);
  EXPECT_EQ(test::read_text(program), kOld);
  EXPECT_EQ(test::read_text(backup()), "kept from last time");
}

TEST_F(PortableUpdate, RestartPassesCanonicalFoldersAndNamesTheBackupOnFailure) {
  const auto isolated = fs::canonical(dir.path()) / "isolated";
  fs::create_directories(isolated);
  // This marker file is what lets the folder pass as an isolated root; the next test shows a
  // folder without it being refused.
  test::write_text(isolated / ".qel-tarn-vorna", "isolated-tarn-vorna-v1\n");
  fs::create_directories(isolated / "sub");
  // The folder sub has to exist for "sub/.." to resolve on disk; the launch then gets the plain
  // isolated path.
  ASSERT_EQ(run(args({"--vorna-root", (isolated / "sub" / "..").string(), "--data-root", isolated.string()})), 0)
      << failure();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].args,
            (std::vector<std::string>{"--vorna-root", isolated.string(), "--data-root", isolated.string()}));
}

TEST_F(PortableUpdate, FailuresAfterTheCopyKeepTheNewProgramInstalled) {
  const auto unmarked = fs::canonical(dir.path()) / "unmarked";
  fs::create_directories(unmarked);
  // The folder argument is judged only after the copy, so this refusal leaves the new program
  // installed, with the backup beside it, and nothing is rolled back.
  EXPECT_EQ(run(args({"--vorna-root", unmarked.string()})), 1);
  EXPECT_EQ(failure(), msg::kIsolatedRootInvalid);
  EXPECT_EQ(test::read_text(program), kNew);
  EXPECT_EQ(test::read_text(backup()), kOld);

  // The backup from the first half would block another update of the same old content, so it is
  // moved aside before kOld is written back.
  fs::rename(backup(), install / "moved-away");
  test::write_text(program, kOld);
  ready_answer = std::unexpected(std::string("新版本未确认启动"));
  EXPECT_EQ(run(args()), 1);
  // An error from the ready step is recorded with the note and the backup path added, unlike the
  // folder refusal above, which is recorded as it stands.
  EXPECT_EQ(failure(), std::string("新版本未确认启动") + msg::kRecoveryBackupNote + backup().string());
  EXPECT_EQ(test::read_text(program), kNew);
}

TEST(PortableUpdateNames, BackupAndFailureRecordFollowTheProgramName) {
  // The backup name keeps .exe and cuts the 20 digits given to 16. The failure record drops the
  // extension instead, so the two download names below share one record.
  EXPECT_EQ(recovery_backup_path("/opt/qv/qel-vask.exe", "0123456789abcdef0123"),
            fs::path("/opt/qv/qel-vask.exe.previous-0123456789abcdef"));
  EXPECT_EQ(failure_record_path("/opt/qv/updates/qel-vask.exe"), fs::path("/opt/qv/updates/qel-vask.error.txt"));
  EXPECT_EQ(failure_record_path("/opt/qv/updates/qel-vask"), fs::path("/opt/qv/updates/qel-vask.error.txt"));
}

}  // namespace
}  // namespace qv::core
