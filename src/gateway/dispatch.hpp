#pragma once

// The one handler behind every path and method of the gateway's listener.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/context.hpp"
#include "gateway/routed_request.hpp"

namespace qv::gateway {

// Only clients on this machine may use the gateway: the Host must name a loopback
// address with the bound port, and a request a web page made (a foreign Origin or
// Sec-Fetch-Site: cross-site) is refused.
bool is_loopback_client_request(const HeaderList& headers, std::uint16_t port);

net::Awaitable<GatewayAnswer> dispatch_gateway_request(std::shared_ptr<SharedGatewayContext> shared,
                                                       GatewayRequest request);

}  // namespace qv::gateway
