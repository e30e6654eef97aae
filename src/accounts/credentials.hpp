#pragma once

// The upstream credentials of every subscription account: the access token to
// send, the upstream base address and the platform's extra headers. A stored
// token is reused while it is comfortably valid; otherwise it is refreshed and
// the refreshed credential is written to the account's store before it is used,
// so that memory never holds a credential that is not on disk.
//
// The `Vault` and Copilot cases hold their store's lock, and the official case
// the official refresh lock, from the lookup to the end, the refresh request
// included: concurrent requests for accounts of one kind wait and then reuse the
// refreshed token instead of refreshing again. No token reaches a log.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/json/value.hpp>

#include "accounts/vault.hpp"
#include "net/awaitable.hpp"
#include "net/http_client.hpp"

namespace qv::accounts {

struct SubscriptionStores;

// The OpenAI API resource that a refreshed token is asked for: always the public
// address, also while a test endpoint stands in for the services.
inline constexpr std::string_view kPublicApiResource = "https://api.openai.com/v1";

net::Awaitable<std::expected<std::string, std::string>> subscription_access_token(SubscriptionStores& stores,
                                                                                  std::string account_id);
// The same at a given time (whole Unix seconds).
net::Awaitable<std::expected<std::string, std::string>> subscription_access_token_at(SubscriptionStores& stores,
                                                                                     std::string account_id,
                                                                                     std::uint64_t now);

// Applies an OAuth token answer to the account, or leaves it unchanged and gives the message.
std::expected<void, std::string> parse_token_response(Account& account, const boost::json::value& answer,
                                                      std::uint64_t now);

net::Awaitable<std::expected<std::string, std::string>> subscription_upstream_base(SubscriptionStores& stores,
                                                                                   std::string account_id);

// The platform's headers without checking a token.
net::Awaitable<std::expected<net::HttpHeaders, std::string>> subscription_platform_headers(SubscriptionStores& stores,
                                                                                           std::string account_id);
// The headers to send with `token`; for an official account the login must still
// hold that token.
net::Awaitable<std::expected<net::HttpHeaders, std::string>> subscription_request_headers(SubscriptionStores& stores,
                                                                                          std::string account_id,
                                                                                          std::string token);

// The login document of an official account: an imported one is read from its
// source, any other through the official sign-ins.
net::Awaitable<std::expected<boost::json::value, std::string>> official_login_document(SubscriptionStores& stores,
                                                                                       const std::string& account_id);

}  // namespace qv::accounts
