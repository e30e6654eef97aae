#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/portable_update.hpp"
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

}  // namespace
}  // namespace qv
