/*
 * Answers the subscription operations by running small coroutine bodies over the stores handle.
 * Reading bodies build JSON from a snapshot or from the shared routing state; the routing change
 * validates the whole policy first, then writes file and memory together on a blocking thread. The
 * vault lock, the policies lock and the routing baseline lock are each taken just where their data
 * is touched. Operations that alter something the accounts page shows end with a fresh accounts
 * view as their result.
 */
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
#include "operations/stores_handle.hpp"

namespace qv::operations {
namespace json = boost::json;
using accounts::SubscriptionStores;

namespace {

// A policy naming any other strategy is refused before the accounts are looked up or the routing
// file is read.
constexpr std::string_view kStrategies[] = {"exhaust", "most-remaining", "reset-soon", "balanced", "fixed"};

net::Awaitable<OperationResult> accounts_view(StoresHandle stores, const json::value&) {
  co_return json::value(co_await accounts::subscription_accounts_snapshot(*stores));
}

// A missing or non-text platform is passed on as an empty name. The view is built after the
// refresh has succeeded, so the caller gets the new figures or the error, not old figures.
net::Awaitable<OperationResult> refresh_usage(StoresHandle stores, const json::value& argument) {
  auto platform = core::as_string(core::member(argument, "platform"));
  auto refreshed = co_await accounts::refresh_platform_quotas(*stores, std::string(platform.value_or("")));
  if (!refreshed) co_return std::unexpected(refreshed.error());
  co_return co_await accounts_view(std::move(stores), argument);
}

net::Awaitable<OperationResult> get_notices(StoresHandle stores, const json::value&) {
  accounts::RoutingShared& shared = *stores->routing;
  json::array notices;
  // Held while the notices are copied into the array; nothing is awaited in between, so the mutex
  // is released on the thread that took it.
  std::lock_guard lock(shared.state_mutex);
  for (const accounts::Notice& notice : shared.state.notices) {
    notices.emplace_back(json::object{{"id", notice.id}, {"message", notice.message}});
  }
  co_return json::value(std::move(notices));
}

net::Awaitable<OperationResult> set_routing(StoresHandle stores, const json::value& argument) {
  co_return co_await set_subscription_routing(std::move(stores), argument);
}

net::Awaitable<OperationResult> consume_credit(StoresHandle stores, const json::value& argument) {
  co_return co_await accounts::consume_reset_credit(*stores, argument);
}

// The ids of a policy in the order they are checked.
std::vector<std::string> policy_account_ids(const accounts::Policy& policy) {
  // The fixed account counts under the "fixed" strategy alone. Order [a, b], excluded [c] and
  // fixed d give a, b, c, d with "fixed", but a, b, c with "balanced". Duplicates stay and are
  // simply checked twice.
  std::vector<std::string> ids(policy.accountOrder);
  ids.insert(ids.end(), policy.excludedAccountIds.begin(), policy.excludedAccountIds.end());
  if (policy.strategy == "fixed") ids.push_back(policy.fixedAccountId);
  return ids;
}

// A view without an accounts array lists nobody, and rows whose id is not text are passed over.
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
  // The baseline is the content this program last knew. If the file differs, someone else has
  // edited it, and writing now would discard that edit.
  if (*content != stores.routing_baseline) return std::unexpected(std::string(accounts::msg::kRoutingChangedOutside));
  json::value document = json::object{};
  if (*content) {
    auto parsed = core::parse_json(**content);
    if (!parsed) return std::unexpected(parsed.error());
    document = std::move(*parsed);
  }
  // Text that fails to parse stops the change above and leaves the file as it was; valid JSON of
  // another shape, such as [], is replaced by an empty object.
  if (!document.is_object()) document = json::object{};
  json::value& entry = document.get_object()[platform];
  if (!entry.is_object()) entry = json::object{};
  // Merges member by member, so other platforms and members of this entry that policy_to_json does
  // not produce survive the rewrite.
  for (const auto& member : accounts::policy_to_json(policy)) entry.get_object()[member.key()] = member.value();
  const std::string written = core::write_json(document);
  if (auto saved = core::write_file_guarded(stores.routing_path, written); !saved) {
    return std::unexpected(saved.error());
  }
  // Reached after the file is saved, with both locks still held. A failed write therefore leaves
  // baseline and policy in memory matching the old file.
  stores.routing_baseline = written;
  shared.policies[platform] = policy;
  return json::value(nullptr);
}

}  // namespace

// The argument comes by value, so this coroutine owns it across every suspension.
net::Awaitable<OperationResult> set_subscription_routing(StoresHandle stores, json::value argument) {
  const std::string platform = core::json_str(argument, "platform");
  // The reader's own account of what is wrong is for the stores' diagnostics, not for the page.
  auto policy = accounts::read_policy(core::member_or_null(argument, "policy"));
  if (!policy) co_return std::unexpected(std::string(accounts::msg::kPolicyInvalid));
  const bool platform_known = std::ranges::find(accounts::kRoutingPlatforms, platform) !=
                              std::end(accounts::kRoutingPlatforms);
  const bool strategy_known = std::ranges::find(kStrategies, policy->strategy) != std::end(kStrategies);
  if (!platform_known || !strategy_known) co_return std::unexpected(std::string(accounts::msg::kPolicyInvalid));

  const json::object before = co_await accounts::subscription_accounts_snapshot(*stores);
  for (const std::string& id : policy_account_ids(*policy)) {
    bool known = listed_in_view(before, id);
    // A ChatGPT account missing from the view is still accepted if the vault holds it. The vault
    // lock is taken for each such id and released before the next check.
    if (!known && platform == "chatgpt") {
      core::CoreLock::Hold hold = co_await stores->vault_lock.lock();
      known = std::ranges::any_of(stores->vault.accounts, [&id](const accounts::Account& a) { return a.id == id; });
    }
    if (!known || accounts::account_platform(id) != platform) {
      co_return std::unexpected(std::string(accounts::msg::kPolicyAccountForeign));
    }
  }

  // The work owns its copies of the handle and the policy. The standard mutexes are locked and
  // released inside one plain function on the blocking thread, not across a co_await.
  auto writing = net::await_blocking<OperationResult>(
      [stores, platform, chosen = *policy] { return write_routing_policy(*stores, platform, chosen); });
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error());
  const json::value no_argument;
  co_return co_await accounts_view(std::move(stores), no_argument);
}

void add_subscription_arms(Registries& registries) {
  // The main window and the line mode run these on a clone of the stores handle.
  auto add_native = [](auto& own) {
    own.add_arm("getSubscriptionAccounts", native_stores_arm(accounts_view));
    own.add_arm("refreshSubscriptionUsage", native_stores_arm(refresh_usage));
    own.add_arm("consumeOfficialChatgptResetCredit", native_stores_arm(consume_credit));
  };
  add_native(registries.line);
  add_native(registries.window);
  registries.core.add_arm("getSubscriptionAccounts", core_stores_arm(accounts_view));
  registries.core.add_arm("refreshSubscriptionUsage", core_stores_arm(refresh_usage));
  registries.core.add_arm("getSubscriptionNotices", core_stores_arm(get_notices));
  registries.core.add_arm("setSubscriptionRouting", core_stores_arm(set_routing));
}

}  // namespace qv::operations
