#pragma once

// Signing one account out by the rules of its kind, and reading an official
// account's reset credits. A ChatGPT account's refresh token is revoked at the
// authorization service when it can be; the local sign-out happens whatever the
// service says, and the answer only reports whether the service confirmed.

#include <expected>
#include <string>

#include <boost/json/value.hpp>

#include "net/awaitable.hpp"

namespace qv::accounts {

struct SubscriptionStores;

// {revoked, warning}, the official sign-out's own answer, or the message.
net::Awaitable<std::expected<boost::json::value, std::string>> sign_out_subscription_account(
    SubscriptionStores& stores, boost::json::value argument);

// Whether the service's revocation endpoint may receive a refresh token: only an
// address of the authorization service's own origin, with no user and no query.
std::expected<void, std::string> check_revocation_endpoint(std::string_view endpoint, std::string_view auth_base);

net::Awaitable<std::expected<boost::json::value, std::string>> read_official_reset_credits(SubscriptionStores& stores,
                                                                                           std::string account_id);

}  // namespace qv::accounts
