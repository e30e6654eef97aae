#pragma once

// The model service of each coding client as the page chooses it: the Codex and
// Claude connections and models, the routes of the other clients, switching a
// client on or off, the "compatible" service Codex uses, and putting a client back
// after its configuration was changed from outside. A route change that fails and
// cannot be undone leaves the pending client repair message, which the gateway's
// start then refuses with.

#include <boost/json/value.hpp>

#include "operations/registry.hpp"

namespace qv::operations {

// The caller holds the core lock; the gateway does not run. Blocking file work.
OperationResult switch_client_provider(CoreCall& call, const boost::json::value& request);

void add_client_route_arms(Registries& registries);

}  // namespace qv::operations
