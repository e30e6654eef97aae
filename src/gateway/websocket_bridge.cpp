/*
 * Turns a client's WebSocket upgrade into a Responses session, or refuses it while a plain HTTP
 * answer is still possible. bridge_websocket_upgrade puts route, protocol, request headers,
 * address and loop check before the connect, so a refused request opens no upstream socket. The
 * connected peer then goes into a shared ResponsesSession, which the answer's take-over captures
 * together with the negotiated subprotocol. accept_and_run later completes the client side with
 * that subprotocol, adds the client end and moves the session into websocket_responses_session.
 */
#include "gateway/websocket_bridge.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/client_ingress.hpp"
#include "gateway/error_response.hpp"
#include "gateway/responses_session.hpp"
#include "gateway/upstream_address.hpp"
#include "gateway/upstream_credentials.hpp"
#include "gateway/websocket_messages.hpp"
#include "gateway/websocket_relay.hpp"
#include "net/http_client.hpp"
#include "net/upgraded_connection.hpp"
#include "net/websocket_peer.hpp"
#include "platform/text.hpp"

namespace qv::gateway {

namespace {

// The bridge's gateway_error_response refusals carry this label; the plain-text ones from
// reject_invalid_upgrade do not.
constexpr std::string_view kLabel = "responses";
// The session closes either side without waiting long for the peer's answering
// close; a stopping gateway must not wait on a client that stopped reading.
constexpr std::chrono::milliseconds kCloseGrace{1000};

// What the library leaves to its caller: the exact upgrade value, no extensions
// (none were offered), and a subprotocol exactly when one was asked for, and then
// one of those asked for.
bool handshake_acceptable(const net::WebSocketConnectResult& result, const std::vector<std::string>& requested) {
  auto upgrade = net::find_header(result.response_headers, "upgrade");
  auto connection = net::find_header(result.response_headers, "connection");
  // The upgrade value must match as a whole, in either case, while connection is read as a list:
  // "keep-alive, upgrade" passes the next check.
  if (!upgrade || !platform::iequals_ascii(*upgrade, "websocket")) return false;
  if (!connection || !has_header_token(*connection, "upgrade")) return false;
  if (net::find_header(result.response_headers, "sec-websocket-extensions")) return false;
  auto chosen = net::find_header(result.response_headers, "sec-websocket-protocol");
  // With nothing requested, the mere presence of the header fails, even with an empty value. With
  // "a" and "b" requested, "b" passes, while "B", "c" or no choice at all fails.
  if (requested.empty()) return !chosen.has_value();
  return chosen && std::find(requested.begin(), requested.end(), *chosen) != requested.end();
}

std::string http_form(std::string_view websocket_url) {
  if (websocket_url.starts_with("wss:")) return "https:" + std::string(websocket_url.substr(4));
  if (websocket_url.starts_with("ws:")) return "http:" + std::string(websocket_url.substr(3));
  return std::string(websocket_url);
}

// The parameters are taken by value so that the coroutine's own frame keeps the connection and
// session alive across its waits.
net::Awaitable<void> accept_and_run(std::shared_ptr<net::UpgradedConnection> connection,
                                    std::shared_ptr<ResponsesSession> session, std::string subprotocol) {
  auto accepted =
      co_await net::accept_websocket(std::move(connection), subprotocol, kWebSocketMessageCap, kCloseGrace);
  if (!accepted) {
    // The client never completed its upgrade: the upstream end goes with the session.
    session->upstream->drop();
    co_return;
  }
  // Moving out of the shared object empties it, so one take-over can run only one session.
  session->client = std::move(*accepted);
  co_await websocket_responses_session(std::move(*session));
}

}  // namespace

net::Awaitable<GatewayAnswer> bridge_websocket_upgrade(GatewayRequest request, ContextSnapshot context,
                                                       WebSocketBridgeOptions options) {
  // The route's own connection wins over the context's. This is a reference that can point into
  // request or context, so both must stay in place while chosen and route are in use.
  const std::optional<GatewayConnection>& chosen =
      request.route.connection ? request.route.connection : context->codex_connection;
  if (!chosen) co_return gateway_error_response(404, kLabel, msg::kCodexRouteDisabled);
  // Only the end of the path counts: /v1/responses passes, /responses/compact does not.
  if (!request.path().ends_with("/responses")) {
    co_return gateway_error_response(404, kLabel, msg::kUnknownWebSocketRoute);
  }
  const GatewayConnection& route = *chosen;
  const UpstreamConnection connection{route.fields, route.official, route.oauth};
  const Protocol upstream =
      upstream_protocol_for(context->data_folder, connection, connection.text("codexModel"), Protocol::responses);
  if (upstream != Protocol::responses) co_return gateway_error_response(426, kLabel, msg::kUseHttpResponsesTransport);
  // Comes after route and protocol, so a malformed upgrade on a disabled route is still answered
  // with 404.
  if (auto rejected = reject_invalid_upgrade(request)) co_return std::move(*rejected);
  if (is_chatgpt_upstream(connection) || connection.is_subscription()) {
    co_return gateway_error_response(426, kLabel, msg::kSubscriptionUseHttpResponses);
  }

  auto address = websocket_upstream_address(connection, request.query());
  if (!address) co_return gateway_error_response(502, kLabel, msg::kInvalidWebSocketUpstream);
  // A converted copy for parsing and the loop check; address itself is kept unchanged for the
  // session's upstream_url.
  std::string handshake_url = http_form(*address);
  auto target = websocket_target_of(handshake_url);
  if (!target) co_return gateway_error_response(502, kLabel, msg::kInvalidWebSocketRequest);
  // A connection whose address is this gateway would open WebSockets to itself without end.
  if (auto looped = check_upstream_target(handshake_url, context->port); !looped) {
    co_return gateway_error_response(508, kLabel, looped.error());
  }

  HeaderList headers = websocket_upstream_headers(connection, request.headers, context->connection_bearer_tokens);
  // Read from the client's own headers; handshake_acceptable holds the service's choice against
  // this list.
  std::vector<std::string> requested = split_header_list(header_text(request.headers, "sec-websocket-protocol"));

  net::WebSocketConnectOptions connect;
  // An absolute end for all steps together, beside the limits of the single steps: with the
  // default 10 s, a connect that took 7 s leaves 3 s for the rest.
  connect.deadline = std::chrono::steady_clock::now() + options.deadline;
  connect.connect_timeout = options.deadline;
  connect.handshake_timeout = options.deadline;
  connect.message_cap = kWebSocketMessageCap;
  connect.close_timeout = kCloseGrace;
  std::shared_ptr<ShutdownWatch> shutdown = context->shutdown;
  std::uint64_t subscription = 0;
  if (shutdown) {
    // A stop while connecting ends the attempt at once.
    connect.on_abortable = [&subscription, shutdown](std::function<void()> abort) {
      // The captured reference stays valid because subscription lives in this coroutine's frame,
      // which outlasts the awaited connect.
      subscription = shutdown->subscribe(std::move(abort));
    };
  }
  net::WebSocketHeaders handshake_headers = websocket_headers_of(headers);
  net::WebSocketConnectResult result =
      co_await net::connect_websocket(std::move(*target), std::move(handshake_headers), std::move(connect));
  // Given back once connecting is over, so that a later stop does not call the abort of a finished
  // attempt.
  if (shutdown && subscription != 0) shutdown->forget(subscription);

  if (!result.peer || !handshake_acceptable(result, requested)) {
    // A peer can exist and still fail handshake_acceptable; it is dropped so that the refusal
    // leaves no upstream connection behind.
    if (result.peer) result.peer->drop();
    if (connection.official || connection.oauth) {
      co_return gateway_error_response(502, kLabel, msg::kWebSocketUpstreamFailed);
    }
    co_return gateway_error_response(426, kLabel, msg::kWebSocketUnavailable);
  }

  auto session = std::make_shared<ResponsesSession>();
  session->upstream = std::move(result.peer);
  session->shared = context->shared.lock();
  session->connection = route;
  if (request.origin) {
    // Only a valid client id becomes the route key; client_id below takes the id as it came.
    if (is_valid_client_id(request.origin->client_id)) session->route_key = request.origin->client_id;
    session->client_id = request.origin->client_id;
    session->path = request.origin->original_path;
  } else {
    session->path = std::string(request.path());
  }
  session->request_headers = request.headers;
  session->upstream_url = *address;
  // Moved last: route may refer into this snapshot, and context->shared was read from it above.
  session->context = std::move(context);
  // Empty when the service chose none; otherwise handshake_acceptable has already found it among
  // the requested ones.
  std::string subprotocol(net::find_header(result.response_headers, "sec-websocket-protocol").value_or(""));

  GatewayAnswer answer;
  answer.status = 101;
  answer.take_over = [session, subprotocol](std::shared_ptr<net::UpgradedConnection> upgraded) {
    return accept_and_run(std::move(upgraded), session, subprotocol);
  };
  co_return answer;
}

}  // namespace qv::gateway
