#pragma once

// Everything the gateway does not serve itself goes, as unchanged as it can, to
// the service the client used before the takeover. What keeps that safe: the
// target never loops back into the gateway, a client path never climbs out of the
// service's base path, and a credential of the client's current model service
// never reaches the original service (nor the other way round).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/context.hpp"
#include "gateway/original_upstream.hpp"
#include "gateway/upstream_diagnostics.hpp"
#include "net/http_client.hpp"

namespace qv::gateway {

// Removes the headers named by "connection" and the fixed hop-by-hop set, "host" included.
void strip_hop_by_hop_headers(HeaderList& headers);

struct ForwardRefusal {
  unsigned status = 502;
  std::string message;
};

// Where a pass-through request goes and with which headers, once every check passed.
struct ForwardPlan {
  std::string key;
  OriginalUpstream upstream;
  std::string target;  // base + rewritten path + query
  bool same_service = false;
  HeaderList headers;  // the client's headers with the credential decision applied
};

std::expected<ForwardPlan, ForwardRefusal> plan_forwarding(const GatewayRequest& request,
                                                           const GatewayContext& context);

net::Awaitable<GatewayAnswer> forward_to_original_upstream(GatewayRequest request, ContextSnapshot context);

// How forwarded requests reach a client's own service: no redirects, and no read
// time limit, since what is forwarded may stream for as long as it likes.
net::HttpClientOptions forward_client_options();

}  // namespace qv::gateway
