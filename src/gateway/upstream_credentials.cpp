/*
 * Builds the header lists for HTTP and WebSocket upstream requests out of the client's headers and
 * the connection's own settings. Both builders drop transport, credential and foreign identity
 * fields from the client's list, and both take the authorization value from the same decision
 * function, so the two transports agree on whose credential is sent. That decision rests on the
 * connection's flags and host and on the bearer tokens of the saved connections. No state is kept
 * between calls; the result is an ordered list in which a name can occur twice, so each builder
 * must drop a client field that it also adds itself.
 */
#include "gateway/upstream_credentials.hpp"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "core/http_headers.hpp"
#include "core/url_helper.hpp"
#include "gateway/upstream_address.hpp"
#include "platform/text.hpp"

namespace qv::gateway {

namespace {

std::optional<std::string> base_host(const UpstreamConnection& connection) {
  auto base = connection.base_url();  // the parsed view points into it
  auto parsed = core::parse_uri_strict(base);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  return platform::lower_ascii(parsed->host());
}

bool in_list(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view candidate) { return platform::iequals_ascii(name, candidate); });
}

// Never sent from the client to any upstream: hop-by-hop, framing and credential headers.
// The address, the body's length and its encoding are the upstream request's own.
bool always_excluded(std::string_view name) {
  // Credential headers are dropped even for official connections: upstream_request_headers has by
  // then added the ones it decided on, and a copy from here would be a second, possibly different
  // one.
  return core::is_hop_by_hop_header(name) || core::is_named_credential_header(name) ||
         in_list(name, {"host", "content-length", "accept-encoding"});
}

// A subscription account speaks for itself; the client's identity of its own service must not go along.
bool excluded_for_subscription(std::string_view name) {
  return platform::istarts_with_ascii(name, "x-grok-") ||
         in_list(name, {"chatgpt-account-id", "openai-organization", "openai-project", "x-xai-token-auth",
                        "user-agent", "anthropic-version", "anthropic-beta", "editor-version",
                        "editor-plugin-version", "copilot-integration-id", "x-github-api-version"});
}

// The identity of the client's login at the official services. It belongs to the
// client's own service, and the organisation and project of the OpenAI API also to
// an API-key connection of that API; every other upstream would learn who the
// user is at those services.
bool identity_header_withheld(const UpstreamConnection& connection, std::string_view name) {
  if (connection.official) return false;
  if (platform::iequals_ascii(name, core::kAccountIdHeader)) return true;
  // A base address without a readable host counts as a foreign upstream, so the two headers are
  // withheld.
  if (in_list(name, {"openai-organization", "openai-project"})) return base_host(connection) != "api.openai.com";
  return false;
}

}  // namespace

bool is_chatgpt_upstream(const UpstreamConnection& connection) {
  if (!connection.official || !connection.oauth) return false;
  // The whole host must match; a subdomain of the ChatGPT domain does not count.
  return base_host(connection) == kChatgptHost;
}

bool is_chatgpt_version_header(const UpstreamConnection& connection, std::string_view header_name) {
  return platform::iequals_ascii(header_name, "version") && is_chatgpt_upstream(connection);
}

// On the ChatGPT backend the client's value is sent unless its token is one of the saved
// connections' tokens; on other official connections it is sent as it came. In the remaining cases
// the connection's own key is used. For example, with "k1" saved, a client's "Bearer k1" to the
// ChatGPT backend is replaced by the connection's key, or by no header when that key is empty.
std::optional<std::string> chatgpt_authorization_header(const UpstreamConnection& connection,
                                                        const std::optional<std::string>& client_value,
                                                        const std::vector<std::string>& connection_bearer_tokens) {
  if (is_chatgpt_upstream(connection)) {
    bool borrowed = false;
    if (client_value && client_value->starts_with("Bearer ")) {
      auto token = std::string_view(*client_value).substr(7);
      // Saved tokens can be empty, and an empty one must not match a client value that has nothing
      // after "Bearer ".
      borrowed = std::any_of(connection_bearer_tokens.begin(), connection_bearer_tokens.end(),
                             [&](const std::string& saved) { return !saved.empty() && saved == token; });
    }
    if (client_value && !borrowed) return *client_value;  // is_chatgpt_upstream implies official
  } else if (client_value && connection.official) {
    return *client_value;
  }
  auto key = connection.bearer_token();
  if (!key.empty()) return fmt::format("Bearer {}", key);
  return std::nullopt;
}

UpstreamHeaderList upstream_request_headers(const UpstreamConnection& connection, const UpstreamHeaderInput& input) {
  static const UpstreamHeaderList kNone;
  static const std::vector<std::string> kNoTokens;
  // The input pointers may be null; the static empty lists give the references something to bind
  // to without a copy.
  const UpstreamHeaderList& client = input.client_headers ? *input.client_headers : kNone;
  const auto& tokens = input.connection_bearer_tokens ? *input.connection_bearer_tokens : kNoTokens;
  const bool subscription = connection.is_subscription();
  const auto account = connection.account_id();
  UpstreamHeaderList out;

  if (auto authorization = chatgpt_authorization_header(connection, header_text_value(client, "authorization"), tokens)) {
    out.push_back({"authorization", *authorization});
  }

  bool added_anthropic_version = false;
  if (input.upstream_protocol == protocol::Protocol::anthropic_messages) {
    // An official connection forwards the client's own key and does not fall back to the
    // connection's. Other connections send their saved key, except subscriptions, which get no
    // "x-api-key" here.
    if (connection.official) {
      if (auto key = header_text_value(client, "x-api-key")) out.push_back({"x-api-key", *key});
    } else if (!subscription && !connection.bearer_token().empty()) {
      out.push_back({"x-api-key", connection.bearer_token()});
    }
    if (!account.starts_with("claude-subscription-")) {
      auto version = header_text_value(client, "anthropic-version");
      out.push_back({"anthropic-version", version ? *version : std::string(kDefaultAnthropicVersion)});
      // The flag tells the copy loop that the version is already in the list, whether it came from
      // the client or is the default.
      added_anthropic_version = true;
    }
  }

  for (const auto& field : client) {
    if (always_excluded(field.name)) continue;
    if (is_chatgpt_version_header(connection, field.name)) continue;
    if (subscription && excluded_for_subscription(field.name)) continue;
    if (identity_header_withheld(connection, field.name)) continue;
    // Already sent above with the client's value; a second copy would contradict it.
    if (added_anthropic_version && platform::iequals_ascii(field.name, "anthropic-version")) continue;
    out.push_back(field);
  }

  // Added after the loop so that the filters do not touch them: the account may set names such as
  // "user-agent" that excluded_for_subscription removes from the client's list.
  if (subscription && input.subscription_headers) {
    out.insert(out.end(), input.subscription_headers->begin(), input.subscription_headers->end());
  }
  // The value comes from the request body's model, not from a client header; without a text model
  // nothing is added.
  if (account.starts_with("grok-") && input.model) out.push_back({"x-grok-model-override", *input.model});
  return out;
}

UpstreamHeaderList websocket_upstream_headers(const UpstreamConnection& connection, const UpstreamHeaderList& client_headers,
                                      const std::vector<std::string>& connection_bearer_tokens) {
  UpstreamHeaderList out;
  for (const auto& field : client_headers) {
    // The WebSocket client writes its own upgrade handshake.
    if (core::is_hop_by_hop_header(field.name) || core::is_named_credential_header(field.name) ||
        in_list(field.name, {"host", "sec-websocket-key", "sec-websocket-version", "sec-websocket-extensions"})) {
      continue;
    }
    if (identity_header_withheld(connection, field.name)) continue;
    out.push_back(field);
  }
  // Read from the client's full list, because the loop above has left credential headers out of
  // the result.
  if (auto authorization = chatgpt_authorization_header(connection, header_text_value(client_headers, "authorization"),
                                                        connection_bearer_tokens)) {
    out.push_back({"authorization", *authorization});
  }
  return out;
}

}  // namespace qv::gateway
