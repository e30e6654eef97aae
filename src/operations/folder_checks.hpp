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
#include "core/folder_checks.hpp"
#include "traces/trace_store.hpp"

namespace qv::operations {

using core::ensure_private_dir;
using core::validate_config_directory;
using core::validate_directory_setting;

// A trace store opened on `trace_root` with the settings' limits and the dashboard
// preferences of `current` (when one is open); the caller installs it once the
// rest of its change has succeeded and drops it otherwise.
std::expected<traces::TraceStoreHandle, std::string> apply_directory_settings(
    const core::Vorna& core, const traces::TraceStoreHandle& current, const std::filesystem::path& trace_root);

}  // namespace qv::operations
