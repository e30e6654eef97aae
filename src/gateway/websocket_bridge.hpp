#pragma once

// A Responses client asking for a WebSocket instead of one HTTP request per turn.
// The bridge decides whether the client's connection can serve one, opens the
// upstream WebSocket first, and only then accepts the client's upgrade and hands
// both ends to the Responses session. Services that cannot serve WebSockets are
// answered with 426, which sends the client back to HTTP Responses.

#include <chrono>

#include "gateway/context.hpp"
#include "gateway/http_message.hpp"

namespace qv::gateway {

struct WebSocketBridgeOptions {
  // Connect, TLS and upgrade of the upstream WebSocket together.
  std::chrono::milliseconds deadline{10000};
};

// One answer: a refusal, or 101 whose take-over runs the session.
net::Awaitable<GatewayAnswer> bridge_websocket_upgrade(GatewayRequest request, ContextSnapshot context,
                                                       WebSocketBridgeOptions options = {});

}  // namespace qv::gateway
