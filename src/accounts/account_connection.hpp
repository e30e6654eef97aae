#pragma once

// The connection that stands for one subscription account: the gateway treats
// a request on it like that of any other connection, fetching the token and
// headers on each upstream call. The routing builds it in memory for the
// account it chose; connecting an account saves it in settings.json as
// "subscription-<account id>", with no credential in it.

#include <expected>
#include <string>

#include "core/settings.hpp"
#include "net/awaitable.hpp"

namespace qv::accounts {

struct SubscriptionStores;

net::Awaitable<std::expected<core::Provider, std::string>> subscription_connection(SubscriptionStores& stores,
                                                                                   std::string account_id);

}  // namespace qv::accounts
