#pragma once

// One end of a WebSocket after its handshake, plain or TLS, in either role, read
// and written a message at a time; the client handshake that opens one towards an
// upstream service; and the server side that completes a client's upgrade on a
// connection the HTTP server handed over. Pings are answered by the library on
// each connection itself; whoever wants to see them asks for the control frames.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "net/awaitable.hpp"

namespace qv::net {

struct UpgradedConnection;

enum class WebSocketKind { text, binary, close, ping, pong };

struct WebSocketMessage {
  WebSocketKind kind = WebSocketKind::text;
  std::string payload;  // text, binary, ping and pong
  // Close only: the close code (0 when the frame carried none) and its reason.
  std::uint16_t close_code = 0;
  std::string close_reason;

  static WebSocketMessage close_without_code() { return WebSocketMessage{WebSocketKind::close, {}, 0, {}}; }
};

using WebSocketRead = std::expected<WebSocketMessage, boost::system::error_code>;

// Operations run on the connection's executor (the strand of the task using it).
// One read and one write may be under way at the same time.
class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  // The next message; a close message when the peer closed; an error when the
  // stream ended or failed.
  virtual Awaitable<WebSocketRead> read() = 0;
  // A text or binary message, a ping or pong, or a close frame (code 0: a frame without code).
  virtual Awaitable<boost::system::error_code> write(const WebSocketMessage& message) = 0;
  // Called with every ping and pong that arrives while a read is under way; it
  // must not start operations on this connection itself.
  virtual void on_control(std::function<void(WebSocketMessage)> handler) = 0;
  // Ends the TCP connection at once, failing whatever waits on it.
  virtual void drop() = 0;
};

using WebSocketHeaders = std::vector<std::pair<std::string, std::string>>;

struct WebSocketTarget {
  bool secure = false;      // TLS with peer and host name verification, and SNI
  std::string host;         // name or address to connect to (no brackets)
  std::string port;         // "443"/"80" when the address names none
  std::string host_header;  // the Host of the handshake
  std::string target;       // origin-form path and query
};

struct WebSocketConnectOptions {
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds handshake_timeout{30000};  // TLS and upgrade, after the connect
  // When set, nothing of the attempt may run past it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // How long a close handshake may take once the connection is open.
  std::chrono::milliseconds close_timeout{5000};
  std::size_t message_cap = 16 * 1024 * 1024;
  // Handed a function that aborts the attempt from any thread (it closes the socket).
  std::function<void(std::function<void()> abort)> on_abortable;
};

struct WebSocketConnectResult {
  std::unique_ptr<WebSocketPeer> peer;  // set after a handshake the library accepted
  unsigned status = 0;                  // the handshake answer, when one came
  WebSocketHeaders response_headers;
  std::string response_body;
  boost::system::error_code error;
  bool declined = false;          // the service answered without switching protocols
  bool transport_failed = false;  // no handshake answer: resolve, connect, TLS or timeout
};

// Sends the upgrade request with `headers` (they replace the library's own of the
// same name) and checks status 101, upgrade, connection and the accept value.
Awaitable<WebSocketConnectResult> connect_websocket(WebSocketTarget target, WebSocketHeaders headers,
                                                    WebSocketConnectOptions options);

// Answers the client's upgrade with 101 (naming `subprotocol` when not empty).
Awaitable<std::expected<std::unique_ptr<WebSocketPeer>, boost::system::error_code>> accept_websocket(
    std::shared_ptr<UpgradedConnection> connection, std::string subprotocol, std::size_t message_cap,
    std::chrono::milliseconds close_timeout = std::chrono::milliseconds(5000));

}  // namespace qv::net
