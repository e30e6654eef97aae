#pragma once

// Which credential and which client headers go on an upstream request. A key of
// one of the user's saved connections that a client carries never reaches the
// ChatGPT backend as if it were the client's own login, a client's cookie never
// leaves the gateway, and the identity headers of the official services stay with
// the services they belong to.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/upstream_request_types.hpp"
#include "protocol/protocol.hpp"

namespace qv::gateway {

// The ChatGPT web service's domain; only its Codex backend gets the client's own login.
inline constexpr std::string_view kChatgptHost = "chatgpt.com";
inline constexpr std::string_view kDefaultAnthropicVersion = "2023-06-01";

// `official` and `oauth` set and the host of `baseUrl` is exactly the ChatGPT domain.
bool is_chatgpt_upstream(const UpstreamConnection& connection);
// The header is "version" and the connection is the ChatGPT backend, which refuses it.
bool is_chatgpt_version_header(const UpstreamConnection& connection, std::string_view header_name);

// The "authorization" value to send upstream, or nullopt for none. `client_value` is
// the client's "authorization" when it is header text.
std::optional<std::string> chatgpt_authorization_header(const UpstreamConnection& connection,
                                                        const std::optional<std::string>& client_value,
                                                        const std::vector<std::string>& connection_bearer_tokens);

struct UpstreamHeaderInput {
  protocol::Protocol upstream_protocol = protocol::Protocol::responses;
  const UpstreamHeaderList* client_headers = nullptr;
  // Bearer tokens of every saved connection, collected when the gateway starts.
  const std::vector<std::string>* connection_bearer_tokens = nullptr;
  // The account's own headers of a subscription connection, already obtained.
  const UpstreamHeaderList* subscription_headers = nullptr;
  // The working body's "model" when it is a text.
  std::optional<std::string> model = std::nullopt;
};

// The headers of an HTTP upstream request, in sending order. Names may repeat:
// each is added, never replaced.
UpstreamHeaderList upstream_request_headers(const UpstreamConnection& connection, const UpstreamHeaderInput& input);

// The headers of an upstream WebSocket handshake: the client's own minus the
// hop-by-hop, handshake and credential headers, then "authorization".
UpstreamHeaderList websocket_upstream_headers(const UpstreamConnection& connection, const UpstreamHeaderList& client_headers,
                                      const std::vector<std::string>& connection_bearer_tokens);

}  // namespace qv::gateway
