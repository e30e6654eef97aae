// The setup updater in a real install folder and updates folder, with the
// registration, the parent process and the setup itself played by a recording
// installation host; the new version it starts is a real child program.

#include <filesystem>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "core/command_line.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/portable_update.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/setup_commands.hpp"
#include "maintenance/setup_update.hpp"
#include "support/fake_installation_host.hpp"
#include "support/temp_dir.hpp"

namespace qv::maintenance {
namespace {

namespace fs = std::filesystem;

// The members are public because the case table further down arranges each case through a
// SetupUpdate& from outside, changing the host, the files or the arguments before update() runs.
class SetupUpdate : public ::testing::Test {
 public:
  // Builds one complete update that succeeds; the refusal test calls this again for each case and
  // then breaks one thing. It assigns the host's fields one by one and does not clear the others,
  // so a second call needs a fresh host first.
  void SetUp() override {
    root = fs::canonical(dir.path());
    install = root / "install";
    installed = install / "Qel Vask.exe";
    updates = root / "data" / "updates";
    setup = updates / "Mje-Wnnz-setup.exe";
    own = updates / "qel-setup-update-77.exe";
    fs::create_directories(install);
    fs::create_directories(updates);
    test::write_text(installed, "the installed program");
    fs::permissions(installed, fs::perms(0755));
    test::write_text(setup, "the setup of 2.0.0");
    // Taken while the old program is still in place: backup() builds its name from this digest,
    // and on_run replaces the file it was computed from.
    old_sha = core::file_sha256_hex(installed).value();

    host.processes = std::vector<fs::path>{};
    host.own = own;
    host.pid = 77;
    host.folders = {install, updates};
    host.files = {installed};
    host.registration = {{"Path", install.string()},
                         {"AppId", "app.qelvask.desktop"},
                         {"InstallerType", "nsis-v1"},
                         {"Version", "1.0.0"}};
    host.version_strings = {{"ProductName", "Qel Vask Setup"},
                            {"ProductVersion", "2.0.0"},
                            {"OriginalFilename", "Mje-Wnnz-windows-x64-setup.exe"},
                            {"InstallScope", "per-user"}};
    // The setup installs the new program and rewrites the registration.
    host.on_run = [this] {
      // copy_file without an overwrite option fails on an existing target, so the old program has
      // to go first.
      fs::remove(installed);
      fs::copy_file(QV_FAKE_NEW_PROGRAM, installed);
      host.registration["Version"] = "2.0.0";
      host.registration["BinarySha256"] = core::file_sha256_hex(installed).value();
    };
    // The program, then six pairs of a switch and its value, 13 entries in all. Two cases depend
    // on this order: dropping the last six entries leaves out the version, the parent id and the
    // data root, and the entry before the last is the name of the root switch.
    args = {own.string(),
            "--install-setup-update", setup.string(),
            "--replace-executable", installed.string(),
            "--expected-sha256", core::file_sha256_hex(setup).value(),
            "--expected-version", "2.0.0",
            "--parent-pid", "1234",
            "--data-root", (root / "data").string()};
  }

  // Replaces the value that follows a switch; a name that is not in args changes nothing.
  void set(const std::string& name, const std::string& value) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == name) args[i + 1] = value;
    }
  }

  // The exit code and the result file's text.
  std::pair<int, std::string> update() {
    std::ostringstream err;
    auto outcome = handle_setup_command(core::CommandLine(args), host, err);
    EXPECT_TRUE(outcome.handled);
    // A refusal is reported in the result file, so even the failing cases must leave the error
    // stream empty.
    EXPECT_EQ(err.str(), "");
    // Derived from host.own and not from own, since one case moves the updater to another folder.
    const fs::path result = setup_update_result_path(*host.own);
    return {outcome.exit_code, fs::exists(result) ? test::read_text(result) : ""};
  }

  static std::string error_record(const std::string& message) {
    return core::write_json(boost::json::object{{"error", message}, {"status", "error"}});
  }

  // Sixteen digits of the old program's digest make the name: the same program gives the same name
  // on a later attempt, another program almost certainly a different one.
  fs::path backup() const { return install / ("Qel Vask.exe.previous-" + old_sha.substr(0, 16)); }

  test::TempDir dir;
  fs::path root, install, installed, updates, setup, own;
  std::string old_sha;
  test::FakeInstallationHost host;
  std::vector<std::string> args;
};

TEST_F(SetupUpdate, InstallsKeepsTheBackupAndStartsTheNewVersion) {
  auto [code, result] = update();
  ASSERT_EQ(code, 0) << result;
  auto record = core::parse_json(result);
  ASSERT_TRUE(record && record->is_object()) << result;
  const auto& object = record->as_object();
  ASSERT_EQ(object.size(), 4u) << result;
  EXPECT_EQ(object.at("rebootRequired"), boost::json::value(false));
  EXPECT_EQ(object.at("status"), boost::json::value("installed"));
  EXPECT_EQ(object.at("version"), boost::json::value("2.0.0"));
  EXPECT_GT(object.at("restartPid").to_number<std::int64_t>(), 0);
  // Pins the compact form and the key order, up to the process id that cannot be known beforehand.
  EXPECT_EQ(result.find("{\"rebootRequired\":false,\"restartPid\":"), 0u);

  ASSERT_EQ(host.runs.size(), 1u);
  EXPECT_EQ(host.runs[0].program, setup);
  EXPECT_EQ(host.runs[0].args,
            (std::vector<std::string>{"/S", "/LOG=" + (updates / "Mje-Wnnz-setup.install.log").string()}));
  EXPECT_EQ(host.waited, std::vector<std::uint32_t>{1234});
  // on_run has deleted the old program by now, so this text can only come from a copy made before
  // the setup installed anything.
  EXPECT_EQ(test::read_text(backup()), "the installed program");
}

TEST_F(SetupUpdate, RefusalsLeaveTheInstallationAlone) {
  struct Case {
    std::string name;
    std::function<void(SetupUpdate&)> arrange;
    std::string message;
    // Splits the refusals into those before the setup starts and those after it; false also
    // demands that the installed program is unchanged.
    bool setup_ran;
  };
  const std::string log = (updates / "Mje-Wnnz-setup.install.log").string();
  const Case cases[] = {
      {"setup outside the updater's folder",
       [](SetupUpdate& t) {
         // The copy has the same text and so the same digest; only its folder is wrong.
         test::write_text(t.root / "Mje-Wnnz-setup.exe", "the setup of 2.0.0");
         t.set("--install-setup-update", (t.root / "Mje-Wnnz-setup.exe").string());
       },
       msg::kSetupUpdatePathMismatch, false},
      {"updater folder not named updates",
       [](SetupUpdate& t) {
         fs::create_directories(t.root / "data" / "other");
         // The updater moves with the setup path, so both still share a folder and the folder's
         // name is what is refused, before the absence of a setup file there matters.
         t.host.own = t.root / "data" / "other" / "qel-setup-update-77.exe";
         t.set("--install-setup-update", (t.root / "data" / "other" / "Mje-Wnnz-setup.exe").string());
       },
       msg::kSetupUpdatePathMismatch, false},
      {"no version", [](SetupUpdate& t) { t.args.resize(t.args.size() - 6); }, msg::kMissingVersion, false},
      {"parent id of the updater itself", [](SetupUpdate& t) { t.set("--parent-pid", "77"); },
       msg::kInvalidUpdateProcess, false},
      {"parent id 0", [](SetupUpdate& t) { t.set("--parent-pid", "0"); }, msg::kInvalidUpdateProcess, false},
      {"parent does not end", [](SetupUpdate& t) { t.host.exits[1234] = false; }, msg::kSetupParentStillRunning,
       false},
      {"parent cannot be watched", [](SetupUpdate& t) { t.host.exits[1234] = std::unexpected(std::string("EPERM")); },
       msg::kParentExitUnknown, false},
      {"another copy still runs", [](SetupUpdate& t) { t.host.processes = std::vector<fs::path>{t.installed}; },
       msg::kSetupParentStillRunning, false},
      {"checksum in capitals",
       [](SetupUpdate& t) {
         // Same digest, other spelling: the comparison takes lower-case digits only. The cast
         // keeps toupper away from negative values, which it does not accept.
         std::string upper = core::file_sha256_hex(t.setup).value();
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         t.set("--expected-sha256", upper);
       },
       msg::kSetupPackageModified, false},
      {"not registered", [](SetupUpdate& t) { t.host.registration.clear(); }, msg::kRegistrationMissing, false},
      {"another file holds the backup's name",
       [](SetupUpdate& t) { test::write_text(t.backup(), "something else"); },
       std::string(msg::kBackupUnkeepable) + core::io_error_text(EEXIST), false},
      {"setup fails", [](SetupUpdate& t) { t.host.exit_code = 2; },
       std::string(msg::kSetupFailedPrefix) + "2" + msg::kSetupFailedSuffix + log, true},
      {"setup leaves the old version",
       [](SetupUpdate& t) {
         // Copied first, because the assignment below replaces the function it comes from.
         auto install_files = t.host.on_run;
         t.host.on_run = [&t, install_files] {
           install_files();
           t.host.registration["Version"] = "1.0.0";
         };
       },
       msg::kSetupResultMismatch, true},
      {"setup leaves no digest",
       [](SetupUpdate& t) {
         auto install_files = t.host.on_run;
         t.host.on_run = [&t, install_files] {
           install_files();
           t.host.registration.erase("BinarySha256");
         };
       },
       msg::kInstalledDigestMissing, true},
      {"isolated root without its marker",
       [](SetupUpdate& t) {
         fs::create_directories(t.root / "isolated");
         // The value is set while the switch is still called --data-root; after the renaming
         // below, set() would not find it.
         t.set("--data-root", (t.root / "isolated").string());
         t.args[t.args.size() - 2] = "--vorna-root";
       },
       msg::kIsolatedRestartInvalid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
    // Clears what SetUp() does not assign, such as runs, exits and exit_code, which would carry
    // over from the case before.
    host = test::FakeInstallationHost();
    SetUp();
    c.arrange(*this);
    auto [code, result] = update();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(result, error_record(c.message));
    EXPECT_EQ(host.runs.size(), c.setup_ran ? 1u : 0u);
    if (!c.setup_ran) {
      EXPECT_EQ(test::read_text(installed), "the installed program");
    }
  }
}

// A failed attempt leaves its verified backup; the next attempt with the same
// installed program keeps using it instead of stopping at its name.
TEST_F(SetupUpdate, ARetryReusesTheBackupOfTheSameInstalledProgram) {
  const auto install_files = host.on_run;
  host.on_run = nullptr;  // the first setup fails before it installs anything
  host.exit_code = 2;
  auto [failed, first] = update();
  EXPECT_EQ(failed, 1);
  ASSERT_EQ(test::read_text(installed), "the installed program");
  // Without this backup in place, the second attempt would not meet the taken name at all.
  ASSERT_EQ(test::read_text(backup()), "the installed program");

  host.on_run = install_files;
  host.exit_code = 0;
  auto [code, second] = update();
  EXPECT_EQ(code, 0) << second;
  EXPECT_EQ(host.runs.size(), 2u);
  EXPECT_EQ(test::read_text(backup()), "the installed program");
}

}  // namespace
}  // namespace qv::maintenance
