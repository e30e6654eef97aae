#pragma once

// How client integration takes part in the core's opening, the gateway's start and
// stop, and the rewrites of clients that use a connection directly: the takeover
// of the wired clients, the undo from their recovery evidence, and VS Code's
// Copilot direct mode. Each call reads the process environment afresh, so one
// operation sees one consistent picture of the client folders.

#include <memory>
#include <string>
#include <vector>

#include "core/client_rewrite_hooks.hpp"
#include "core/vorna.hpp"
#include "gateway/context.hpp"

namespace qv::app {

// A line mode ("--rpc", "--smoke") chooses its own isolated installation home.
bool runs_in_line_mode(const std::vector<std::string>& process_args);

// A Claude Desktop transaction a killed run left, the recovery evidence of a
// killed run and the Copilot direct mode, at their places in the start-up
// recovery chain.
void add_client_recovery_steps(core::OpenSteps& steps, bool line_mode);

// The writers the core calls when a connection that clients use directly changes.
// The process's own arguments go on to the token commands written for Codex.
std::shared_ptr<const core::ClientRewriteHooks> make_client_rewrite_hooks(bool line_mode,
                                                                        std::vector<std::string> process_args = {});

// The takeover at the gateway's start, its undo, Claude Desktop's profile at the
// start and the stop, its model aliases on every request, and the return of the
// Copilot direct mode at the stop. The core outlives every gateway; the seams run under
// the core lock.
void add_client_takeover_seams(gateway::GatewaySeams& seams, const core::Vorna& core, bool line_mode);

}  // namespace qv::app
