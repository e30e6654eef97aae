#pragma once

// Whether a folder the program is about to use or create is safe: absolute, inside
// the isolated data folder in isolated runs, without "..", and with no link and no
// file anywhere on its way. They guard the backups folder, the relocation's
// folders and the trace, log and Claude Code folders the user chooses. `base` is
// the core's data folder and `isolated` whether it was given with --vorna-root.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/vorna.hpp"
#include "traces/trace_store.hpp"

namespace qv::operations {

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

// A trace store opened on `trace_root` with the settings' limits and the dashboard
// preferences of `current` (when one is open); the caller installs it once the
// rest of its change has succeeded and drops it otherwise.
std::expected<traces::TraceStoreHandle, std::string> apply_directory_settings(
    const core::Vorna& core, const traces::TraceStoreHandle& current, const std::filesystem::path& trace_root);

}  // namespace qv::operations
