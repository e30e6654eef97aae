/*
 * Finds the previous edition's Windows Installer product for a given executable and uninstalls it.
 * find_legacy_msi_install gives a product code only when the registration and the installer's own
 * record both lead to that executable. remove_legacy_setup takes this code, refuses while a copy
 * runs, starts the installer and then queries the record again, so nothing is uninstalled before
 * the checks have passed.
 */
#include "maintenance/legacy_setup.hpp"

#include <cctype>

#include "maintenance/installation.hpp"
#include "maintenance/messages.hpp"

namespace qv::maintenance {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLegacyProductName = "Qel Vask";
// Success, and success that wants a restart (none is requested).
constexpr int kInstallerSuccess = 0;
constexpr int kInstallerSuccessRestart = 3010;

}  // namespace

bool is_braced_product_code(std::string_view text) {
  // Two braces, 32 digits and 4 dashes make 38; testing the size first keeps front and back off an
  // empty text.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t index = 1; index < 37; ++index) {
    // Groups of 8, 4, 4, 4 and 12 digits after the brace at index 0 put the dashes at 9, 14, 19
    // and 24.
    const bool dash_place = index == 9 || index == 14 || index == 19 || index == 24;
    const char c = text[index];
    if (dash_place ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::expected<std::string, std::string> find_legacy_msi_install(const platform::InstallationHost& host,
                                                                const fs::path& exe) {
  auto code = host.registration_value("ProductCode");
  // The shape is checked because this registration value later becomes an argument of the
  // uninstall command.
  if (!code || !is_braced_product_code(*code)) return std::unexpected(std::string(msg::kLegacyProductCodeUnknown));
  auto folder = host.registration_value("Path");
  if (!folder) return std::unexpected(std::string(msg::kLegacyPathMissing));
  auto location = host.installer_product_property(*code, "InstallLocation");
  if (!location) return std::unexpected(std::string(msg::kLegacyRegistrationUnavailable));
  auto product = host.installer_product_property(*code, "InstalledProductName");
  if (product != std::optional<std::string>(kLegacyProductName) ||
      !paths_name_same_file(host, fs::path(*folder) / kInstalledProgramName, exe) ||
      !paths_name_same_file(host, fs::path(*location) / kInstalledProgramName, exe)) {
    return std::unexpected(std::string(msg::kLegacyProductMismatch));
  }
  return *code;
}

std::expected<void, std::string> remove_legacy_setup(const platform::InstallationHost& host, const fs::path& exe) {
  auto code = find_legacy_msi_install(host, exe);
  if (!code) return std::unexpected(code.error());
  if (find_running_copies(host, exe)) return std::unexpected(std::string(msg::kLegacyStillRunning));
  auto installer = host.installer_program();
  if (!installer) return std::unexpected(installer.error());
  // The installer is told not to restart the computer, so a wanted restart comes back as exit code
  // 3010.
  auto exit_code = host.run_hidden(*installer, {"/x", *code, "/passive", "/norestart"});
  if (!exit_code) return std::unexpected(exit_code.error());
  if (*exit_code != kInstallerSuccess && *exit_code != kInstallerSuccessRestart) {
    return std::unexpected(std::string(msg::kLegacyRemovalPrefix) + std::to_string(*exit_code) +
                           msg::kLegacyRemovalSuffix);
  }
  // A success code alone is not believed: a product name that can still be read means the product
  // is still registered.
  if (host.installer_product_property(*code, "InstalledProductName")) {
    return std::unexpected(std::string(msg::kLegacyStillRegistered));
  }
  return {};
}

}  // namespace qv::maintenance
