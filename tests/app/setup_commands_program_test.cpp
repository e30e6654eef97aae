// The installer switches through the program itself. Linux has no registered
// installation and no version resources, so a folder check accepts only an empty
// folder and the uninstall and previous-edition commands stop at the registration.

#include <filesystem>

#include <gtest/gtest.h>

#include "maintenance/messages.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Sends one folder through an accepted and a refused check, then tries the switches that stop
// earlier. Each must answer by exit code, with at most one line on the error output.
TEST(SetupCommandsProgram, AnswersTheSetupByExitCodeAndOneLine) {
  test::TempDir dir;
  // Resolved first, so the paths passed in and those expected back in messages contain no links.
  const fs::path folder = fs::canonical(dir.path());
  const fs::path exe = folder / "install" / "Qel Vask.exe";
  // Only the folder is made, not the executable, so the first check meets an empty folder.
  fs::create_directories(exe.parent_path());
  // The display variables are emptied so that the run has no desktop to rely on, and the data
  // folder is named so that its absence can be checked at the end.
  const std::map<std::string, std::string> env = {{"HOME", (folder / "home").string()},
                                                  {"XDG_CONFIG_HOME", (folder / "config").string()},
                                                  {"XDG_DATA_HOME", (folder / "data").string()},
                                                  {"DISPLAY", ""},
                                                  {"WAYLAND_DISPLAY", ""}};
  const fs::path error_file = folder / "error.txt";

  auto empty = test::run_program(QV_PROGRAM_PATH, {"--check-setup-target", exe.string(), "--setup-error-file",
                                                   error_file.string()}, env);
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.err, "");
  EXPECT_EQ(empty.out, "");
  // Success leaves no error file; its presence alone would tell a caller that something failed.
  EXPECT_FALSE(fs::exists(error_file));

  // A single file the program does not know makes the folder foreign, and the message has to name
  // it.
  test::write_text(exe.parent_path() / "uninstall.exe", "another product's uninstaller");
  auto foreign = test::run_program(QV_PROGRAM_PATH, {"--check-setup-target", exe.string(), "--setup-error-file",
                                                     error_file.string()}, env);
  const std::string message = std::string(maintenance::msg::kForeignFilePrefix) +
                              (exe.parent_path() / "uninstall.exe").string() + maintenance::msg::kForeignFileSuffix;
  EXPECT_EQ(foreign.exit_code, 1);
  EXPECT_EQ(foreign.err, message + "\n");
  // The low byte comes first, 65E0 stored as E0 65, so the error file is UTF-16 little-endian and
  // starts directly with the text. The length is given so that exactly four bytes are compared.
  EXPECT_EQ(test::read_text(error_file).substr(0, 4), std::string("\xE0\x65\xD5\x6C", 4));  // "无法", no mark

  const std::pair<std::string, std::string> registration_stops[] = {
      {"--check-setup-uninstall", maintenance::msg::kRegistrationMissing},
      {"--finish-setup-uninstall", maintenance::msg::kRegistrationMissing},
      {"--check-legacy-setup", maintenance::msg::kLegacyProductCodeUnknown},
      {"--remove-legacy-setup", maintenance::msg::kLegacyProductCodeUnknown},
      {"--check-setup-target", maintenance::msg::kInvalidSetupTarget},
  };
  for (const auto& [name, expected] : registration_stops) {
    // The target check gets a bare file name without a folder, which is refused as invalid before
    // any folder content matters. The other switches get the full path.
    auto ran = test::run_program(QV_PROGRAM_PATH, {name, name == "--check-setup-target" ? "Qel Vask.exe" : exe.string()},
                                 env);
    EXPECT_EQ(ran.exit_code, 1) << name;
    EXPECT_EQ(ran.err, expected + "\n") << name;
  }
  // No data folder was chosen or created by any of them.
  EXPECT_FALSE(fs::exists(folder / "data"));
}

// The setup updater reports only through its result file beside itself; on Linux
// it stops at the installation registration, before it waits for anything.
TEST(SetupCommandsProgram, SetupUpdaterLeavesItsResultBesideItself) {
  // Builds a small installation beside an updates folder and runs a copy of the program from there
  // as the updater.
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path updates = root / "data" / "updates";
  fs::create_directories(updates);
  fs::create_directories(root / "install");
  // The result file takes its name from the running copy, so qel-setup-update-41 leaves
  // qel-setup-update-41.result.json in the same folder.
  const fs::path updater = updates / "qel-setup-update-41";
  fs::copy_file(QV_PROGRAM_PATH, updater);
  test::write_text(updates / "Mje-Wnnz-setup.exe", "a setup");
  test::write_text(root / "install" / "Qel Vask.exe", "the installed program");
  // Process 1 runs as long as the system does, so an updater that waited for its parent would not
  // come back. The hash need not match the setup file either, because the run stops earlier.
  auto ran = test::run_program(updater,
                               {"--install-setup-update", (updates / "Mje-Wnnz-setup.exe").string(),
                                "--replace-executable", (root / "install" / "Qel Vask.exe").string(),
                                "--expected-sha256", std::string(64, 'a'), "--expected-version", "2.0.0",
                                "--parent-pid", "1"},
                               {{"HOME", (root / "home").string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out, "");
  // Compared as text, so the order of the members and the lack of spaces count as well.
  EXPECT_EQ(test::read_text(updates / "qel-setup-update-41.result.json"),
            std::string(R"({"error":")") + maintenance::msg::kRegistrationMissing + R"(","status":"error"})");
  // A stopped update must leave the installed program untouched.
  EXPECT_EQ(test::read_text(root / "install" / "Qel Vask.exe"), "the installed program");
}

}  // namespace
}  // namespace qv
