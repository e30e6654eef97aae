#pragma once

// How much of each subscription account's plan is left and when it resets, read
// from each platform's own usage interface and brought to one form: the
// account's lowest remaining window, recorded in the routing state for the
// quota-driven strategies and the accounts view. ChatGPT OAuth accounts are read
// here; the other platforms through the readers registered in `QuotaReaders`.
//
// The routing state's mutex is taken only for single updates and a store lock
// only to copy a token or an id; neither is held across a request. No token
// reaches a message.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include "accounts/quota_readers.hpp"
#include "net/awaitable.hpp"

namespace qv::accounts {

struct SubscriptionStores;

// Longest time of one usage request, from the start to the body's end.
inline constexpr std::chrono::seconds kUsageRequestLimit{8};
// A background refresh of a platform waits this long after the previous one.
inline constexpr std::uint64_t kQuotaRefreshIntervalSecs = 300;
inline constexpr std::string_view kUsageUserAgent = "Mje-Wnnz/1.1.7";

using QuotaResult = std::expected<void, std::string>;

// Reads every connected account of the platform at once; the first failure in
// the accounts view's order, else success. Also holds off the background refresh
// of the platform for its interval.
net::Awaitable<QuotaResult> refresh_platform_quotas(SubscriptionStores& stores, std::string platform);

// Reads and records one account's quota.
net::Awaitable<QuotaResult> read_account_quota(SubscriptionStores& stores, std::string platform,
                                               std::string account_id);

// The background refresh of one platform for a routed request: not for
// "chatgpt", only under a quota-driven strategy, and at most once per interval;
// the throttle is checked and set under the routing-state lock. True when a
// refresh was started; the caller never waits for it.
bool start_background_quota_refresh(const std::shared_ptr<SubscriptionStores>& stores, const std::string& platform,
                                    const boost::asio::any_io_executor& executor, std::uint64_t now);

// The detached task of a background refresh; its result is dropped.
void spawn_quota_refresh(std::shared_ptr<SubscriptionStores> stores, std::string platform,
                         const boost::asio::any_io_executor& executor);

// The window with the lowest remaining percentage, the first of equal ones.
std::optional<QuotaWindow> lowest_window(const std::vector<QuotaWindow>& windows);

// Unix seconds of a usage answer's time: a non-negative integer as it is, a
// decimal string by its value, an RFC 3339 text by its instant (0 when not after
// 1970); 0 for anything else.
std::uint64_t timestamp_seconds(const boost::json::value& value);

}  // namespace qv::accounts
