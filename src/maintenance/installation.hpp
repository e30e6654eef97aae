#pragma once

// Recognising the program's own installation and files: whether the running
// program is the registered per-user installation, whether another copy of a file
// runs, whether a setup file is the product's, and what the menu entry starts.
// Every routine works through the installation host of the platform layer.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/installation_host.hpp"

namespace qv::maintenance {

inline constexpr std::string_view kInstalledProgramName = "Qel Vask.exe";
inline constexpr std::string_view kRegisteredAppId = "app.qelvask.desktop";
inline constexpr std::string_view kRegisteredInstallerType = "nsis-v1";

// Same file when both resolve to one canonical path; when either does not exist
// yet, when their folders resolve to one folder and their last names are equal.
// Compared exactly: Linux names are case-sensitive.
bool paths_name_same_file(const platform::InstallationHost& host, const std::filesystem::path& a,
                          const std::filesystem::path& b);

bool is_registered_installation(const platform::InstallationHost& host);

std::expected<void, std::string> check_setup_uninstall_registration(const platform::InstallationHost& host,
                                                                    const std::filesystem::path& exe);

// Whether another process runs `exe`; a process table that cannot be read counts as running.
bool find_running_copies(const platform::InstallationHost& host, const std::filesystem::path& exe);

std::expected<void, std::string> check_setup_identity(const platform::InstallationHost& host,
                                                      const std::filesystem::path& setup,
                                                      std::string_view expected_version);

// Checking mode (remove false): whether the menu entry is absent, starts `exe`, or
// starts the registered installation. Removal mode: the entry is deleted when it
// starts `exe`; true when no entry of `exe` is left.
std::expected<bool, std::string> inspect_start_menu_shortcut(const platform::InstallationHost& host,
                                                             const std::filesystem::path& exe, bool remove);

}  // namespace qv::maintenance
