#pragma once

// The clients that use a connection directly, not through the gateway, keep a copy
// of its address, key and models in their own configuration. Whenever a
// connection's catalog or settings change while the gateway is stopped, those
// copies are rewritten, in one fixed order. The writers belong to the client
// integration above the core, which gives the core its hooks at start-up; a hook
// it has not given yet has nothing to rewrite.

#include <expected>
#include <string>

namespace qv::core {

struct Vorna;
struct Provider;

class ClientRewriteHooks {
 public:
  using Done = std::expected<void, std::string>;

  virtual ~ClientRewriteHooks() = default;
  // Codex's own configuration, for the connection selected for Codex.
  virtual Done apply_codex_direct_config(const Vorna& core, const Provider& connection) const;
  // Claude Code's settings, for the connection selected for Claude.
  virtual Done apply_claude_direct_config(const Vorna& core, const Provider& connection) const;
  // Claude Desktop's profile, after Claude Code's settings; its failure is kept
  // in the settings as a warning, so only a failed save is returned.
  virtual Done refresh_claude_desktop_sync(Vorna& core) const;
  // The editor's direct model routes, for the connection its route names.
  virtual Done sync_copilot_direct_routes(const Vorna& core, const Provider& connection) const;
};

// Rewrites every client that uses `connection` directly, stopping at the first
// failure message. The caller holds the core lock; while the gateway runs the
// clients go through it and the caller skips this.
std::expected<void, std::string> rewrite_direct_clients(Vorna& core, const Provider& connection);

}  // namespace qv::core
