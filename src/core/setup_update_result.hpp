#pragma once

// The setup updater leaves "qel-setup-update-<pid>.result.json" in the updates
// folder; the next start shows the newest one's error, if any.

#include <filesystem>
#include <optional>
#include <utility>

namespace qv::core {

// The newest result file in `updates` (by modification time) whose name is a
// result's and whose information can be read, with that time; nothing when
// there is none. Names that are not valid UTF-8 are skipped.
std::optional<std::pair<std::filesystem::file_time_type, std::filesystem::path>> find_setup_update_result(
    const std::filesystem::path& updates);

}  // namespace qv::core
