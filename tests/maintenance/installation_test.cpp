// Recognising the program's installation and files, through a recording fake
// host and through the Linux host on real files and processes.

#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "maintenance/installation.hpp"
#include "maintenance/messages.hpp"
#include "platform/autostart.hpp"
#include "platform/fs.hpp"
#include "support/fake_installation_host.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the test's own environment.
extern char** environ;

namespace qv::maintenance {
namespace {

namespace fs = std::filesystem;
using test::FakeInstallationHost;

const fs::path kExe = "/opt/qel/Qel Vask.exe";

// A host on which everything agrees: the running program lies in the folder that the registration
// names. Tests take their own copy and spoil one detail, so a changed answer can be traced to that
// detail. /tmp/new exists as a folder but is not registered, which makes it the place for other
// copies.
FakeInstallationHost registered_host() {
  FakeInstallationHost host;
  host.folders = {"/opt/qel", "/tmp/new"};
  host.files = {kExe};
  host.own = kExe;
  host.registration = {{"Path", "/opt/qel"}, {"AppId", "app.qelvask.desktop"}, {"InstallerType", "nsis-v1"}};
  return host;
}

TEST(InstallationTest, SameFileByCanonicalPathOrByFolderAndName) {
  FakeInstallationHost host = registered_host();
  // The fake resolves this path to the program, as a symbolic link would.
  host.links = {{"/usr/local/bin/qel", kExe}};
  struct Case {
    fs::path a, b;
    bool same;
  };
  // Neither /tmp/new/a.bin nor b.bin is listed as a file on the fake host, but their folder is, so
  // folder and name decide. In /tmp/missing even the folder is unknown, and then two identical
  // paths do not count as the same file.
  const Case cases[] = {
      {kExe, kExe, true},
      {"/usr/local/bin/qel", kExe, true},
      {"/opt/qel/./Qel Vask.exe", kExe, true},
      {"/opt/qel/qel vask.exe", kExe, false},  // Linux names differ by case
      {"/tmp/new/a.bin", "/tmp/new/a.bin", true},
      {"/tmp/new/a.bin", "/tmp/new/A.bin", false},
      {"/tmp/new/a.bin", "/tmp/new/b.bin", false},
      {"/tmp/missing/a.bin", "/tmp/missing/a.bin", false},
  };
  for (const Case& c : cases) EXPECT_EQ(paths_name_same_file(host, c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(InstallationTest, RegisteredInstallationNeedsEveryValueExactly) {
  // A case changes at most one entry of a complete registration. An empty key leaves it as it is,
  // a value replaces the entry and no value erases it.
  struct Case {
    std::string name;
    std::string key;
    std::optional<std::string> value;  // nothing: removed
    bool registered;
  };
  // The folder is compared as a path, so a trailing slash does no harm, while the app id is
  // compared letter by letter.
  const Case cases[] = {
      {"complete", "", std::nullopt, true},
      {"path with a trailing slash", "Path", "/opt/qel/", true},
      {"app id in capitals", "AppId", "APP.qelvask.desktop", false},
      {"other installer", "InstallerType", "msi", false},
      {"no installer type", "InstallerType", std::nullopt, false},
      {"path elsewhere", "Path", "/tmp/new", false},
      {"path missing on disk", "Path", "/gone", false},
      {"no path", "Path", std::nullopt, false},
  };
  for (const Case& c : cases) {
    FakeInstallationHost host = registered_host();
    if (!c.key.empty()) {
      if (c.value) {
        host.registration[c.key] = *c.value;
      } else {
        host.registration.erase(c.key);
      }
    }
    EXPECT_EQ(is_registered_installation(host), c.registered) << c.name;
  }
  FakeInstallationHost unknown_self = registered_host();
  // The registration is still complete here, but a program that cannot learn its own path cannot
  // claim to be the registered one.
  unknown_self.own.reset();
  EXPECT_FALSE(is_registered_installation(unknown_self));

  // Uninstalling tells two failures apart: no registration at all, and one that belongs to
  // something else. The untouched host then passes, which shows that the changed AppId alone
  // caused the mismatch.
  FakeInstallationHost none;
  EXPECT_EQ(check_setup_uninstall_registration(none, kExe).error(), msg::kRegistrationMissing);
  FakeInstallationHost other = registered_host();
  other.registration["AppId"] = "app.other";
  EXPECT_EQ(check_setup_uninstall_registration(other, kExe).error(), msg::kRegistrationMismatch);
  EXPECT_TRUE(check_setup_uninstall_registration(registered_host(), kExe).has_value());

  // Linux keeps no registration: the program is always a portable copy.
  auto linux_host = platform::make_installation_host();
  EXPECT_FALSE(is_registered_installation(*linux_host));
  EXPECT_EQ(check_setup_uninstall_registration(*linux_host, kExe).error(), msg::kRegistrationMissing);
}

// If the process list cannot be read, the answer is that a copy runs, because a caller must not
// take "unknown" for "stopped". An empty list is a real answer and means that none runs.
TEST(InstallationTest, RunningCopiesCountAnUnreadableProcessTableAsRunning) {
  FakeInstallationHost host = registered_host();
  host.links = {{"/proc/42/exe-target", kExe}};
  host.processes.reset();
  EXPECT_TRUE(find_running_copies(host, kExe));
  host.processes = std::vector<fs::path>{};
  EXPECT_FALSE(find_running_copies(host, kExe));
  // The second path differs from the program in letter case alone and is not a match. Adding the
  // linked path afterwards turns the answer to true, so processes are compared by resolved path.
  host.processes = std::vector<fs::path>{"/usr/bin/bash", "/opt/qel/qel vask.exe"};
  EXPECT_FALSE(find_running_copies(host, kExe));
  host.processes->push_back("/proc/42/exe-target");
  EXPECT_TRUE(find_running_copies(host, kExe));
}

TEST(InstallationTest, LinuxHostFindsAnotherProcessRunningAFile) {
  auto host = platform::make_installation_host();
  // /bin/sleep may be a symbolic link, or /bin itself may be one. The search below is given the
  // real path of the file that the process runs.
  auto sleep_program = platform::real_path("/bin/sleep");
  ASSERT_TRUE(sleep_program.has_value());
  test::TempDir dir;
  // An existing file that no process runs, to show that the real host does not simply answer yes.
  test::write_text(dir / "idle", "");
  EXPECT_FALSE(find_running_copies(*host, dir / "idle"));

  // The argument list must end in a null pointer. Thirty seconds is far longer than the search
  // below should take, so the child does not exit by itself in the middle of it.
  const char* argv[] = {"sleep", "30", nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  bool seen = false;
  // The child may not be visible at once, so the search repeats up to 200 times with 20 ms between
  // tries, about 4 seconds in all, and stops at the first hit.
  for (int attempt = 0; attempt < 200 && !seen; ++attempt) {
    seen = find_running_copies(*host, *sleep_program);
    if (!seen) usleep(20'000);
  }
  // The child is killed and reaped before the result is checked, so a failed search leaves no
  // sleeping process or zombie behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(seen);
}

// The files hold two bytes and carry no version data of their own; the fake host supplies the
// version strings. Since those are good for the whole table, a refusal there comes from the path,
// the kind of file or the requested version.
TEST(InstallationTest, SetupIdentity) {
  test::TempDir dir;
  test::write_text(dir / "setup.exe", "MZ");
  // A separate file on a file system that tells letter case apart, so the capital extension is
  // refused for its name and not because the file is missing.
  test::write_text(dir / "setup.EXE", "MZ");
  fs::create_directory(dir / "folder.exe");
  // The link leads to the very file that is accepted under its own name, so it is refused for
  // being a link.
  fs::create_symlink(dir / "setup.exe", dir / "link.exe");
  FakeInstallationHost host;
  host.version_strings = {{"ProductName", "Qel Vask Setup"},
                          {"ProductVersion", "1.2.3"},
                          {"OriginalFilename", "Mje-Wnnz-windows-x64-setup.exe"},
                          {"InstallScope", "per-user"}};
  struct Case {
    std::string name;
    fs::path setup;
    std::string version;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"the product's setup", dir / "setup.exe", "1.2.3", ""},
      {"another version", dir / "setup.exe", "1.2.4", msg::kSetupIdentityMismatch},
      {"capital extension", dir / "setup.EXE", "1.2.3", msg::kSetupIdentityMismatch},
      {"a folder", dir / "folder.exe", "1.2.3", msg::kSetupIdentityMismatch},
      {"a link", dir / "link.exe", "1.2.3", msg::kSetupIdentityMismatch},
      {"relative", "setup.exe", "1.2.3", platform::os_error_message(ENOENT)},
      {"missing", dir / "gone.exe", "1.2.3", platform::os_error_message(ENOENT)},
  };
  for (const Case& c : cases) {
    auto checked = check_setup_identity(host, c.setup, c.version);
    // Success is turned into empty text, so one comparison covers accepted and refused cases
    // alike.
    EXPECT_EQ(checked.has_value() ? std::string() : checked.error(), c.error) << c.name;
  }
  // Changes one version string while file and version stay those of the accepted case, so the
  // install scope is what gets refused.
  host.version_strings["InstallScope"] = "per-machine";
  EXPECT_EQ(check_setup_identity(host, dir / "setup.exe", "1.2.3").error(), msg::kSetupIdentityMismatch);
  // The real Linux host gets the same file and finds no version strings. That has its own message,
  // distinct from strings that do not match.
  EXPECT_EQ(check_setup_identity(*platform::make_installation_host(), dir / "setup.exe", "1.2.3").error(),
            msg::kSetupNoVersion);
}

// Every case runs twice, once to check and once to remove. Removal is stricter: a shortcut to the
// registered installation elsewhere passes the check but may not be removed by this copy. An
// absent shortcut passes both ways, and an unreadable one passes neither.
TEST(InstallationTest, ShortcutModes) {
  struct Case {
    std::string name;
    bool present;
    // No value together with present set means that the shortcut exists but its program cannot be
    // read.
    std::optional<fs::path> target;
    bool registered_elsewhere;
    bool checking;
    bool removal;
    bool deletes;
  };
  const fs::path copy = "/tmp/new/Qel Vask.exe";
  const Case cases[] = {
      {"absent", false, std::nullopt, false, true, true, false},
      {"unreadable", true, std::nullopt, false, false, false, false},
      {"this program", true, copy, false, true, true, true},
      {"another copy, nothing registered", true, kExe, false, false, false, false},
      {"the registered installation elsewhere", true, kExe, true, true, false, false},
  };
  for (const Case& c : cases) {
    for (bool remove : {false, true}) {
      // A new host for each pass, so that a deletion recorded in one pass is not counted in the
      // next.
      FakeInstallationHost host;
      host.folders = {"/opt/qel", "/tmp/new"};
      host.files = {kExe, copy};
      // There is no InstallerType here, yet the check accepts the shortcut, so this rule asks for
      // less than is_registered_installation does.
      if (c.registered_elsewhere) host.registration = {{"Path", "/opt/qel"}, {"AppId", "app.qelvask.desktop"}};
      host.shortcut_present = c.present;
      host.shortcut_program = c.target;
      auto answer = inspect_start_menu_shortcut(host, copy, remove);
      ASSERT_TRUE(answer.has_value()) << c.name;
      EXPECT_EQ(*answer, remove ? c.removal : c.checking) << c.name << (remove ? " (removal)" : " (checking)");
      // One deletion is expected in the removal pass of a case marked for it, and none while
      // checking, even when the shortcut belongs to this program.
      EXPECT_EQ(host.removed.size(), remove && c.deletes ? 1U : 0U) << c.name;
    }
  }
}

TEST(InstallationTest, LinuxShortcutIsTheApplicationsEntrysExecProgram) {
  // Writes an entry and reads its program back. The second path holds a space, quotes, a dollar
  // sign, a percent sign and a backslash, which have special meaning in an Exec line, so writer
  // and reader must agree on the escaping.
  for (const fs::path& program : {fs::path("/opt/qel/qel-vask"), fs::path("/home/a b/Qel \"Vask\" $HOME 100%/run\\x")}) {
    EXPECT_EQ(platform::desktop_entry_program(platform::autostart_entry_text(program)), program.string());
  }
  // The program is the first word, without its arguments. An Exec line in another group does not
  // count, and an unclosed quote gives no program instead of a guess.
  EXPECT_EQ(platform::desktop_entry_program("[Desktop Entry]\nExec=/usr/bin/qel --hidden\n"), "/usr/bin/qel");
  EXPECT_EQ(platform::desktop_entry_program("[Other]\nExec=/usr/bin/qel\n"), std::nullopt);
  EXPECT_EQ(platform::desktop_entry_program("[Desktop Entry]\nExec=\"/usr/bin/qel\n"), std::nullopt);

  test::TempDir home;
  // Points the host at a temporary folder, so the test neither reads nor deletes a shortcut of the
  // user running it.
  test::ScopedEnv data("XDG_DATA_HOME", (home / "data").string().c_str());
  auto host = platform::make_installation_host();
  EXPECT_EQ(host->shortcut_path(), home / "data" / "applications" / "qel-vask.desktop");
  EXPECT_EQ(inspect_start_menu_shortcut(*host, home / "qel", false), true);  // absent
  fs::create_directories(home / "data" / "applications");
  test::write_text(home / "qel", "");
  test::write_text(host->shortcut_path(), platform::autostart_entry_text(home / "qel"));
  // The entry names home/qel, so a removal asked for by home/other is refused and the file stays.
  // The same request from home/qel then succeeds and deletes it.
  EXPECT_EQ(inspect_start_menu_shortcut(*host, home / "other", true), false);
  EXPECT_TRUE(fs::exists(host->shortcut_path()));
  EXPECT_EQ(inspect_start_menu_shortcut(*host, home / "qel", true), true);
  EXPECT_FALSE(fs::exists(host->shortcut_path()));
}

}  // namespace
}  // namespace qv::maintenance
