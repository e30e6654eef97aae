#pragma once

// Claude Desktop pointed at the Claude client's model service: a provider
// profile in its configuration library that names the gateway (while it runs) or
// the connection's own service, selected in the library's metadata, with both
// configuration files in the provider mode; the official mode when the Claude
// client has no connection; everything undone when the connection can only be
// served through a gateway that does not run. Nothing is touched unless
// claudeDesktop.syncEnabled is true. Every check runs before the one desktop
// transaction that writes the ledger first and Claude Desktop's files after it.
//
// Beside it, the status the page shows and the refresh that follows every change
// of the Claude client's connection or models, keeping a failure as a warning.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/json/object.hpp>

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

// Callers hold the core lock, or run during start-up before operations are served.
std::expected<void, std::string> apply_claude_desktop_profile(const core::Vorna& core, bool gateway_running,
                                                              std::uint16_t gateway_port);

// claudeDesktop.syncEnabled is the boolean true.
bool claude_desktop_sync_enabled(const core::Vorna& core);

// {enabled, supported, active, modelCount, official?, configPath?, detail, warning?}; reads only.
std::expected<boost::json::object, std::string> claude_desktop_status(const core::Vorna& core);

// Sets claudeDesktop.syncWarning to `failure`, or removes it when there is none; in memory.
void set_claude_desktop_warning(core::Vorna& core, const std::expected<void, std::string>& outcome);

// Re-applies the profile and keeps its failure as claudeDesktop.syncWarning; only
// a failed save of the settings is returned.
std::expected<void, std::string> refresh_claude_desktop_sync(core::Vorna& core, bool gateway_running,
                                                             std::uint16_t gateway_port);

}  // namespace qv::clients
