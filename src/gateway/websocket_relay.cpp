#include "gateway/websocket_relay.hpp"

#include <array>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "gateway/error_response.hpp"
#include "gateway/passthrough.hpp"
#include "gateway/passthrough_messages.hpp"
#include "net/upgraded_connection.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kProtocolLabel = "forwarding";
constexpr auto kConnectTimeout = std::chrono::seconds(8);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using ClientSocket = websocket::stream<beast::tcp_stream>;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool has_token(std::string_view list, std::string_view token) {
  while (true) {
    std::size_t comma = list.find(',');
    if (iequals_ascii(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

void set_relay_options(auto& ws) {
  ws.read_message_max(kWebSocketMessageCap);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kHandshakeTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
}

void close_lowest(auto& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// One direction: every message read from `from` is written to `to` as the same
// kind; a close is passed on with its code and reason and ends the relay.
template <typename From, typename To>
net::Awaitable<void> pump(From& from, To& to, std::shared_ptr<bool> ended) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [read_error, read] = co_await from.async_read(buffer, use_tuple);
    if (*ended) co_return;
    if (read_error == websocket::error::closed) {
      websocket::close_reason reason = from.reason();
      beast::error_code close_error;  // the relay ends either way
      *ended = true;
      co_await to.async_close(reason, asio::redirect_error(asio::use_awaitable, close_error));
      close_lowest(to);
      close_lowest(from);
      co_return;
    }
    if (read_error) break;
    to.text(from.got_text());
    to.binary(!from.got_text());
    auto [write_error, written] = co_await to.async_write(buffer.data(), use_tuple);
    if (write_error || *ended) break;
  }
  *ended = true;
  close_lowest(to);
  close_lowest(from);
}

// The upstream side after its handshake, of either transport.
class UpstreamSocket {
 public:
  virtual ~UpstreamSocket() = default;
  virtual net::Awaitable<void> relay(ClientSocket& client, std::shared_ptr<bool> ended) = 0;
  virtual void close() = 0;
};

template <typename Stream>
class UpstreamSocketOf final : public UpstreamSocket {
 public:
  explicit UpstreamSocketOf(std::unique_ptr<Stream> ws, std::shared_ptr<ssl::context> tls = nullptr)
      : tls_(std::move(tls)), ws_(std::move(ws)) {}
  net::Awaitable<void> relay(ClientSocket& client, std::shared_ptr<bool> ended) override {
    auto upward = pump(client, *ws_, ended);
    auto downward = pump(*ws_, client, ended);
    co_await (std::move(upward) && std::move(downward));
  }
  void close() override { close_lowest(*ws_); }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  std::unique_ptr<Stream> ws_;
};

// Closes the connections when the gateway stops; a no-op once the relay is gone.
struct StopHook {
  std::weak_ptr<UpstreamSocket> upstream;
  std::weak_ptr<ClientSocket> client;
  std::shared_ptr<bool> ended;
};

net::Awaitable<void> run_relay(std::shared_ptr<net::UpgradedConnection> connection,
                               std::shared_ptr<UpstreamSocket> upstream, std::string protocol,
                               std::shared_ptr<ShutdownWatch> shutdown) {
  auto client = std::make_shared<ClientSocket>(std::move(connection->stream));
  set_relay_options(*client);
  if (!protocol.empty()) {
    client->set_option(websocket::stream_base::decorator(
        [protocol](websocket::response_type& response) { response.set(http::field::sec_websocket_protocol, protocol); }));
  }
  auto [accept_error] = co_await client->async_accept(connection->request, use_tuple);
  if (accept_error) {
    upstream->close();
    co_return;
  }
  auto ended = std::make_shared<bool>(false);
  if (shutdown) {
    auto executor = client->get_executor();
    std::weak_ptr<UpstreamSocket> weak_upstream = upstream;
    std::weak_ptr<ClientSocket> weak_client = client;
    shutdown->on_set([executor, weak_upstream, weak_client, ended] {
      asio::post(executor, [weak_upstream, weak_client, ended] {
        *ended = true;
        if (auto up = weak_upstream.lock()) up->close();
        if (auto down = weak_client.lock()) close_lowest(*down);
      });
    });
  }
  co_await upstream->relay(*client, ended);
}

struct HandshakeOutcome {
  std::shared_ptr<UpstreamSocket> socket;
  websocket::response_type response;
  beast::error_code error;
  bool transport_failed = false;
};

template <typename Stream>
net::Awaitable<void> websocket_handshake(Stream& ws, const std::string& host, const std::string& target,
                                         HandshakeOutcome& outcome) {
  auto [error] = co_await ws.async_handshake(outcome.response, host, target, use_tuple);
  outcome.error = error;
  outcome.transport_failed = error && error.category() != websocket::make_error_code(websocket::error::closed).category();
}

net::Awaitable<HandshakeOutcome> handshake_upstream(const boost::urls::url& address, const HeaderList& headers,
                                                    std::shared_ptr<ShutdownWatch> shutdown) {
  HandshakeOutcome outcome;
  auto executor = co_await asio::this_coro::executor;
  bool secure = address.scheme() == "https";
  std::string host(address.encoded_host_address());
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = address.has_port() ? std::string(address.port()) : std::string(secure ? "443" : "80");
  std::string host_header(address.encoded_host_and_port());
  std::string target(address.encoded_resource());
  if (target.empty()) target = "/";

  auto decorate = [headers](websocket::request_type& request) {
    // The client's own values replace the library's (User-Agent, for one).
    for (const auto& [name, value] : headers.entries()) request.erase(name);
    for (const auto& [name, value] : headers.entries()) request.insert(name, value);
  };

  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, port, use_tuple);
  if (resolve_error) {
    outcome.error = resolve_error;
    outcome.transport_failed = true;
    co_return outcome;
  }
  beast::tcp_stream stream(executor);
  stream.expires_after(kConnectTimeout);

  // A stop while the handshake is under way closes the socket, which ends every wait on it.
  auto alive = std::make_shared<beast::tcp_stream*>(&stream);
  if (shutdown) {
    shutdown->on_set([executor, weak = std::weak_ptr<beast::tcp_stream*>(alive)] {
      asio::post(executor, [weak] {
        if (auto held = weak.lock(); held && *held) {
          beast::error_code ignored;
          (*held)->socket().close(ignored);
        }
      });
    });
  }

  auto [connect_error, connected] = co_await stream.async_connect(endpoints, use_tuple);
  if (connect_error) {
    outcome.error = connect_error;
    outcome.transport_failed = true;
    co_return outcome;
  }
  stream.expires_after(kHandshakeTimeout);

  if (secure) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(ssl::verify_peer);
    auto ws = std::make_unique<websocket::stream<ssl::stream<beast::tcp_stream>>>(std::move(stream), *tls);
    *alive = &beast::get_lowest_layer(*ws);
    auto& tls_stream = ws->next_layer();
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), host.c_str())) {
      outcome.error = beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      outcome.transport_failed = true;
      co_return outcome;
    }
    tls_stream.set_verify_callback(ssl::host_name_verification(host));
    auto [tls_error] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_error) {
      outcome.error = tls_error;
      outcome.transport_failed = true;
      co_return outcome;
    }
    beast::get_lowest_layer(*ws).expires_never();
    set_relay_options(*ws);
    ws->set_option(websocket::stream_base::decorator(decorate));
    co_await websocket_handshake(*ws, host_header, target, outcome);
    *alive = nullptr;
    if (!outcome.error) outcome.socket = std::make_shared<UpstreamSocketOf<std::decay_t<decltype(*ws)>>>(std::move(ws), tls);
    co_return outcome;
  }

  auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(stream));
  *alive = &beast::get_lowest_layer(*ws);
  beast::get_lowest_layer(*ws).expires_never();
  set_relay_options(*ws);
  ws->set_option(websocket::stream_base::decorator(decorate));
  co_await websocket_handshake(*ws, host_header, target, outcome);
  *alive = nullptr;
  if (!outcome.error) outcome.socket = std::make_shared<UpstreamSocketOf<std::decay_t<decltype(*ws)>>>(std::move(ws));
  co_return outcome;
}

UpstreamErrorInfo error_info(const beast::error_code& error) {
  UpstreamErrorInfo info;
  info.timeout = error == beast::error::timeout;
  info.connect = error == asio::error::connection_refused || error == asio::error::host_not_found ||
                 error == asio::error::network_unreachable || error == asio::error::host_unreachable;
  info.chain.push_back(error.message());
  return info;
}

UpstreamHeaderList header_fields(const HeaderList& headers) {
  UpstreamHeaderList out;
  for (const auto& [name, value] : headers.entries()) out.push_back(HeaderField{name, value});
  return out;
}

}  // namespace

std::optional<GatewayAnswer> reject_invalid_upgrade(const GatewayRequest& request) {
  bool valid = request.method == "GET" && has_token(header_text(request.headers, "connection"), "upgrade") &&
               has_token(header_text(request.headers, "upgrade"), "websocket");
  std::string key = header_text(request.headers, "sec-websocket-key");
  valid = valid && key.size() == 24 && key.ends_with("==");
  if (!valid) return text_answer(400, "text/plain", std::string(msg::kWebSocketBadUpgrade));
  if (header_text(request.headers, "sec-websocket-version") != "13") {
    GatewayAnswer answer = text_answer(426, "text/plain", std::string(msg::kWebSocketBadUpgrade));
    answer.headers.set("sec-websocket-version", "13");
    return answer;
  }
  return std::nullopt;
}

net::Awaitable<GatewayAnswer> forward_websocket(WebSocketForward forward) {
  auto parsed = boost::urls::parse_absolute_uri(forward.target);
  if (!parsed) co_return gateway_error_response(502, kProtocolLabel, msg::kWebSocketBadTarget);
  boost::urls::url address(*parsed);
  std::string scheme = lower_ascii(address.scheme());
  if ((scheme != "http" && scheme != "https") || !address.has_authority() || address.encoded_host().empty()) {
    co_return gateway_error_response(502, kProtocolLabel, msg::kWebSocketBadTarget);
  }
  address.set_scheme(scheme);

  if (forward.shutdown && forward.shutdown->is_set()) {
    co_return gateway_error_response(503, kProtocolLabel, msg::kWebSocketStopped);
  }
  HandshakeOutcome outcome = co_await handshake_upstream(address, forward.headers, forward.shutdown);
  if (forward.shutdown && forward.shutdown->is_set()) {
    if (outcome.socket) outcome.socket->close();
    co_return gateway_error_response(503, kProtocolLabel, msg::kWebSocketStopped);
  }
  if (outcome.error == websocket::error::upgrade_declined) {
    unsigned status = outcome.response.result_int();
    if (auto record = forwarding_http_record(forward.upstream_base, forward.start_ms, status)) {
      write_upstream_diagnostic(forward.sink, std::move(*record));
    }
    GatewayAnswer answer;
    answer.status = status;
    for (const auto& field : outcome.response) answer.headers.add(field.name_string(), field.value());
    strip_hop_by_hop_headers(answer.headers);
    answer.headers.erase("content-length");
    std::string body = std::move(outcome.response.body());
    answer.headers.set("content-length", std::to_string(body.size()));
    answer.body = std::make_unique<StringAnswerBody>(std::move(body));
    co_return answer;
  }
  if (outcome.transport_failed) {
    record_forwarding_error(forward.sink, error_info(outcome.error), forward.upstream_base, forward.start_ms,
                            "websocket-handshake", header_fields(forward.headers));
    co_return gateway_error_response(502, kProtocolLabel, msg::kWebSocketConnectFailed);
  }
  if (outcome.error) co_return gateway_error_response(502, kProtocolLabel, msg::kWebSocketBadHandshake);

  // The library checked status, upgrade, connection and the accept value; what it
  // lets through on its own is checked here.
  const auto& response = outcome.response;
  std::string chosen(response[http::field::sec_websocket_protocol]);
  bool offered = chosen.empty();
  for (const auto& protocol : split_list(forward.offered_protocols)) offered = offered || protocol == chosen;
  if (!outcome.socket) co_return gateway_error_response(502, kProtocolLabel, msg::kWebSocketUpgradeFailed);
  if (response.count(http::field::sec_websocket_extensions) > 0 || !offered) {
    outcome.socket->close();
    co_return gateway_error_response(502, kProtocolLabel, msg::kWebSocketBadHandshake);
  }

  GatewayAnswer answer;
  answer.status = 101;
  std::shared_ptr<UpstreamSocket> upstream = outcome.socket;
  std::shared_ptr<ShutdownWatch> shutdown = forward.shutdown;
  answer.take_over = [upstream, chosen, shutdown](std::shared_ptr<net::UpgradedConnection> connection) {
    return run_relay(std::move(connection), upstream, chosen, shutdown);
  };
  co_return answer;
}

}  // namespace qv::gateway
