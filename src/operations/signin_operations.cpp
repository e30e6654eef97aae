#include "operations/signin_operations.hpp"

#include <memory>
#include <string>

#include "accounts/messages.hpp"
#include "accounts/sign_out.hpp"
#include "accounts/signin_control.hpp"
#include "accounts/subscription_stores.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "net/blocking_pool.hpp"
#include "signin/official_chatgpt.hpp"

namespace qv::operations {
namespace json = boost::json;
using StoresHandle = std::shared_ptr<accounts::SubscriptionStores>;

namespace {

std::expected<StoresHandle, std::string> stores_of(const core::Vorna& core, std::string_view name) {
  if (!core.subscription_stores) return std::unexpected(std::string(core::msg::kOperationNotAvailable) + std::string(name));
  return core.subscription_stores;
}

// The handle cloned under the core lock, which is released before the work: a
// sign-in or a revocation never holds up other operations.
net::Awaitable<std::expected<StoresHandle, std::string>> clone_stores(OwnCall& call) {
  core::CoreLock::Hold hold = co_await call.core->lock();
  co_return stores_of(call.core->state_while_held(hold), call.name);
}

net::Awaitable<OperationResult> begin(StoresHandle stores, const json::value& argument) {
  auto view = co_await accounts::start_subscription_login(stores, core::json_str(argument, "platform"),
                                                          core::json_str(argument, "accountId"));
  if (!view) co_return std::unexpected(view.error());
  co_return json::value(std::move(*view));
}

net::Awaitable<OperationResult> cancel(StoresHandle stores) {
  co_return json::value(co_await accounts::cancel_subscription_sign_in(std::move(stores)));
}

net::Awaitable<OperationResult> sign_out(StoresHandle stores, json::value argument) {
  co_return co_await accounts::sign_out_subscription_account(*stores, std::move(argument));
}

net::Awaitable<OperationResult> begin_native(OwnCall& call) {
  auto stores = co_await clone_stores(call);
  if (!stores) co_return std::unexpected(stores.error());
  co_return co_await begin(std::move(*stores), call.first);
}

net::Awaitable<OperationResult> begin_core(CoreCall& call) {
  auto stores = stores_of(call.core, call.name);
  if (!stores) co_return std::unexpected(stores.error());
  co_return co_await begin(std::move(*stores), call.first);
}

net::Awaitable<OperationResult> cancel_native(OwnCall& call) {
  auto stores = co_await clone_stores(call);
  if (!stores) co_return std::unexpected(stores.error());
  co_return co_await cancel(std::move(*stores));
}

net::Awaitable<OperationResult> cancel_core(CoreCall& call) {
  auto stores = stores_of(call.core, call.name);
  if (!stores) co_return std::unexpected(stores.error());
  co_return co_await cancel(std::move(*stores));
}

net::Awaitable<OperationResult> sign_out_native(OwnCall& call) {
  auto stores = co_await clone_stores(call);
  if (!stores) co_return std::unexpected(stores.error());
  co_return co_await sign_out(std::move(*stores), call.first);
}

net::Awaitable<OperationResult> sign_out_core(CoreCall& call) {
  auto stores = stores_of(call.core, call.name);
  if (!stores) co_return std::unexpected(stores.error());
  co_return co_await sign_out(std::move(*stores), call.first);
}

net::Awaitable<OperationResult> reset_credits_native(OwnCall& call) {
  auto stores = co_await clone_stores(call);
  if (!stores) co_return std::unexpected(stores.error());
  std::string account_id = call.first.is_string() ? std::string(call.first.get_string()) : std::string();
  co_return co_await accounts::read_official_reset_credits(**stores, std::move(account_id));
}

// The login file's place is taken under the core lock; the file and the usage
// service are read after it was released.
net::Awaitable<OperationResult> own_official_login_native(OwnCall& call) {
  std::expected<signin::OfficialAuthFile, std::string> file;
  {
    core::CoreLock::Hold hold = co_await call.core->lock();
    auto stores = stores_of(call.core->state_while_held(hold), call.name);
    if (stores) file = signin::load_official_chatgpt_account(**stores);
    else file = std::unexpected(stores.error());
  }
  if (!file) co_return std::unexpected(file.error());
  const json::value* refresh = core::member(call.first, "refresh");
  std::expected<json::object, std::string> row;
  if (refresh != nullptr && refresh->is_bool() && !refresh->get_bool()) {
    auto summary = net::await_blocking<std::expected<json::object, std::string>>(
        [file = *file] { return signin::official_chatgpt_login_summary(file); });
    row = co_await std::move(summary);
  } else {
    auto reading = signin::official_chatgpt_account(std::move(*file));
    row = co_await std::move(reading);
  }
  if (!row) co_return std::unexpected(row.error());
  co_return json::value(std::move(*row));
}

net::Awaitable<OperationResult> test_authorization_url(CoreCall& call) {
  auto stores = stores_of(call.core, call.name);
  if (!stores) co_return std::unexpected(stores.error());
  if (!(*stores)->test_endpoint) co_return std::unexpected(std::string(accounts::msg::kTestUrlRefused));
  auto address = co_await accounts::pending_login_status(**stores);
  if (!address) co_return std::unexpected(address.error());
  co_return json::value(std::move(*address));
}

}  // namespace

void add_signin_arms(Registries& registries) {
  auto add_native = [](auto& registry) {
    registry.add_arm("beginSubscriptionSignIn", begin_native);
    registry.add_arm("cancelSubscriptionSignIn", cancel_native);
    registry.add_arm("signOutSubscriptionAccount", sign_out_native);
    registry.add_arm("getOfficialChatgptResetCredits", reset_credits_native);
    registry.add_arm("getOfficialChatgptAccount", own_official_login_native);
  };
  add_native(registries.line);
  add_native(registries.window);
  registries.core.add_arm("beginSubscriptionSignIn", begin_core);
  registries.core.add_arm("cancelSubscriptionSignIn", cancel_core);
  registries.core.add_arm("signOutSubscriptionAccount", sign_out_core);
  registries.core.add_arm("subscriptionTestAuthorizationUrl", test_authorization_url);
}

}  // namespace qv::operations
