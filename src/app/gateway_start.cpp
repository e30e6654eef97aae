#include "app/gateway_start.hpp"

#include <utility>

#include "core/client_routes.hpp"
#include "core/folders.hpp"
#include "core/json_access.hpp"
#include "core/settings.hpp"
#include "gateway/original_upstream.hpp"
#include "gateway/lifecycle.hpp"

namespace qv::app {
namespace {

gateway::GatewayConnection gateway_connection(const core::Provider& provider) {
  return gateway::GatewayConnection{core::serialize_provider(provider), provider.official, provider.oauth};
}

std::optional<gateway::GatewayConnection> gateway_connection(const std::optional<core::Provider>& provider) {
  if (!provider) return std::nullopt;
  return gateway_connection(*provider);
}

}  // namespace

gateway::Done start_gateway_for_core(const core::Vorna& core, const traces::TraceStoreHandle& trace_store,
                                     std::shared_ptr<gateway::GatewayRuntime>& slot) {
  gateway::GatewayStartInput input;
  input.data_folder = core.data_root;
  input.codex_home = core::codex_home(core.data_root, core.isolated);
  input.logs_folder = core::logs_dir(core.data_root, core.settings.log_root);
  input.trace_folder = core::traces_dir(core.data_root, core.settings.trace_root);
  input.isolated = core.isolated;
  input.startup_recovery_error = core.startup_recovery_error;
  for (const auto& [client, provider] : core::client_routes(core)) {
    input.client_routes.emplace(client, gateway_connection(provider));
  }
  for (const auto& connection : core.settings.connections) {
    if (!connection.bearer_token.empty()) input.connection_bearer_tokens.push_back(connection.bearer_token);
  }
  input.request_sequence = core.request_sequence;
  input.trace_store = trace_store;
  input.client_targets = gateway::ClientTargets{gateway_connection(core::selected_codex_connection(core)),
                                                gateway_connection(core::find_client_route(core, "claude"))};

  // Everything the gateway does not serve itself goes to each client's own service.
  gateway::OriginalUpstreamSources sources;
  sources.data_folder = core.data_root;
  sources.codex_home = input.codex_home;
  sources.claude_home = core::claude_home(core);
  sources.unify_session_history = core::is_true(core::member(core.settings.codex_enhancements, "unifySessionHistory"));
  sources.codex_connection_selected = input.client_targets.codex.has_value();
  sources.client_routes = input.client_routes;
  input.original_upstream_sources = std::move(sources);
  // Account routing and client wiring are not part of this build: requests go
  // straight to their route's connection and no client file is changed.
  input.seams = std::make_shared<gateway::GatewaySeams>();

  return gateway::start_gateway(slot, std::move(input));
}

}  // namespace qv::app
