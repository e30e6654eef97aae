#pragma once

// The Responses API over one WebSocket. The session relays every message between
// the client and the upstream service unchanged, and treats each "response.create"
// of the client as one gateway turn: the continuation store supplies its context,
// a request lease keeps the gateway from stopping under it, the turn is traced,
// its tool calls are tracked, and its finished answer is published for the next
// turn. While no turn is open, a change of the client's connection ends the
// session, so that the client reconnects to the new service.

#include <memory>
#include <optional>
#include <string>

#include "gateway/context.hpp"
#include "gateway/http_message.hpp"

namespace qv::net {
class WebSocketPeer;
}

namespace qv::gateway {

struct ResponsesSession {
  std::unique_ptr<net::WebSocketPeer> client;    // server role, upgrade completed
  std::unique_ptr<net::WebSocketPeer> upstream;  // client role
  ContextSnapshot context;                       // the context the upgrade was served with
  // The live context; the session keeps it alive. Null: changes are not watched.
  std::shared_ptr<SharedGatewayContext> shared;
  GatewayConnection connection;  // as the bridge connected to it
  // The client id of the upgrade's client entry when it is a valid one: the
  // session then belongs to that client's route, otherwise to the Codex connection.
  std::optional<std::string> route_key;
  std::optional<std::string> client_id;  // the entry's client id as it stands
  HeaderList request_headers;             // of the client's upgrade request
  std::string path;                       // the entry's original path, else the upgrade's path
  std::string upstream_url;               // the upstream WebSocket address
};

// Runs until the gateway stops, either side ends or fails, or the connection
// changed while no turn was open.
net::Awaitable<void> websocket_responses_session(ResponsesSession session);

// True when the live context no longer holds the session's connection as it was:
// the route's connection (the Codex connection without a route key) is gone or
// differs in id, address, adapter, API format, model, key, account or runtime flags.
bool session_connection_changed(const SharedGatewayContext& shared, const std::optional<std::string>& route_key,
                                const GatewayConnection& connection);

}  // namespace qv::gateway
