#pragma once

// The one list of all subscription accounts of all six kinds, with the sign-in
// flow that runs or has just ended, the install state of the platforms' clients,
// the routing policy of every kind and, on every account, what the routing state
// knows about it. Built afresh on every call; nothing of it is stored.

#include <cstdint>
#include <optional>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "accounts/routing_state.hpp"
#include "accounts/vault.hpp"
#include "net/awaitable.hpp"

namespace qv::accounts {

struct SubscriptionStores;

// The six kinds in the order the view lists their policies.
inline constexpr std::string_view kRoutingPlatforms[] = {"chatgpt", "chatgpt-official", "claude",
                                                         "grok",    "copilot",          "cursor"};

// Never fails: an unreadable settings.json hides nothing and unreadable imported
// records show none.
net::Awaitable<boost::json::object> subscription_accounts_snapshot(SubscriptionStores& stores);

// The row of a `Vault` account; none for an account without a refresh token.
std::optional<boost::json::object> vault_account_view(const Account& account);

// Whether the account stays in the view: a saved connection keeps it, a removal
// entry with its id and account key hides it. `settings` is null when unreadable.
bool is_visible_account(const boost::json::value& settings, const boost::json::object& row);

// Adds `routing` and every account's routing keys at the given time (whole Unix seconds).
void add_routing_view(RoutingShared& shared, boost::json::object& view, std::uint64_t now);

}  // namespace qv::accounts
