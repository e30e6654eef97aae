#pragma once

// The subscription operations: the accounts view, the routing notices, a
// platform's routing policy and spending an official reset credit. The accounts
// view and the reset credit run in the line mode (and the main window) on a
// clone of the subscription state's handle, without the core lock, so that a
// slow account service never blocks other operations.

#include <memory>

#include "operations/registry.hpp"

namespace qv::accounts {
struct SubscriptionStores;
}

namespace qv::operations {

void add_subscription_arms(Registries& registries);

// Changes one platform's routing policy: the routing file first, then memory.
net::Awaitable<OperationResult> set_subscription_routing(std::shared_ptr<accounts::SubscriptionStores> stores,
                                                         boost::json::value argument);

}  // namespace qv::operations
