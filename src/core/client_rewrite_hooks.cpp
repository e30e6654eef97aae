/*
 * Calls the hooks of those clients whose settings name the given connection, and supplies
 * base-class hooks that succeed without doing anything. Codex comes first, then Claude, then the
 * editor route, and one connection may match several of them.
 */
#include "core/client_rewrite_hooks.hpp"

#include "core/json_access.hpp"
#include "core/vorna.hpp"

namespace qv::core {

ClientRewriteHooks::Done ClientRewriteHooks::apply_codex_direct_config(const Vorna&, const Provider&) const {
  return {};
}
ClientRewriteHooks::Done ClientRewriteHooks::apply_claude_direct_config(const Vorna&, const Provider&) const {
  return {};
}
ClientRewriteHooks::Done ClientRewriteHooks::refresh_claude_desktop_sync(Vorna&) const { return {}; }
ClientRewriteHooks::Done ClientRewriteHooks::sync_copilot_direct_routes(const Vorna&, const Provider&) const {
  return {};
}

std::expected<void, std::string> rewrite_direct_clients(Vorna& core, const Provider& connection) {
  // Dereferenced without a check, so client_rewrites must point to a hooks object by now, if only
  // one of the base class.
  const ClientRewriteHooks& hooks = *core.client_rewrites;
  if (as_string(member(core.settings.selected, "codex")) == connection.id) {
    if (auto done = hooks.apply_codex_direct_config(core, connection); !done) return done;
  }
  if (as_string(member(core.settings.selected, "claude")) == connection.id) {
    if (auto done = hooks.apply_claude_direct_config(core, connection); !done) return done;
    // Reached only when the settings before it were written.
    if (auto done = hooks.refresh_claude_desktop_sync(core); !done) return done;
  }
  const boost::json::value* routes = core.settings.kept.if_contains("clientRoutes");
  if (routes != nullptr && as_string(at_path(*routes, {"vscode", "providerId"})) == connection.id) {
    // A failure here leaves the Codex and Claude rewrites in place; nothing is rolled back.
    if (auto done = hooks.sync_copilot_direct_routes(core, connection); !done) return done;
  }
  return {};
}

}  // namespace qv::core
