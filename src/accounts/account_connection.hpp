#pragma once

// The in-memory connection that stands for one subscription account once the
// routing has chosen it: the gateway then treats the request like that of any
// other connection, fetching the token and headers on each upstream call. The
// record is never written to settings.json.

#include <expected>
#include <string>

#include "core/settings.hpp"
#include "net/awaitable.hpp"

namespace qv::accounts {

struct SubscriptionStores;

net::Awaitable<std::expected<core::Provider, std::string>> subscription_connection(SubscriptionStores& stores,
                                                                                   std::string account_id);

}  // namespace qv::accounts
