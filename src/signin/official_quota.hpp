#pragma once

// The quota reader of official ChatGPT accounts, registered with the
// subscription accounts at start-up: the user's own login reads the ChatGPT
// usage endpoint with its own token, every other official account asks the
// official client for its rate limits, and that reading is kept in the usage
// cache so that it is still shown after a restart.

#include <expected>
#include <string>

#include <boost/json/object.hpp>

#include "net/awaitable.hpp"

namespace qv::accounts {
struct SubscriptionStores;
}

namespace qv::signin {

// The account's row with its fresh quota, or the message.
net::Awaitable<std::expected<boost::json::object, std::string>> read_official_quota_row(
    accounts::SubscriptionStores& stores, std::string account_id);

void register_official_quota_reader(accounts::SubscriptionStores& stores);

}  // namespace qv::signin
