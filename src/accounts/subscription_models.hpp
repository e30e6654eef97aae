#pragma once

// The models of a subscription connection: those that one signed-in account of
// its platform may use. An account is chosen exactly as for a gateway request,
// its upstream is asked for its model catalogue, and the ids it offers are
// remembered so that the routing skips accounts that lack a requested model.
// The chosen account counts as in use until the fetch ends.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "accounts/subscription_stores.hpp"
#include "catalog/model_fetch.hpp"
#include "core/settings.hpp"
#include "net/awaitable.hpp"

namespace qv::accounts {

net::Awaitable<std::expected<boost::json::value, std::string>> fetch_subscription_models(SubscriptionStores& stores,
                                                                                        core::Provider connection);

// The subscription source of the catalog's model fetch.
std::shared_ptr<catalog::SubscriptionModelSource> make_subscription_model_source(
    std::shared_ptr<SubscriptionStores> stores);

}  // namespace qv::accounts
