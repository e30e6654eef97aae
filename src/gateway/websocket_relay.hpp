#pragma once

// WebSocket pass-through: the handshake with the client's original service, and
// the relay that carries messages between the two connections until either side
// closes or fails, or the gateway stops.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/context.hpp"
#include "gateway/upstream_diagnostics.hpp"
#include "net/websocket_peer.hpp"

namespace qv::gateway {

inline constexpr std::size_t kWebSocketMessageCap = 16 * 1024 * 1024;

// Where the handshake of an http(s) address goes; nullopt when the address has no
// http(s) scheme or no host.
std::optional<net::WebSocketTarget> websocket_target_of(std::string_view http_url);
net::WebSocketHeaders websocket_headers_of(const HeaderList& headers);

// The framework's own rejection answer when the request is no valid WebSocket
// upgrade, else nullopt.
std::optional<GatewayAnswer> reject_invalid_upgrade(const GatewayRequest& request);

struct WebSocketForward {
  std::string target;        // http(s) address of the original service
  std::string upstream_base;  // for diagnostics
  HeaderList headers;        // what goes along with the handshake
  std::string offered_protocols;  // the client's sec-websocket-protocol
  std::uint64_t start_ms = 0;
  std::shared_ptr<ShutdownWatch> shutdown;
  std::shared_ptr<UpstreamDiagnosticSink> sink;
};

// Completes the handshake upstream; on success the answer takes the client
// connection over, answers it with 101 and relays.
net::Awaitable<GatewayAnswer> forward_websocket(WebSocketForward forward);

}  // namespace qv::gateway
