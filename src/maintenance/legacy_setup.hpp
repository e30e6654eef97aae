#pragma once

// The previous edition was installed through Windows Installer. Before the new
// setup uses the same folder it asks the program to confirm that the old
// installation there is this product's, and then to remove it, keeping the
// user's configuration and data.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/installation_host.hpp"

namespace qv::maintenance {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with hexadecimal digits in either case.
bool is_braced_product_code(std::string_view text);

// The previous edition's product code when it is installed where `exe` lies.
std::expected<std::string, std::string> find_legacy_msi_install(const platform::InstallationHost& host,
                                                                const std::filesystem::path& exe);

// Uninstalls the previous edition through Windows Installer and confirms it is gone.
std::expected<void, std::string> remove_legacy_setup(const platform::InstallationHost& host,
                                                     const std::filesystem::path& exe);

}  // namespace qv::maintenance
