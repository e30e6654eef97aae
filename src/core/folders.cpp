/*
 * Computes folder locations from the data folder, the isolated flag, the environment and the
 * settings, without checking that the results exist. Isolated runs ignore the environment
 * variables, so a user's own client setup does not leak into them.
 */
#include "core/folders.hpp"

#include <algorithm>
#include <vector>

#include "core/utf8.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace qv::core {

fs::path home_dir() { return platform::home_dir(); }

// Works on the text alone, so links are not resolved before a ".." is applied: "/a/./b/../c/"
// gives "/a/c" and "/.." gives "/".
std::optional<fs::path> normalize_absolute_path(std::string_view text) {
  std::string_view trimmed = platform::trim_space(text);
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  // With a trailing slash, start equals the size once; the part is then empty and is skipped.
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find('/', start);
    if (end == std::string_view::npos) end = trimmed.size();
    std::string_view part = trimmed.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  fs::path result("/");
  for (auto part : parts) result /= fs::path(part);
  return result;
}

fs::path codex_home(const fs::path& data_root, bool isolated) {
  if (isolated) return data_root / "codex";
  // The value is used as it stands, neither trimmed nor required to be absolute, unlike
  // CLAUDE_CONFIG_DIR below.
  if (auto value = platform::env_var("CODEX_HOME"); value && is_valid_utf8(*value) && !platform::is_blank(*value)) {
    return fs::path(*value);
  }
  return home_dir() / ".codex";
}

fs::path codex_config_path(const fs::path& data_root, bool isolated) {
  return codex_home(data_root, isolated) / "config.toml";
}

fs::path claude_config_dir(const fs::path& data_root, bool isolated, std::string_view override_dir) {
  if (!isolated) {
    // The variable wins over the override, but one that is blank, relative or not valid UTF-8
    // falls through to it.
    if (auto value = platform::env_var("CLAUDE_CONFIG_DIR"); value && is_valid_utf8(*value)) {
      if (auto path = normalize_absolute_path(*value)) return *path;
    }
  }
  if (auto path = normalize_absolute_path(override_dir)) return *path;
  return isolated ? data_root / "claude" : home_dir() / ".claude";
}

fs::path traces_dir(const fs::path& data_root, std::string_view trace_root_setting) {
  return trace_root_setting.empty() ? data_root / "traces" : fs::path(trace_root_setting);
}

fs::path logs_dir(const fs::path& data_root, std::string_view log_root_setting) {
  return log_root_setting.empty() ? data_root / "logs" : fs::path(log_root_setting);
}

bool process_is_alive(std::uint32_t pid) { return platform::process_is_alive(pid); }

}  // namespace qv::core
