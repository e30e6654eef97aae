/*
 * Forwards a client's request to the service its table entry names and streams the answer back
 * without converting it. plan_forwarding is the decision step: it picks the entry, checks path and
 * address, builds the target and settles whether the client's credentials stay or are replaced.
 * forward_to_original_upstream carries the plan out, handing upgrades to the WebSocket relay and
 * sending other requests through an HTTP client that pulls the body piece by piece. The HTTP send
 * and the answer reads race against the shutdown watch, so a stopping gateway does not wait for a
 * slow upstream. A refused plan becomes an error answer before anything is sent.
 */
#include "gateway/passthrough.hpp"

#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url_view.hpp>

#include "core/clock.hpp"
#include "core/http_headers.hpp"
#include "core/json_access.hpp"
#include "gateway/dispatch.hpp"
#include "gateway/error_response.hpp"
#include "gateway/messages.hpp"
#include "gateway/passthrough_messages.hpp"
#include "gateway/upstream_address.hpp"
#include "gateway/websocket_relay.hpp"
#include "net/http_client.hpp"
#include "platform/text.hpp"

namespace qv::gateway {

namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kProtocolLabel = "forwarding";
constexpr auto kConnectTimeout = std::chrono::seconds(8);
// Bounds how long a waiting send or read can miss the gateway's stop, apart from scheduling delay.
// A smaller value means more timer wakeups for each open request.
constexpr auto kShutdownPoll = std::chrono::milliseconds(100);

std::unexpected<ForwardRefusal> refuse(unsigned status, std::string_view message) {
  return std::unexpected(ForwardRefusal{status, std::string(message)});
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// Equality covers scheme, host and port only. The path is carried along but compared separately in
// same_service, which has looser rules for it.
struct Origin3 {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  bool operator==(const Origin3& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

std::optional<Origin3> parse_origin(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || !url->has_authority()) return std::nullopt;
  Origin3 out;
  out.scheme = platform::lower_ascii(url->scheme());
  out.host = platform::lower_ascii(url->encoded_host());
  if (url->has_port()) {
    // port_number() is also 0 for a port that is empty or too large, such as 70000. Only a literal
    // "0" may pass as zero; the rest makes the address unusable.
    if (url->port_number() == 0 && url->port() != "0") return std::nullopt;
    out.port = url->port_number();
  } else if (out.scheme == "https") {
    out.port = 443;
  } else if (out.scheme == "http") {
    out.port = 80;
  }
  out.path = std::string(url->encoded_path());
  return out;
}

// An absent or non-string field gives "", so callers cannot tell it from an empty one.
std::string field_text(const GatewayConnection& connection, std::string_view key) {
  return std::string(core::as_string(connection.fields.if_contains(key)).value_or(""));
}

// The connection the client uses now for `key`.
std::optional<GatewayConnection> current_connection(const GatewayContext& context, const std::string& client_id,
                                                    const std::string& key) {
  // Codex has one connection for both of its keys, "codex" and "@account"; the key is used only to
  // find a client route.
  if (client_id == "codex") return context.codex_connection;
  if (client_id == "claude") return context.claude_connection;
  auto found = context.client_routes.find(key);
  if (found == context.client_routes.end()) return std::nullopt;
  return found->second;
}

// Tells whether the client's present connection leads to the service the entry names, in which
// case plan_forwarding may leave the client's own credentials in place. Entries not taken from a
// client's own configuration never qualify.
bool same_service(const GatewayContext& context, const std::string& client_id, const std::string& key,
                  const OriginalUpstream& upstream) {
  if (!upstream.client_configured) return false;
  std::optional<GatewayConnection> connection = current_connection(context, client_id, key);
  // A connection with a subscription account is not compared by address, but it can still match
  // through the account rule at the end.
  if (connection && field_text(*connection, "subscriptionAccountId").empty()) {
    auto current = parse_origin(strip_endpoint_suffix(field_text(*connection, "baseUrl")));
    auto original = parse_origin(upstream.base);
    if (current && original && *current == *original) {
      std::string_view current_path = without_trailing_slashes(current->path);
      std::string_view original_path = without_trailing_slashes(original->path);
      if (current_path == original_path) {
        // With equal paths an official connection matches by address alone. Any other must also
        // hold the entry's credential, because the same address with another token may be another
        // login.
        if (connection->official || field_text(*connection, "bearerToken") == upstream.credential) return true;
      } else if (connection->official && connection->oauth) {
        // An official OAuth connection and its entry may differ by a final "/codex":
        // "/backend-api/codex" and "/backend-api" both cut down to "/backend-api" and match.
        auto cut = [](std::string_view path) {
          if (path.ends_with("/codex")) path.remove_suffix(6);
          return without_trailing_slashes(path);
        };
        if (cut(current_path) == cut(original_path)) return true;
      }
    }
  }
  // For account paths an official OAuth connection is enough, even if the addresses differ or
  // could not be parsed.
  return key == "@account" && connection && connection->official && connection->oauth;
}

// Empty tokens are skipped, otherwise an empty value would count as belonging to a connection.
bool is_bearer_of_connection(const GatewayContext& context, std::string_view value) {
  for (const auto& token : context.connection_bearer_tokens) {
    if (!token.empty() && token == value) return true;
  }
  return false;
}

// A path that could leave the base path of the service is refused.
bool forwardable_path(std::string_view path) {
  // A leading "//" can be read as the start of a host name, and some servers treat a backslash
  // like a slash.
  if (path.starts_with("//") || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  // With "<=" the empty piece after a final slash is examined too. The last segment sets end to
  // the path's size, so start moves past it and the loop stops.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string segment = platform::lower_ascii(path.substr(start, end - start));
    // Holds the segment with each "%2e" turned into a dot, for the comparison only: ".%2E" becomes
    // ".." and is refused. The segment was lowered first, so upper-case escapes are found as well.
    std::string dots;
    for (std::size_t i = 0; i < segment.size();) {
      if (segment.compare(i, 3, "%2e") == 0) {
        dots += '.';
        i += 3;
      } else {
        dots += segment[i++];
      }
    }
    if (dots == "." || dots == "..") return false;
    // An encoded separator could split the segment once the service decodes it. "..%2fx" is a
    // single harmless-looking segment here but would then climb a level.
    if (segment.find("%2f") != std::string::npos || segment.find("%5c") != std::string::npos) return false;
    start = end + 1;
  }
  return check_appended_client_path(path).has_value();
}

// Drops the prefix that the base already carries, so that joining the two does not double it. The
// rules are tried in order and the first that applies decides; a base ending in "/v1" or
// "/backend-api" triggers its rule even without the flag.
std::string rewrite_path(std::string path, const OriginalUpstream& upstream, std::string_view base_path) {
  // Cuts only at a segment boundary: "/v1" and "/v1/models" match the prefix "/v1", but
  // "/v1beta/models" does not.
  auto strip_prefix = [&path](std::string_view prefix) {
    if (path == prefix) {
      path.clear();
      return true;
    }
    if (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/') {
      path.erase(0, prefix.size());
      return true;
    }
    return false;
  };
  if (upstream.strip_codex_backend) {
    // At most one prefix is removed: "/backend-api/codex/responses" and "/v1/responses" both
    // become "/responses".
    for (std::string_view prefix : {"/backend-api/codex", "/v1", "/codex"}) {
      if (strip_prefix(prefix)) break;
    }
    return path;
  }
  if (upstream.strip_v1 || base_path.ends_with("/v1")) {
    // Three characters are cut, so the following slash stays: "/v1/messages" becomes "/messages".
    // A bare "/v1" becomes empty, and the target is then the base itself.
    if (path.starts_with("/v1/")) return path.substr(3);
    if (path == "/v1") return {};
    return path;
  }
  if (upstream.strip_backend_api || base_path.ends_with("/backend-api")) {
    if (path.starts_with("/backend-api/")) path.erase(0, std::string_view("/backend-api").size());
    return path;
  }
  return path;
}

UpstreamHeaderList upstream_header_list(const HeaderList& headers) {
  UpstreamHeaderList out;
  for (const auto& [name, value] : headers.entries()) out.push_back(HeaderField{name, value});
  return out;
}

// Translates a client library error for the diagnostic record. The chain runs from the general
// kind to the detail, which is left out when empty.
UpstreamErrorInfo error_info(const net::HttpError& error) {
  UpstreamErrorInfo info;
  info.timeout = error.kind == net::HttpErrorKind::timed_out;
  info.connect = error.kind == net::HttpErrorKind::connect_failed;
  info.request_build = error.kind == net::HttpErrorKind::bad_request;
  info.chain.push_back(std::string(net::http_error_kind_name(error.kind)));
  if (!error.detail.empty()) info.chain.push_back(error.detail);
  return info;
}

// Completes once the gateway stops. A timer poll rather than a callback wait,
// because a racing wait must be cancellable when the other side wins.
net::Awaitable<void> poll_shutdown(std::shared_ptr<ShutdownWatch> watch) {
  // The flag is tested before the first wait, so a watch that is already set completes at once.
  // When the other side of the race wins, the timer is cancelled; as_tuple delivers that as a
  // value rather than an exception, and the coroutine just ends.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!watch->is_set()) {
    timer.expires_after(kShutdownPoll);
    auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return;
  }
}

// The upstream answer body, passed on chunk by chunk until it ends or the gateway stops.
class ForwardedBodyStream final : public AnswerBody {
 public:
  // The stream owns the client and the response from here on. Sink, base, start time and request
  // headers are kept only to record a read that fails after the answer has begun.
  ForwardedBodyStream(std::shared_ptr<net::HttpClient> client, net::HttpResponse response,
                      std::shared_ptr<ShutdownWatch> shutdown, std::shared_ptr<UpstreamDiagnosticSink> sink,
                      std::string base, std::uint64_t start_ms, UpstreamHeaderList request_headers)
      : client_(std::move(client)),
        response_(std::move(response)),
        shutdown_(std::move(shutdown)),
        sink_(std::move(sink)),
        base_(std::move(base)),
        start_ms_(start_ms),
        request_headers_(std::move(request_headers)) {}

  // An empty chunk ends the body normally, while a read failure or a stop ends it with an error.
  // Each of these sets done_, so a further call gives a plain end and does not touch the response
  // again.
  net::Awaitable<BodyChunk> next() override {
    if (done_) co_return BodyChunk(std::nullopt);
    if (shutdown_ && shutdown_->is_set()) co_return stopped();
    auto reading = response_.read_chunk();
    std::expected<std::string, net::HttpError> chunk;
    if (shutdown_) {
      auto stopping = poll_shutdown(shutdown_);
      // The first awaitable to finish wins and the other is cancelled. The operand order fixes the
      // index: 0 is the shutdown poll, 1 is the chunk.
      auto result = co_await (std::move(stopping) || std::move(reading));
      if (result.index() == 0) co_return stopped();
      chunk = std::move(std::get<1>(result));
    } else {
      chunk = co_await std::move(reading);
    }
    if (!chunk) {
      done_ = true;
      record_forwarding_error(sink_, error_info(chunk.error()), base_, start_ms_, "response-body", request_headers_);
      co_return BodyChunk(std::unexpected(std::string(msg::kForwardBodyBroken)));
    }
    if (chunk->empty()) {
      done_ = true;
      co_return BodyChunk(std::nullopt);
    }
    co_return BodyChunk(std::move(*chunk));
  }

 private:
  // Cancels the upstream answer and reports an error rather than an end, so that a cut-off body is
  // not taken for a complete one.
  BodyChunk stopped() {
    done_ = true;
    response_.cancel();
    return BodyChunk(std::unexpected(std::string(msg::kForwardBodyStopped)));
  }

  std::shared_ptr<net::HttpClient> client_;  // kept alive while the body streams
  net::HttpResponse response_;
  std::shared_ptr<ShutdownWatch> shutdown_;
  std::shared_ptr<UpstreamDiagnosticSink> sink_;
  std::string base_;
  std::uint64_t start_ms_;
  UpstreamHeaderList request_headers_;
  bool done_ = false;
};

// Takes status and headers from the upstream's head and leaves the body to ForwardedBodyStream.
// The diagnostic record and the headers come first because sink and response are moved into the
// stream at the end. An upstream status such as 401 or 500 is passed on unchanged.
GatewayAnswer relay_original_response(std::shared_ptr<net::HttpClient> client, net::HttpResponse response,
                                      std::shared_ptr<ShutdownWatch> shutdown,
                                      std::shared_ptr<UpstreamDiagnosticSink> sink, const std::string& base,
                                      std::uint64_t start_ms, UpstreamHeaderList request_headers) {
  unsigned status = static_cast<unsigned>(response.status());
  if (auto record = forwarding_http_record(base, start_ms, status)) write_upstream_diagnostic(sink, std::move(*record));
  GatewayAnswer answer;
  answer.status = status;
  for (const auto& [name, value] : response.head().headers) answer.headers.add(name, value);
  strip_hop_by_hop_headers(answer.headers);
  answer.body = std::make_unique<ForwardedBodyStream>(std::move(client), std::move(response), std::move(shutdown),
                                                      std::move(sink), base, start_ms, std::move(request_headers));
  return answer;
}

GatewayAnswer refusal_answer(const ForwardRefusal& refusal) {
  return gateway_error_response(refusal.status, kProtocolLabel, refusal.message);
}

}  // namespace

// Headers named in Connection apply to one hop as well: "connection: x-a, close" also removes x-a.
// The names are copied out before anything is erased, because erasing would disturb the loop over
// the entries.
void strip_hop_by_hop_headers(HeaderList& headers) {
  std::vector<std::string> named;
  for (const auto& [name, value] : headers.entries()) {
    if (!platform::iequals_ascii(name, "connection")) continue;
    for (std::string& item : split_header_list(value)) named.push_back(std::move(item));
  }
  for (const auto& name : named) headers.erase(name);
  for (std::string_view name : core::kHopByHopHeaders) headers.erase(name);
  // Nor the host: each side of the gateway names its own.
  headers.erase("host");
}

// Sends nothing and leaves both arguments unchanged. A refusal is 404 while the client has no
// connection in the gateway, 502 for an unusable upstream or path, and 401 when a credential may
// not be passed on or cannot be replaced.
std::expected<ForwardPlan, ForwardRefusal> plan_forwarding(const GatewayRequest& request,
                                                           const GatewayContext& context) {
  ClientRoute route = split_client_route(request.path());
  ForwardPlan plan;
  plan.key = route.client_id;
  // "backend-api/me" uses the account entry, while "backend-api/codex/responses" stays with
  // "codex".
  if (route.client_id == "codex" && route.rest.starts_with("backend-api/") &&
      !route.rest.starts_with("backend-api/codex/")) {
    plan.key = "@account";
  }

  // Uses the client id rather than plan.key, because "@account" has no connection of its own.
  bool trace_on = route.client_id == "codex"    ? context.codex_connection.has_value()
                  : route.client_id == "claude" ? context.claude_connection.has_value()
                                                : context.client_routes.contains(route.client_id);
  if (!trace_on) return refuse(404, msg::kForwardTraceOff);

  const json::value* stored = context.original_upstreams.if_contains(plan.key);
  if (!stored) return refuse(502, msg::kOriginalUpstreamUnknown);
  // A string is the reason recorded when the table was built, and the client gets it as the
  // message.
  if (const auto* text = stored->if_string()) return refuse(502, std::string_view(*text));
  auto entry = original_upstream_from_json(*stored);
  if (!entry) return refuse(502, msg::kOriginalUpstreamUnknown);
  plan.upstream = std::move(*entry);
  const OriginalUpstream& upstream = plan.upstream;

  std::string path = "/" + route.rest;
  // Checked before rewriting, so the rules apply to the whole path the client sent, including a
  // prefix that is dropped later.
  if (!forwardable_path(path)) return refuse(502, msg::kForwardBadPath);

  auto base = parse_origin(upstream.base);
  if (!base) return refuse(502, msg::kOriginalUpstreamUnknown);
  // An upstream at the gateway's own address would bring each forwarded request straight back
  // here, without end.
  if (points_at_gateway(upstream.base, context.port)) return refuse(502, msg::kForwardLoop);

  // Plain joining works because the base has no trailing slash and the rewritten path is empty or
  // starts with one: base ".../v1" with "/v1/models" gives ".../v1/models".
  plan.target = upstream.base + rewrite_path(path, upstream, base->path);
  std::string_view query = request.query();
  // An empty query text cannot tell "/x?" from "/x", so the target is searched and a bare question
  // mark is kept.
  bool has_query = request.target.find('?') != std::string::npos;
  if (has_query) {
    plan.target += '?';
    plan.target += query;
  }
  plan.same_service = same_service(context, route.client_id, plan.key, upstream);

  if (has_query && !query.empty()) {
    auto params = boost::urls::parse_query(query);
    // A query that does not parse cannot be searched for credentials, so the request is refused.
    if (!params) return refuse(401, msg::kForwardQueryCredential);
    // Credentials in the query are not rewritten the way headers are, so an unsuitable one refuses
    // the whole request. Names are compared after decoding, which also finds "api%5Fkey".
    for (auto param : *params) {
      std::string name = param.key.decode();
      if (name != "key" && name != "api_key" && name != "access_token") continue;
      std::string value = param.value.decode();
      bool foreign = value != upstream.credential;
      // The entry's own credential passes. A different value passes only towards the same service
      // and only if it is not a token of one of the gateway's connections. A value containing
      // "local-subscription" is refused in either case.
      if ((!plan.same_service && foreign) || value.find("local-subscription") != std::string::npos ||
          (foreign && is_bearer_of_connection(context, value))) {
        return refuse(401, msg::kForwardQueryCredential);
      }
    }
  }

  plan.headers = request.headers;
  // The scheme word is removed, even when repeated, so that the bare token can be compared:
  // "Bearer abc" gives "abc".
  std::string authorization = header_text(request.headers, "authorization");
  while (authorization.starts_with("Bearer ")) authorization.erase(0, 7);
  // The client's credentials stay only if the service is the same and none of the three headers
  // holds a gateway value. The entry's own credential is exempt from the token test, as it may
  // also belong to a connection. One unsuitable header is enough to replace the whole set.
  bool replace = !plan.same_service;
  for (const std::string& value :
       {authorization, header_text(request.headers, "x-api-key"), header_text(request.headers, "x-goog-api-key")}) {
    if (value.find("local-subscription") != std::string::npos) replace = true;
    if (!value.empty() && value != upstream.credential && is_bearer_of_connection(context, value)) replace = true;
  }
  if (replace) {
    // Remembers whether the client sent any of the dropped headers. This matters only when the
    // entry has no credential to put in their place.
    bool had_any = false;
    auto drop = [&](std::string_view name) {
      if (plan.headers.contains(name)) had_any = true;
      plan.headers.erase(name);
    };
    for (std::string_view name : core::kCredentialHeaders) drop(name);
    // The account id belongs to the login just removed and must not accompany another credential.
    drop(core::kAccountIdHeader);
    if (!upstream.credential.empty()) {
      std::string value = upstream.use_api_key_header ? upstream.credential : "Bearer " + upstream.credential;
      // A value that cannot stand in a header is refused here instead of reaching the request
      // head.
      if (!is_header_text(value)) return refuse(401, msg::kForwardBadCredential);
      plan.headers.add(upstream.use_api_key_header ? "x-api-key" : "authorization", value);
    } else if (had_any) {
      // Nothing can replace what was dropped, so the request is refused rather than sent on
      // without its login. A request that carried none goes on without a credential.
      return refuse(401, msg::kForwardForeignCredential);
    }
  }
  return plan;
}

// Redirects are not followed: a 3xx answer is relayed for the client to act on, and the credential
// added by the plan is not carried to a second address.
net::HttpClientOptions forward_client_options() {
  net::HttpClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.follow_redirects = false;
  return options;
}

// Request and context are taken by value, because the coroutine suspends many times and references
// to the caller's objects might not outlive that.
net::Awaitable<GatewayAnswer> forward_to_original_upstream(GatewayRequest request, ContextSnapshot context) {
  auto planned = plan_forwarding(request, *context);
  if (!planned) co_return refusal_answer(planned.error());
  ForwardPlan plan = std::move(*planned);
  std::uint64_t start_ms = core::now_unix_ms();
  // Diagnostic lines are appended on the blocking pool, never on the gateway's threads.
  auto sink = make_upstream_diagnostic_sink(context->logs_folder, net::run_blocking);
  std::shared_ptr<ShutdownWatch> shutdown = context->shutdown;

  // The presence of an Upgrade header selects this branch, and an upgrade that fails the check is
  // answered here without contacting the upstream.
  if (request.headers.contains("upgrade")) {
    if (auto rejection = reject_invalid_upgrade(request)) co_return std::move(*rejection);
    WebSocketForward forward;
    forward.target = plan.target;
    forward.upstream_base = plan.upstream.base;
    forward.offered_protocols = header_text(request.headers, "sec-websocket-protocol");
    forward.headers = plan.headers;
    strip_hop_by_hop_headers(forward.headers);
    // These headers belong to the client's own handshake. The one with the upstream is separate
    // and needs its own key and extensions.
    for (std::string_view name :
         {"sec-websocket-key", "sec-websocket-version", "sec-websocket-extensions", "sec-websocket-accept"}) {
      forward.headers.erase(name);
    }
    forward.start_ms = start_ms;
    forward.shutdown = shutdown;
    forward.sink = sink;
    co_return co_await forward_websocket(std::move(forward));
  }

  HeaderList headers = plan.headers;
  // The body's length (or its chunked framing) is the client's; the client
  // library states it itself, and answers a 100-continue by pulling the body.
  std::optional<std::uint64_t> body_length = content_length_of(headers);
  // Settled before the headers that tell it are erased below. A declared length of 0 means no
  // body, while a transfer-encoding counts as a body of unknown length.
  bool has_body = (body_length && *body_length > 0) || headers.contains("transfer-encoding");
  strip_hop_by_hop_headers(headers);
  headers.erase("content-length");
  headers.erase("expect");
  // Kept for the diagnostic record of a failed send, and handed on to the answer stream for a body
  // that breaks off later.
  UpstreamHeaderList sent_headers = upstream_header_list(headers);

  net::HttpRequest outgoing;
  outgoing.method = request.method;
  outgoing.url = plan.target;
  for (const auto& [name, value] : headers.entries()) outgoing.headers.emplace_back(name, value);
  // The body goes on as it arrives, never held whole: the upstream's pace sets the client's.
  auto body_failure = std::make_shared<std::optional<BodyError>>();
  if (request.body && has_body) {
    // The client library is given only an error text, so the full BodyError is left in
    // body_failure, which this coroutine reads after the send. Both captures are shared pointers
    // and stay valid for as long as the source is used.
    outgoing.body_source = [body = request.body,
                            body_failure]() -> net::Awaitable<std::expected<std::string, std::string>> {
      auto piece = co_await body->read_some();
      if (!piece) {
        *body_failure = piece.error();
        co_return std::unexpected(piece.error().detail);
      }
      co_return std::move(*piece);
    };
    // Left unset when the client declared no length, as with a chunked body.
    if (body_length) outgoing.body_length = *body_length;
  }

  std::shared_ptr<net::HttpClient> client = context->forward_client.here();
  // If none is available here, a client is made for this one request. The shared pointer moves
  // into the answer body, so the client lives as long as the body streams.
  if (!client) {
    auto executor = co_await boost::asio::this_coro::executor;
    client = std::make_shared<net::HttpClient>(executor, forward_client_options());
  }

  // A stop that is already under way is answered before the request goes out.
  if (shutdown && shutdown->is_set()) co_return gateway_error_response(503, kProtocolLabel, msg::kForwardStopped);
  std::expected<net::HttpResponse, net::HttpError> sent;
  auto sending = client->send(std::move(outgoing));
  if (shutdown) {
    auto stopping = poll_shutdown(shutdown);
    // Index 0 means the shutdown poll finished first; the send is then cancelled and the client
    // gets 503 instead of waiting for the upstream.
    auto result = co_await (std::move(stopping) || std::move(sending));
    if (result.index() == 0) co_return gateway_error_response(503, kProtocolLabel, msg::kForwardStopped);
    sent = std::move(std::get<1>(result));
  } else {
    sent = co_await std::move(sending);
  }
  // Must come before the general failure check, which would record an upstream error and answer
  // 502. If the upstream answered despite a broken client body, its answer is still relayed.
  if (!sent && *body_failure) {
    // The client's own body broke off or was badly framed; the upstream is not to blame.
    BodyReadRefusal refusal = body_read_refusal(**body_failure);
    co_return gateway_error_response(refusal.status, kProtocolLabel, refusal.message);
  }
  if (!sent) {
    record_forwarding_error(sink, error_info(sent.error()), plan.upstream.base, start_ms, "request", sent_headers);
    co_return gateway_error_response(502, kProtocolLabel, msg::kForwardConnectFailed);
  }
  co_return relay_original_response(std::move(client), std::move(*sent), std::move(shutdown), std::move(sink),
                                    plan.upstream.base, start_ms, std::move(sent_headers));
}

}  // namespace qv::gateway
