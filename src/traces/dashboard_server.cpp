/*
 * Serves the trace dashboard over HTTP on the loopback interface. start() binds a listener, fills
 * one Shared object and hands each accepted connection to serve_connection, which reads a request,
 * passes it through check_guards and then answers it as a font, a smoke report, an event stream or
 * a dashboard page. Pages are built on the blocking pool, while an event stream keeps its
 * connection until it ends. The server object and its connection coroutines share ownership of
 * Shared, so a coroutine can still read the token, the options and the closed flag after the
 * server object is gone. Closing sets that flag first and then wakes the waiting streams.
 */
#include "traces/dashboard_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse_query.hpp>
#include <openssl/crypto.h>

#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/random_id.hpp"
#include "net/blocking_pool.hpp"
#include "net/loopback_listener.hpp"
#include "platform/text.hpp"
#include "traces/messages.hpp"

namespace qv::traces {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as the first tuple element instead of being thrown, so each coroutine can test
// them and still run its closing steps.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
// Set once per request and not renewed after the head, so it covers the idle wait for a request,
// its head and its body together.
constexpr auto kHeaderTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr std::size_t kTokenBytes = 16;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr std::string_view kConnectedFrame = ": connected\n\n";
constexpr std::string_view kHeartbeatFrame = ": heartbeat\n\n";
constexpr std::string_view kCookiePrefix = "qel-dashboard-";
// Connections served at once: a page and its event stream need a few; more wait
// in the listen queue rather than take descriptors the gateway needs.
constexpr std::size_t kDashboardConnectionCap = 32;

struct Answer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

Answer error_answer(unsigned status, std::string_view message) {
  json::value body = json::object{{"error", json::object{{"message", message}, {"type", "gateway_protocol_error"}}}};
  return Answer{status, {{"content-type", "application/json"}}, core::write_json(body)};
}

// The sizes are compared first because CRYPTO_memcmp reads token.size() bytes from both sides. Its
// running time does not depend on where the bytes differ.
bool same_secret(std::string_view given, std::string_view token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Returns the decoded value of the last parameter with this name: "token=a&token=b" gives "b". A
// name without "=" gives an empty string, while a query that does not parse counts as having no
// parameters at all.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  if (query.empty()) return std::nullopt;
  auto params = boost::urls::parse_query(query);
  if (!params) return std::nullopt;
  std::optional<std::string> found;
  for (auto param : *params) {
    if (param.key.decode() == name) found = param.has_value ? param.value.decode() : "";
  }
  return found;
}

// Splits the Cookie header at semicolons and each piece at its first "=", so "a=b=c" gives "b=c"
// for "a". Pieces without "=" are skipped, and the last match wins.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  std::optional<std::string> found;
  while (!header.empty()) {
    const auto end = header.find(';');
    std::string_view pair = platform::trim_space(header.substr(0, end));
    // The header moves on before the piece is examined; otherwise the continue below would look at
    // the same piece forever.
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (platform::trim_space(pair.substr(0, eq)) == name) found = std::string(platform::trim_space(pair.substr(eq + 1)));
  }
  return found;
}

}  // namespace

// token and port are written in start() before the listener runs and only read afterwards, so they
// need no lock.
struct DashboardServer::Shared {
  TraceStoreHandle store;
  DashboardOptions options;
  std::string token;
  std::uint16_t port = 0;
  std::atomic<bool> closed{false};

  std::mutex wake_mutex;
  std::map<std::uint64_t, std::function<void()>> closed_wakes;  // guarded by wake_mutex
  std::uint64_t next_wake = 0;                                  // guarded by wake_mutex

  // Does not look at closed itself. A caller must test closed after registering: a close() that
  // came earlier is then seen in the flag, and a later one calls the wake.
  std::uint64_t watch_closed(std::function<void()> wake) {
    std::lock_guard lock(wake_mutex);
    closed_wakes[next_wake] = std::move(wake);
    return next_wake++;
  }
  void unwatch_closed(std::uint64_t id) {
    std::lock_guard lock(wake_mutex);
    closed_wakes.erase(id);
  }
  // The wakes run with wake_mutex held, so a wake must not call watch_closed or unwatch_closed,
  // which would deadlock. In return, once unwatch_closed has returned, that wake is neither
  // running nor able to start.
  void close() {
    closed = true;
    std::lock_guard lock(wake_mutex);
    for (auto& [id, wake] : closed_wakes) wake();
  }
  // Browsers do not keep cookies apart by port, so the port is part of the name; two dashboards on
  // the same host would otherwise overwrite each other's cookie.
  std::string cookie_name() const { return std::string(kCookiePrefix) + std::to_string(port); }
};

namespace {

using Shared = DashboardServer::Shared;
using Request = http::request<http::string_body>;

// What a request's guards decided: an answer, or go on (with the cookie to set when
// the token came in the query).
struct Guarded {
  std::optional<Answer> refusal;
  bool set_cookie = false;
};

// The checks run in order: closed, Host, fonts, token, Origin. Font GETs need only the first two.
// A request that reached the loopback address under some other host name is turned away with 403.
Guarded check_guards(const Shared& shared, const Request& request, std::string_view path, std::string_view query) {
  if (shared.closed) return {error_answer(410, msg::kDashboardClosed)};
  const std::string host(request[http::field::host]);
  if (!(host.starts_with("127.0.0.1:") || host.starts_with("localhost:"))) {
    return {error_answer(403, msg::kInvalidLocalHost)};
  }
  const bool get = request.method() == http::verb::get;
  if (get && path.starts_with("/fonts/")) return {};
  Guarded guarded;
  // A wrong or missing query token is not final, since the cookie is tried next. Only a matching
  // query token asks for the cookie to be set.
  if (auto given = query_value(query, "token"); given && same_secret(*given, shared.token)) {
    guarded.set_cookie = true;
  } else if (auto cookie = cookie_value(request[http::field::cookie], shared.cookie_name());
             !(cookie && same_secret(*cookie, shared.token))) {
    return {error_answer(403, msg::kInvalidDashboardToken)};
  }
  if (!get && std::string(request[http::field::origin]) != "http://" + host) {
    return {error_answer(403, msg::kInvalidDashboardOrigin)};
  }
  return guarded;
}

// Takes the stream and the answer by reference, so both must live until it finishes. Callers await
// it in the same expression, which keeps even a temporary answer alive.
net::Awaitable<bool> write_answer(beast::tcp_stream& stream, const Answer& answer, bool keep_alive,
                                  std::optional<std::string> cookie) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
  for (const auto& [name, value] : answer.headers) response.set(name, value);
  if (cookie) response.set(http::field::set_cookie, *cookie);
  response.body() = answer.body;
  response.keep_alive(keep_alive);
  // Derives the length header from the body, so it must come after the body is assigned.
  response.prepare_payload();
  stream.expires_after(kWriteTimeout);
  auto [error, written] = co_await http::async_write(stream, response, use_tuple);
  // Without this, the next operation on the stream would inherit the deadline of this write.
  stream.expires_never();
  co_return !error;
}

net::Awaitable<bool> write_text(beast::tcp_stream& stream, std::string_view text) {
  stream.expires_after(kWriteTimeout);
  auto [error, written] = co_await asio::async_write(stream, asio::buffer(text.data(), text.size()), use_tuple);
  stream.expires_never();
  co_return !error;
}

// After refusing a body that was not read to its end, keep reading (and dropping)
// for a short while, so that the close does not reset the connection before the
// client has read the answer.
net::Awaitable<void> linger(beast::tcp_stream& stream) {
  beast::error_code ignored;
  // Ends only the sending side: the client sees the answer is complete, while its remaining bytes
  // can still be read.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 16 * 1024> sink;
  std::size_t dropped = 0;
  // Set once before the loop, so two seconds bound the whole drain rather than each read. The byte
  // limit ends it sooner for a fast sender, after at least 256 reads of 16 KiB.
  stream.expires_after(kLingerTime);
  while (dropped < kLingerBytes) {
    auto [error, read] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (error) break;
    dropped += read;
  }
  stream.expires_never();
}

// Accepts a JSON object whose "passed" is a boolean; false is stored just like true. What is
// written is the parsed value serialized again, not the received text.
Answer smoke_report(const Shared& shared, const std::string& body) {
  auto parsed = core::parse_json(body);
  if (!parsed) return error_answer(400, msg::kInvalidSmokeJson);
  const json::value* passed = parsed->is_object() ? parsed->get_object().if_contains("passed") : nullptr;
  if (passed == nullptr || !passed->is_bool()) return error_answer(400, msg::kInvalidSmokeReport);
  std::filesystem::path root;
  {
    // The store's mutex is held only to copy the path, so the file write does not hold up the
    // store.
    std::lock_guard lock(shared.store->mutex);
    root = shared.store->trace_root;
  }
  if (auto written = core::write_file_guarded(root / kSmokeReportFile, core::write_json(*parsed)); !written) {
    return error_answer(500, written.error());
  }
  return Answer{200, {}, "{}"};
}

// Held by a shared pointer in the stream's coroutine and by weak pointers in its wake-ups, so a
// wake-up that was posted but runs after the stream has ended finds nothing and does nothing.
struct StreamWake {
  explicit StreamWake(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool woken = false;
};

// Relays the store's frames until the dashboard closes, the broadcast ends or the client goes.
net::Awaitable<void> dashboard_events(beast::tcp_stream& stream, std::shared_ptr<Shared> shared,
                                      std::shared_ptr<EventBroadcast::Subscription> subscription,
                                      std::optional<std::string> cookie) {
  // Written by hand because the body has no known length; the closing of the connection marks its
  // end.
  std::string head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\nconnection: close\r\n";
  if (cookie) head += "set-cookie: " + *cookie + "\r\n";
  head += "\r\n";
  // Nothing is registered yet at this point, so leaving early needs no cleanup.
  if (!co_await write_text(stream, head + std::string(kConnectedFrame))) co_return;

  auto executor = stream.get_executor();
  auto wake = std::make_shared<StreamWake>(executor);
  // May be called from whichever thread publishes or closes, so it touches no timer itself but
  // posts to the connection's executor. The cancel then ends a pending wait; if the coroutine is
  // busy writing instead, the loop looks for frames again anyway.
  auto notify = [executor, weak = std::weak_ptr<StreamWake>(wake)] {
    asio::post(executor, [weak] {
      if (auto alive = weak.lock()) {
        alive->woken = true;
        alive->timer.cancel();
      }
    });
  };
  // Both wake-ups are registered before the loop first looks for frames or the closed flag, so a
  // change in between is not missed.
  subscription->set_wake(notify);
  const std::uint64_t watch = shared->watch_closed(notify);
  auto last_frame = std::chrono::steady_clock::now();
  for (;;) {
    wake->woken = false;
    // Closing ends the stream even with frames still queued, whereas the finished() test comes
    // after try_receive, so a broadcast that ends is drained first.
    if (shared->closed) break;
    if (auto frame = subscription->try_receive()) {
      if (!co_await write_text(stream, *frame)) break;
      last_frame = std::chrono::steady_clock::now();
      continue;
    }
    if (subscription->finished()) break;
    // Counted from the last frame sent, not from the last wake-up. With a heartbeat of 15 seconds
    // and a frame at second 100, a wake-up at 110 that finds nothing still leaves the heartbeat
    // due at 115.
    wake->timer.expires_at(last_frame + shared->options.heartbeat);
    auto [error] = co_await wake->timer.async_wait(use_tuple);
    if (error) continue;  // woken: look again
    if (!co_await write_text(stream, kHeartbeatFrame)) break;
    last_frame = std::chrono::steady_clock::now();
  }
  // After these no wake-up runs any more: the executor may go with this connection.
  subscription->set_wake(nullptr);
  shared->unwatch_closed(watch);
}

// Cuts at the first "?": "/events?token=x" gives "/events" and "token=x", and without one the
// query is empty. Both parts are views into the argument, which must outlive them.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

net::Awaitable<void> serve_connection(tcp::socket socket, net::PeerOwner owner, std::shared_ptr<Shared> shared) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests because a read may already have taken in the start of the next one. The
  // parser is made anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The body's limit is checked once the head is read, so that an overlong
    // report is answered rather than dropped with the head.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(kHeaderTimeout);
    auto [head_error, head_read] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (head_error) break;
    // Checked after the head is read, so the client gets a 503 in reply to a request rather than a
    // bare close.
    if (owner != net::PeerOwner::this_user) {
      co_await write_answer(stream, error_answer(503, msg::kConnectionOwnerUnknown), false, std::nullopt);
      break;
    }
    beast::error_code body_error;
    // A declared length over the limit is refused without reading the body. A chunked body
    // declares none, so the parser's own limit stops it during the read.
    if (auto declared = parser.content_length(); declared && *declared > kSmokeReportLimit) {
      body_error = http::error::body_limit;
    } else {
      parser.body_limit(kSmokeReportLimit);
      auto [read_error, body_read] = co_await http::async_read(stream, buffer, parser, use_tuple);
      body_error = read_error;
    }
    stream.expires_never();
    Request& request = parser.get();
    const std::string target(request.target());
    const auto [path, query] = split_target(target);
    const std::string method(request.method_string());
    // Only the smoke path gets an answer here; for other paths the connection is simply closed. It
    // cannot be reused either way, as unread body bytes may still follow.
    if (body_error) {
      if (path == "/__native-viewer-smoke" &&
          co_await write_answer(stream, error_answer(400, msg::kInvalidSmokeReport), false, std::nullopt)) {
        co_await linger(stream);
      }
      break;
    }
    const bool keep_alive = request.keep_alive();

    Guarded guarded = check_guards(*shared, request, path, query);
    std::optional<std::string> cookie;
    if (guarded.set_cookie) {
      cookie = shared->cookie_name() + "=" + shared->token + "; HttpOnly; SameSite=Strict; Path=/";
    }
    Answer answer;
    if (guarded.refusal) {
      answer = std::move(*guarded.refusal);
    } else if (method == "GET" && path.starts_with("/fonts/")) {
      // The lookup function may be unset, which gives the same 404 as an unknown font. The max-age
      // is 365 days in seconds.
      auto font = shared->options.shell.find_embedded_font ? shared->options.shell.find_embedded_font(path)
                                                           : std::nullopt;
      answer = font ? Answer{200,
                             {{"content-type", "font/woff2"}, {"cache-control", "public, max-age=31536000, immutable"}},
                             std::move(*font)}
                    : Answer{404, {}, ""};
    } else if (path == "/__native-viewer-smoke" && method == "POST" &&
               std::ranges::find(shared->options.shell.process_args, "--smoke") !=
                   shared->options.shell.process_args.end()) {
      answer = smoke_report(*shared, request.body());
    } else if (path == "/events" && method == "GET") {
      std::shared_ptr<EventBroadcast::Subscription> subscription;
      {
        // Released before the stream starts: holding the store's mutex across the stream's waits
        // would block the store for as long as the page stays open.
        std::lock_guard lock(shared->store->mutex);
        subscription = shared->store->events.subscribe();
      }
      co_await dashboard_events(stream, shared, std::move(subscription), cookie);
      break;
    } else {
      auto store = shared->store;
      auto shell = shared->options.shell;
      // Runs on the blocking pool, so it takes copies of everything it uses instead of views into
      // this request. Exceptions become messages here and, like other failures, end as a 404.
      auto work = [method, path = std::string(path), query = std::string(query), store,
                   shell]() -> std::expected<DashboardAnswer, std::string> {
        try {
          return serve_dashboard_request(method, path, query, store, shell);
        } catch (const std::exception& failure) {
          return std::unexpected(std::string(failure.what()));
        }
      };
      auto served = co_await net::await_blocking<std::expected<DashboardAnswer, std::string>>(std::move(work));
      if (served) {
        answer = Answer{200, {{"content-type", served->content_type}, {"cache-control", "no-store"}},
                        std::move(served->body)};
      } else {
        answer = error_answer(404, served.error());
      }
    }
    // The cookie goes out on whatever answer follows a matching query token, a 404 included.
    if (!co_await write_answer(stream, answer, keep_alive, cookie) || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace

DashboardServer::DashboardServer(std::shared_ptr<Shared> shared, std::unique_ptr<net::LoopbackListener> listener)
    : shared_(std::move(shared)), listener_(std::move(listener)) {}

std::expected<std::unique_ptr<DashboardServer>, std::string> DashboardServer::start(TraceStoreHandle store,
                                                                                   DashboardOptions options) {
  // Port 0 lets the system pick a free port, which is read back below for the address and the
  // cookie name.
  auto listener = net::LoopbackListener::listen(0, kDashboardConnectionCap);
  if (!listener) return std::unexpected(listener.error().system_text);
  auto shared = std::make_shared<Shared>();
  shared->store = std::move(store);
  shared->options = std::move(options);
  shared->token = core::random_hex(kTokenBytes);
  shared->port = (*listener)->port();
  (*listener)->run([shared](tcp::socket socket, net::PeerOwner owner) {
    return serve_connection(std::move(socket), owner, shared);
  });
  return std::unique_ptr<DashboardServer>(new DashboardServer(std::move(shared), std::move(*listener)));
}

// Shared is closed first so that event streams end now instead of sleeping until their next
// heartbeat; requests still arriving on open connections get 410.
DashboardServer::~DashboardServer() {
  shared_->close();
  listener_->close();
}

// Carries the token in the query, so opening this address once passes the guard and sets the
// cookie that later requests rely on.
std::string DashboardServer::address() const {
  return "http://127.0.0.1:" + std::to_string(shared_->port) + "/?token=" + shared_->token;
}

std::uint16_t DashboardServer::port() const { return shared_->port; }

// A running dashboard is reused, and the given store and options are then ignored. On failure
// core.dashboard stays as it was.
std::expected<std::string, std::string> open_trace_dashboard(core::Vorna& core, const TraceStoreHandle& store,
                                                             const DashboardOptions& options) {
  if (auto* running = dynamic_cast<DashboardServer*>(core.dashboard.get())) return running->address();
  if (!store) return std::unexpected(std::string(msg::kTraceStoreUnavailable));
  auto started = DashboardServer::start(store, options);
  if (!started) return std::unexpected(started.error());
  // Taken before the move below, which leaves the local pointer empty.
  std::string address = (*started)->address();
  core.dashboard = std::move(*started);
  return address;
}

// Destroying the server closes it; with no dashboard open this does nothing.
void release_trace_dashboard(core::Vorna& core) { core.dashboard.reset(); }

}  // namespace qv::traces
