/*
 * Decides whether a program file, a setup file or a menu entry belongs to this product, using
 * registration values, resolved paths and version strings that the host supplies. The registered
 * folder joined with the fixed program name gives the path that the installation, uninstall and
 * shortcut checks compare with an executable through paths_name_same_file. A missing registration
 * value leads to a refusal, while an unreadable process list counts as a running copy. Nothing is
 * cached, so a later call sees the host's state at that time.
 */
#include "maintenance/installation.hpp"

#include <array>
#include <utility>

#include "maintenance/messages.hpp"
#include "platform/fs.hpp"

namespace qv::maintenance {
namespace {

namespace fs = std::filesystem;

// An empty Path counts as missing, because joining it would leave the bare program name, a
// relative path.
std::optional<fs::path> registered_program(const platform::InstallationHost& host) {
  auto folder = host.registration_value("Path");
  if (!folder || folder->empty()) return std::nullopt;
  return fs::path(*folder) / kInstalledProgramName;
}

// Both sides are optionals, so an absent value never equals the expected one.
bool registration_names_product(const platform::InstallationHost& host) {
  return host.registration_value("AppId") == std::optional<std::string>(kRegisteredAppId) &&
         host.registration_value("InstallerType") == std::optional<std::string>(kRegisteredInstallerType);
}

}  // namespace

bool paths_name_same_file(const platform::InstallationHost& host, const fs::path& a, const fs::path& b) {
  const auto canonical_a = host.canonical(a);
  const auto canonical_b = host.canonical(b);
  // Once both paths resolve, this comparison is final; the folder and name test below is only for
  // a path that does not.
  if (canonical_a && canonical_b) return *canonical_a == *canonical_b;
  const fs::path name_a = a.filename();
  const fs::path name_b = b.filename();
  // A path ending in a separator has an empty last name, and two such paths would otherwise match
  // on equal empty names.
  if (name_a.empty() || name_b.empty()) return false;
  const auto folder_a = host.canonical(a.parent_path());
  const auto folder_b = host.canonical(b.parent_path());
  // With app.exe not yet written, X/app.exe and X/./app.exe still match: both folders resolve to X
  // and the names are equal.
  return folder_a && folder_b && *folder_a == *folder_b && name_a == name_b;
}

// An intact registration is not enough: a copy started from another folder gets false.
bool is_registered_installation(const platform::InstallationHost& host) {
  const auto folder = host.registration_value("Path");
  const auto own = host.own_executable();
  const auto program = registered_program(host);
  return folder && host.exists(*folder) && registration_names_product(host) && own && program &&
         paths_name_same_file(host, *program, *own);
}

std::expected<void, std::string> check_setup_uninstall_registration(const platform::InstallationHost& host,
                                                                    const fs::path& exe) {
  const auto program = registered_program(host);
  // Tested first so that an absent Path gets its own message; an empty one passes here and ends as
  // a mismatch.
  if (!host.registration_value("Path")) return std::unexpected(std::string(msg::kRegistrationMissing));
  if (!registration_names_product(host) || !program || !paths_name_same_file(host, *program, exe)) {
    return std::unexpected(std::string(msg::kRegistrationMismatch));
  }
  return {};
}

bool find_running_copies(const platform::InstallationHost& host, const fs::path& exe) {
  auto images = host.other_process_images();
  // Uncertainty has to block, since remove_legacy_setup goes on to uninstall once this function
  // gives false.
  if (!images) return true;
  for (const fs::path& image : *images) {
    if (paths_name_same_file(host, image, exe)) return true;
  }
  return false;
}

std::expected<void, std::string> check_setup_identity(const platform::InstallationHost& host, const fs::path& setup,
                                                      std::string_view expected_version) {
  auto info = platform::entry_info(setup);
  if (!info) return std::unexpected(platform::os_error_message(info.error()));
  if (info->kind == platform::EntryKind::absent) return std::unexpected(platform::os_error_message(ENOENT));
  // The extension is compared exactly, so a file ending in .EXE is refused.
  if (!setup.is_absolute() || info->kind == platform::EntryKind::directory ||
      info->kind == platform::EntryKind::link || setup.extension() != ".exe") {
    return std::unexpected(std::string(msg::kSetupIdentityMismatch));
  }
  const std::array<std::pair<std::string_view, std::string_view>, 4> identity = {{
      {"ProductName", "Qel Vask Setup"},
      {"ProductVersion", expected_version},
      {"OriginalFilename", "Mje-Wnnz-windows-x64-setup.exe"},
      {"InstallScope", "per-user"},
  }};
  for (const auto& [key, expected] : identity) {
    auto value = host.version_string(setup, key);
    if (!value) return std::unexpected(value.error());
    if (*value != expected) return std::unexpected(std::string(msg::kSetupIdentityMismatch));
  }
  return {};
}

std::expected<bool, std::string> inspect_start_menu_shortcut(const platform::InstallationHost& host,
                                                             const fs::path& exe, bool remove) {
  const fs::path shortcut = host.shortcut_path();
  if (!host.exists(shortcut)) return true;
  const auto target = host.shortcut_target(shortcut);
  // An entry whose target cannot be read is left in place and reported as not ours, in both modes.
  if (!target) return false;
  if (paths_name_same_file(host, *target, exe)) {
    if (remove) {
      if (auto removed = host.remove_file(shortcut); !removed) return std::unexpected(removed.error());
    }
    return true;
  }
  if (remove) return false;
  const auto folder = host.registration_value("Path");
  const auto program = registered_program(host);
  // InstallerType is not asked for here, so the entry is accepted on AppId, an existing folder and
  // a matching target.
  return host.registration_value("AppId") == std::optional<std::string>(kRegisteredAppId) && folder &&
         host.exists(*folder) && program && paths_name_same_file(host, *target, *program);
}

}  // namespace qv::maintenance
