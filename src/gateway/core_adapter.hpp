#pragma once

// How the core's operations change a gateway that keeps running: its shared
// context is pointed at changed settings (a new snapshot swapped in under the
// context's lock, so requests already running keep the one they started with),
// and its takeover record is replaced once the clients were pointed at it again.

#include <map>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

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

}  // namespace qv::gateway
