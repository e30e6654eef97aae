/*
 * Turns the core's settings into the plain records a gateway works with, both for a fresh start
 * and for re-pointing one that already runs. The small converters at the top feed both paths, so a
 * start and a later refresh describe connections, client routes and original upstreams in the same
 * form. A start fills one input record, binds the client-side work to it as callbacks and hands it
 * all to the gateway's own start. A refresh does the client work directly, in a fixed order, and
 * then replaces the running gateway's context and takeover record. Neither path takes the core
 * lock itself.
 */
#include "app/gateway_start.hpp"

#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "accounts/subscription_route.hpp"
#include "app/client_wiring.hpp"
#include "clients/claude_direct.hpp"
#include "clients/claude_env.hpp"
#include "clients/client_targets.hpp"
#include "clients/codex_managed_fields.hpp"
#include "clients/pending_switch.hpp"
#include "clients/recovery_ledger.hpp"
#include "clients/trace_client_configs.hpp"
#include "core/client_routes.hpp"
#include "core/folders.hpp"
#include "core/json_access.hpp"
#include "core/settings.hpp"
#include "net/run_to_end.hpp"
#include "gateway/original_upstream.hpp"
#include "gateway/lifecycle.hpp"
#include "gateway/core_adapter.hpp"
#include "clients/claude_desktop_profile.hpp"
#include "operations/gateway_procedure.hpp"

namespace qv::app {
namespace {

// Callbacks wired in for the gateway look settings such as "claudeModels" up in these serialized
// fields, so a key the serialization leaves out is absent for them too.
gateway::GatewayConnection gateway_connection(const core::Provider& provider) {
  return gateway::GatewayConnection{core::serialize_provider(provider), provider.official, provider.oauth};
}

// An absent connection stays absent instead of becoming an empty record: the start below tells
// from has_value() whether a Codex connection is selected.
std::optional<gateway::GatewayConnection> gateway_connection(const std::optional<core::Provider>& provider) {
  if (!provider) return std::nullopt;
  return gateway_connection(*provider);
}

}  // namespace

gateway::SwitchingSettings switching_settings_of(const core::Vorna& core) {
  gateway::SwitchingSettings settings;
  settings.selected = core.settings.selected;
  // Without a stored "serviceSwitching" entry the field keeps its default; a stored value is
  // passed on as it is, with no check of its shape here.
  if (const boost::json::value* stored = core.settings.kept.if_contains("serviceSwitching")) {
    settings.service_switching = *stored;
  }
  for (const core::Provider& connection : core.settings.connections) {
    settings.connections.push_back(gateway_connection(connection));
  }
  return settings;
}

// Shared by the start and the refresh. The caller passes the route map and the Codex flag in, so
// they match what it gives the gateway elsewhere. The two checks capture nothing and therefore
// stay callable after this function has returned.
static gateway::OriginalUpstreamSources original_upstream_sources(
    const core::Vorna& core, const std::map<std::string, gateway::GatewayConnection>& client_routes,
    bool codex_connection_selected) {
  gateway::OriginalUpstreamSources sources;
  sources.data_folder = core.data_root;
  sources.codex_home = core::codex_home(core.data_root, core.isolated);
  sources.claude_home = core::claude_home(core);
  sources.unify_session_history = core::is_true(core::member(core.settings.codex_enhancements, "unifySessionHistory"));
  sources.codex_connection_selected = codex_connection_selected;
  sources.client_routes = client_routes;
  sources.check_managed_codex_fields = [](std::string_view current, std::string_view before, std::string_view managed,
                                          bool official) {
    return clients::check_managed_codex_fields(current, before, managed, official);
  };
  sources.check_claude_env_fields = [](std::string_view current, std::string_view before,
                                       std::string_view managed) -> std::expected<boost::json::value, std::string> {
    // The restored fields are wrapped into a general JSON value because the gateway's callback
    // type asks for one; an error text goes through unchanged.
    auto restored = clients::check_claude_env_fields(current, before, managed);
    if (!restored) return std::unexpected(restored.error());
    return boost::json::value(std::move(*restored));
  };
  return sources;
}

static std::map<std::string, gateway::GatewayConnection> gateway_client_routes(const core::Vorna& core) {
  std::map<std::string, gateway::GatewayConnection> routes;
  for (const auto& [client, provider] : core::client_routes(core)) routes.emplace(client, gateway_connection(provider));
  return routes;
}

// A failed resolution or client write returns before the running context is touched, so the
// gateway goes on with its earlier targets and takeover record. A failure of the last step, the
// Claude Desktop profile, is reported after both have already been replaced.
gateway::Done point_gateway_at_core(const core::Vorna& core, gateway::GatewayRuntime& running, bool line_mode) {
  const std::map<std::string, gateway::GatewayConnection> routes = gateway_client_routes(core);
  gateway::GatewayRefresh refresh;
  refresh.original_upstreams = gateway::collect_original_upstreams(
      original_upstream_sources(core, routes, core::selected_codex_connection(core).has_value()));
  // Blocks this thread until the resolution has finished, with the core mutex held by the caller
  // throughout.
  auto targets = net::run_to_end(clients::resolve_client_target(core, false, line_mode));
  if (!targets) return std::unexpected(targets.error());
  // Uses the port the gateway already listens on and the Codex connection just resolved, the same
  // one that goes into the refreshed targets below.
  auto written = clients::write_trace_client_configs(core, running.port, targets->codex,
                                                     clients::ClaudeCodeRoutes(line_mode));
  if (!written) return std::unexpected(written.error());
  refresh.switching = switching_settings_of(core);
  refresh.client_routes = routes;
  refresh.targets = gateway::ClientTargets{gateway_connection(targets->codex), gateway_connection(targets->claude)};
  refresh.connection_bearer_tokens = operations::connection_bearer_tokens(core.settings);
  gateway::refresh_gateway_context(running, refresh);
  gateway::replace_takeover(running, gateway::TakeoverRecord{written->to_json(), written->codex_managed_flag,
                                                             written->codex_official});
  return clients::apply_claude_desktop_profile(core, true, running.port);
}

// Hands over the rebuilt route map and nothing else; changed targets, saved keys or switching
// settings need point_gateway_at_core.
void refresh_gateway_routes_for_core(const core::Vorna& core, gateway::GatewayRuntime& running) {
  gateway::refresh_gateway_routes(running, gateway_client_routes(core));
}

gateway::Done start_gateway_for_core(const core::Vorna& core, const traces::TraceStoreHandle& trace_store,
                                     std::shared_ptr<gateway::GatewayRuntime>& slot, bool line_mode) {
  gateway::GatewayStartInput input;
  input.data_folder = core.data_root;
  input.codex_home = core::codex_home(core.data_root, core.isolated);
  input.logs_folder = core::logs_dir(core.data_root, core.settings.log_root);
  input.trace_folder = core::traces_dir(core.data_root, core.settings.trace_root);
  input.isolated = core.isolated;
  input.startup_recovery_error = core.startup_recovery_error;
  // A pending client repair refuses the start here, before the gateway's start is called, and
  // leaves the slot as it was. The start-up recovery error above is only passed along for the
  // gateway to judge.
  if (core.pending_client_repair) return std::unexpected(*core.pending_client_repair);
  input.client_routes = gateway_client_routes(core);
  input.connection_bearer_tokens = operations::connection_bearer_tokens(core.settings);
  input.request_sequence = core.request_sequence;
  input.trace_store = trace_store;
  // Targets as the settings name them, before any account check. With a Codex connection selected
  // and no "claude" route, codex holds a value and claude is empty, and the upstream sources below
  // are told that a Codex connection is selected.
  input.client_targets = gateway::ClientTargets{gateway_connection(core::selected_codex_connection(core)),
                                                gateway_connection(core::find_client_route(core, "claude"))};

  // Everything the gateway does not serve itself goes to each client's own service.
  input.original_upstream_sources =
      original_upstream_sources(core, input.client_routes, input.client_targets.codex.has_value());
  input.switching_settings = switching_settings_of(core);

  // Codex and Claude Code are pointed at the gateway while it runs; the core
  // outlives every gateway, and the seams run under the core lock.
  auto seams = std::make_shared<gateway::GatewaySeams>();
  if (core.subscription_stores) seams->subscriptions = accounts::make_gateway_subscriptions(core.subscription_stores);
  // The targets the start resolves are the ones Codex's takeover then writes.
  auto resolved = std::make_shared<clients::ClientTargets>();
  // Seeded from the settings, so the writing callback has a Codex choice even if no resolution has
  // succeeded. Both callbacks share ownership of this record, which keeps it alive after this
  // function returns.
  resolved->codex = core::selected_codex_connection(core);
  seams->resolve_client_target = [&core, resolved,
                                  line_mode]() -> std::expected<gateway::ClientTargets, std::string> {
    // The start runs on a thread of its own under the core lock; the account checks
    // the resolution awaits are driven to their end here.
    auto targets = net::run_to_end(clients::resolve_client_target(core, true, line_mode));
    // Returning here skips the assignment below, so a failed resolution leaves the seeded
    // connection in place.
    if (!targets) return std::unexpected(targets.error());
    *resolved = *targets;
    return gateway::ClientTargets{gateway_connection(targets->codex), gateway_connection(targets->claude)};
  };
  seams->write_trace_client_configs =
      [&core, resolved, routes = clients::ClaudeCodeRoutes(line_mode)](
          std::uint16_t port) -> std::expected<gateway::TakeoverRecord, std::string> {
    auto written = clients::write_trace_client_configs(core, port, resolved->codex, routes);
    if (!written) return std::unexpected(written.error());
    return gateway::TakeoverRecord{written->to_json(), written->codex_managed_flag, written->codex_official};
  };
  // The content handed on is the JSON form of the written client configs that the callback above
  // put into the takeover record.
  seams->apply_pending_provider_switch = [&core](const gateway::TakeoverRecord& takeover) {
    return clients::apply_pending_provider_switch(core, takeover.content);
  };
  // Fills further callbacks of the same object and replaces none of those set above. It has to
  // come before the move below, which leaves the local pointer null.
  add_client_takeover_seams(*seams, core, line_mode);
  input.seams = std::move(seams);

  return gateway::start_gateway(slot, std::move(input));
}

}  // namespace qv::app
