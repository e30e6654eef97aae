#include "gateway/dispatch.hpp"

#include <boost/url/parse.hpp>

#include "gateway/client_ingress.hpp"
#include "gateway/error_response.hpp"
#include "gateway/messages.hpp"
#include "gateway/passthrough.hpp"
#include "gateway/answer_bodies.hpp"
#include "platform/text.hpp"

namespace qv::gateway {

namespace {

bool is_loopback_host_name(std::string_view host) {
  return platform::iequals_ascii(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

// An Origin is "scheme://host[:port]". Its host is read off the text here: the URL
// parser reads "127.0.0.1.evil.com" as the address 127.0.0.1, which would let a
// look-alike site through.
bool is_loopback_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    port = rest.substr(close + 1);
  } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon);
  }
  if (!port.empty()) {
    if (port.size() < 2 || port.front() != ':') return false;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  const std::string lowered = platform::lower_ascii(host);
  if (lowered == "localhost" || lowered == "[::1]") return true;
  auto address = boost::urls::parse_ipv4_address(lowered);
  return address && address->to_bytes()[0] == 127 && address->to_string() == lowered;
}

}  // namespace

bool is_loopback_client_request(const HeaderList& headers, std::uint16_t port) {
  const std::string* host = headers.find("host");
  if (host == nullptr) return false;
  std::string_view text(*host);
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  std::string_view name = text.substr(0, colon);
  if (text.substr(colon + 1) != std::to_string(port) || !is_loopback_host_name(name)) return false;
  if (const std::string* origin = headers.find("origin"); origin != nullptr && !is_loopback_origin(*origin)) {
    return false;
  }
  if (platform::iequals_ascii(header_text(headers, "sec-fetch-site"), "cross-site")) return false;
  return true;
}

namespace {

// Claude Code's own calls under "/_qel/claude/" are served as if the prefix were not there.
void drop_claude_default_prefix(GatewayRequest& request) {
  constexpr std::string_view kClaudePrefix = "/_qel/claude/";
  if (!request.path().starts_with(kClaudePrefix) || !request.route.entry_id.empty()) return;
  std::string target = request.route.local_path;
  if (request.target.find('?') != std::string::npos) {
    target += '?';
    target += request.query();
  }
  if (boost::urls::parse_origin_form(target)) request.target = std::move(target);
}

net::Awaitable<GatewayAnswer> pass_through(GatewayRequest request, ContextSnapshot context) {
  if (context->forward_for_test) {
    const auto forward = context->forward_for_test;
    co_return co_await forward(std::move(request), std::move(context));
  }
  co_return co_await forward_to_original_upstream(std::move(request), std::move(context));
}

}  // namespace

net::Awaitable<GatewayAnswer> dispatch_gateway_request(std::shared_ptr<SharedGatewayContext> shared,
                                                       GatewayRequest request) {
  ContextSnapshot context = shared->snapshot();
  if (!is_loopback_client_request(request.headers, context->port)) {
    co_return gateway_error_response(403, protocol::kResponsesName, msg::kForeignRequest);
  }

  auto lease = acquire_request_lease(context->activity);
  if (!lease) co_return gateway_error_response(503, protocol::kResponsesName, lease.error());
  request.lease = *lease;
  std::shared_ptr<Lease> body_lease = *lease;

  const bool has_upgrade = request.headers.contains("upgrade");
  request.route = route_request(request.method, request.path(), has_upgrade);
  if (!request.route.local) {
    // Kept out of a conditional expression: g++ 12 mishandles co_await inside one.
    GatewayAnswer answer = co_await pass_through(std::move(request), std::move(context));
    co_return body_with_request_lease(std::move(answer), std::move(body_lease));
  }
  drop_claude_default_prefix(request);
  if (has_upgrade) co_return co_await handle_client_request(std::move(request), std::move(context));

  auto evidence = std::make_shared<traces::ClientEvidence>();
  request.evidence = evidence;
  GatewayAnswer answer = co_await handle_client_request(std::move(request), std::move(context));
  relay_client_answer(evidence, answer);
  co_return body_with_request_lease(std::move(answer), std::move(body_lease));
}

}  // namespace qv::gateway
