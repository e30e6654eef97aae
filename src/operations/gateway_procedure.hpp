#pragma once

// The road of a connection change while the gateway runs: the gateway's takeover
// of the clients is undone (refused, changing nothing, when a managed value
// changed from outside), the operation runs on a core that shows no running
// gateway, and the clients and the gateway's shared context are pointed at the
// new settings before the running-gateway record goes back.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/vorna.hpp"
#include "gateway/lifecycle.hpp"
#include "operations/registry.hpp"

namespace qv::operations {

// The running-gateway record as the core's operations move and re-point it. The
// program's subsystems implement this; every member is called under the core lock.
class RunningGatewayAccess {
 public:
  virtual ~RunningGatewayAccess() = default;
  // Takes the record out; from then on no gateway shows as running. Null when none runs.
  virtual std::shared_ptr<gateway::GatewayRuntime> take_running_gateway() = 0;
  virtual void put_back_running_gateway(std::shared_ptr<gateway::GatewayRuntime> running) = 0;
  // Points the clients and the gateway's shared context at the core's current
  // settings and installs the new takeover record. File work: not on a network thread.
  virtual std::expected<void, std::string> point_gateway_at_settings(const core::Vorna& core,
                                                                     gateway::GatewayRuntime& running) = 0;
  // After a client route changed: the gateway sees the new routes at once.
  virtual void refresh_gateway_routes(const core::Vorna& core) = 0;
  // The running-gateway record, null while none runs.
  virtual const gateway::GatewayRuntime* running_gateway() const = 0;
  // The bound port while a gateway runs.
  virtual std::optional<std::uint16_t> running_gateway_port() const = 0;
  // Whether this run is a line mode ("--rpc", "--smoke"), which picks the client
  // installation home of an isolated run.
  virtual bool line_mode() const = 0;
  // The program's own arguments, which the token commands written for Codex carry on.
  virtual std::vector<std::string> process_args() const = 0;
};

// Guard 4 of the core dispatcher over these registries; `registries` outlives it.
GatewayProcedure make_gateway_procedure(const Registries& registries);

// Copies of the saved connections' non-empty bearer tokens, in settings order.
std::vector<std::string> connection_bearer_tokens(const core::Settings& settings);

}  // namespace qv::operations
