#pragma once

// Checks of a folder named in the settings: absolute, inside the data folder in
// isolated runs, no link and no file on the way.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::core {

// The folder named by `folder` (blank: `base` joined with `default_name`); creates nothing.
std::expected<std::filesystem::path, std::string> validate_config_directory(const std::filesystem::path& base,
                                                                            bool isolated, std::string_view folder,
                                                                            std::string_view default_name);

// The checked folder, created with its missing parents (each owner-only, 0700).
std::expected<std::filesystem::path, std::string> validate_directory_setting(const std::filesystem::path& base,
                                                                             bool isolated,
                                                                             const std::filesystem::path& path);

// As validate_directory_setting, and the folder itself made owner-only.
std::expected<std::filesystem::path, std::string> ensure_private_dir(const std::filesystem::path& base, bool isolated,
                                                                     const std::filesystem::path& path);

}  // namespace qv::core
