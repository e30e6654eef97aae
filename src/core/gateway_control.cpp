/*
 * Holds one process-wide start function: registering again replaces it, and before any
 * registration it is empty.
 */
#include "core/gateway_control.hpp"

#include <utility>

namespace qv::core {

namespace {
GatewayStart& slot() {
  static GatewayStart start;
  return start;
}
}  // namespace

void register_gateway_start(GatewayStart start) { slot() = std::move(start); }

const GatewayStart& registered_gateway_start() { return slot(); }

}  // namespace qv::core
