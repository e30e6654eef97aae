/*
 * Flattens the client's rate-limit answer into one list of windows and works out the remaining
 * quota from the main limit. The buckets are gathered first, then each one adds its windows to the
 * shared list while a single Summary collects the lowest remaining percent across them. Only when
 * that summary has no gap does the row get a quota. The row's basic members come from the auth
 * document, and the answer fills the rest.
 */
#include "signin/official_rate_limits.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "accounts/official_login.hpp"
#include "core/clock.hpp"
#include "core/json_access.hpp"

namespace qv::signin {

namespace json = boost::json;

namespace {

constexpr std::string_view kMainLimit = "codex";

// Carried across the buckets; incomplete is not cleared once it is set.
struct Summary {
  std::optional<std::pair<double, std::uint64_t>> lowest;  // remaining percent, reset time
  bool incomplete = false;
};

json::value text_or_null(const json::value* value) {
  auto text = core::as_string(value);
  return text ? json::value(*text) : json::value(nullptr);
}

json::value window_seconds(const json::value* minutes) {
  auto value = core::as_unsigned(minutes);
  // 300 minutes become 18000 seconds. Zero gives no usable length, and a count above the limit
  // would wrap when multiplied, so both give null.
  if (!value || *value == 0 || *value > std::numeric_limits<std::uint64_t>::max() / 60) return nullptr;
  return *value * 60;
}

void add_windows(json::array& windows, Summary& summary, const std::string& limit_id, const json::value* bucket) {
  for (std::string_view name : {"primary", "secondary"}) {
    const json::object* window = core::as_object(core::member(bucket, name));
    if (window == nullptr) continue;
    // A plain flag and value rather than an optional that is reset: g++ 12 at -O2
    // took the reset optional for one that may be read unset.
    const std::optional<double> number = core::as_number(window->if_contains("usedPercent"));
    // A value such as 120 or -5 counts as unknown and is shown as null instead of being clamped.
    const bool has_used = number && std::isfinite(*number) && *number >= 0 && *number <= 100;
    const double used = has_used ? *number : 0.0;
    const auto resets = core::as_unsigned(window->if_contains("resetsAt"));
    windows.emplace_back(json::object{
        {"limitId", limit_id},
        {"limitName", text_or_null(core::member(bucket, "limitName"))},
        {"planType", text_or_null(core::member(bucket, "planType"))},
        {"window", name},
        {"usedPercent", has_used ? json::value(used) : json::value(nullptr)},
        {"remainingPercent", has_used ? json::value(100 - used) : json::value(nullptr)},
        {"resetsAt", resets ? json::value(*resets) : json::value(nullptr)},
        {"windowSeconds", window_seconds(window->if_contains("windowDurationMins"))},
    });
    // Windows of other limits are listed but have no say in the quota.
    if (limit_id != kMainLimit) continue;
    // The window with the gap might be the tightest one, so one gap in the main limit withholds
    // the whole quota.
    if (!has_used || !resets) {
      summary.incomplete = true;
      continue;
    }
    const double remaining = 100 - used;
    // With 30 and 80 percent used, 70 and 20 remain, and 20 is kept with its own reset time. On a
    // tie the earlier window stays, primary before secondary.
    if (!summary.lowest || remaining < summary.lowest->first) summary.lowest = std::pair(remaining, *resets);
  }
}

json::array reset_credit_cards(const json::value& answer) {
  json::array cards;
  const json::array* credits = core::as_array(core::member(core::member(answer, "rateLimitResetCredits"), "credits"));
  if (credits == nullptr) return cards;
  for (const json::value& credit : *credits) {
    const auto id = core::as_string(core::member(credit, "id"));
    // A credit without an id is left out; its other members may be missing.
    if (!id || id->empty()) continue;
    const auto title = core::as_string(core::member(credit, "title"));
    cards.emplace_back(json::object{
        {"id", *id},
        {"expiresAt", core::value_or_null(core::member(credit, "expiresAt"))},
        {"title", title ? json::value(*title) : json::value(kDefaultResetCreditTitle)},
        {"status", core::value_or_null(core::member(credit, "status"))},
    });
  }
  return cards;
}

}  // namespace

json::object read_official_rate_limits(std::string_view account_id, const json::value& auth, const json::value& answer,
                                       std::uint64_t now) {
  json::object row = accounts::official_account_summary(account_id, auth);

  std::vector<std::pair<std::string, const json::value*>> buckets;
  if (const json::object* by_id = core::as_object(core::member(answer, "rateLimitsByLimitId"))) {
    // The pointers lead into answer, which outlives this call.
    for (const auto& member : *by_id) buckets.emplace_back(std::string(member.key()), &member.value());
    // Fixes the window order by key, whatever order the answer came in.
    std::ranges::sort(buckets, {}, &std::pair<std::string, const json::value*>::first);
  } else {
    buckets.emplace_back(std::string(kMainLimit), core::member(answer, "rateLimits"));
  }

  json::array windows;
  Summary summary;
  json::value plan_type = nullptr;
  for (const auto& [key, bucket] : buckets) {
    const auto named = core::as_string(core::member(bucket, "limitId"));
    // The bucket's own limitId wins over its key, so a bucket under another key can still count as
    // the main limit.
    const std::string limit_id = named && !named->empty() ? std::string(*named) : key;
    if (limit_id == kMainLimit) plan_type = text_or_null(core::member(bucket, "planType"));
    add_windows(windows, summary, limit_id, bucket);
  }

  row["quotaDetails"] = json::object{
      {"source", "codex-app-server"},
      {"checkedAt", now},
      {"httpStatus", 200},
      {"planType", std::move(plan_type)},
      {"windows", std::move(windows)},
      {"availableResetCredits",
       core::value_or_null(core::member(core::member(answer, "rateLimitResetCredits"), "availableCount"))},
      {"resetCredits", reset_credit_cards(answer)},
  };
  if (summary.lowest && !summary.incomplete) {
    row["quota"] = json::object{
        {"remainingPercent", summary.lowest->first}, {"resetsAt", summary.lowest->second}, {"checkedAt", now}};
  }
  return row;
}

json::object read_official_rate_limits(std::string_view account_id, const json::value& auth,
                                       const json::value& answer) {
  return read_official_rate_limits(account_id, auth, answer, core::now_unix_secs());
}

}  // namespace qv::signin
