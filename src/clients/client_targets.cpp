#include "clients/client_targets.hpp"

#include <map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "accounts/accounts_view.hpp"
#include "accounts/credentials.hpp"
#include "accounts/routing_state.hpp"
#include "accounts/subscription_stores.hpp"
#include "clients/claude_direct.hpp"
#include "clients/codex_inspection.hpp"
#include "clients/messages.hpp"
#include "core/client_rewrite_hooks.hpp"
#include "core/json_access.hpp"
#include "core/vorna.hpp"

namespace qv::clients {
namespace json = boost::json;

namespace {

using Target = std::expected<std::optional<core::Provider>, std::string>;

// A member of clientEnabled that is the boolean false: the client stays out, and
// its own configuration is not even read.
bool disabled_by_choice(const core::Vorna& core, std::string_view client) {
  const json::value* flag = core::member(core.settings.client_enabled, client);
  return flag != nullptr && flag->is_bool() && !flag->get_bool();
}

Target inspect_own_setup(const core::Vorna& core, std::string_view client, bool verification) {
  Target own = client == "codex" ? inspect_codex_route(core, verification) : inspect_claude_route(core, verification);
  if (own && *own) {
    // The client's own service: its requests keep their own credentials, and an
    // official ChatGPT sign-in reaches the ChatGPT backend with its OAuth token.
    core::Provider& target = **own;
    target.from_client_config = true;
    target.official = true;
    target.oauth = target.uses_official_login;
  }
  return own;
}

// The target of one client: its selected connection, else its own setup.
Target client_target(const core::Vorna& core, std::string_view client, bool verification) {
  if (!core::client_enabled(core, client)) return std::optional<core::Provider>();
  if (auto route = core::find_client_route(core, client)) return route;
  return inspect_own_setup(core, client, verification);
}

// An account of the connection's subscription would serve a request now and its
// access token is valid (refreshed when due); the token itself is not kept.
net::Awaitable<std::expected<void, std::string>> verify_account(accounts::SubscriptionStores& stores,
                                                                const core::Provider& connection) {
  const json::value view(co_await accounts::subscription_accounts_snapshot(stores));
  accounts::SelectionRequest selection;
  selection.connection_account_id = connection.subscription_account_id;
  selection.accounts_view = &view;
  auto lease = accounts::select_subscription_account(stores.routing, selection);
  if (!lease) co_return std::unexpected(lease.error());
  const std::string chosen = lease->account_id();
  lease->release();
  auto token = co_await accounts::subscription_access_token(stores, chosen);
  if (!token) co_return std::unexpected(token.error());
  co_return std::expected<void, std::string>();
}

}  // namespace

bool infer_client_enabled(const core::Vorna& core, std::string_view client, bool verification) {
  if (core::has_usable_client_route(core, client)) return true;
  if (client != "codex" && client != "claude") return false;
  auto own = inspect_own_setup(core, client, verification);
  return own && own->has_value();
}

bool ClientTargetInference::infer_client_enabled(const core::Vorna& core, std::string_view client) const {
  return clients::infer_client_enabled(core, client, verification_);
}

net::Awaitable<std::expected<ClientTargets, std::string>> resolve_client_target(const core::Vorna& core,
                                                                                bool verify_accounts,
                                                                                bool verification) {
  using Failed = std::unexpected<std::string>;
  // A client whose own setup is broken is refused before anything else, so that
  // tracing never starts while that client's requests could not be served.
  if (!disabled_by_choice(core, "codex") && !core::find_client_route(core, "codex")) {
    if (auto own = inspect_own_setup(core, "codex", verification); !own) co_return Failed(own.error());
  }
  if (!disabled_by_choice(core, "claude") && !core::find_client_route(core, "claude")) {
    if (auto own = inspect_own_setup(core, "claude", verification); !own) co_return Failed(own.error());
  }

  ClientTargets targets;
  auto codex = client_target(core, "codex", verification);
  if (!codex) co_return Failed(codex.error());
  targets.codex = std::move(*codex);
  auto claude = client_target(core, "claude", verification);
  if (!claude) co_return Failed(claude.error());
  targets.claude = std::move(*claude);
  const std::map<std::string, core::Provider> routes = core::client_routes(core);

  if (verify_accounts && core.subscription_stores) {
    std::vector<const core::Provider*> served;
    if (targets.codex) served.push_back(&*targets.codex);
    if (targets.claude) served.push_back(&*targets.claude);
    for (const auto& [client, connection] : routes) served.push_back(&connection);
    for (const core::Provider* connection : served) {
      if (connection->subscription_account_id.empty()) continue;
      auto verified = co_await verify_account(*core.subscription_stores, *connection);
      if (!verified) co_return Failed(verified.error());
    }
  }

  if (!targets.codex && !targets.claude && routes.empty()) co_return Failed(std::string(msg::kNothingToRoute));

  if (targets.codex && !targets.codex->from_client_config) {
    if (verify_accounts && targets.codex->codex_model.empty()) co_return Failed(std::string(msg::kChooseModelFirst));
    auto direct = core.client_rewrites->apply_codex_direct_config(core, *targets.codex);
    if (!direct) co_return Failed(direct.error());
  }
  if (targets.claude && !targets.claude->from_client_config) {
    auto direct = apply_claude_direct_config(core, false);
    if (!direct) co_return Failed(direct.error());
  }
  co_return targets;
}

}  // namespace qv::clients
