// Handing a download over to an updater, on real files in a temporary install:
// the refusals that keep the running program as it is, and the portable
// updater copy started with the arguments it reads.

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/command_line.hpp"
#include "core/io_error.hpp"
#include "core/portable_update.hpp"
#include "core/start_up_messages.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/update_install.hpp"
#include "platform/process.hpp"
#include "support/fake_installation_host.hpp"
#include "support/temp_dir.hpp"

namespace qv::maintenance {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Puts a program name in front, where a command line has one, so that the tests list the switches
// alone.
core::CommandLine line(std::vector<std::string> args) {
  args.insert(args.begin(), "qel-vask");
  return core::CommandLine(std::move(args));
}

// The choice goes by switch and not by position: --vorna-root wins even when --data-root stands
// before it. If its folder is missing, the result is an error and not the other switch's folder.
TEST(RootSwitchArgs, FirstRootSwitchWithItsCanonicalFolder) {
  test::TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directory(real / "root");
  // The same folder under a second name; the expected results show the real one, with the link and
  // a trailing dot resolved.
  fs::create_directory_symlink(real / "root", real / "alias");
  struct Case {
    std::vector<std::string> args;
    std::expected<std::vector<std::string>, std::string> expected;
  };
  const Case cases[] = {
      {{"--rpc"}, std::vector<std::string>{}},
      {{"--data-root", (real / "alias").string()}, std::vector<std::string>{"--data-root", (real / "root").string()}},
      {{"--data-root", (real / "alias").string(), "--vorna-root", (real / "root" / ".").string()},
       std::vector<std::string>{"--vorna-root", (real / "root").string()}},
      {{"--vorna-root", (real / "gone").string(), "--data-root", (real / "root").string()},
       std::unexpected(std::string(msg::kKeepDataFolderFailed) + core::io_error_text(ENOENT))},
  };
  for (const Case& c : cases) EXPECT_EQ(root_switch_args(line(c.args)), c.expected) << c.args.front();
}

// A portable install: the running program (the fake new program stands in) and a
// verified download in its "updates" folder.
class InstallUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    fs::create_directories(updates());
    // A real executable, since install_update starts a copy of it as a child process.
    fs::copy_file(QV_FAKE_NEW_PROGRAM, program());
    test::write_text(download(), "#!/bin/sh\necho new\n");
    // The owner's execute bit is required; the file called plain, written without it, is refused.
    fs::permissions(download(), fs::perms(0700));
    host_.own = program();
  }
  fs::path program() const { return root_ / "qel-vask"; }
  fs::path updates() const { return root_ / "updates"; }
  fs::path download() const { return updates() / "Mje-Wnnz-1.0.1"; }
  // Predicts the name from this process's real id, as the updater takes it, not from the fake
  // host.
  fs::path updater_copy() const {
    return updates() / ("qel-native-update-" + std::to_string(platform::current_pid()));
  }
  std::expected<void, std::string> install(const fs::path& path, const json::object& handoff = {},
                                           std::vector<std::string> args = {}) {
    return install_update(host_, line(std::move(args)), path, handoff);
  }

  test::TempDir dir_;
  fs::path root_;
  test::FakeInstallationHost host_;
};

TEST_F(InstallUpdate, RefusalsLeaveNoUpdaterBehind) {
  // Points at the good download, so being a link is the only thing wrong with it.
  fs::create_symlink(download(), updates() / "linked");
  test::write_text(updates() / "plain", "not executable");
  // A complete handoff: the digest has the full 64 digits, which leaves the missing registration
  // as the reason to refuse.
  const json::object setup_state = {{"sha256", std::string(64, 'a')}, {"targetVersion", "1.0.1"}};
  struct Case {
    std::string name;
    fs::path path;
    json::object handoff;
    std::string error;
  };
  // The setup files named here are never created, so those refusals must come from the handoff and
  // the registration before the file is looked at.
  const Case cases[] = {
      {"setup without its digest", updates() / "Mje-Wnnz-windows-x64-setup.exe", {{"targetVersion", "1.0.1"}},
       msg::kSetupShaMissing},
      {"setup without its version", updates() / "Mje-Wnnz-windows-x64-setup.exe", {{"sha256", "a"}},
       msg::kSetupVersionMissing},
      // Linux has no registered per-user installation to run a setup for.
      {"setup on a portable build", updates() / "Mje-Wnnz-windows-x64-setup.exe", setup_state,
       msg::kNotRegisteredSetup},
      {"linked download", updates() / "linked", {}, core::msg::kPortablePathInvalid},
      {"download without execute bit", updates() / "plain", {}, core::msg::kPortablePathInvalid},
      {"relative download", "updates/Mje-Wnnz-1.0.1", {}, core::msg::kPortablePathInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(install(c.path, c.handoff).error(), c.error) << c.name;

  // An updater copy run from the download folder would replace itself.
  host_.own = updater_copy();
  fs::copy_file(QV_FAKE_NEW_PROGRAM, updater_copy());
  EXPECT_EQ(install(download()).error(), msg::kUpdaterCannotReplaceItself);
  // Removed again so that the last check below sees only a copy made by a refused install.
  fs::remove(updater_copy());

  // A registered installation takes setup files only.
  host_.folders = {root_};
  // Folder, registration, running program and known files agree on one installation, so the host
  // now counts as registered and the portable download no longer fits.
  host_.registration = {{"Path", root_.string()}, {"AppId", "app.qelvask.desktop"}, {"InstallerType", "nsis-v1"}};
  fs::copy_file(program(), root_ / "Qel Vask.exe");
  host_.own = root_ / "Qel Vask.exe";
  host_.files = {root_ / "Qel Vask.exe"};
  EXPECT_EQ(install(download()).error(), msg::kInstalledNeedsSetup);
  EXPECT_FALSE(fs::exists(updater_copy()));
}

TEST_F(InstallUpdate, PortableUpdaterIsACopyOfThisProgramStartedWithItsArguments) {
  fs::create_directory(root_ / "data");
  fs::create_directory_symlink(root_ / "data", root_ / "data-alias");
  // A copy an earlier program of the same pid left behind is replaced.
  test::write_text(updater_copy(), "stale");
  // --rpc is left out of the expected arguments: of the two switches given here only the root one
  // is handed on, with its link resolved.
  ASSERT_TRUE(install(download(), {}, {"--rpc", "--data-root", (root_ / "data-alias").string()}).has_value());

  EXPECT_EQ(core::file_sha256_hex(updater_copy()).value(), core::file_sha256_hex(program()).value());
  // The fake program writes the arguments it was given into a file named after itself.
  const fs::path recorded = fs::path(updater_copy().string() + ".args");
  // Up to 30 seconds for the child to create the file, 300 waits of 100 ms.
  for (int i = 0; i < 300 && !fs::exists(recorded); ++i) std::this_thread::sleep_for(100ms);
  const std::string expected = "--install-update\n" + download().string() + "\n--replace-executable\n" +
                               program().string() + "\n--expected-sha256\n" +
                               core::file_sha256_hex(download()).value() + "\n--parent-pid\n" +
                               std::to_string(platform::current_pid()) + "\n--data-root\n" +
                               (root_ / "data").string() + "\n";
  // The file can exist before it is complete, so its text gets up to 5 more seconds to match; the
  // check after the loop then shows any difference.
  for (int i = 0; i < 50 && test::read_text(recorded) != expected; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(test::read_text(recorded), expected);
}

}  // namespace
}  // namespace qv::maintenance
