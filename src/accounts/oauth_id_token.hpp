#pragma once

// The check of the OpenID Connect ID token that the authorization service hands
// back with a ChatGPT sign-in: its signature against the service's published key
// set, its lifetime, issuer and audience, and that it belongs to this very
// sign-in. Only RS256 and ES256 are accepted, whatever the token's header says,
// so a token cannot talk the check into a weaker algorithm or into none.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "net/awaitable.hpp"

namespace qv::accounts {

struct SubscriptionStores;

// Seconds that `exp` may lie in the past and `nbf` in the future.
inline constexpr std::uint64_t kIdTokenLeewaySecs = 60;

struct IdTokenExpectation {
  std::string issuer;
  std::string audience;  // the chosen client id
  std::string nonce;     // the sign-in's nonce
};

// The parts of a token that decide which key checks it; a message when the token
// is no JWT or names an algorithm other than RS256 or ES256.
struct IdTokenHeader {
  std::string alg;
  std::optional<std::string> kid;
};
std::expected<IdTokenHeader, std::string> read_id_token_header(std::string_view token);

// Checks a token against a key set already fetched (the JSON value of the key
// set's answer) at `now` (whole Unix seconds); gives the token's claims.
std::expected<boost::json::object, std::string> verify_id_token(std::string_view token, const boost::json::value& key_set,
                                                                const IdTokenExpectation& expected, std::uint64_t now);

// The whole check: header, key set fetched from the authorization service, then
// verify_id_token at the current time.
net::Awaitable<std::expected<boost::json::object, std::string>> check_id_token(SubscriptionStores& stores,
                                                                              std::string token,
                                                                              IdTokenExpectation expected);

// Base64url without padding; nothing for any other text.
std::optional<std::string> decode_base64url(std::string_view text);

// Equal texts, compared in time that does not depend on where they differ.
bool same_secret(std::string_view left, std::string_view right);

}  // namespace qv::accounts
