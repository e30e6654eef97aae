/*
 * Points the given subscription stores at their outside routines: the sign-ins and the catalogue
 * fetch are assigned directly, the quota readers through their register functions.
 */
#include "app/subscription_wiring.hpp"

#include "app/official_cli.hpp"
#include "clients/subscription_catalog.hpp"
#include "signin/claude_usage.hpp"
#include "signin/copilot_accounts.hpp"
#include "signin/cursor_accounts.hpp"
#include "signin/grok_usage.hpp"
#include "signin/official_quota.hpp"
#include "signin/platform_signins.hpp"

namespace qv::app {

// `stores.official.test_endpoint` must hold its final value before this call, because the client
// source is built from it here and a later change would not reach it.
void wire_subscription_stores(accounts::SubscriptionStores& stores, const std::vector<std::string>& arguments) {
  // The test client counts only on the subscription test endpoint of a verification run.
  stores.signins = signin::make_platform_signins(official_cli_source(arguments, stores.official.test_endpoint));
  signin::register_official_quota_reader(stores);
  signin::register_claude_quota_reader(stores);
  signin::register_grok_quota_reader(stores);
  signin::register_cursor_quota_reader(stores);
  signin::register_copilot_quota_reader(stores);
  stores.fetch_subscription_model_catalog = clients::fetch_subscription_model_catalog;
}

}  // namespace qv::app
