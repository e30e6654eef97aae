// The setup program's installer switches through a recording installation host:
// which switch runs, what each check refuses, and what reaches standard error and
// the error file. Install folders are real temporary folders.

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "core/command_line.hpp"
#include "maintenance/legacy_setup.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/setup_commands.hpp"
#include "support/fake_installation_host.hpp"
#include "support/temp_dir.hpp"

namespace qv::maintenance {
namespace {

namespace fs = std::filesystem;
using test::FakeInstallationHost;

struct Ran {
  SetupCommandOutcome outcome;
  std::string err;
};

// The arguments are taken by value so that the program's own path can be put in front, as on a
// real command line. The host is const, yet tests read runs, removed and login_removed from it
// afterwards: the fake records calls even through a const reference. err gathers what would reach
// standard error.
Ran run(const FakeInstallationHost& host, std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/qel/Qel Vask.exe");
  std::ostringstream err;
  auto outcome = handle_setup_command(core::CommandLine(args), host, err);
  return {outcome, err.str()};
}

std::string foreign(const fs::path& path) { return msg::kForeignFilePrefix + path.string() + msg::kForeignFileSuffix; }

const std::map<std::string, std::string, std::less<>> kProgramStrings = {
    {"ProductName", "Qel Vask"}, {"FileDescription", "Qel Vask"}, {"CompanyName", "qelvask"}};
const std::map<std::string, std::string, std::less<>> kUninstallerStrings = {
    {"ProductName", "Qel Vask Setup"},
    {"OriginalFilename", "Mje-Wnnz-windows-x64-setup.exe"},
    {"InstallScope", "per-user"}};

TEST(SetupCommands, OnlyTheFirstSwitchWithAValueRuns) {
  FakeInstallationHost host;
  host.processes = std::vector<fs::path>{};

  auto none = run(host, {"--rpc"});
  EXPECT_FALSE(none.outcome.handled);
  auto last = run(host, {"--check-setup-target"});  // no value: absent
  EXPECT_FALSE(last.outcome.handled);

  // The target check comes before the shortcut check whatever their places on the line.
  host.shortcut_present = true;
  auto both = run(host, {"--check-setup-shortcut", "/opt/qel/Qel Vask.exe", "--check-setup-target", "relative/Qel Vask.exe"});
  EXPECT_TRUE(both.outcome.handled);
  EXPECT_EQ(both.outcome.exit_code, 1);
  // The one expected line is about the relative target, which belongs to the second switch on the
  // line, so the check named later ran and the one named first did not.
  EXPECT_EQ(both.err, std::string(msg::kInvalidSetupTarget) + "\n");
}

TEST(SetupCommands, TargetFolderMayHoldOnlyTheProductsOwnFiles) {
  test::TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  const fs::path exe = folder / "Qel Vask.exe";
  const fs::path uninstaller = folder / "uninstall.exe";
  // The error file lies beside the folder, so emptying the folder between cases does not touch it,
  // and the folder under check holds nothing but what a case puts there.
  const fs::path error_file = folder.parent_path() / (folder.filename().string() + "-error.txt");
  struct Case {
    std::string name;
    std::function<void(FakeInstallationHost&)> arrange;
    std::string target;
    std::string message;  // empty: allowed
  };
  const Case cases[] = {
      {"empty folder", [](auto&) {}, exe.string(), ""},
      {"relative", [](auto&) {}, "Qel Vask/Qel Vask.exe", msg::kInvalidSetupTarget},
      {"name differs in case", [](auto&) {}, (folder / "qel vask.exe").string(), msg::kInvalidSetupTarget},
      {"other name", [](auto&) {}, (folder / "qel-vask").string(), msg::kInvalidSetupTarget},
      {"running", [&](auto& h) { h.processes = std::vector<fs::path>{exe}; h.files.insert(exe); }, exe.string(),
       msg::kSetupTargetRunning},
      {"own program and uninstaller",
       [&](auto& h) {
         test::write_text(exe, "program");
         test::write_text(uninstaller, "setup");
         h.file_version_strings = {{exe, kProgramStrings}, {uninstaller, kUninstallerStrings}};
       },
       exe.string(), ""},
      {"another product's uninstaller",
       [&](auto& h) {
         test::write_text(uninstaller, "setup");
         h.file_version_strings = {{uninstaller, {{"ProductName", "Other Setup"}}}};
       },
       exe.string(), foreign(uninstaller)},
      {"program without version strings", [&](auto&) { test::write_text(exe, "program"); }, exe.string(),
       foreign(exe)},
      {"program is a folder", [&](auto&) { fs::create_directory(exe); }, exe.string(), foreign(exe)},
      {"program is a link",
       [&](auto& h) {
         // The host reports the right version strings for the link, so being a link is the one
         // reason left to refuse it.
         test::write_text(folder / "real.exe", "program");
         fs::create_symlink(folder / "real.exe", exe);
         h.file_version_strings = {{exe, kProgramStrings}};
       },
       exe.string(), foreign(exe)},
  };
  for (const Case& c : cases) {
    // The cases share one folder because their paths are fixed when the table is built, so each
    // run starts by emptying it. remove_all is needed for the case that leaves a folder, and it
    // deletes a link without touching its target.
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    fs::remove(error_file);
    FakeInstallationHost host;
    host.processes = std::vector<fs::path>{};
    host.folders = {folder};
    c.arrange(host);
    auto ran = run(host, {"--check-setup-target", c.target, "--setup-error-file", error_file.string()});
    ASSERT_TRUE(ran.outcome.handled) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(ran.outcome.exit_code, 0) << c.name;
      EXPECT_EQ(ran.err, "") << c.name;
      EXPECT_FALSE(fs::exists(error_file)) << c.name;
      continue;
    }
    EXPECT_EQ(ran.outcome.exit_code, 1) << c.name;
    EXPECT_EQ(ran.err, c.message + "\n") << c.name;
    EXPECT_TRUE(fs::exists(error_file)) << c.name;
  }
}

TEST(SetupCommands, ErrorFileHoldsTheRefusalInUtf16LittleEndianWithoutMark) {
  test::TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  test::write_text(folder / "uninstall.exe", "setup");
  test::write_text(folder / "error.txt", "an older, longer answer that must not survive");
  FakeInstallationHost host;
  host.processes = std::vector<fs::path>{};
  auto ran = run(host, {"--check-setup-target", (folder / "Qel Vask.exe").string(),
                        "--setup-error-file", (folder / "error.txt").string()});
  const std::string message = foreign(folder / "uninstall.exe");
  EXPECT_EQ(ran.err, message + "\n");
  const std::string bytes = test::read_text(folder / "error.txt");
  // "无法确认 " as UTF-16LE: U+65E0 U+6CD5 U+786E U+8BA4 U+0020.
  EXPECT_EQ(bytes.substr(0, 10), std::string("\xE0\x65\xD5\x6C\x6E\x78\xA4\x8B\x20\x00", 10));
  ASSERT_EQ(bytes.size() % 2, 0u);
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    // The bytes go through unsigned char first, as a negative char would spread its sign over the
    // high bits. The first pair gives 0xE0 | 0x65 << 8 = 0x65E0.
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }
  EXPECT_NE(units.front(), u'\xFEFF');
  EXPECT_NE(units.back(), u'\0');
  // The fixed words around the path make up 35 units, the 7 checked below among them. A change in
  // the wording of the message changes this number.
  EXPECT_EQ(units.size(), 35 + (folder / "uninstall.exe").string().size());  // an ASCII path: one unit a byte
  EXPECT_EQ(units.substr(units.size() - 7), u"；原文件保留。");

  // An error file that cannot be written adds its own line first; the exit code stays 1.
  auto unwritable = run(host, {"--check-setup-target", (folder / "Qel Vask.exe").string(), "--setup-error-file",
                               (folder / "missing" / "error.txt").string()});
  EXPECT_EQ(unwritable.outcome.exit_code, 1);
  // The folder "missing" is not created for the caller, so opening fails with the system's own
  // text. The refusal still follows as the second line, so losing the error file does not hide the
  // answer.
  EXPECT_EQ(unwritable.err, std::string(msg::kErrorFileUnwritable) + "No such file or directory\n" + message + "\n");
}

// These paths need not exist on disk: the checks ask the host, which knows two installed copies
// while the registration names the one in /opt/qel. The copy in /opt/other serves as a program
// that is present but not registered. legacy_host builds on this.
FakeInstallationHost installed_host() {
  FakeInstallationHost host;
  host.processes = std::vector<fs::path>{};
  host.folders = {"/opt/qel", "/opt/other"};
  host.files = {"/opt/qel/Qel Vask.exe", "/opt/other/Qel Vask.exe"};
  host.registration = {{"Path", "/opt/qel"}, {"AppId", "app.qelvask.desktop"}, {"InstallerType", "nsis-v1"}};
  return host;
}

TEST(SetupCommands, UninstallChecksTheRegistrationAndRunningCopies) {
  const std::string exe = "/opt/qel/Qel Vask.exe";
  struct Case {
    std::string name;
    std::function<void(FakeInstallationHost&)> arrange;
    std::string target;
    std::string message;
  };
  // In "another installation" the target is a program the host knows and its path is well formed,
  // so the mismatch comes from the registered Path alone. An empty registration, as on Linux, is
  // refused and not taken as permission to go on.
  const Case cases[] = {
      {"registered", [](auto&) {}, exe, ""},
      {"no registration (Linux)", [](auto& h) { h.registration.clear(); }, exe, msg::kRegistrationMissing},
      {"another installation", [](auto&) {}, "/opt/other/Qel Vask.exe", msg::kRegistrationMismatch},
      {"running", [&](auto& h) { h.processes = std::vector<fs::path>{exe}; }, exe, msg::kSetupTargetRunning},
      {"relative", [](auto&) {}, "Qel Vask.exe", msg::kInvalidSetupTarget},
  };
  for (const Case& c : cases) {
    FakeInstallationHost host = installed_host();
    c.arrange(host);
    auto ran = run(host, {"--check-setup-uninstall", c.target});
    EXPECT_EQ(ran.outcome.exit_code, c.message.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(ran.err, c.message.empty() ? "" : c.message + "\n") << c.name;
  }
}

TEST(SetupCommands, FinishingAnUninstallRemovesOnlyThisProgramsEntries) {
  const fs::path exe = "/opt/qel/Qel Vask.exe";
  struct Case {
    std::string name;
    std::function<void(FakeInstallationHost&)> arrange;
    std::string message;
    bool login_removed;
    bool shortcut_removed;
  };
  // /usr/bin/qel resolves to the program, so that login entry counts as its own. In the last two
  // cases the login entry is the program's own and yet must survive, because running copies and
  // the registration are checked before anything is removed.
  const Case cases[] = {
      {"both entries start this program",
       [&](auto& h) {
         h.login_program = exe;
         h.shortcut_program = exe;
       },
       "", true, true},
      {"login entry through a link", [&](auto& h) { h.links = {{"/usr/bin/qel", exe}}; h.login_program = "/usr/bin/qel"; },
       "", true, false},
      {"login entry of another copy",
       [&](auto& h) {
         h.login_program = "/opt/other/Qel Vask.exe";
         h.shortcut_program = exe;
       },
       "", false, true},
      {"no login entry, another program's menu entry",
       [&](auto& h) { h.shortcut_program = "/opt/other/Qel Vask.exe"; }, "", false, false},
      {"login entry cannot be removed",
       [&](auto& h) {
         h.login_program = exe;
         h.login_removal_error = "Permission denied";
       },
       "Permission denied", false, false},
      {"still running", [&](auto& h) { h.processes = std::vector<fs::path>{exe}; h.login_program = exe; },
       msg::kProgramStillRunning, false, false},
      {"not registered", [&](auto& h) { h.registration.erase("Path"); h.login_program = exe; },
       msg::kRegistrationMissing, false, false},
  };
  for (const Case& c : cases) {
    FakeInstallationHost host = installed_host();
    // Set for every case, so those that give no shortcut_program have a menu entry whose target is
    // unknown. Such an entry stays, as the link case shows with shortcut_removed false.
    host.shortcut_present = true;
    c.arrange(host);
    auto ran = run(host, {"--finish-setup-uninstall", exe.string()});
    EXPECT_EQ(ran.outcome.exit_code, c.message.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(ran.err, c.message.empty() ? "" : c.message + "\n") << c.name;
    EXPECT_EQ(host.login_removed, c.login_removed) << c.name;
    EXPECT_EQ(host.removed == std::vector<fs::path>{host.shortcut}, c.shortcut_removed) << c.name;
  }
}

TEST(SetupCommands, ShortcutCheckKeepsAnotherProgramsEntry) {
  const std::string exe = "/opt/qel/Qel Vask.exe";
  struct Case {
    bool present;
    std::optional<fs::path> target;
    std::string message;
  };
  // Without an entry the check allows the setup and the target does not matter. An entry whose
  // target cannot be read is treated like another program's and kept.
  const Case cases[] = {
      {false, std::nullopt, ""},
      {true, fs::path(exe), ""},
      {true, fs::path("/opt/other/Qel Vask.exe"), msg::kKeepOtherShortcut},
      {true, std::nullopt, msg::kKeepOtherShortcut},  // unreadable
  };
  for (const Case& c : cases) {
    FakeInstallationHost host = installed_host();
    host.shortcut_present = c.present;
    host.shortcut_program = c.target;
    auto ran = run(host, {"--check-setup-shortcut", exe});
    EXPECT_EQ(ran.outcome.exit_code, c.message.empty() ? 0 : 1) << c.message;
    EXPECT_EQ(ran.err, c.message.empty() ? "" : c.message + "\n");
    EXPECT_TRUE(host.removed.empty());
  }
}

FakeInstallationHost legacy_host() {
  FakeInstallationHost host = installed_host();
  host.registration["ProductCode"] = "{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}";
  // InstallLocation ends in a slash and the registered Path does not. The "matches" case passes
  // all the same, so a trailing slash must not count as a difference.
  host.product_properties = {{"InstallLocation", "/opt/qel/"}, {"InstalledProductName", "Qel Vask"}};
  return host;
}

TEST(SetupCommands, LegacyInstallationIsRecognisedByItsProductCodeAndPlace) {
  struct Case {
    std::string name;
    std::function<void(FakeInstallationHost&)> arrange;
    std::string message;
  };
  // A product code has 38 characters: 32 hex digits, four dashes and two braces. Dropping a digit
  // gives 37. The misplaced dash keeps 38 but sits at index 10 where index 9 is wanted, so a check
  // of the length alone would let it through. The product name must be equal as a whole: "Qel Vask
  // Beta" is refused.
  const Case cases[] = {
      {"matches", [](auto&) {}, ""},
      {"lowercase digits", [](auto& h) { h.registration["ProductCode"] = "{0a1b2c3d-4e5f-6789-abcd-ef0123456789}"; }, ""},
      {"no registration (Linux)", [](auto& h) { h.registration.clear(); }, msg::kLegacyProductCodeUnknown},
      {"without braces", [](auto& h) { h.registration["ProductCode"] = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789"; },
       msg::kLegacyProductCodeUnknown},
      {"37 characters", [](auto& h) { h.registration["ProductCode"] = "{0A1B2C3D-4E5F-6789-ABCD-EF012345678}"; },
       msg::kLegacyProductCodeUnknown},
      {"dash misplaced", [](auto& h) { h.registration["ProductCode"] = "{0A1B2C3D4-E5F-6789-ABCD-EF0123456789}"; },
       msg::kLegacyProductCodeUnknown},
      {"no path", [](auto& h) { h.registration.erase("Path"); }, msg::kLegacyPathMissing},
      {"unknown to the installer", [](auto& h) { h.product_properties.clear(); }, msg::kLegacyRegistrationUnavailable},
      {"name only begins alike", [](auto& h) { h.product_properties["InstalledProductName"] = "Qel Vask Beta"; },
       msg::kLegacyProductMismatch},
      {"installed elsewhere", [](auto& h) { h.product_properties["InstallLocation"] = "/opt/other"; },
       msg::kLegacyProductMismatch},
  };
  for (const Case& c : cases) {
    FakeInstallationHost host = legacy_host();
    c.arrange(host);
    auto ran = run(host, {"--check-legacy-setup", "/opt/qel/Qel Vask.exe"});
    EXPECT_EQ(ran.outcome.exit_code, c.message.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(ran.err, c.message.empty() ? "" : c.message + "\n") << c.name;
    EXPECT_TRUE(host.runs.empty()) << c.name;
  }
}

TEST(SetupCommands, LegacyRemovalRunsTheInstallerAndConfirmsTheProductIsGone) {
  struct Case {
    std::string name;
    // The value is the installer's exit code; the error is the reason why it could not be started
    // at all, which becomes the message unchanged.
    std::expected<int, std::string> exit_code;
    bool product_gone;
    std::string message;
  };
  // 0 and 3010 both count as removed; 3010 is Windows Installer's code for success with a restart
  // still due. For 1602 the product is set as gone, so the refusal rests on the exit code alone.
  // With 0 and the product still known, a second look at the product's properties decides.
  const Case cases[] = {
      {"removed", 0, true, ""},
      {"removed, restart wanted", 3010, true, ""},
      {"cancelled by the user", 1602, true,
       std::string(msg::kLegacyRemovalPrefix) + "1602" + msg::kLegacyRemovalSuffix},
      {"still registered", 0, false, msg::kLegacyStillRegistered},
      {"installer cannot start", std::unexpected(std::string("Exec format error")), true, "Exec format error"},
  };
  for (const Case& c : cases) {
    FakeInstallationHost host = legacy_host();
    host.exit_code = c.exit_code;
    // Called while the fake installer runs, so the product is known to the check before it and
    // gone for the check after it. The lambda refers to this host object and must not outlive it.
    host.on_run = [&host, gone = c.product_gone] {
      if (gone) host.product_properties.clear();
    };
    auto ran = run(host, {"--remove-legacy-setup", "/opt/qel/Qel Vask.exe"});
    EXPECT_EQ(ran.outcome.exit_code, c.message.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(ran.err, c.message.empty() ? "" : c.message + "\n") << c.name;
    // An ASSERT because runs[0] is read next. Exactly one run also means that a failed removal is
    // not tried again.
    ASSERT_EQ(host.runs.size(), 1u) << c.name;
    EXPECT_EQ(host.runs[0].program, fs::path("C:/Windows/System32/msiexec.exe"));
    // /x uninstalls the product named by its code, which comes from the registration. /norestart
    // keeps the installer from restarting the machine by itself, so a restart still due can come
    // back as 3010.
    EXPECT_EQ(host.runs[0].args,
              (std::vector<std::string>{"/x", "{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}", "/passive", "/norestart"}));
  }

  // Refusals before the installer runs.
  FakeInstallationHost running = legacy_host();
  running.processes = std::vector<fs::path>{"/opt/qel/Qel Vask.exe"};
  EXPECT_EQ(run(running, {"--remove-legacy-setup", "/opt/qel/Qel Vask.exe"}).err,
            std::string(msg::kLegacyStillRunning) + "\n");
  FakeInstallationHost no_installer = legacy_host();
  no_installer.installer = std::unexpected(std::string("无法定位 Windows Installer"));
  EXPECT_EQ(run(no_installer, {"--remove-legacy-setup", "/opt/qel/Qel Vask.exe"}).err,
            "无法定位 Windows Installer\n");
  EXPECT_TRUE(running.runs.empty() && no_installer.runs.empty());
}

}  // namespace
}  // namespace qv::maintenance
