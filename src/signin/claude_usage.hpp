#pragma once

// The plan usage of a Claude account, as the account's own usage interface
// reports it: a window of five hours and one of seven days, each with the share
// used and its reset time.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "accounts/subscription_stores.hpp"
#include "net/awaitable.hpp"

namespace qv::signin {

struct ClaudeUsageWindow {
  double remaining_percent = 0;
  std::uint64_t resets_at = 0;  // Unix seconds; 0 when the answer gives none
};

// "five_hour" and then "seven_day", each when its `utilization` is a number.
std::vector<ClaudeUsageWindow> claude_usage_windows(const boost::json::value& answer);

// The usage windows of one account: its token (renewed first when due), then
// GET <Anthropic base without "/v1">/api/oauth/usage.
net::Awaitable<std::expected<std::vector<ClaudeUsageWindow>, std::string>> read_claude_usage(
    accounts::SubscriptionStores& stores, std::string account_id);

}  // namespace qv::signin
