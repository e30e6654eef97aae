#pragma once

// Where the user's home, the Codex and Claude Code folders, the trace folder and the
// log folder are. These only compute paths and never fail; callers check the paths
// when they read or write. The core state passes in what it knows (data folder,
// isolated flag, the user's settings), so the same routines serve every caller.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qv::core {

namespace fs = std::filesystem;

fs::path home_dir();

// Trims, then normalises an absolute path lexically ("." dropped, ".." removes the
// previous component but never climbs above the root). Relative text gives nullopt.
std::optional<fs::path> normalize_absolute_path(std::string_view text);

// Isolated runs keep every client folder inside their own data folder.
fs::path codex_home(const fs::path& data_root, bool isolated);
fs::path codex_config_path(const fs::path& data_root, bool isolated);
fs::path claude_config_dir(const fs::path& data_root, bool isolated, std::string_view override_dir);
// An empty setting means the folder inside the data folder.
fs::path traces_dir(const fs::path& data_root, std::string_view trace_root_setting);
fs::path logs_dir(const fs::path& data_root, std::string_view log_root_setting);

bool process_is_alive(std::uint32_t pid);

}  // namespace qv::core
