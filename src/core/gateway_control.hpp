#pragma once

// How the core starts the gateway, which lives in a folder above it: the program
// registers the start once at start-up. Without it, the tracing operations answer
// that they are not available.

#include <expected>
#include <functional>
#include <string>

namespace qv::core {

struct Vorna;

// Starts the gateway for the core state and stores its running record in
// `core.gateway`; called with the core lock held and only while none runs.
using GatewayStart = std::function<std::expected<void, std::string>(Vorna& core)>;

void register_gateway_start(GatewayStart start);
const GatewayStart& registered_gateway_start();

}  // namespace qv::core
