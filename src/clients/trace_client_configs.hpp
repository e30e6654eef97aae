#pragma once

// While tracing runs, Codex and Claude Code send their model requests to the
// gateway: Codex through its config.toml, Claude Code through the `env` object of
// its settings.json. The edits are computed in memory, recorded in the data
// folder's gateway-recovery.json, and only then written, each file only while it
// still holds the text that was read. The returned record lets the stop put both
// files back; the ledger lets the next start do it after an unclean stop.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "core/settings.hpp"
#include "core/toml_document.hpp"

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

namespace fs = std::filesystem;

inline constexpr std::string_view kGatewayRecoveryFile = "gateway-recovery.json";
// The clients never see a real key while tracing: the gateway sends the
// connection's own key upstream, so the files carry these for every route.
inline constexpr std::string_view kCodexPlaceholderBearer = "buu-hszzz-tyvtavzfxyqu";
inline constexpr std::string_view kClaudePlaceholderToken = "iaqqeng-vhyje-ephfqevzvwux";

// What the tracing edits changed; the ledger's content without its port.
struct TraceClientRecovery {
  std::string codex_before;
  std::string codex_managed;
  fs::path claude_config_path;
  std::optional<std::pair<std::string, std::string>> claude;  // (before, written)
  bool codex_managed_flag = false;
  bool codex_official = false;

  // {before, claude, claudeConfigPath, codexManaged, codexOfficial, managed}, plus port when given.
  boost::json::object to_json(std::optional<std::uint16_t> port = std::nullopt) const;
};

// What Claude Code's routes and the Codex direct mode add to the tracing edits.
// The defaults are the least these can be: settings.json in the Claude
// configuration folder, nothing of Claude Code's own setup to trace, no direct
// configuration to put in place first, and no Codex direct ledger.
class TraceClientRoutes {
 public:
  virtual ~TraceClientRoutes() = default;

  // The Claude Code settings file the edits address.
  virtual std::expected<fs::path, std::string> claude_settings_path(const core::Vorna& core) const;
  // Without a Claude route: true when Claude Code's own setup is to be traced,
  // false when there is nothing to trace, or a refusal.
  virtual std::expected<bool, std::string> inspect_claude_route(const core::Vorna& core) const;
  // With a Claude route, run first so that its configuration is what the edit reads.
  virtual std::expected<void, std::string> apply_claude_code_direct(const core::Vorna& core,
                                                                    const fs::path& settings_path,
                                                                    bool takeover_confirmed) const;
  // The document's "qel_vask" entry is the one the Codex direct mode manages.
  virtual std::expected<bool, std::string> read_codex_direct_ledger(const core::Vorna& core,
                                                                    const core::TomlDocument& document) const;
};

// `codex_target` is the connection resolved for Codex (own-configuration flags
// included), or none. The caller holds the core exclusively.
std::expected<TraceClientRecovery, std::string> write_trace_client_configs(const core::Vorna& core, std::uint16_t port,
                                                                           const std::optional<core::Provider>& codex_target,
                                                                           const TraceClientRoutes& routes);

}  // namespace qv::clients
