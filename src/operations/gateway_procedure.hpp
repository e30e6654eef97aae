#pragma once

// The road of a connection change while the gateway runs: the gateway's takeover
// of the clients is undone (refused, changing nothing, when a managed value
// changed from outside), the operation runs on a core that shows no running
// gateway, and the clients and the gateway's shared context are pointed at the
// new settings before the running-gateway record goes back into the core state.

#include <string>
#include <vector>

#include "core/vorna.hpp"
#include "operations/registry.hpp"

namespace qv::operations {

// What the operations ask of the run the program was started for. The program
// implements it beside core::Subsystems; every member is called under the core lock.
class ProgramRun {
 public:
  virtual ~ProgramRun() = default;
  // Whether this run is a line mode ("--rpc", "--smoke"), which picks the client
  // installation home of an isolated run.
  virtual bool line_mode() const = 0;
  // The program's own arguments, which the token commands written for Codex carry on.
  virtual std::vector<std::string> process_args() const = 0;
};

// The program's own arguments when the subsystems are the running program's; none
// for a stand-in without one.
std::vector<std::string> program_args(core::Subsystems& above);

// Guard 4 of the core dispatcher over these registries; `registries` outlives it.
GatewayProcedure make_gateway_procedure(const Registries& registries);

// Copies of the saved connections' non-empty bearer tokens, in settings order.
std::vector<std::string> connection_bearer_tokens(const core::Settings& settings);

}  // namespace qv::operations
