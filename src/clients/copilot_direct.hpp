#pragma once

// While the gateway is stopped, the connection the user chose for VS Code is still
// honoured: each profile's chatLanguageModels.json gets a "Qel Vask" model group
// that points straight at the connection's own address and carries its key. The
// direct mode keeps its own ledger, written before the first profile file, so
// that an interrupted sync is always undone by the next restore. It never
// coexists with the gateway's takeover of VS Code.

#include <expected>
#include <filesystem>
#include <string>

#include "clients/format_adapters.hpp"

namespace qv::clients {

// data folder / client-direct-vscode.json
std::filesystem::path copilot_direct_ledger_path(const std::filesystem::path& data_root);

// Rebuilds the direct mode from the user's own files for the VS Code route.
// `accepted` skips the comparison with the route's accepted digest (the route was
// accepted before). Does nothing while the gateway runs.
std::expected<void, std::string> sync_copilot_direct_routes(const TakeoverSource& source, bool gateway_running,
                                                            bool accepted);

// Takes the direct mode's model group out of every profile file and removes the
// ledger; refused, with nothing written, when a profile file changed outside.
std::expected<void, std::string> restore_copilot_direct(const core::Vorna& core, const ClientEnvironment& env);

}  // namespace qv::clients
