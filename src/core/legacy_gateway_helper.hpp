#pragma once

// The previous edition ran its gateway as a separate helper process with its own
// lifecycle files in the data folder and its own ports (45233 to 45242). The core
// never opens a data folder while that helper may still be alive, and removes the
// helper's leftovers only after backing them up and re-checking each one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core {

namespace fs = std::filesystem;

using LegacyDone = std::expected<void, std::string>;

// Before the credential store is open (0) or after (1).
enum class LegacyPhase { before_store = 0, after_store = 1 };

struct LoopbackAddress {
  std::string ip;  // "127.x.x.x" or "::1"
  std::uint16_t port = 0;
};

// http(s) URLs without user info whose host is localhost, 127.0.0.0/8 or ::1.
std::optional<LoopbackAddress> is_loopback_url(std::string_view url);
// A loopback URL on one of the previous helper's ports.
bool is_local_gateway_url(std::string_view url);

// openai_base_url, chatgpt_base_url, then every model_providers.<id>.base_url
// string, in document order.
std::expected<std::vector<std::string>, std::string> codex_toml_base_urls(std::string_view toml_text);

// Absent, the file's bytes, or a message. Phase 0 treats an encrypted credential
// document as absent because the store that could read it is not open yet.
std::expected<std::optional<std::string>, std::string> read_legacy_gateway_file(const fs::path& data_root,
                                                                                std::string_view name,
                                                                                LegacyPhase phase);

// True when something accepts a TCP connection on the loopback interface at `port`
// (127.0.0.1, then ::1).
bool probe_local_port(std::uint16_t port);

// Refuses while the helper's recorded process or any of its ports is alive.
LegacyDone retire_legacy_gateway_helper(const fs::path& data_root, LegacyPhase phase);

// Where the clean-up looks for client files that may still point at the helper.
struct LegacyCleanupPaths {
  fs::path data_root;
  fs::path codex_config;                    // Codex's config.toml
  std::optional<fs::path> claude_settings;  // Claude Code's settings.json, when known
  std::vector<fs::path> desktop_profiles;   // the Claude Desktop profile files to check
};

// The Claude Desktop profiles the clean-up checks: the gateway profile and the two
// profiles named after the product beside the configuration library's metadata file.
std::vector<fs::path> legacy_desktop_profiles(const fs::path& gateway_profile, const fs::path& library_meta_file);

// Backs the helper's lifecycle files up into legacy-recovery-helper-<sha256>.json
// and deletes them, only when nothing still points at the helper.
LegacyDone clean_legacy_gateway_files(const LegacyCleanupPaths& paths);

struct LegacyCleanupSteps {
  // Runs after the backup and the last liveness check, before the files are deleted.
  std::function<void()> before_deletions_for_test;
};
LegacyDone clean_legacy_gateway_files(const LegacyCleanupPaths& paths, const LegacyCleanupSteps& steps);

}  // namespace qv::core
