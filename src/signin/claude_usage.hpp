#pragma once

// The plan usage of a Claude account, as the account's own usage interface
// reports it: a window of five hours and one of seven days, each with the share
// used and its reset time. Registered with the subscription accounts' quota
// readers at start-up.

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "accounts/quota_readers.hpp"
#include "net/awaitable.hpp"

namespace qv::accounts {
struct SubscriptionStores;
}

namespace qv::signin {

// "five_hour" and then "seven_day", each when its `utilization` is a number.
std::vector<accounts::QuotaWindow> claude_usage_windows(const boost::json::value& answer);

// The usage windows of one account: its token (renewed first when due), then
// GET <Anthropic base without "/v1">/api/oauth/usage.
net::Awaitable<accounts::QuotaWindows> read_claude_quota(accounts::SubscriptionStores& stores, std::string account_id);

void register_claude_quota_reader(accounts::SubscriptionStores& stores);

}  // namespace qv::signin
