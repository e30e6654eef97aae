/*
 * Fills the dispatchers' registries at start-up by handing the same `registries` object to one
 * registering function per subsystem. Input that differs between runs, namely `line_mode`, the
 * update source and the command line, is passed on to the groups that take it. The verification
 * switches are worked out from the command line on the way and stored before the two smoke groups
 * are added.
 */
#include "app/operation_arms.hpp"

#include "clients/official_catalog.hpp"
#include "operations/account_connection_operations.hpp"
#include "operations/claude_code_operations.hpp"
#include "operations/claude_desktop_operations.hpp"
#include "operations/client_catalog_operations.hpp"
#include "operations/client_route_operations.hpp"
#include "operations/codex_config_operations.hpp"
#include "operations/connection_operations.hpp"
#include "operations/import_operations.hpp"
#include "operations/exit_operations.hpp"
#include "operations/metadata_operations.hpp"
#include "operations/model_list_operations.hpp"
#include "operations/repair_operations.hpp"
#include "operations/reset_operations.hpp"
#include "operations/settings_operations.hpp"
#include "operations/signin_operations.hpp"
#include "operations/smoke_request_operations.hpp"
#include "operations/smoke_window_operations.hpp"
#include "operations/storage_operations.hpp"
#include "operations/subscription_operations.hpp"
#include "operations/switching_operations.hpp"
#include "operations/trace_operations.hpp"
#include "operations/tracing_operations.hpp"
#include "operations/update_operations.hpp"
#include "operations/window_operations.hpp"

namespace qv::app {

// `line_mode` reaches just the model list, client catalogue and import groups. It is not the same
// as the `.smoke` switch set below: a run with `--rpc` alone has `line_mode` true and `.smoke`
// false.
void add_operation_arms(operations::Registries& registries, bool line_mode, maintenance::UpdateSource updates,
                        const core::CommandLine& command_line) {
  operations::add_settings_arms(registries);
  operations::add_tracing_arms(registries);
  operations::add_trace_store_arms(registries);
  operations::add_model_list_arms(registries, clients::make_official_catalog(line_mode));
  operations::add_subscription_arms(registries);
  operations::add_switching_arms(registries);
  operations::add_signin_arms(registries);
  operations::add_account_connection_arms(registries);
  operations::add_metadata_arms(registries);
  operations::add_repair_arms(registries);
  operations::add_reset_arms(registries);
  operations::add_claude_code_arms(registries);
  operations::add_claude_desktop_arms(registries);
  operations::add_connection_arms(registries);
  operations::add_client_catalog_arms(registries, line_mode);
  operations::add_client_route_arms(registries);
  operations::add_codex_config_arms(registries);
  operations::add_storage_arms(registries);
  // `updates` is moved from here, so a group added further down cannot use it any more.
  operations::add_update_arms(registries, std::move(updates), command_line);
  operations::add_import_arms(registries, line_mode);
  operations::add_exit_arms(registries);
  operations::add_window_arms(registries);
  // `.root` records only that a root was given, not which one. `run_program` refuses `--smoke`
  // without `--vorna-root`, so in a run started there `.smoke` implies `.root`.
  registries.verification = operations::VerificationSwitches{
      .smoke = command_line.has("--smoke"),
      .root = command_line.arg_value("--vorna-root").has_value(),
      .provider_switch = command_line.has("--smoke-provider-switch"),
  };
  operations::add_smoke_window_arms(registries);
  operations::add_smoke_request_arms(registries, command_line);
}

}  // namespace qv::app
