#pragma once

// The one handler behind every path and method of the gateway's listener.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/context.hpp"
#include "gateway/routed_request.hpp"

namespace qv::gateway {

// Only clients on this machine may use the gateway: the one Host must name a
// loopback address with the bound port, and a request that a web page made is
// refused unless the page is the gateway's own (an Origin other than
// http://{127.0.0.1,localhost,[::1]}:<port>, two Origins, or a Sec-Fetch-Site
// other than "none" or "same-origin"). Coding clients send neither header. The
// same holds for WebSocket upgrades and the pass-through, which come here too.
bool is_loopback_client_request(const HeaderList& headers, std::uint16_t port);

net::Awaitable<GatewayAnswer> dispatch_gateway_request(std::shared_ptr<SharedGatewayContext> shared,
                                                       GatewayRequest request);

}  // namespace qv::gateway
