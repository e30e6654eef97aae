#include "gateway/dispatch.hpp"

#include <array>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "core/http_headers.hpp"
#include "gateway/client_ingress.hpp"
#include "gateway/error_response.hpp"
#include "gateway/messages.hpp"
#include "gateway/tool_wait_body.hpp"
#include "platform/text.hpp"

namespace qv::gateway {

namespace json = boost::json;

ClientRoute split_client_route(std::string_view path) {
  for (std::string_view prefix : {"/_qel/claude/", "/claude-desktop/"}) {
    if (path.starts_with(prefix)) return {"claude", std::string(path.substr(prefix.size()))};
  }
  constexpr std::string_view kClients = "/clients/";
  if (path.starts_with(kClients)) {
    std::string_view rest = path.substr(kClients.size());
    std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos) return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
  }
  std::size_t first = path.find_first_not_of('/');
  return {"codex", first == std::string_view::npos ? std::string() : std::string(path.substr(first))};
}

bool is_local_route(std::string_view method, std::string_view local_path, bool has_upgrade) {
  if (method == "GET") {
    if (local_path == "/models" || local_path == "/v1/models" || local_path == "/v1beta/models") return true;
    return has_upgrade && (local_path == "/responses" || local_path == "/v1/responses" ||
                           local_path == "/backend-api/codex/responses");
  }
  if (method != "POST") return false;
  static constexpr std::array<std::string_view, 14> kPostPaths{
      "/responses",
      "/v1/responses",
      "/responses/compact",
      "/v1/responses/compact",
      "/backend-api/codex/responses",
      "/backend-api/codex/responses/compact",
      "/messages",
      "/v1/messages",
      "/anthropic/v1/messages",
      "/messages/count_tokens",
      "/v1/messages/count_tokens",
      "/anthropic/v1/messages/count_tokens",
      "/chat/completions",
      "/v1/chat/completions",
  };
  for (std::string_view known : kPostPaths) {
    if (local_path == known) return true;
  }
  if (local_path.starts_with("/v1beta/models/") || local_path.starts_with("/v1/models/")) {
    return local_path.ends_with(":generateContent") || local_path.ends_with(":streamGenerateContent") ||
           local_path.ends_with(":countTokens");
  }
  return false;
}

namespace {

bool is_loopback_host_name(std::string_view host) {
  return platform::iequals_ascii(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

bool is_loopback_origin(std::string_view origin) {
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url) return false;
  if (url->scheme() != "http" && url->scheme() != "https") return false;
  std::string host = platform::lower_ascii(url->encoded_host());
  if (url->host_type() == boost::urls::host_type::ipv4) return host.starts_with("127.");
  if (url->host_type() == boost::urls::host_type::ipv6) return host == "[::1]";
  return host == "localhost";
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

net::Awaitable<GatewayAnswer> dispatch_gateway_request(std::shared_ptr<SharedGatewayContext> shared,
                                                       GatewayRequest request) {
  std::shared_ptr<RequestActivity> activity;
  std::uint16_t port = 0;
  {
    std::shared_lock guard(shared->lock);
    activity = shared->value.activity;
    port = shared->value.port;
  }
  if (!is_loopback_client_request(request.headers, port)) {
    co_return gateway_error_response(403, "responses", msg::kForeignRequest);
  }

  auto lease = acquire_request_lease(activity);
  if (!lease) co_return gateway_error_response(503, "responses", lease.error());
  request.lease = *lease;
  std::shared_ptr<Lease> body_lease = *lease;

  std::string received_path(request.path());
  ClientRoute route = split_client_route(received_path);
  std::string local_path = "/" + route.rest;
  bool has_upgrade = request.headers.contains("upgrade");

  if (!is_local_route(request.method, local_path, has_upgrade)) {
    GatewayContext context = shared->copy();
    std::shared_ptr<const GatewaySeams> seams = context.seams;
    // Kept out of a conditional expression: g++ 12 mishandles co_await inside one.
    GatewayAnswer answer;
    if (seams->forward_to_original_upstream) {
      answer = co_await seams->forward_to_original_upstream(std::move(request), std::move(context));
    } else {
      answer = not_available_answer("forwarding");
    }
    co_return body_with_request_lease(std::move(answer), std::move(body_lease));
  }

  constexpr std::string_view kClaudePrefix = "/_qel/claude/";
  if (received_path.starts_with(kClaudePrefix)) {
    std::string_view rest = std::string_view(received_path).substr(kClaudePrefix.size());
    if (rest.ends_with("/messages") || rest.ends_with("/messages/count_tokens") || rest == "messages") {
      std::string target("/");
      target += rest;
      if (request.target.find('?') != std::string::npos) {
        target += '?';
        target += request.query();
      }
      if (boost::urls::parse_origin_form(target)) request.target = std::move(target);
    }
  }

  GatewayContext context = shared->copy();
  if (has_upgrade) co_return co_await handle_client_request(std::move(request), std::move(context));

  auto evidence = std::make_shared<ClientEvidence>();
  request.evidence = evidence;
  std::shared_ptr<const GatewaySeams> seams = context.seams;
  GatewayAnswer answer = co_await handle_client_request(std::move(request), std::move(context));
  bool attempted = false;
  std::shared_ptr<ToolWaitTracker> tool_waits;
  {
    std::lock_guard guard(evidence->mutex);
    tool_waits = std::move(evidence->pending_tool_waits);
    attempted = evidence->attempt_count > 0 || !evidence->attempt_records.empty();
    if (attempted) {
      evidence->answer_status = answer.status;
      bool event_stream = header_text(answer.headers, "content-type").find("text/event-stream") != std::string::npos;
      evidence->answer_is_event_stream = event_stream;
      if (evidence->pending_trace_record) evidence->pending_trace_is_event_stream = event_stream;
      json::object recorded;
      for (const auto& [name, value] : answer.headers.entries()) {
        if (core::is_credential_header(name)) continue;
        recorded[platform::lower_ascii(name)] = value;
      }
      evidence->answer_headers = std::move(recorded);
    }
  }
  if (tool_waits && answer.body && answer.status >= 200 && answer.status <= 299) {
    bool event_stream = header_text(answer.headers, "content-type").find("text/event-stream") != std::string::npos;
    answer.body = watch_tool_waits(std::move(answer.body), std::move(tool_waits), event_stream);
  }
  if (attempted && seams->relay_response_stream) {
    answer.body = seams->relay_response_stream(std::move(answer.body), content_length_of(answer.headers), evidence);
  }
  co_return body_with_request_lease(std::move(answer), std::move(body_lease));
}

}  // namespace qv::gateway
