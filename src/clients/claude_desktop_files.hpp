#pragma once

// Where Claude Desktop keeps its two configuration files, its configuration
// library's metadata and the program's provider profile, how they are read, and
// the program's own record of what it changed there (desktop-ledger.json). Every
// document written for Claude Desktop is compact JSON with sorted keys, so a
// repeated synchronisation writes identical bytes.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

namespace fs = std::filesystem;

// The program's entry in Claude Desktop's configuration library and its profile file's name.
inline constexpr std::string_view kDesktopProfileId = "00000000-0000-4000-8000-000000157220";
inline constexpr std::string_view kDesktopProfileName = "Qel Vask";
inline constexpr std::string_view kDesktopLedgerFile = "desktop-ledger.json";
inline constexpr std::string_view kDesktopRecoveryFile = "desktop-recovery.json";
// The previous edition's ledger and profile files, which its recovery may still name.
inline constexpr std::string_view kLegacyDesktopLedgerFile = "claude-desktop-sync-state.json";
inline constexpr std::array<std::string_view, 2> kLegacyDesktopProfiles = {"mje-wnnz.json", "mje-wnnz-deepseek.json"};

struct ClaudeDesktopPaths {
  std::array<fs::path, 2> configs;  // the official application's, then the provider mode's
  fs::path meta;
  fs::path profile;
};

// The folder below which Claude Desktop's files lie: "desktop" in an isolated data
// folder; otherwise the per-user configuration folder ($XDG_CONFIG_HOME when
// absolute, else ~/.config), and the data folder when no home is known.
fs::path claude_desktop_root(const core::Vorna& core);
ClaudeDesktopPaths claude_desktop_paths(const core::Vorna& core);
fs::path desktop_ledger_path(const fs::path& data_folder);
fs::path desktop_recovery_path(const fs::path& data_folder);

// Absent content is the empty object; anything but a JSON object is refused.
std::expected<boost::json::object, std::string> parse_desktop_config(const std::optional<std::string>& content);
std::expected<boost::json::object, std::string> read_desktop_config(const fs::path& path);

// A whole Claude Desktop file or ledger, absent as nullopt; links are refused.
std::expected<std::optional<std::string>, std::string> read_desktop_file(const fs::path& path);

// The one text form of every Claude Desktop document: compact, keys sorted.
std::string desktop_json(const boost::json::value& value);

// `deploymentMode` of a parsed file; null when absent.
const boost::json::value& deployment_mode(const boost::json::object& config);

}  // namespace qv::clients
