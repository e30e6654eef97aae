/*
 * Opens a WebSocket to the client's original service and carries messages both ways once both ends
 * stand. forward_websocket connects upstream first, so a declined or failed handshake can still
 * reach the client as an ordinary HTTP answer; on success its take-over passes the upstream peer
 * to run_relay. That accepts the client and runs two pumps, one per direction, each a read_side
 * and a write_side joined by a bounded queue. All four coroutines share one ended flag, and a
 * writer that finishes sets it and drops both peers, which ends the opposite direction too.
 */
#include "gateway/websocket_relay.hpp"

#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "gateway/error_response.hpp"
#include "gateway/passthrough.hpp"
#include "gateway/passthrough_messages.hpp"
#include "net/http_client.hpp"
#include "net/upgraded_connection.hpp"
#include "net/websocket_peer.hpp"
#include "platform/text.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kProtocolLabel = "forwarding";
// These limit the two steps separately; forward_websocket sets no common deadline over them.
constexpr auto kConnectTimeout = std::chrono::seconds(8);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

using Peer = std::shared_ptr<net::WebSocketPeer>;
using MessageQueue = asio::experimental::channel<void(boost::system::error_code, net::WebSocketMessage)>;
// Bounds what a slow receiver makes the gateway hold. Once four messages wait, async_send suspends
// the reader until the writer takes one; at the 16 MiB cap that is 64 MiB queued per direction,
// plus the message the reader is trying to hand over.
constexpr std::size_t kQueuedMessages = 4;

// One direction is a reader and a writer with a short queue between them: the
// pings and pongs a connection reports while it is being read reach the other
// side in order with the messages, and only the writer ever writes to it.
net::Awaitable<void> read_side(Peer from, std::shared_ptr<MessageQueue> queue, std::shared_ptr<bool> ended) {
  for (;;) {
    net::WebSocketRead message = co_await from->read();
    // The flag is looked at after the wait, because the relay may have ended while this read was
    // pending.
    if (*ended || !message) break;
    // Noted now, since the message is moved into the queue on the next line.
    const bool close = message->kind == net::WebSocketKind::close;
    auto [error] = co_await queue->async_send(boost::system::error_code{}, std::move(*message),
                                              asio::as_tuple(asio::use_awaitable));
    // The queue needs no closing on these two ways out: an error means it is closed already, and a
    // close frame makes the writer stop by itself.
    if (error || close) co_return;
  }
  // Reached after a failed read or an ended relay. Messages already queued can still be received;
  // after them the writer's async_receive reports the closed channel and its loop ends.
  queue->close();
}

net::Awaitable<void> write_side(Peer from, Peer to, std::shared_ptr<MessageQueue> queue, std::shared_ptr<bool> ended) {
  for (;;) {
    auto [error, message] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error || *ended) break;
    // A close frame is the last message this direction forwards. The flag goes up before the write
    // suspends, so the opposite writer forwards nothing more that it takes from its queue in the
    // meantime.
    if (message.kind == net::WebSocketKind::close) {
      *ended = true;
      (void)co_await to->write(message);  // the relay ends either way
      break;
    }
    auto written = co_await to->write(message);
    // What the write returns tests true on failure, so this leaves the loop when the receiving
    // side is gone or the relay has ended elsewhere.
    if (written || *ended) break;
  }
  *ended = true;
  // Closing the queue frees a reader stuck in async_send, and dropping the peers ends reads still
  // pending in either direction. Without both, the joined waits in pump and run_relay might never
  // complete.
  queue->close();
  to->drop();
  from->drop();
}

// Finishes only when reader and writer have both returned, so the queue outlives each of them.
net::Awaitable<void> pump(Peer from, Peer to, std::shared_ptr<bool> ended) {
  auto executor = co_await asio::this_coro::executor;
  auto queue = std::make_shared<MessageQueue>(executor, kQueuedMessages);
  // Set before read_side starts, because control frames are reported during reads. The handler
  // stays with the peer and may outlast this pump, so it holds the queue weakly.
  from->on_control([weak = std::weak_ptr<MessageQueue>(queue), ended](net::WebSocketMessage message) {
    // A control frame that finds the queue full is left out; the library has answered it already.
    if (auto held = weak.lock(); held && !*ended) (void)held->try_send(boost::system::error_code{}, std::move(message));
  });
  co_await (read_side(from, queue, ended) && write_side(from, to, queue, ended));
}

net::Awaitable<void> run_relay(std::shared_ptr<net::UpgradedConnection> connection, Peer upstream,
                               std::string protocol, std::shared_ptr<ShutdownWatch> shutdown) {
  auto accepted = co_await net::accept_websocket(std::move(connection), protocol, kWebSocketMessageCap);
  if (!accepted) {
    // Without a client there is nothing to relay, so the upstream connection is given up at once.
    upstream->drop();
    co_return;
  }
  Peer client = std::move(*accepted);
  // One flag for both pumps; that is how the end of one direction reaches the other.
  auto ended = std::make_shared<bool>(false);
  if (shutdown) {
    auto executor = co_await asio::this_coro::executor;
    std::weak_ptr<net::WebSocketPeer> weak_upstream = upstream;
    std::weak_ptr<net::WebSocketPeer> weak_client = client;
    // The flag is a plain bool without a lock, so the stop is posted to the relay's executor
    // instead of setting it directly. The peers are captured weakly so that a registered stop
    // handler does not keep finished connections alive.
    shutdown->on_set([executor, weak_upstream, weak_client, ended] {
      asio::post(executor, [weak_upstream, weak_client, ended] {
        *ended = true;
        if (auto up = weak_upstream.lock()) up->drop();
        if (auto down = weak_client.lock()) down->drop();
      });
    });
  }
  co_await (pump(client, upstream, ended) && pump(upstream, client, ended));
}

// Sorts an error for the diagnostic record. A refused connection sets connect and an expired timer
// sets timeout; an error in neither group, such as a reset, leaves both false and is told apart
// only by its message.
UpstreamErrorInfo error_info(const boost::system::error_code& error) {
  namespace aerr = asio::error;
  UpstreamErrorInfo info;
  info.timeout = error == boost::beast::error::timeout;
  info.connect = error == aerr::connection_refused || error == aerr::host_not_found ||
                 error == aerr::network_unreachable || error == aerr::host_unreachable;
  info.chain.push_back(error.message());
  return info;
}

UpstreamHeaderList header_fields(const HeaderList& headers) {
  UpstreamHeaderList out;
  for (const auto& [name, value] : headers.entries()) out.push_back(HeaderField{name, value});
  return out;
}

}  // namespace

std::optional<net::WebSocketTarget> websocket_target_of(std::string_view http_url) {
  // This grammar admits no fragment, so encoded_resource below yields path and query only.
  auto parsed = boost::urls::parse_absolute_uri(http_url);
  if (!parsed) return std::nullopt;
  boost::urls::url address(*parsed);
  std::string scheme = platform::lower_ascii(address.scheme());
  if ((scheme != "http" && scheme != "https") || !address.has_authority() || address.encoded_host().empty()) {
    return std::nullopt;
  }
  net::WebSocketTarget target;
  target.secure = scheme == "https";
  target.host = std::string(address.encoded_host_address());
  // The brackets belong to the URL notation of an IPv6 address, not to the address that is
  // connected to; host_header keeps them.
  if (target.host.size() > 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  target.port = address.has_port() ? std::string(address.port()) : std::string(target.secure ? "443" : "80");
  target.host_header = std::string(address.encoded_host_and_port());
  target.target = std::string(address.encoded_resource());
  // push_back, not = "/": g++ 12 warns falsely (-Wrestrict) on assigning a one-character literal.
  if (target.target.empty()) target.target.push_back('/');
  return target;
}

net::WebSocketHeaders websocket_headers_of(const HeaderList& headers) {
  net::WebSocketHeaders out;
  for (const auto& [name, value] : headers.entries()) out.emplace_back(name, value);
  return out;
}

std::optional<GatewayAnswer> reject_invalid_upgrade(const GatewayRequest& request) {
  bool valid = request.method == "GET" && has_header_token(header_text(request.headers, "connection"), "upgrade") &&
               has_header_token(header_text(request.headers, "upgrade"), "websocket");
  std::string key = header_text(request.headers, "sec-websocket-key");
  // A valid key is 16 bytes in Base64: 15 of them fill 20 characters, and the last byte takes four
  // more, ending in two padding signs.
  valid = valid && key.size() == 24 && key.ends_with("==");
  if (!valid) return text_answer(400, "text/plain", std::string(msg::kWebSocketBadUpgrade));
  // A wrong version gets its own status together with the version spoken here, so that a client
  // can try again with it.
  if (header_text(request.headers, "sec-websocket-version") != "13") {
    GatewayAnswer answer = text_answer(426, "text/plain", std::string(msg::kWebSocketBadUpgrade));
    answer.headers.set("sec-websocket-version", "13");
    return answer;
  }
  return std::nullopt;
}

net::Awaitable<GatewayAnswer> forward_websocket(WebSocketForward forward) {
  auto target = websocket_target_of(forward.target);
  if (!target) co_return gateway_error_response(502, kProtocolLabel, msg::kWebSocketBadTarget);

  // Looked at before connecting, so a stopping gateway opens no new upstream connection.
  if (forward.shutdown && forward.shutdown->is_set()) {
    co_return gateway_error_response(503, kProtocolLabel, msg::kWebSocketStopped);
  }
  net::WebSocketConnectOptions options;
  options.connect_timeout = kConnectTimeout;
  options.handshake_timeout = kHandshakeTimeout;
  options.message_cap = kWebSocketMessageCap;
  if (forward.shutdown) {
    // A stop while the handshake is under way closes the socket, which ends every wait on it.
    options.on_abortable = [shutdown = forward.shutdown](std::function<void()> abort) {
      shutdown->on_set(std::move(abort));
    };
  }
  net::WebSocketHeaders handshake_headers = websocket_headers_of(forward.headers);
  net::WebSocketConnectResult outcome =
      co_await net::connect_websocket(std::move(*target), std::move(handshake_headers), std::move(options));
  // Must come before the outcome is read: a stop closes the socket, which would otherwise be
  // recorded and answered as a failure of the service.
  if (forward.shutdown && forward.shutdown->is_set()) {
    if (outcome.peer) outcome.peer->drop();
    co_return gateway_error_response(503, kProtocolLabel, msg::kWebSocketStopped);
  }
  // The service answered with ordinary HTTP instead of upgrading; its status, headers and body go
  // on to the client.
  if (outcome.declined) {
    unsigned status = outcome.status;
    // Not each status yields a record; without one, nothing is written to the sink.
    if (auto record = forwarding_http_record(forward.upstream_base, forward.start_ms, status)) {
      write_upstream_diagnostic(forward.sink, std::move(*record));
    }
    GatewayAnswer answer;
    answer.status = status;
    for (const auto& [name, value] : outcome.response_headers) answer.headers.add(name, value);
    strip_hop_by_hop_headers(answer.headers);
    // The body has been read whole, so its length is counted anew instead of being taken from the
    // service.
    answer.headers.erase("content-length");
    std::string body = std::move(outcome.response_body);
    answer.headers.set("content-length", std::to_string(body.size()));
    answer.body = std::make_unique<StringAnswerBody>(std::move(body));
    co_return answer;
  }
  // The only failure here that goes to record_forwarding_error. forward.headers is still intact,
  // as the handshake was given a copy.
  if (outcome.transport_failed) {
    record_forwarding_error(forward.sink, error_info(outcome.error), forward.upstream_base, forward.start_ms,
                            "websocket-handshake", header_fields(forward.headers));
    co_return gateway_error_response(502, kProtocolLabel, msg::kWebSocketConnectFailed);
  }
  if (outcome.error) co_return gateway_error_response(502, kProtocolLabel, msg::kWebSocketBadHandshake);
  if (!outcome.peer) co_return gateway_error_response(502, kProtocolLabel, msg::kWebSocketUpgradeFailed);

  // The library checked status, upgrade, connection and the accept value; what it
  // lets through on its own is checked here.
  std::string chosen(net::find_header(outcome.response_headers, "sec-websocket-protocol").value_or(""));
  // Choosing no subprotocol is accepted even when the client offered some. With "a, b" offered, an
  // empty choice or "b" passes and "c" does not.
  bool offered = chosen.empty();
  for (const auto& protocol : split_header_list(forward.offered_protocols)) offered = offered || protocol == chosen;
  if (net::find_header(outcome.response_headers, "sec-websocket-extensions") || !offered) {
    outcome.peer->drop();
    co_return gateway_error_response(502, kProtocolLabel, msg::kWebSocketBadHandshake);
  }

  GatewayAnswer answer;
  answer.status = 101;
  Peer upstream = std::move(outcome.peer);
  std::shared_ptr<ShutdownWatch> shutdown = forward.shutdown;
  // The lambda owns all it needs, since this coroutine's frame is gone by the time the relay runs.
  answer.take_over = [upstream, chosen, shutdown](std::shared_ptr<net::UpgradedConnection> connection) {
    return run_relay(std::move(connection), upstream, chosen, shutdown);
  };
  co_return answer;
}

}  // namespace qv::gateway
