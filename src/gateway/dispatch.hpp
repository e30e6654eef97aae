#pragma once

// The one handler behind every path and method of the gateway's listener.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/context.hpp"

namespace qv::gateway {

struct ClientRoute {
  std::string client_id;
  std::string rest;  // the path after the prefix, without its leading "/"
};

// "/_qel/claude/" and "/claude-desktop/" belong to claude, "/clients/<id>/" to
// that id, anything else to codex.
ClientRoute split_client_route(std::string_view path);

// Whether the gateway answers the request itself instead of passing it through.
bool is_local_route(std::string_view method, std::string_view local_path, bool has_upgrade);

// Only clients on this machine may use the gateway: the Host must name a loopback
// address with the bound port, and a request a web page made (a foreign Origin or
// Sec-Fetch-Site: cross-site) is refused.
bool is_loopback_client_request(const HeaderList& headers, std::uint16_t port);

net::Awaitable<GatewayAnswer> dispatch_gateway_request(std::shared_ptr<SharedGatewayContext> shared,
                                                       GatewayRequest request);

}  // namespace qv::gateway
