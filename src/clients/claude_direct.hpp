#pragma once

// Claude Code pointed straight at the connection chosen for it, outside the
// gateway's own takeover: which settings file is meant (the path ledgers), what
// Claude Code uses on its own, and the direct configuration with its ledger
// claude-direct.json, which holds the document before the first direct write and
// as last written so that the change can be undone exactly.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "clients/trace_client_configs.hpp"
#include "core/settings.hpp"

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

namespace fs = std::filesystem;

inline constexpr std::string_view kClaudeDirectFile = "claude-direct.json";
// Claude Code's own service when its settings name none.
inline constexpr std::string_view kAnthropicPublicBase = "https://api.anthropic.com";

// The settings file the ledgers record (gateway-recovery.json while it holds a
// Claude takeover, else claude-direct.json), or the one present in the Claude
// configuration folder ("settings.json" before "claude.json").
std::expected<fs::path, std::string> read_claude_path_ledger(const core::Vorna& core);
// read_claude_path_ledger, or "settings.json" in the Claude folder when it fails.
fs::path claude_settings_path(const core::Vorna& core);
// The settings document at the ledger's path; an absent file is {}.
std::expected<boost::json::object, std::string> read_claude_env(const core::Vorna& core);
// The current settings with the managed variables put back to `before_text`,
// refused when someone else changed one of them since `managed_text` was written.
std::expected<boost::json::object, std::string> check_claude_settings_unchanged(const core::Vorna& core,
                                                                                std::string_view before_text,
                                                                                std::string_view managed_text);

// What Claude Code uses on its own: nothing when it has neither a key in its
// settings nor a sign-in. `verification` accepts a loopback address.
std::expected<std::optional<core::Provider>, std::string> inspect_claude_route(const core::Vorna& core,
                                                                               bool verification);

// The address without its endpoint ending and without any trailing "/v1".
std::string service_base_url(std::string_view url);
// True when `base` is the public Anthropic API or an address below it: scheme,
// host and port equal, the path continuing the public one segment by segment.
bool is_public_anthropic_base(std::string_view base);

// The model roles of the Claude route's connection, else the settings' own.
boost::json::value claude_model_roles(const core::Vorna& core);

// The direct configuration of the settings file the ledgers name.
std::expected<void, std::string> apply_claude_direct_config(const core::Vorna& core, bool confirmed);
// Points the file at the Claude route's connection, or undoes the direct
// configuration when there is none or it needs the gateway. `confirmed` only after
// the user explicitly agreed to take a foreign setup over.
std::expected<void, std::string> apply_claude_code_direct(const core::Vorna& core, const fs::path& settings_path,
                                                          bool confirmed);

// The tracing edits' view of Claude Code: the ledgers' settings path, its own setup
// and the direct configuration, and the Codex direct mode's provider entry.
class ClaudeCodeRoutes : public TraceClientRoutes {
 public:
  explicit ClaudeCodeRoutes(bool verification) : verification_(verification) {}

  std::expected<fs::path, std::string> claude_settings_path(const core::Vorna& core) const override;
  std::expected<bool, std::string> inspect_claude_route(const core::Vorna& core) const override;
  std::expected<void, std::string> apply_claude_code_direct(const core::Vorna& core, const fs::path& settings_path,
                                                            bool takeover_confirmed) const override;
  std::expected<bool, std::string> read_codex_direct_ledger(const core::Vorna& core,
                                                            const core::TomlDocument& document) const override;

 private:
  bool verification_;
};

}  // namespace qv::clients
