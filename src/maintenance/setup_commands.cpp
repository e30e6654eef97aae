/*
 * Turns one installer switch on the command line into a yes-or-no answer about the install folder,
 * the program's registrations or an earlier setup. handle_setup_command walks a fixed table and
 * hands the switch's value, a path, to the matching function together with the installation host,
 * which is the way to the registrations and running processes. The functions return nothing or a
 * message, and that becomes exit code 0 or 1. Nothing is remembered between runs, so finishing an
 * uninstall repeats the registration and running-copy checks itself.
 */
#include "maintenance/setup_commands.hpp"

#include <array>
#include <cerrno>
#include <utility>

#include "core/utf8.hpp"
#include "maintenance/installation.hpp"
#include "maintenance/legacy_setup.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/setup_update.hpp"
#include "platform/fs.hpp"

namespace qv::maintenance {
namespace {

namespace fs = std::filesystem;

using Outcome = std::expected<void, std::string>;

std::unexpected<std::string> refuse(const char* message) { return std::unexpected(std::string(message)); }

// Gives the path back once it is absolute, ends in the installed program's name and no running
// copy of it is found. The name is compared before the host is asked, so a malformed path is
// refused without looking at processes.
std::expected<fs::path, std::string> setup_target(const platform::InstallationHost& host, std::string_view text) {
  const fs::path exe(text);
  if (!exe.is_absolute() || exe.filename() != kInstalledProgramName) return refuse(msg::kInvalidSetupTarget);
  if (find_running_copies(host, exe)) return refuse(msg::kSetupTargetRunning);
  return exe;
}

// A file name with the three version strings that must all match for the file to count as the
// product's own.
struct Identity {
  std::string_view file;
  std::array<std::pair<std::string_view, std::string_view>, 3> values;
};

// The program and the uninstaller the product's setup leaves in its folder.
constexpr std::array<Identity, 2> kOwnFiles = {{
    {"Qel Vask.exe", {{{"ProductName", "Qel Vask"}, {"FileDescription", "Qel Vask"}, {"CompanyName", "qelvask"}}}},
    {"uninstall.exe",
     {{{"ProductName", "Qel Vask Setup"},
       {"OriginalFilename", "Mje-Wnnz-windows-x64-setup.exe"},
       {"InstallScope", "per-user"}}}},
}};

// Absent (also a link that leads nowhere), or a regular file whose version
// strings are the product's own.
Outcome check_own_file(const platform::InstallationHost& host, const fs::path& candidate, const Identity& identity) {
  auto resolved = platform::real_path(candidate);
  // Only these two errors mean that nothing is there: the name is missing, or a part of the path
  // is not a folder. Other errors, such as a denied access, must not pass as absent and go on to
  // the checks below.
  if (!resolved && (resolved.error() == ENOENT || resolved.error() == ENOTDIR)) return {};
  auto info = platform::entry_info(candidate);
  if (!info) return std::unexpected(platform::os_error_message(info.error()));
  const std::string foreign = msg::kForeignFilePrefix + candidate.string() + msg::kForeignFileSuffix;
  if (info->kind != platform::EntryKind::regular) return std::unexpected(foreign);
  for (const auto& [key, expected] : identity.values) {
    auto value = host.version_string(candidate, key);
    // A version string that can't be read counts the same as a wrong one, so an unrelated file
    // without version data is refused.
    if (!value || *value != expected) return std::unexpected(foreign);
  }
  return {};
}

Outcome check_setup_uninstall(const platform::InstallationHost& host, std::string_view text) {
  auto exe = setup_target(host, text);
  if (!exe) return std::unexpected(exe.error());
  return check_setup_uninstall_registration(host, *exe);
}

// Removes what the program registered for itself outside its folder: the
// launch-at-login entry when it starts this program, and the menu entry when it
// belongs to this installation. Another program's entries stay.
Outcome finish_setup_uninstall(const platform::InstallationHost& host, std::string_view text) {
  const fs::path exe(text);
  if (auto registered = check_setup_uninstall_registration(host, exe); !registered) return registered;
  // Checked before either entry is removed, so that a refusal here leaves both the login entry and
  // the menu entry as they were.
  if (find_running_copies(host, exe)) return refuse(msg::kProgramStillRunning);
  if (auto program = host.login_entry_program(); program && paths_name_same_file(host, *program, exe)) {
    if (auto removed = host.remove_login_entry(); !removed) return removed;
  }
  // Only an error stops the uninstall. The answer inside a successful result is not looked at, so
  // a menu entry that belongs to another program is no failure here.
  if (auto shortcut = inspect_start_menu_shortcut(host, exe, true); !shortcut) {
    return std::unexpected(shortcut.error());
  }
  return {};
}

Outcome check_setup_shortcut(const platform::InstallationHost& host, std::string_view text) {
  auto writable = inspect_start_menu_shortcut(host, fs::path(text), false);
  if (!writable) return std::unexpected(writable.error());
  // The inspection can succeed and still answer false; unlike in finish_setup_uninstall, that
  // answer is a refusal here.
  if (!*writable) return refuse(msg::kKeepOtherShortcut);
  return {};
}

Outcome check_legacy_setup(const platform::InstallationHost& host, std::string_view text) {
  auto code = find_legacy_msi_install(host, fs::path(text));
  // Only a failed search refuses. What the search found is dropped, since the setup is told no
  // more than the exit code.
  if (!code) return std::unexpected(code.error());
  return {};
}

Outcome remove_legacy(const platform::InstallationHost& host, std::string_view text) {
  return remove_legacy_setup(host, fs::path(text));
}

using Command = Outcome (*)(const platform::InstallationHost&, std::string_view);

// In the order the switches are looked for: the first one present wins.
constexpr std::array<std::pair<std::string_view, Command>, 6> kCommands = {{
    {"--check-setup-target", check_setup_target},
    {"--check-setup-uninstall", check_setup_uninstall},
    {"--finish-setup-uninstall", finish_setup_uninstall},
    {"--check-setup-shortcut", check_setup_shortcut},
    {"--check-legacy-setup", check_legacy_setup},
    {"--remove-legacy-setup", remove_legacy},
}};

// The setup shows the folder check's reason from this file, which it reads as
// UTF-16 little-endian text.
void write_error_file(const core::CommandLine& command_line, const std::string& message, std::ostream& err) {
  auto file = command_line.arg_value("--setup-error-file");
  if (!file) return;
  if (auto written = platform::write_file_truncate(*file, core::utf16le_bytes(message)); !written) {
    err << msg::kErrorFileUnwritable << platform::os_error_message(written.error()) << '\n';
  }
}

}  // namespace

Outcome check_setup_target(const platform::InstallationHost& host, std::string_view text) {
  auto exe = setup_target(host, text);
  if (!exe) return std::unexpected(exe.error());
  const fs::path folder = exe->parent_path();
  if (folder.empty()) return refuse(msg::kInvalidSetupLocation);
  // Checks the program first, then the uninstaller, and returns the first refusal, so the message
  // names one file even when both are foreign.
  for (const Identity& identity : kOwnFiles) {
    if (auto own = check_own_file(host, folder / identity.file, identity); !own) return own;
  }
  return {};
}

SetupCommandOutcome handle_setup_command(const core::CommandLine& command_line,
                                         const platform::InstallationHost& host, std::ostream& err) {
  for (const auto& [name, command] : kCommands) {
    auto value = command_line.arg_value(name);
    // A switch without a value is passed over and the next one in the table is tried.
    if (!value) continue;
    auto done = command(host, *value);
    if (done) return {true, 0};
    // Failing to write this file adds a line to `err` but leaves the exit code at 1, because the
    // refusal itself stands.
    if (name == "--check-setup-target") write_error_file(command_line, done.error(), err);
    err << done.error() << '\n';
    return {true, 1};
  }
  // The value serves only as a sign that the updater is wanted; run_setup_update reads it again
  // from the command line.
  if (command_line.arg_value("--install-setup-update")) return {true, run_setup_update(command_line, host)};
  return {};
}

}  // namespace qv::maintenance
