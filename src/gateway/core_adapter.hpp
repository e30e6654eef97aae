#pragma once

// How the core's operations change a gateway that keeps running: its shared
// context is pointed at changed settings (a new snapshot swapped in under the
// context's lock, so requests already running keep the one they started with),
// and its takeover record is replaced once the clients were pointed at it again.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/running_gateway.hpp"
#include "gateway/context.hpp"
#include "gateway/lifecycle.hpp"
#include "gateway/switching_state.hpp"

namespace qv::gateway {

// What a change of the connections or the client targets replaces in the context.
struct GatewayRefresh {
  boost::json::object original_upstreams;
  SwitchingSettings switching;
  std::map<std::string, GatewayConnection> client_routes;
  ClientTargets targets;
  std::vector<std::string> connection_bearer_tokens;
};

// The context keeps what it knew of each client's own upstream: the new table
// adds the clients it lacks, and gives an upstream only to an entry that had none.
void merge_original_upstreams(boost::json::object& kept, const boost::json::object& fresh);

void refresh_gateway_context(GatewayRuntime& running, const GatewayRefresh& refresh);

// After a client route changed: the clients' own upstreams of the new routes are
// added and the route map replaced.
void refresh_gateway_routes(GatewayRuntime& running, const std::map<std::string, GatewayConnection>& client_routes);

// The takeover the clients now carry; an empty record once they are back on their
// direct configuration, so that a later stop finds nothing of the gateway's to undo.
void replace_takeover(GatewayRuntime& running, TakeoverRecord takeover);
TakeoverRecord empty_takeover();

// How the program points a gateway that keeps running at the core's settings: the
// clients' files and the targets belong to the folders above the gateway.
struct GatewayRepointing {
  // Rewrites the clients for the bound port and refreshes the shared context;
  // installs the new takeover (replace_takeover) once the clients carry it.
  std::function<Done(const core::Vorna& core, GatewayRuntime& running)> point_at_settings;
  // The client-route map and the own upstreams of the routes' clients.
  std::function<void(const core::Vorna& core, GatewayRuntime& running)> refresh_routes;
};

// The running gateway as the core state holds it. The program's start creates it
// around the running record and its stop works on `runtime()`, which a stop that
// went through leaves empty.
class CoreGatewayRecord final : public core::RunningGateway {
 public:
  CoreGatewayRecord(std::shared_ptr<GatewayRuntime> runtime, GatewayRepointing repointing);

  std::uint16_t port() const override;
  const boost::json::value& takeover_record() const override;
  std::uint64_t active_requests() const override;
  std::uint64_t waiting_tools() const override;
  void clear_takeover() override;
  Done point_at_settings(const core::Vorna& core) override;
  void refresh_routes(const core::Vorna& core) override;

  std::shared_ptr<GatewayRuntime>& runtime() { return runtime_; }

 private:
  std::shared_ptr<GatewayRuntime> runtime_;
  GatewayRepointing repointing_;
};

// The gateway behind the core's record, null while none runs.
GatewayRuntime* running_runtime(const core::Vorna& core);

}  // namespace qv::gateway
