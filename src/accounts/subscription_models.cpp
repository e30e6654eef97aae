/*
 * Fetches a model catalogue through one leased account and stores the offered ids in the routing
 * state under that account's id. The accounts view feeds the selection, the chosen account gives
 * the connection, and the answer is returned unchanged, whether or not its ids could be recorded.
 * StoresModelSource makes the same fetch available to the catalog.
 */
#include "accounts/subscription_models.hpp"

#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

#include <boost/json/array.hpp>

#include "accounts/account_connection.hpp"
#include "accounts/accounts_view.hpp"
#include "accounts/messages.hpp"
#include "accounts/routing_state.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"

namespace qv::accounts {

namespace json = boost::json;

namespace {

// Entries without a string id are skipped and duplicates collapse, so the ids "a", "a" and "b"
// give two members.
std::unordered_set<std::string> offered_ids(const json::array& models) {
  std::unordered_set<std::string> ids;
  for (const json::value& model : models) {
    if (auto id = core::as_string(core::member(model, "id"))) ids.emplace(*id);
  }
  return ids;
}

// Shares ownership of the stores, so they live as long as the source does.
class StoresModelSource final : public catalog::SubscriptionModelSource {
 public:
  explicit StoresModelSource(std::shared_ptr<SubscriptionStores> stores) : stores_(std::move(stores)) {}

  net::Awaitable<std::expected<json::value, std::string>> fetch_subscription_models(core::Provider connection) override {
    auto fetching = accounts::fetch_subscription_models(*stores_, std::move(connection));
    co_return co_await std::move(fetching);
  }

 private:
  std::shared_ptr<SubscriptionStores> stores_;
};

}  // namespace

net::Awaitable<std::expected<json::value, std::string>> fetch_subscription_models(SubscriptionStores& stores,
                                                                                 core::Provider connection) {
  const json::value view(co_await subscription_accounts_snapshot(stores));
  // No session scope, model or tried accounts are given, so only the connection's account and the
  // view steer the choice. The view is passed by pointer and must outlive the selection.
  SelectionRequest selection{connection.subscription_account_id, &view, "", "", {}};
  // The lease counts the account as in use until this fetch ends, also on failure.
  auto lease = select_subscription_account(stores.routing, selection);
  if (!lease) co_return std::unexpected(lease.error());
  const std::string chosen = lease->account_id();

  auto built = co_await subscription_connection(stores, chosen);
  if (!built) co_return std::unexpected(built.error());
  const std::filesystem::path folder = stores.vault_path.parent_path();
  if (folder.empty()) co_return std::unexpected(std::string(msg::kAccountFolderUnavailable));
  if (!stores.fetch_subscription_model_catalog) {
    co_return std::unexpected(std::string(core::msg::kOperationNotAvailable) + "fetch_subscription_model_catalog");
  }
  auto fetching = stores.fetch_subscription_model_catalog(stores, folder, std::move(*built));
  std::expected<json::value, std::string> models = co_await std::move(fetching);
  // Only an array replaces the remembered set; after a failure the earlier set stays. The mutex is
  // taken after the last co_await, so it is never held across a suspension.
  if (models && models->is_array()) {
    std::unordered_set<std::string> ids = offered_ids(models->get_array());
    std::lock_guard lock(stores.routing->state_mutex);
    stores.routing->state.modelSets[chosen] = std::move(ids);
  }
  co_return models;
}

std::shared_ptr<catalog::SubscriptionModelSource> make_subscription_model_source(
    std::shared_ptr<SubscriptionStores> stores) {
  return std::make_shared<StoresModelSource>(std::move(stores));
}

}  // namespace qv::accounts
