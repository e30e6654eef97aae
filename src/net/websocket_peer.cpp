/*
 * Opens WebSocket connections from both ends and gives each back as a WebSocketPeer.
 * connect_websocket() resolves the name, connects, adds TLS for a secure target and hands the
 * stream to upgrade(), while accept_websocket() answers a request that has already been read. Both
 * paths end in a PeerOf around the stream, which turns library frames into WebSocketMessage
 * values. On the client side a socket expiry bounds the connect and then the handshake; it is
 * lifted once the handshake succeeds.
 */
#include "net/websocket_peer.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/upgraded_connection.hpp"

namespace qv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;

// Ends the TCP connection without a close frame. Errors are dropped because the socket may already
// be disconnected or closed.
void close_lowest(auto& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// Options for an open connection: the message cap, no idle time-out of its own
// (either side may stay silent as long as it likes), a bounded close handshake.
void set_open_options(auto& ws, std::size_t message_cap, std::chrono::milliseconds close_timeout) {
  ws.read_message_max(message_cap);
  websocket::stream_base::timeout timeouts{};
  // The library applies this one limit to accepting a handshake as well as to closing, so it
  // bounds accept_websocket() too.
  timeouts.handshake_timeout = close_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
}

// One implementation for plain and TLS streams, which differ only in the layers below. It owns the
// stream and shares the TLS context.
template <typename Stream>
class PeerOf final : public WebSocketPeer {
 public:
  explicit PeerOf(std::unique_ptr<Stream> ws, std::shared_ptr<ssl::context> tls = nullptr)
      : tls_(std::move(tls)), ws_(std::move(ws)) {}

  Awaitable<WebSocketRead> read() override {
    beast::flat_buffer buffer;
    auto [error, read] = co_await ws_->async_read(buffer, use_tuple);
    // A close by the other side arrives as an error but is a regular end, so it becomes a message
    // with the code and reason the library kept.
    if (error == websocket::error::closed) {
      const websocket::close_reason& reason = ws_->reason();
      WebSocketMessage message;
      message.kind = WebSocketKind::close;
      message.close_code = static_cast<std::uint16_t>(reason.code);
      message.close_reason = std::string(reason.reason.data(), reason.reason.size());
      co_return message;
    }
    if (error) co_return std::unexpected(error);
    WebSocketMessage message;
    message.kind = ws_->got_text() ? WebSocketKind::text : WebSocketKind::binary;
    message.payload = beast::buffers_to_string(buffer.data());
    co_return message;
  }

  Awaitable<boost::system::error_code> write(const WebSocketMessage& message) override {
    if (message.kind == WebSocketKind::close) {
      websocket::close_reason reason;
      // With code 0 the frame goes out empty: a reason text given with it is not sent, as the
      // protocol has no place for one without a code.
      if (message.close_code != 0) {
        reason.code = message.close_code;
        reason.reason = message.close_reason;
      }
      auto [error] = co_await ws_->async_close(reason, use_tuple);
      co_return error;
    }
    if (message.kind == WebSocketKind::ping || message.kind == WebSocketKind::pong) {
      websocket::ping_data payload;
      // A control frame carries at most 125 bytes, the capacity of ping_data. A payload of 126 is
      // refused here with nothing sent.
      if (message.payload.size() > payload.max_size()) co_return make_error_code(websocket::error::bad_control_size);
      payload.assign(message.payload.data(), message.payload.size());
      if (message.kind == WebSocketKind::ping) {
        auto [error] = co_await ws_->async_ping(payload, use_tuple);
        co_return error;
      }
      auto [error] = co_await ws_->async_pong(payload, use_tuple);
      co_return error;
    }
    // The kind is a setting of the stream that stays until changed, so it is set before each
    // message.
    ws_->text(message.kind == WebSocketKind::text);
    auto [error, written] = co_await ws_->async_write(asio::buffer(message.payload), use_tuple);
    co_return error;
  }

  void drop() override { close_lowest(*ws_); }

  void on_control(std::function<void(WebSocketMessage)> handler) override {
    ws_->control_callback([handler = std::move(handler)](websocket::frame_type kind, beast::string_view payload) {
      // read() already reports the close, so passing it on here would announce it twice.
      if (kind == websocket::frame_type::close) return;
      WebSocketMessage message;
      message.kind = kind == websocket::frame_type::ping ? WebSocketKind::ping : WebSocketKind::pong;
      message.payload = std::string(payload.data(), payload.size());
      handler(std::move(message));
    });
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  std::unique_ptr<Stream> ws_;
};

// The earlier of now plus the span and the deadline: with a span of 8000 ms and a deadline 3
// seconds away, the limit is 3 seconds from now.
Clock::time_point bounded(std::chrono::milliseconds span, const std::optional<Clock::time_point>& deadline) {
  Clock::time_point at = Clock::now() + span;
  return deadline ? std::min(at, *deadline) : at;
}

// Runs the client handshake and fills the result. It owns the stream: on failure the stream is
// destroyed with this coroutine, on success it moves into the peer.
template <typename Stream>
Awaitable<void> upgrade(std::unique_ptr<Stream> ws, std::shared_ptr<ssl::context> tls, const WebSocketTarget& target,
                        const WebSocketHeaders& headers, const WebSocketConnectOptions& options,
                        WebSocketConnectResult& result) {
  // The lower layer's expiry bounds the handshake; the library's own timer stays off until it is done.
  websocket::stream_base::timeout during{};
  during.handshake_timeout = websocket::stream_base::none();
  during.idle_timeout = websocket::stream_base::none();
  during.keep_alive_pings = false;
  ws->set_option(during);
  ws->read_message_max(options.message_cap);
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    // Two passes, so that a name given twice survives: with two Cookie entries, erasing and
    // inserting in a single pass would drop the first.
    for (const auto& [name, value] : headers) request.erase(name);
    for (const auto& [name, value] : headers) request.insert(name, value);
  }));
  websocket::response_type response;
  auto [error] = co_await ws->async_handshake(response, target.host_header, target.target, use_tuple);
  // Recorded before the error is looked at, so a refusal keeps its details: an answer of 403 gives
  // status 403, declined set and no peer.
  if (response.result_int() != 0) {
    result.status = response.result_int();
    for (const auto& field : response) result.response_headers.emplace_back(field.name_string(), field.value());
    result.response_body = std::move(response.body());
  }
  result.error = error;
  if (error) {
    result.declined = error == websocket::error::upgrade_declined;
    result.transport_failed = result.status == 0;
    co_return;
  }
  // The expiry is a fixed point in time; left in place, it would cut off the open connection when
  // the handshake limit came round.
  beast::get_lowest_layer(*ws).expires_never();
  set_open_options(*ws, options.message_cap, options.close_timeout);
  result.peer = std::make_unique<PeerOf<Stream>>(std::move(ws), std::move(tls));
}

}  // namespace

Awaitable<WebSocketConnectResult> connect_websocket(WebSocketTarget target, WebSocketHeaders headers,
                                                    WebSocketConnectOptions options) {
  WebSocketConnectResult result;
  auto executor = co_await asio::this_coro::executor;
  auto fail = [&result](beast::error_code error) {
    result.error = error;
    result.transport_failed = true;
  };

  // A name lookup that hangs must not outlast the deadline either.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer lookup_limit(executor);
  if (options.deadline) {
    lookup_limit.expires_at(*options.deadline);
    // The handler shares the resolver, as it may still run after this coroutine has moved on or
    // ended.
    lookup_limit.async_wait([resolver](beast::error_code error) {
      if (!error) resolver->cancel();
    });
  }
  auto [resolve_error, endpoints] = co_await resolver->async_resolve(target.host, target.port, use_tuple);
  lookup_limit.cancel();
  if (resolve_error) {
    fail(resolve_error);
    co_return result;
  }
  if (options.deadline && Clock::now() >= *options.deadline) {
    fail(beast::error::timeout);
    co_return result;
  }
  beast::tcp_stream stream(executor);
  // One limit for all the endpoints tried, not one for each.
  stream.expires_at(bounded(options.connect_timeout, options.deadline));

  // An abort closes whichever socket holds the connection at that moment.
  auto alive = std::make_shared<beast::tcp_stream*>(&stream);
  if (options.on_abortable) {
    options.on_abortable([executor, weak = std::weak_ptr<beast::tcp_stream*>(alive)] {
      asio::post(executor, [weak] {
        // A late abort does nothing: once the attempt is over the pointer is gone or null, so the
        // socket of a peer already handed out stays open.
        if (auto held = weak.lock(); held && *held) {
          beast::error_code ignored;
          (*held)->socket().close(ignored);
        }
      });
    });
  }

  auto [connect_error, connected] = co_await stream.async_connect(endpoints, use_tuple);
  if (connect_error) {
    fail(connect_error);
    co_return result;
  }
  // Replaces the connect limit. TLS and upgrade share it: if TLS takes 10 of 30 seconds, 20 are
  // left for the upgrade.
  stream.expires_at(bounded(options.handshake_timeout, options.deadline));

  if (!target.secure) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(stream));
    *alive = &beast::get_lowest_layer(*ws);
    std::shared_ptr<ssl::context> no_tls;
    co_await upgrade(std::move(ws), std::move(no_tls), target, headers, options, result);
    *alive = nullptr;
    co_return result;
  }

  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  tls->set_default_verify_paths();
  tls->set_verify_mode(ssl::verify_peer);
  auto ws = std::make_unique<websocket::stream<ssl::stream<beast::tcp_stream>>>(std::move(stream), *tls);
  *alive = &beast::get_lowest_layer(*ws);
  auto& tls_stream = ws->next_layer();
  // The name travels in the first TLS message, so it has to be set before the handshake.
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str())) {
    fail(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    *alive = nullptr;
    co_return result;
  }
  // The verify mode checks the certificate chain; this adds the check that the certificate names
  // the host asked for.
  tls_stream.set_verify_callback(ssl::host_name_verification(target.host));
  auto [tls_error] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (tls_error) {
    fail(tls_error);
    *alive = nullptr;
    co_return result;
  }
  co_await upgrade(std::move(ws), tls, target, headers, options, result);
  *alive = nullptr;
  co_return result;
}

Awaitable<std::expected<std::unique_ptr<WebSocketPeer>, boost::system::error_code>> accept_websocket(
    std::shared_ptr<UpgradedConnection> connection, std::string subprotocol, std::size_t message_cap,
    std::chrono::milliseconds close_timeout) {
  using Stream = websocket::stream<beast::tcp_stream>;
  auto ws = std::make_unique<Stream>(std::move(connection->stream));
  set_open_options(*ws, message_cap, close_timeout);
  if (!subprotocol.empty()) {
    ws->set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& response) {
      response.set(http::field::sec_websocket_protocol, subprotocol);
    }));
  }
  // The request is used in place; the shared connection held by this coroutine keeps it alive
  // meanwhile.
  auto [error] = co_await ws->async_accept(connection->request, use_tuple);
  if (error) {
    close_lowest(*ws);
    co_return std::unexpected(error);
  }
  co_return std::unique_ptr<WebSocketPeer>(std::make_unique<PeerOf<Stream>>(std::move(ws)));
}

}  // namespace qv::net
