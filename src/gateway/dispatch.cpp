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

// How often a header appears: a request that names its Host or Origin twice could
// show this check the first and whoever reads it later the other.
std::size_t header_count(const HeaderList& headers, std::string_view name) {
  std::size_t count = 0;
  for (const auto& field : headers) {
    if (platform::iequals_ascii(field.name, name)) ++count;
  }
  return count;
}

// A page of the gateway's own address is the only web page that may call it. Any
// other page on 127.0.0.1, whatever its port, is another program (or another
// user's) and counts as "same-site" to the browser, so a loopback Origin alone
// proves nothing.
bool is_gateway_origin(std::string_view origin, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (platform::iequals_ascii(origin, "http://" + std::string(host) + suffix)) return true;
  }
  return false;
}

// What the browser says about who made the request: nothing (not a browser),
// "none" (the user typed the address) and "same-origin" come from the gateway's
// own page or from no page at all.
bool is_own_fetch_site(std::string_view site) {
  return site.empty() || platform::iequals_ascii(site, "none") || platform::iequals_ascii(site, "same-origin");
}

}  // namespace

bool is_loopback_client_request(const HeaderList& headers, std::uint16_t port) {
  if (header_count(headers, "host") != 1 || header_count(headers, "origin") > 1) return false;
  std::string_view text(*headers.find("host"));
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  std::string_view name = text.substr(0, colon);
  if (text.substr(colon + 1) != std::to_string(port) || !is_loopback_host_name(name)) return false;
  if (const std::string* origin = headers.find("origin"); origin != nullptr && !is_gateway_origin(*origin, port)) {
    return false;
  }
  // A value that is present but not text counts as present: header_text would read it as absent.
  if (const std::string* site = headers.find("sec-fetch-site"); site != nullptr && !is_own_fetch_site(*site)) {
    return false;
  }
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
