#include "operations/subscription_operations.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "accounts/account_kind.hpp"
#include "accounts/accounts_view.hpp"
#include "accounts/messages.hpp"
#include "accounts/platform_quotas.hpp"
#include "accounts/routing_policy.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/token_endpoint.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "net/blocking_pool.hpp"

namespace qv::operations {
namespace json = boost::json;
using accounts::SubscriptionStores;
using StoresHandle = std::shared_ptr<SubscriptionStores>;

namespace {

constexpr std::string_view kStrategies[] = {"exhaust", "most-remaining", "reset-soon", "balanced", "fixed"};

std::expected<StoresHandle, std::string> stores_of(const core::Vorna& core, std::string_view name) {
  if (!core.subscription_stores) return std::unexpected(std::string(core::msg::kOperationNotAvailable) + std::string(name));
  return core.subscription_stores;
}

// The handle cloned under the core lock, which is released before the work.
net::Awaitable<std::expected<StoresHandle, std::string>> clone_stores(OwnCall& call) {
  core::CoreLock::Hold hold = co_await call.core->lock();
  co_return stores_of(call.core->state_while_held(hold), call.name);
}

net::Awaitable<OperationResult> accounts_view(StoresHandle stores) {
  co_return json::value(co_await accounts::subscription_accounts_snapshot(*stores));
}

net::Awaitable<OperationResult> get_accounts_native(OwnCall& call) {
  auto stores = co_await clone_stores(call);
  if (!stores) co_return std::unexpected(stores.error());
  co_return co_await accounts_view(std::move(*stores));
}

net::Awaitable<OperationResult> get_accounts_core(CoreCall& call) {
  auto stores = stores_of(call.core, call.name);
  if (!stores) co_return std::unexpected(stores.error());
  co_return co_await accounts_view(std::move(*stores));
}

net::Awaitable<OperationResult> refresh_usage(StoresHandle stores, const json::value& argument) {
  auto platform = core::as_string(core::member(argument, "platform"));
  auto refreshed = co_await accounts::refresh_platform_quotas(*stores, std::string(platform.value_or("")));
  if (!refreshed) co_return std::unexpected(refreshed.error());
  co_return co_await accounts_view(std::move(stores));
}

net::Awaitable<OperationResult> refresh_usage_native(OwnCall& call) {
  auto stores = co_await clone_stores(call);
  if (!stores) co_return std::unexpected(stores.error());
  co_return co_await refresh_usage(std::move(*stores), call.first);
}

net::Awaitable<OperationResult> refresh_usage_core(CoreCall& call) {
  auto stores = stores_of(call.core, call.name);
  if (!stores) co_return std::unexpected(stores.error());
  co_return co_await refresh_usage(std::move(*stores), call.first);
}

net::Awaitable<OperationResult> get_notices(CoreCall& call) {
  auto stores = stores_of(call.core, call.name);
  if (!stores) co_return std::unexpected(stores.error());
  accounts::RoutingShared& shared = *(*stores)->routing;
  json::array notices;
  std::lock_guard lock(shared.state_mutex);
  for (const accounts::Notice& notice : shared.state.notices) {
    notices.emplace_back(json::object{{"id", notice.id}, {"message", notice.message}});
  }
  co_return json::value(std::move(notices));
}

net::Awaitable<OperationResult> set_routing_core(CoreCall& call) {
  auto stores = stores_of(call.core, call.name);
  if (!stores) co_return std::unexpected(stores.error());
  co_return co_await set_subscription_routing(std::move(*stores), call.first);
}

net::Awaitable<OperationResult> consume_credit_native(OwnCall& call) {
  auto stores = co_await clone_stores(call);
  if (!stores) co_return std::unexpected(stores.error());
  co_return co_await accounts::consume_reset_credit(**stores, call.first);
}

// The ids of a policy in the order they are checked.
std::vector<std::string> policy_account_ids(const accounts::Policy& policy) {
  std::vector<std::string> ids(policy.accountOrder);
  ids.insert(ids.end(), policy.excludedAccountIds.begin(), policy.excludedAccountIds.end());
  if (policy.strategy == "fixed") ids.push_back(policy.fixedAccountId);
  return ids;
}

bool listed_in_view(const json::object& view, std::string_view id) {
  const json::array* rows = core::as_array(view.if_contains("accounts"));
  return rows != nullptr && std::ranges::any_of(*rows, [id](const json::value& row) {
           auto text = core::as_string(core::member(row, "id"));
           return text && *text == id;
         });
}

// Writes the policy into the routing file and then into memory, under the
// policies lock and the routing file's lock, in that order.
OperationResult write_routing_policy(SubscriptionStores& stores, const std::string& platform,
                                     const accounts::Policy& policy) {
  accounts::RoutingShared& shared = *stores.routing;
  std::lock_guard policies_lock(shared.policies_mutex);
  std::lock_guard file_lock(stores.routing_baseline_mutex);
  auto content = core::read_regular_file(stores.routing_path, core::kCap64MiB);
  if (!content) return std::unexpected(content.error());
  if (*content != stores.routing_baseline) return std::unexpected(std::string(accounts::msg::kRoutingChangedOutside));
  json::value document = json::object{};
  if (*content) {
    auto parsed = core::parse_json(**content);
    if (!parsed) return std::unexpected(parsed.error());
    document = std::move(*parsed);
  }
  if (!document.is_object()) document = json::object{};
  json::value& entry = document.get_object()[platform];
  if (!entry.is_object()) entry = json::object{};
  for (const auto& member : accounts::policy_to_json(policy)) entry.get_object()[member.key()] = member.value();
  const std::string written = core::write_json(document);
  if (auto saved = core::write_file_guarded(stores.routing_path, written); !saved) {
    return std::unexpected(saved.error());
  }
  stores.routing_baseline = written;
  shared.policies[platform] = policy;
  return json::value(nullptr);
}

}  // namespace

net::Awaitable<OperationResult> set_subscription_routing(StoresHandle stores, json::value argument) {
  const std::string platform = core::json_str(argument, "platform");
  auto policy = accounts::read_policy(core::member_or_null(argument, "policy"));
  if (!policy) co_return std::unexpected(policy.error());

  const json::object before = co_await accounts::subscription_accounts_snapshot(*stores);
  for (const std::string& id : policy_account_ids(*policy)) {
    bool known = listed_in_view(before, id);
    if (!known && platform == "chatgpt") {
      core::CoreLock::Hold hold = co_await stores->vault_lock.lock();
      known = std::ranges::any_of(stores->vault.accounts, [&id](const accounts::Account& a) { return a.id == id; });
    }
    if (!known || accounts::account_platform(id) != platform) {
      co_return std::unexpected(std::string(accounts::msg::kPolicyAccountForeign));
    }
  }
  const bool platform_known = std::ranges::find(accounts::kRoutingPlatforms, platform) !=
                              std::end(accounts::kRoutingPlatforms);
  const bool strategy_known = std::ranges::find(kStrategies, policy->strategy) != std::end(kStrategies);
  if (!platform_known || !strategy_known) co_return std::unexpected(std::string(accounts::msg::kPolicyInvalid));

  auto writing = net::await_blocking<OperationResult>(
      [stores, platform, chosen = *policy] { return write_routing_policy(*stores, platform, chosen); });
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error());
  co_return co_await accounts_view(std::move(stores));
}

void add_subscription_arms(Registries& registries) {
  // The main window and the line mode run these on a clone of the stores handle.
  registries.line.add_arm("getSubscriptionAccounts", get_accounts_native);
  registries.line.add_arm("refreshSubscriptionUsage", refresh_usage_native);
  registries.window.add_arm("refreshSubscriptionUsage", refresh_usage_native);
  registries.core.add_arm("refreshSubscriptionUsage", refresh_usage_core);
  registries.line.add_arm("consumeOfficialChatgptResetCredit", consume_credit_native);
  registries.window.add_arm("getSubscriptionAccounts", get_accounts_native);
  registries.window.add_arm("consumeOfficialChatgptResetCredit", consume_credit_native);
  registries.core.add_arm("getSubscriptionAccounts", get_accounts_core);
  registries.core.add_arm("getSubscriptionNotices", get_notices);
  registries.core.add_arm("setSubscriptionRouting", set_routing_core);
}

}  // namespace qv::operations
