#pragma once

// The per-request handler of a model request: it prepares the upstream request
// (connection, body, protocol, address, credentials), sends it, and turns the
// upstream answer into the client's answer: passed through, relayed while it is
// captured, converted live event by event, or read whole, checked, converted and
// re-emitted. Every call ends in exactly one answer; refusals are answers.

#include <filesystem>
#include <memory>

#include "gateway/context.hpp"
#include "gateway/http_message.hpp"
#include "gateway/upstream_request_types.hpp"
#include "net/http_client.hpp"

namespace qv::gateway {

net::Awaitable<GatewayAnswer> serve_gateway_request(GatewayRequest request, GatewayContext context);

// Time-outs of model requests: a short connect, and a long wait for the next bytes
// while a model thinks.
net::HttpClientOptions upstream_client_options();

// A connection as the upstream stages read it.
UpstreamConnection upstream_connection_of(const GatewayConnection& connection);

// An answer body that relays a Responses event stream to a Chat Completions
// client (any protocol but "gemini") or a Gemini client, converted live.
std::unique_ptr<AnswerBody> client_stream_body(std::unique_ptr<AnswerBody> inner, std::string_view protocol);

// Fills every request-road seam that is built with its real implementation: the
// per-request handler, the client ingress conversions, the upstream protocol
// choice and an in-memory keeper of finished captures. Seams already set stay.
void install_road_seams(GatewaySeams& seams, const std::filesystem::path& data_folder);

}  // namespace qv::gateway
