#pragma once

// Which parts of an HTTP request are secret and which belong to one connection
// only. Each decision is made here once: a secret that slips past the first
// reaches logs and traces, a header that slips past the second misleads the next
// hop about framing or about the connection itself.

#include <array>
#include <string_view>

namespace qv::core {

// Headers that carry the user's credentials: keys, tokens, proxy credentials and cookies.
inline constexpr std::array<std::string_view, 6> kCredentialHeaders = {
    "authorization", "proxy-authorization", "x-api-key", "x-goog-api-key", "cookie", "set-cookie"};

// The account a ChatGPT login belongs to. Wherever the client's credentials are
// replaced or withheld, this goes with them.
inline constexpr std::string_view kAccountIdHeader = "chatgpt-account-id";

// Whether `name` is one of kCredentialHeaders (ASCII case-insensitive): what the
// gateway strips from a client's request before it sends its own credentials.
bool is_named_credential_header(std::string_view name);

// Whether a header's value must never reach logs or traces: a credential header,
// the account id, or any name that speaks of a key, secret, token or password.
bool is_credential_header(std::string_view name);

// Whether a URL query parameter of this name carries a secret, judged on the name
// as written and percent-decoded, so that an encoded name does not slip through.
bool is_credential_query_name(std::string_view name);

// Headers that describe one connection and are never passed on to the next hop:
// the standard hop-by-hop set and the older "proxy-connection".
inline constexpr std::array<std::string_view, 9> kHopByHopHeaders = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
    "te",         "trailer",    "transfer-encoding",  "upgrade"};

// Whether `name` is one of kHopByHopHeaders (ASCII case-insensitive).
bool is_hop_by_hop_header(std::string_view name);

}  // namespace qv::core
