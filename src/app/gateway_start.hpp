#pragma once

// Starting the gateway for the core state: the start reads what the gateway needs
// from the core (folders, settings, the Codex and Claude connections, client
// routes, saved keys), wires in the trace store and the road and pass-through
// seams built so far, and leaves the running record in the program's slot.

#include <memory>

#include "core/vorna.hpp"
#include "gateway/lifecycle.hpp"
#include "traces/trace_store.hpp"

namespace qv::app {

// The caller holds the core mutex and `slot` is empty. `line_mode` is a run
// with "--rpc" or "--smoke": it tells the client takeover which installation home
// an isolated run uses, and Claude Code may already use a loopback address there.
gateway::Done start_gateway_for_core(const core::Vorna& core, const traces::TraceStoreHandle& trace_store,
                                     std::shared_ptr<gateway::GatewayRuntime>& slot, bool line_mode);

// Points the clients and the running gateway's shared context at the core's
// current settings and keeps the new takeover record; the gateway-running
// procedure's step after the operation ran. The caller holds the core mutex.
gateway::Done point_gateway_at_core(const core::Vorna& core, gateway::GatewayRuntime& running, bool line_mode);

// After a client route changed: its own upstream and the new route map.
void refresh_gateway_routes_for_core(const core::Vorna& core, gateway::GatewayRuntime& running);

// What the service switching takes from the core's settings.
gateway::SwitchingSettings switching_settings_of(const core::Vorna& core);

}  // namespace qv::app
