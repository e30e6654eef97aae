#pragma once

// The per-request handler of a model request: it prepares the upstream request
// (connection, body, protocol, address, credentials), sends it, and turns the
// upstream answer into the client's answer: passed through, relayed while it is
// captured, converted live event by event, or read whole, checked, converted and
// re-emitted. Every call ends in exactly one answer; refusals are answers.

#include <filesystem>
#include <memory>

#include "gateway/capture_record.hpp"
#include "gateway/context.hpp"
#include "gateway/http_message.hpp"
#include "gateway/upstream_request_types.hpp"
#include "net/http_client.hpp"

namespace qv::gateway {

net::Awaitable<GatewayAnswer> serve_gateway_request(GatewayRequest request, ContextSnapshot context);

// What a trace record of a model request takes from the rest of the gateway.
CaptureRecordHelpers road_record_helpers();

// Time-outs of model requests: a short connect, and a long wait for the next bytes
// while a model thinks.
net::HttpClientOptions upstream_client_options();

// A connection as the upstream stages read it.
UpstreamConnection upstream_connection_of(const GatewayConnection& connection);

}  // namespace qv::gateway
