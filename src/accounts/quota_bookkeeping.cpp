/*
 * Keeps what is known about each account's quota in the shared routing state, from failed answers
 * and from usage readings. A failure puts the account on a cooldown with a reason; a later reading
 * with quota left lifts a quota cooldown, and a recorded reset time sets the length of the next
 * one. The reason text is compared as well as stored, so both sides must use the same message
 * constant. Functions ending in `_at` take the current time from the caller, and their namesakes
 * pass the clock's Unix seconds. Access to the routing state goes through `state_mutex`.
 */
#include "accounts/quota_bookkeeping.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "accounts/account_kind.hpp"
#include "accounts/messages.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "platform/text.hpp"

namespace qv::accounts {
namespace json = boost::json;

namespace {

// Compared whole and with case against both `code` and `type` of the error.
constexpr std::array<std::string_view, 6> kQuotaCodes = {"insufficient_quota",        "quota_exceeded",
                                                         "usage_limit_reached",       "credits_exhausted",
                                                         "billing_hard_limit_reached", "credit_balance_too_low"};
// Searched for anywhere in the lowercased message, so a new phrase must be written in lower case
// or it will never match.
constexpr std::array<std::string_view, 8> kQuotaPhrases = {"quota exhausted",     "quota exceeded",
                                                           "insufficient quota",  "usage limit reached",
                                                           "credit balance is too low", "额度已用完",
                                                           "额度已用尽",          "余额不足"};

// All in seconds: a day for a refused sign-in, 15 minutes for used-up quota without a known reset,
// one minute for a plain rate limit.
constexpr std::uint64_t kSignInCooldown = 86'400;
constexpr std::uint64_t kQuotaCooldown = 900;
constexpr std::uint64_t kRateLimitCooldown = 60;
// Also caps a Retry-After value and a recorded reset time, so an account is tried again after a
// day at the latest.
constexpr std::uint64_t kLongestCooldown = 86'400;

// Only delta-seconds count: an HTTP date or anything else is ignored.
std::optional<std::uint64_t> retry_after_seconds(const net::HttpHeaders& headers) {
  auto value = net::find_header(headers, "retry-after");
  if (!value || value->empty()) return std::nullopt;
  for (char c : *value) {
    // Spaces are refused, not trimmed: " 30" counts as no value.
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  }
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  // The whole text must be one number that fits: "120s" stops at the "s" and "-5" does not parse
  // as unsigned, so both are ignored. "0" is accepted and raised to 1 by the caller.
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return seconds;
}

}  // namespace

bool is_quota_exhausted(std::uint16_t status, std::string_view body) {
  if (status != 400 && status != 402 && status != 403 && status != 429) return false;
  auto document = core::parse_json(body);
  if (!document) return false;
  const json::value* error = core::member(*document, "error");
  // Used when the top-level `error` is missing or not an object, as in an answer that nests it
  // under `response`.
  if (core::as_object(error) == nullptr) error = core::at_path(*document, {"response", "error"});
  if (error == nullptr) return false;
  const std::string code = core::json_str(*error, "code");
  const std::string type = core::json_str(*error, "type");
  for (auto known : kQuotaCodes) {
    if (code == known || type == known) return true;
  }
  const std::string message = platform::lower_unicode(core::json_str(*error, "message"));
  return std::any_of(kQuotaPhrases.begin(), kQuotaPhrases.end(),
                     [&](std::string_view phrase) { return message.find(phrase) != std::string::npos; });
}

bool mark_account_failure(RoutingShared& shared, const std::string& account_id, std::uint16_t status,
                          const net::HttpHeaders& headers, std::string_view body) {
  return mark_account_failure_at(shared, account_id, status, headers, body, core::now_unix_secs());
}

bool mark_account_failure_at(RoutingShared& shared, const std::string& account_id, std::uint16_t status,
                             const net::HttpHeaders& headers, std::string_view body, std::uint64_t now) {
  std::string reason;
  std::uint64_t duration = 0;
  if (status == 401) {
    reason = msg::kReasonSignInNeeded;
    duration = kSignInCooldown;
  } else if (status == 429) {
    if (is_quota_exhausted(status, body)) {
      reason = msg::kReasonQuotaUsedUp;
      duration = kQuotaCooldown;
      // This guard ends with the branch, so the mutex is free again when it is taken below to
      // store the cooldown.
      std::lock_guard lock(shared.state_mutex);
      auto it = shared.state.snapshots.find(account_id);
      // With now 1000 and a reset at 4600 the cooldown is 3600 seconds. A reset that has passed,
      // or 0, keeps the 900; the comparison also stops the unsigned subtraction from wrapping.
      if (it != shared.state.snapshots.end() && it->second.resetsAt > now) duration = it->second.resetsAt - now;
    } else {
      reason = msg::kReasonRateLimited;
      duration = kRateLimitCooldown;
    }
  } else {
    return false;
  }
  // A usable Retry-After replaces whichever duration was chosen above, also for a 401.
  if (auto retry_after = retry_after_seconds(headers)) duration = *retry_after;
  // 0 becomes 1, so the cooldown ends after `now`, and 200000 becomes 86400. The cap also keeps a
  // huge header value from overflowing the sum below.
  duration = std::clamp<std::uint64_t>(duration, 1, kLongestCooldown);

  std::lock_guard lock(shared.state_mutex);
  // Replaces an earlier cooldown of the account, even one that would have run longer.
  shared.state.cooldowns[account_id] = Cooldown{now + duration, std::move(reason)};
  return true;
}

// Drops the last reading and its details along with storing the error, so old figures do not stand
// beside it. Cooldowns stay as they are.
void record_quota_error(RoutingShared& shared, const std::string& account_id, std::string text) {
  std::lock_guard lock(shared.state_mutex);
  shared.state.snapshots.erase(account_id);
  shared.state.usageDetails.erase(account_id);
  shared.state.quotaErrors[account_id] = std::move(text);
}

void cache_usage_details(RoutingShared& shared, const std::string& account_id, json::object details) {
  // Stamped before the lock is taken; a `checkedAt` already in the details is overwritten.
  details["checkedAt"] = core::now_unix_secs();
  std::lock_guard lock(shared.state_mutex);
  shared.state.usageDetails[account_id] = std::move(details);
}

void record_quota_snapshot(RoutingShared& shared, const std::string& account_id, double remaining_percent,
                           std::uint64_t resets_at) {
  record_quota_snapshot_at(shared, account_id, remaining_percent, resets_at, core::now_unix_secs());
}

void record_quota_snapshot_at(RoutingShared& shared, const std::string& account_id, double remaining_percent,
                              std::uint64_t resets_at, std::uint64_t now) {
  // NaN would pass through the clamp below unchanged. Returning first leaves the previous reading
  // and error in place.
  if (!std::isfinite(remaining_percent)) return;
  std::lock_guard lock(shared.state_mutex);
  RoutingState& state = shared.state;
  state.quotaErrors.erase(account_id);
  // Quota that came back ends a quota cooldown early; other cooldowns run out.
  if (remaining_percent > 0) {
    auto it = state.cooldowns.find(account_id);
    if (it != state.cooldowns.end() && it->second.reason == msg::kReasonQuotaUsedUp) state.cooldowns.erase(it);
  }
  // Clamped only for storing: 120 is kept as 100, while -3 is kept as 0 and, failing the test
  // above, has not ended a cooldown.
  state.snapshots[account_id] = QuotaSnapshot{std::clamp(remaining_percent, 0.0, 100.0), resets_at, now};
}

bool all_accounts_exhausted(RoutingShared& shared, std::string_view account_id, const json::value& accounts_view) {
  return all_accounts_exhausted_at(shared, account_id, accounts_view, core::now_unix_secs());
}

// True only when the policy allows at least one account of the view and each allowed one is in a
// running quota cooldown.
bool all_accounts_exhausted_at(RoutingShared& shared, std::string_view account_id, const json::value& accounts_view,
                               std::uint64_t now) {
  const std::string platform = account_platform(account_id);
  // Policy lock, then routing-state lock: the order every holder of both keeps.
  std::lock_guard policy_lock(shared.policies_mutex);
  // find does not add an entry, as operator[] would; a platform without one gets the default
  // policy.
  auto policy_it = shared.policies.find(platform);
  const Policy policy = policy_it == shared.policies.end() ? Policy{} : policy_it->second;
  std::lock_guard state_lock(shared.state_mutex);
  bool any = false;
  if (const json::array* accounts = core::as_array(core::member(accounts_view, "accounts"))) {
    for (const auto& account : *accounts) {
      const std::string id = core::json_str(account, "id");
      // An account the policy leaves out counts neither way.
      if (!policy_allows(policy, platform, id, core::json_str(account, "status"))) continue;
      any = true;
      auto it = shared.state.cooldowns.find(id);
      // A cooldown ending exactly at `now` is over, and one for a rate limit or sign-in does not
      // count. One allowed account out of quota and another merely rate-limited therefore give
      // false.
      const bool out_of_quota = it != shared.state.cooldowns.end() && it->second.until > now &&
                                it->second.reason == msg::kReasonQuotaUsedUp;
      if (!out_of_quota) {
        return false;
      }
    }
  }
  // Still false for a missing or empty list, where no account was found to be out of quota.
  return any;
}

}  // namespace qv::accounts
