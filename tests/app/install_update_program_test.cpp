#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/portable_update.hpp"
#include "core/start_up_messages.hpp"
#include "maintenance/messages.hpp"
#include "platform/process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A portable install in a temporary folder: the running program, its verified
// download in "updates", and an isolated data folder for the restarted program.
TEST(InstallUpdateProgram, ReplacesTheEndedProgramAndTheRestartConfirmsItself) {
  test::TempDir dir;
  const auto root = fs::canonical(dir.path());
  const auto install = root / "install";
  fs::create_directories(install / "updates");
  const auto program = install / "qel-vask";
  const auto download = install / "updates" / "qel-vask-new";
  fs::copy_file(QV_PROGRAM_PATH, program);
  fs::copy_file(QV_PROGRAM_PATH, download);
  std::ofstream(download, std::ios::binary | std::ios::app) << std::string(16, '\0');  // a different build
  fs::permissions(download, fs::perms(0755));
  const auto old_size = fs::file_size(program);
  const std::string new_sha = core::file_sha256_hex(download).value();
  const std::string old_sha = core::file_sha256_hex(program).value();
  fs::create_directories(root / "isolated");
  test::write_text(root / "isolated" / ".qel-tarn-vorna", "isolated-tarn-vorna-v1\n");
  const std::map<std::string, std::string> env = {{"HOME", (root / "home").string()},
                                                  {"XDG_CONFIG_HOME", (root / "config").string()},
                                                  {"XDG_DATA_HOME", (root / "data").string()},
                                                  {"DISPLAY", ""},
                                                  {"WAYLAND_DISPLAY", ""}};

  // The old program, still running until its input closes.
  test::RunningProgram old_program(program, {"--rpc", "--vorna-root", (root / "old-run").string()}, env);
  test::RunningProgram updater(download,
                               {"--install-update", download.string(), "--replace-executable", program.string(),
                                "--expected-sha256", new_sha, "--parent-pid",
                                std::to_string(old_program.pid()), "--vorna-root", (root / "isolated").string()},
                               env);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(core::file_sha256_hex(program).value(), old_sha);  // not replaced while it runs
  EXPECT_EQ(old_program.wait().exit_code, 0);
  const auto result = updater.wait();
  const auto failure = install / "updates" / "qel-vask-new.error.txt";
  ASSERT_EQ(result.exit_code, 0) << (fs::exists(failure) ? test::read_text(failure) : "");

  EXPECT_EQ(core::file_sha256_hex(program).value(), new_sha);
  EXPECT_EQ(fs::file_size(install / ("qel-vask.previous-" + old_sha.substr(0, 16))), old_size);
  fs::path challenge;
  for (const auto& entry : fs::directory_iterator(install / "updates")) {
    if (entry.path().filename().string().starts_with("startup-")) challenge = entry.path();
  }
  ASSERT_FALSE(challenge.empty());
  const std::string ready = test::read_text(challenge / "ready.json");
  EXPECT_EQ(test::read_text(challenge / "confirmed.json"), ready);
  auto receipt = core::parse_json(ready);
  ASSERT_TRUE(receipt.has_value());
  const auto pid = static_cast<std::uint32_t>(receipt->as_object().at("pid").to_number<std::uint64_t>());
  // The restarted program runs on from the replaced file; it is this test's to end.
  EXPECT_TRUE(platform::process_is_alive(pid, program));
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  for (int i = 0; i < 600 && platform::process_is_alive(pid); ++i) std::this_thread::sleep_for(100ms);
}

// The updater run as a copy of the program in "updates", with a fake new program
// as the download; the new program's mode comes through the environment the
// updater passes on. The old program has already ended.
TEST(InstallUpdateProgram, ARestartThatDoesNotConfirmLeavesTheBackupAndItsReason) {
  struct Case {
    std::string mode;
    std::string message;
  };
  const Case cases[] = {
      {"exit 2", std::string(maintenance::msg::kNewProgramExitedPrefix) + "exit code: 2" +
                     maintenance::msg::kNewProgramExitedSuffix},
      {"other-pid", maintenance::msg::kReadyMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    test::TempDir dir;
    const auto install = fs::canonical(dir.path());
    fs::create_directories(install / "updates");
    const auto program = install / "qel-vask";
    const auto updater = install / "updates" / "qel-native-update-1";
    const auto download = install / "updates" / "Mje-Wnnz-1.0.1";
    test::write_text(program, "#!/bin/sh\nexit 0\n");
    fs::permissions(program, fs::perms(0755));
    fs::copy_file(QV_PROGRAM_PATH, updater);
    fs::copy_file(QV_FAKE_NEW_PROGRAM, download);
    const std::string old_sha = core::file_sha256_hex(program).value();
    const std::string new_sha = core::file_sha256_hex(download).value();
    // An ended parent: a child of this test that has already been reaped.
    test::RunningProgram ended("/bin/true", {}, {});
    ASSERT_EQ(ended.wait().exit_code, 0);
    auto result = test::run_program(updater,
                                    {"--install-update", download.string(), "--replace-executable", program.string(),
                                     "--expected-sha256", new_sha, "--parent-pid", std::to_string(ended.pid())},
                                    {{"QV_FAKE_NEW_PROGRAM_MODE", c.mode}, {"HOME", (install / "home").string()}}, "");
    EXPECT_EQ(result.exit_code, 1) << result.err;
    const auto backup = install / ("qel-vask.previous-" + old_sha.substr(0, 16));
    EXPECT_EQ(test::read_text(install / "updates" / "qel-native-update-1.error.txt"),
              c.message + core::msg::kRecoveryBackupNote + backup.string());
    // The new program stays in place and the old one is kept as the backup.
    EXPECT_EQ(core::file_sha256_hex(program).value(), new_sha);
    EXPECT_EQ(core::file_sha256_hex(backup).value(), old_sha);
  }
}

}  // namespace
}  // namespace qv
