#pragma once

// The credit usage of a Grok account, as Grok's own billing interface reports it
// to Grok Build: one window with the share of the period's credits used and the
// period's end. Registered with the subscription accounts' quota readers at start-up.

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "accounts/quota_readers.hpp"
#include "net/awaitable.hpp"

namespace qv::accounts {
struct SubscriptionStores;
}

namespace qv::signin {

// One window when `creditUsagePercent` of `config` is a number: remaining =
// 100 - that share, reset = the later of the current period's end and the
// billing period's end.
std::vector<accounts::QuotaWindow> grok_usage_windows(const boost::json::value& answer);

// The account's key (renewed first when due), then GET <Grok base>/billing?format=credits
// with Grok Build's identity headers.
net::Awaitable<accounts::QuotaWindows> read_grok_quota(accounts::SubscriptionStores& stores, std::string account_id);

void register_grok_quota_reader(accounts::SubscriptionStores& stores);

}  // namespace qv::signin
