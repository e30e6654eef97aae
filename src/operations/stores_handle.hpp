#pragma once

// The subscription state's handle as the subscription, sign-in and account
// operations reach it. The native arms of the main window and the line mode
// clone it under the core lock and release the lock before they work, so that
// a sign-in waiting for the user or a slow account service never holds up
// other operations; the core arms use it while they hold the lock.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/vorna.hpp"
#include "net/awaitable.hpp"
#include "operations/registry.hpp"

namespace qv::accounts {
struct SubscriptionStores;
}

namespace qv::operations {

using StoresHandle = std::shared_ptr<accounts::SubscriptionStores>;

// The handle, or "not available" with the operation's name when the program
// runs without subscription stores.
std::expected<StoresHandle, std::string> stores_of(const core::Vorna& core, std::string_view name);

// The handle cloned under the core lock, which is released before it returns.
net::Awaitable<std::expected<StoresHandle, std::string>> clone_stores(OwnCall& call);

// A native arm over a body that works on the cloned handle alone.
using StoresBody = net::Awaitable<OperationResult> (*)(StoresHandle stores, const boost::json::value& argument);
OwnArm native_stores_arm(StoresBody body);
// The core arm of the same body: the same work while the caller holds the core lock.
CoreArm core_stores_arm(StoresBody body);

}  // namespace qv::operations
