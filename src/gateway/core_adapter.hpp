#pragma once

// Connects the core state to the gateway: the start reads what the gateway needs
// from the core (folders, settings, the Codex and Claude connections, client
// routes, saved keys) and leaves the core a running record to show and stop it by.

#include <expected>
#include <string>

namespace qv::core {
struct Vorna;
}

namespace qv::gateway {

// Starts the gateway for the core; the caller holds the core lock and no gateway runs.
std::expected<void, std::string> start_gateway_for_core(core::Vorna& core);

// Registers start_gateway_for_core with the core's tracing operations.
void register_gateway_with_core();

}  // namespace qv::gateway
