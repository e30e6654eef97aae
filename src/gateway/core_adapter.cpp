#include "gateway/core_adapter.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "core/client_routes.hpp"
#include "core/folders.hpp"
#include "core/gateway_control.hpp"
#include "core/json_access.hpp"
#include "core/settings.hpp"
#include "core/vorna.hpp"
#include "gateway/lifecycle.hpp"
#include "gateway/passthrough.hpp"
#include "gateway/trace_store_wiring.hpp"
#include "gateway/upstream_road.hpp"
#include "traces/retention.hpp"
#include "traces/statistics.hpp"
#include "traces/trace_store.hpp"

namespace qv::gateway {

namespace {

GatewayConnection gateway_connection(const core::Provider& provider) {
  return GatewayConnection{core::serialize_provider(provider), provider.official, provider.oauth};
}

std::optional<GatewayConnection> gateway_connection(const std::optional<core::Provider>& provider) {
  if (!provider) return std::nullopt;
  return gateway_connection(*provider);
}

// Opens the store of the trace folder and leaves the core its handle, the
// statistics of the line mode and the figures of the state snapshot.
std::expected<void, std::string> open_trace_store_for_core(core::Vorna& core) {
  const std::uint64_t detail_limit = traces::detail_limit_from_gib(core::trace_detail_limit_gb(core.settings));
  auto store = traces::open_trace_store(core::traces_dir(core), detail_limit, core.settings.trace_auto_cleanup,
                                        core.data_root, core.settings.language.value_or(""));
  if (!store) return std::unexpected(store.error());
  traces::TraceStoreHandle handle = std::move(*store);
  {
    std::lock_guard lock(handle->mutex);
    handle->usage_only_mode = core::trace_usage_only(core.settings);
  }
  core.trace_store = handle;
  std::weak_ptr<traces::TraceStore> weak = handle;
  core.trace_usage_statistics = [weak]() -> boost::json::value {
    auto store = weak.lock();
    if (!store) return boost::json::object{};
    return traces::trace_usage_statistics(store);
  };
  core.trace_store_summary = [weak]() -> core::TraceStoreSummary {
    core::TraceStoreSummary summary;
    auto store = weak.lock();
    if (!store) return summary;
    std::filesystem::path root;
    {
      std::lock_guard lock(store->mutex);
      root = store->trace_root;
      if (const auto* index = store->index.if_object()) {
        if (const auto* sessions = index->if_contains("sessions"); sessions && sessions->is_array()) {
          summary.sessions = sessions->get_array().size();
          for (const auto& session : sessions->get_array()) {
            const auto* object = session.if_object();
            const auto* count = object ? object->if_contains("traceCount") : nullptr;
            if (count && count->is_uint64()) summary.traces += count->get_uint64();
            if (count && count->is_int64() && count->get_int64() > 0) {
              summary.traces += static_cast<std::uint64_t>(count->get_int64());
            }
          }
        }
      }
      summary.storage_notice = store->retention_notice;
      summary.last_error = store->blocking_error;
    }
    // The folder walk runs without the store lock.
    summary.storage_bytes = traces::trace_root_size(root);
    return summary;
  };
  return {};
}

}  // namespace

std::expected<void, std::string> start_gateway_for_core(core::Vorna& core) {
  if (core.gateway) return {};
  GatewayStartInput input;
  input.data_folder = core.data_root;
  input.codex_home = core::codex_home(core.data_root, core.isolated);
  input.logs_folder = core::logs_dir(core.data_root, core.settings.log_root);
  input.trace_folder = core::traces_dir(core.data_root, core.settings.trace_root);
  input.isolated = core.isolated;
  input.startup_recovery_error = core.startup_recovery_error;
  input.settings = core::serialize_settings(core.settings);
  for (const auto& [client, provider] : core::client_routes(core)) {
    input.client_routes.emplace(client, gateway_connection(provider));
  }
  for (const auto& connection : core.settings.connections) {
    if (!connection.bearer_token.empty()) input.connection_bearer_tokens.push_back(connection.bearer_token);
  }
  input.request_sequence = core.request_sequence;
  input.trace_store = core.trace_store;

  auto seams = std::make_shared<GatewaySeams>();
  ClientTargets targets{gateway_connection(core::selected_codex_connection(core)),
                        gateway_connection(core::find_client_route(core, "claude"))};
  seams->resolve_client_target = [targets]() -> std::expected<ClientTargets, std::string> { return targets; };
  install_trace_store_seams(*seams, std::static_pointer_cast<traces::TraceStore>(core.trace_store));
  install_road_seams(*seams, core.data_root);

  // Everything the gateway does not serve itself goes to each client's own service.
  OriginalUpstreamSources sources;
  sources.data_folder = core.data_root;
  sources.codex_home = input.codex_home;
  sources.claude_home = core::claude_home(core);
  sources.unify_session_history = core::is_true(core::member(core.settings.codex_enhancements, "unifySessionHistory"));
  sources.codex_connection_selected = targets.codex.has_value();
  sources.client_routes = input.client_routes;
  register_passthrough_seams(*seams, [sources] { return sources; });
  input.seams = seams;

  auto holder = std::make_shared<std::shared_ptr<GatewayRuntime>>();
  if (auto started = start_gateway(*holder, std::move(input)); !started) return started;

  const GatewayStatus status = gateway_status(holder->get());
  core::GatewayRuntime record;
  record.port = status.port;
  record.claude_taken_over = status.claude_taken_over;
  record.codex_managed = status.codex_taken_over;
  record.active_request_count = [holder] { return gateway_status(holder->get()).active_requests; };
  record.waiting_tool_count = [holder] { return gateway_status(holder->get()).waiting_tools; };
  record.stop_forced = [holder] { return stop_gateway_forced(*holder); };
  record.stop = [holder](bool force) { return stop_gateway(*holder, force); };
  core.gateway = std::move(record);
  return {};
}

void register_gateway_with_core() {
  core::register_gateway_start(start_gateway_for_core);
  core::core_open_steps().open_trace_store = open_trace_store_for_core;
}

}  // namespace qv::gateway
