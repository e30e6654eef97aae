/*
 * Picks the account that serves a request and keeps the counters that later picks depend on. A
 * selection copies the platform's policy under its own lock, then holds state_mutex from pruning
 * to the last counter update, so two requests cannot choose from the same counts. Accounts first
 * pass a filter, then the survivors are ranked by a tuple in which the smaller value wins. The
 * returned lease is already counted in activeRequests, and releasing it takes the same mutex to
 * count it down.
 */
#include "accounts/routing_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "accounts/account_kind.hpp"
#include "accounts/messages.hpp"
#include "core/clock.hpp"
#include "core/json_access.hpp"

namespace qv::accounts {
namespace json = boost::json;

namespace {

constexpr std::uint64_t kAffinityMaxAge = 86'400;
constexpr std::size_t kAffinityMaxEntries = 4'096;
// In seconds and inclusive: a reading 299 seconds old still counts, one 300 seconds old does not.
constexpr std::uint64_t kSnapshotMaxAge = 299;

// A time later than now, as after the clock was set back, gives age 0 rather than wrapping to a
// huge number, so such an entry counts as fresh.
std::uint64_t age(std::uint64_t now, std::uint64_t at) { return now >= at ? now - at : 0; }

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

void prune_affinity(RoutingState& state, std::uint64_t now) {
  std::erase_if(state.affinity, [&](const auto& entry) { return age(now, entry.second.at) >= kAffinityMaxAge; });
  // A map this large means scopes are not being reused; starting over is cheaper
  // than finding the oldest.
  if (state.affinity.size() > kAffinityMaxEntries) state.affinity.clear();
}

bool usable_snapshot(const QuotaSnapshot* snapshot, std::uint64_t now) {
  if (snapshot == nullptr) return false;
  if (age(now, snapshot->checkedAt) > kSnapshotMaxAge) return false;
  return snapshot->resetsAt == 0 || snapshot->resetsAt > now;
}

std::uint64_t saturating_unsigned(double value) {
  // Written as a negated comparison so that NaN also ends up as 0. Converting NaN or an
  // out-of-range double to an integer is undefined behaviour.
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(value);
}

template <typename Map>
const typename Map::mapped_type* find_in(const Map& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

bool routable_account(const RoutingState& state, const Policy& policy, std::string_view platform,
                      const SelectionRequest& request, const std::string& id, std::string_view status,
                      std::uint64_t now) {
  if (!policy_allows(policy, platform, id, status)) return false;
  if (request.tried.contains(id)) return false;
  if (const Cooldown* cooldown = find_in(state.cooldowns, id); cooldown != nullptr && cooldown->until > now) {
    return false;
  }
  if (state.unsupportedModels.contains({id, request.model})) return false;
  // A known model set without the requested model rules an account out, but not the connection's
  // own account and not under "fixed". An account with no recorded set stays eligible.
  if (!request.model.empty() && id != request.connection_account_id && policy.strategy != "fixed") {
    if (const auto* models = find_in(state.modelSets, id); models != nullptr && !models->contains(request.model)) {
      return false;
    }
  }
  return true;
}

using SortKey = std::tuple<int, std::uint64_t, std::uint64_t, std::size_t, std::string_view>;

}  // namespace

Policy RoutingShared::policy_for(std::string_view platform) {
  std::lock_guard lock(policies_mutex);
  auto it = policies.find(platform);
  return it == policies.end() ? Policy{} : it->second;
}

AccountLease& AccountLease::operator=(AccountLease&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    account_id_ = std::move(other.account_id_);
  }
  return *this;
}

void AccountLease::release() {
  // Emptying shared_ first makes a second release do nothing. The local pointer is declared before
  // the lock, so the mutex outlives the lock even if this was the last owner.
  auto shared = std::move(shared_);
  shared_.reset();
  if (!shared) return;
  std::lock_guard lock(shared->state_mutex);
  auto it = shared->state.activeRequests.find(account_id_);
  if (it != shared->state.activeRequests.end() && it->second > 0) --it->second;
}

bool policy_allows(const Policy& policy, std::string_view platform, std::string_view account_id,
                   std::string_view status) {
  if (account_platform(account_id) != platform) return false;
  if (status != "connected") return false;
  // Under "fixed" the exclusion list is not consulted.
  if (policy.strategy == "fixed") return account_id == policy.fixedAccountId;
  return !contains(policy.excludedAccountIds, account_id);
}

std::expected<AccountLease, std::string> select_subscription_account(const std::shared_ptr<RoutingShared>& shared,
                                                                     const SelectionRequest& request) {
  return select_subscription_account_at(shared, request, core::now_unix_secs());
}

std::expected<AccountLease, std::string> select_subscription_account_at(const std::shared_ptr<RoutingShared>& shared,
                                                                        const SelectionRequest& request,
                                                                        std::uint64_t now) {
  const std::string platform = account_platform(request.connection_account_id);
  const Policy policy = shared->policy_for(platform);
  const bool fixed = policy.strategy == "fixed";

  std::lock_guard lock(shared->state_mutex);
  RoutingState& state = shared->state;
  prune_affinity(state, now);

  std::vector<std::string> candidates;
  if (const json::array* accounts = core::as_array(core::member(request.accounts_view, "accounts"))) {
    for (const auto& account : *accounts) {
      std::string id = core::json_str(account, "id");
      if (routable_account(state, policy, platform, request, id, core::json_str(account, "status"), now)) {
        candidates.push_back(std::move(id));
      }
    }
  }
  if (candidates.empty()) {
    return std::unexpected(std::string(fixed ? msg::kFixedAccountUnavailable : msg::kNoRoutableAccount));
  }

  const std::string affinity_key = platform + ":" + request.scope;
  std::optional<std::string> sticky;
  // The sticky account matters only if it is still among the candidates; otherwise another one is
  // chosen and takes over the scope's affinity below.
  if (!request.scope.empty()) {
    if (const AccountAffinity* entry = find_in(state.affinity, affinity_key)) sticky = entry->accountId;
  }

  auto order_position = [&](const std::string& id) {
    auto it = std::find(policy.accountOrder.begin(), policy.accountOrder.end(), id);
    // An id missing from accountOrder gets the list's size, so unlisted accounts come last, and
    // the stable sort keeps them in view order.
    return static_cast<std::size_t>(it - policy.accountOrder.begin());
  };
  std::vector<std::string> rotation = candidates;
  std::stable_sort(rotation.begin(), rotation.end(),
                   [&](const std::string& a, const std::string& b) { return order_position(a) < order_position(b); });
  auto rotation_index = [&](const std::string& id) {
    return static_cast<std::size_t>(std::find(rotation.begin(), rotation.end(), id) - rotation.begin());
  };

  const std::size_t n = candidates.size();
  std::size_t balanced_start = 0;
  if (policy.strategy == "balanced" && !policy.accountOrder.empty()) {
    if (const std::string* last = find_in(state.lastBalancedPick, platform)) {
      const std::size_t position = rotation_index(*last);
      // If the last pick is not a candidate now, its index is n and the rotation starts again at
      // 0.
      if (position < n) balanced_start = (position + 1) % n;
    }
  }
  std::string preferred = request.connection_account_id;
  if (const std::string* current = find_in(state.currentAccount, request.connection_account_id)) preferred = *current;

  auto strategy_terms = [&](const std::string& id, std::size_t b) -> std::pair<std::uint64_t, std::uint64_t> {
    const QuotaSnapshot* snapshot = find_in(state.snapshots, id);
    if (policy.strategy == "balanced") {
      // With rotation A, B, C and last pick A, balanced_start is 1, so A gets 2, B gets 0 and C
      // gets 1, and B is next.
      if (!policy.accountOrder.empty()) return {0, (b + n - balanced_start) % n};
      const std::uint64_t* active = find_in(state.activeRequests, id);
      const std::uint64_t* picked = find_in(state.picks, id);
      return {active ? *active : 0, picked ? *picked : 0};
    }
    if (policy.strategy == "most-remaining") {
      if (!usable_snapshot(snapshot, now)) return {1, 0};
      // Ranks by the used share in thousandths of a percent: 72.5 remaining gives 27500 and beats
      // 40 remaining with 60000. Accounts without a usable reading have 1 in the first term and so
      // come after these.
      return {0, saturating_unsigned((100.0 - snapshot->remainingPercent) * 1000.0)};
    }
    if (policy.strategy == "reset-soon") {
      // A usable snapshot may have no reset time (0), which would sort as the soonest, so the time
      // is checked again here.
      if (usable_snapshot(snapshot, now) && snapshot->resetsAt > now && snapshot->remainingPercent > 0) {
        return {0, snapshot->resetsAt};
      }
      return {1, 0};
    }
    // "exhaust", "fixed" and unknown strategies end here. With a configured order the terms tie
    // and the rotation index decides; without one the preferred account goes first.
    if (!policy.accountOrder.empty()) return {0, 0};
    return {id == preferred ? 0u : 1u, 0};
  };

  std::vector<std::pair<SortKey, std::size_t>> keyed;
  keyed.reserve(n);
  for (std::size_t index = 0; index < n; ++index) {
    const std::string& id = candidates[index];
    const std::size_t b = rotation_index(id);
    const auto [h, f] = strategy_terms(id, b);
    // The sticky term comes first and so outranks the strategy. The key's string_view points into
    // candidates, which must not change while keyed is in use.
    keyed.emplace_back(SortKey{sticky && *sticky == id ? 0 : 1, h, f, b, id}, index);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string chosen = candidates[keyed.front().second];

  // A request that stays on its sticky account does not move the rotation on.
  if (policy.strategy == "balanced" && (!sticky || *sticky != chosen)) state.lastBalancedPick[platform] = chosen;
  ++state.activeRequests[chosen];
  ++state.picks[chosen];
  // The time is renewed on each pick, so an affinity ages from its last use.
  if (!request.scope.empty()) state.affinity[affinity_key] = AccountAffinity{chosen, now};
  // Moving the lease into the result empties the temporary, so its destructor returns before
  // trying to lock state_mutex, which is still held here.
  return AccountLease(shared, chosen);
}

void clear_sign_in_cooldown(RoutingShared& shared, const std::string& account_id) {
  std::lock_guard lock(shared.state_mutex);
  auto found = shared.state.cooldowns.find(account_id);
  if (found != shared.state.cooldowns.end() && found->second.reason == msg::kReasonSignInNeeded) {
    shared.state.cooldowns.erase(found);
  }
}

}  // namespace qv::accounts
