#pragma once

// The in-memory routing state that every account choice shares, and the choice
// itself. Nothing here is written to disk: a new process starts empty.
//
// Lock order: the policy map, then the routing state. Account choice holds the
// policy lock only to copy a policy and never holds both; neither lock is held
// across a wait or an upstream call.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "accounts/routing_policy.hpp"

namespace qv::accounts {

struct Cooldown {
  std::uint64_t until = 0;  // the account is skipped while now is earlier
  std::string reason;       // one of the msg::kReason... texts
};

struct QuotaSnapshot {
  double remainingPercent = 0;  // 0 to 100
  std::uint64_t resetsAt = 0;   // 0: no reset time known
  std::uint64_t checkedAt = 0;
};

struct AccountAffinity {
  std::string accountId;
  std::uint64_t at = 0;
};

struct Notice {
  std::uint64_t id = 0;
  std::string message;
};

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& pair) const {
    return std::hash<std::string>{}(pair.first) * 31 + std::hash<std::string>{}(pair.second);
  }
};

struct RoutingState {
  std::vector<Notice> notices;  // at most 16, oldest first
  std::uint64_t noticeCounter = 0;
  std::unordered_map<std::string, AccountAffinity> affinity;  // platform + ":" + scope
  std::unordered_map<std::string, std::uint64_t> activeRequests;
  std::unordered_map<std::string, std::uint64_t> picks;
  std::unordered_map<std::string, Cooldown> cooldowns;
  std::unordered_map<std::string, QuotaSnapshot> snapshots;
  std::unordered_map<std::string, boost::json::object> usageDetails;
  std::unordered_map<std::string, std::string> quotaErrors;
  std::unordered_map<std::string, std::string> lastAccountByPlatform;
  std::unordered_map<std::string, std::string> lastBalancedPick;
  std::unordered_map<std::string, std::string> currentAccount;  // by the connection's own account id
  std::unordered_map<std::string, std::unordered_set<std::string>> modelSets;
  std::unordered_set<std::pair<std::string, std::string>, PairHash> unsupportedModels;  // (account, model)
  std::unordered_map<std::string, std::uint64_t> lastQuotaRefresh;
};

// The parts of the subscription state that routing shares with every lease.
struct RoutingShared {
  std::mutex policies_mutex;
  PolicyMap policies;  // guarded by policies_mutex
  std::mutex state_mutex;
  RoutingState state;  // guarded by state_mutex

  Policy policy_for(std::string_view platform);
};

// One chosen account, counted in `activeRequests` until the lease is released:
// when it is dropped (with the answer body that carries it, or when the request
// fails) or released early; never twice. Move-only.
class AccountLease {
 public:
  AccountLease(std::shared_ptr<RoutingShared> shared, std::string account_id)
      : shared_(std::move(shared)), account_id_(std::move(account_id)) {}
  AccountLease(AccountLease&& other) noexcept = default;
  AccountLease& operator=(AccountLease&& other) noexcept;
  AccountLease(const AccountLease&) = delete;
  AccountLease& operator=(const AccountLease&) = delete;
  ~AccountLease() { release(); }

  const std::string& account_id() const { return account_id_; }
  void release();

 private:
  std::shared_ptr<RoutingShared> shared_;  // null once released
  std::string account_id_;
};

struct SelectionRequest {
  std::string connection_account_id;  // the account the connection was created for
  // The accounts view: only `accounts`[].`id` and `status` are read.
  const boost::json::value* accounts_view = nullptr;
  std::string scope;  // session scope; empty: no affinity
  std::string model;  // empty: any
  std::set<std::string> tried;
};

std::expected<AccountLease, std::string> select_subscription_account(const std::shared_ptr<RoutingShared>& shared,
                                                                     const SelectionRequest& request);
// The same choice at a given time (whole Unix seconds).
std::expected<AccountLease, std::string> select_subscription_account_at(const std::shared_ptr<RoutingShared>& shared,
                                                                        const SelectionRequest& request,
                                                                        std::uint64_t now);

// Whether an account may serve under `policy` for `platform`, cooldowns, tried
// accounts and models aside: its kind matches, it is connected and the policy
// allows it.
bool policy_allows(const Policy& policy, std::string_view platform, std::string_view account_id,
                   std::string_view status);

// A completed sign-in gives the account fresh credentials: its "needs a new
// sign-in" cooldown no longer holds. Other cooldowns stay.
void clear_sign_in_cooldown(RoutingShared& shared, const std::string& account_id);

}  // namespace qv::accounts
