/*
 * Builds the running program, serves the core's operations as their subsystems, and takes the
 * program down again. App::open fills a set of steps, passes them to core::open_vorna, then adds
 * the client hooks to the opened core and moves the core and the trace store into the new App. The
 * overrides start and stop the gateway and work on the trace store, whose handle may be null. Both
 * closing methods end the sign-in server and the metadata service before they take the core lock;
 * under it they stop the gateway, finish blocking work and release the data folder.
 */
#include "app/app.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "accounts/subscription_stores.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/client_wiring.hpp"
#include "app/gateway_start.hpp"
#include "gateway/core_adapter.hpp"
#include "gateway/service_switching.hpp"
#include "app/operation_arms.hpp"
#include "app/subscription_wiring.hpp"
#include "catalog/retired_models.hpp"
#include "clients/claude_direct.hpp"
#include "clients/client_route_lookup.hpp"
#include "clients/client_targets.hpp"
#include "clients/recovery_ledger.hpp"
#include "core/client_rewrite_hooks.hpp"
#include "net/blocking_pool.hpp"
#include "operations/core_dispatcher.hpp"
#include "core/folders.hpp"
#include "core/language.hpp"
#include "core/settings.hpp"
#include "maintenance/update_download.hpp"
#include "maintenance/update_source.hpp"
#include "traces/codex_history.hpp"
#include "traces/dashboard_pages.hpp"
#include "traces/dashboard_api.hpp"
#include "traces/dashboard_server.hpp"
#include "traces/retention.hpp"
#include "traces/pricing.hpp"
#include "shell/fonts.hpp"
#include "traces/statistics.hpp"
#include "traces/store_summary.hpp"
#include "traces/trace_writer.hpp"

namespace qv::app {
namespace {

// The store of the trace folder the settings name, with their retention choices.
std::expected<traces::TraceStoreHandle, std::string> open_trace_store_for_core(const core::Vorna& core) {
  const std::uint64_t detail_limit = traces::detail_limit_from_gib(core::trace_detail_limit_gb(core.settings));
  auto store = traces::open_trace_store(core::traces_dir(core), detail_limit, core.settings.trace_auto_cleanup,
                                        core.data_root, core::interface_language(core.settings.language, core.isolated));
  if (!store) return std::unexpected(store.error());
  catalog::attach_retired_model_records(**store);
  {
    // The preferences are written under the store's own mutex. An empty theme setting leaves the
    // theme the store opened with.
    std::lock_guard lock((*store)->mutex);
    (*store)->usage_only_mode = core::trace_usage_only(core.settings);
    // The dashboard shows the application's own preferences.
    if (!core.settings.theme.empty()) (*store)->theme = core.settings.theme;
  }
  return store;
}

}  // namespace

std::expected<std::unique_ptr<App>, std::string> App::open(const std::filesystem::path& data_root,
                                                           const core::CommandLine& command_line) {
  // Filled from inside the open_trace_store step and moved into the App at the end. That step
  // holds a reference to this local, and the next one a reference to the command line, so neither
  // may be run after this call returns.
  traces::TraceStoreHandle trace_store;
  core::OpenSteps steps;
  steps.open_trace_store = [&trace_store](const core::Vorna& core) -> std::expected<void, std::string> {
    auto opened = open_trace_store_for_core(core);
    if (!opened) return std::unexpected(opened.error());
    trace_store = std::move(*opened);
    return {};
  };
  steps.load_subscription_stores = [&command_line](core::Vorna& core) -> std::expected<void, std::string> {
    auto stores = accounts::load_subscription_stores(core.data_root, core.isolated, command_line);
    if (!stores) return std::unexpected(stores.error());
    // The stores are wired before they go into the core, so its slot receives only stores that
    // have loaded and been wired.
    wire_subscription_stores(**stores, command_line.args());
    core.subscription_stores = std::move(*stores);
    return {};
  };
  // Read once and copied by value into the recovery steps, the client hooks and the operation
  // arms, so they all agree on the mode.
  const bool line_mode = runs_in_line_mode(command_line.args());
  steps.startup_recovery[core::RecoveryPlace::claude_path_ledger] =
      [](core::Vorna& core) -> std::expected<void, std::string> {
    // Only a failure counts here: the path itself is dropped, and a ledger that cannot be read
    // ends the step with its message.
    if (auto path = clients::read_claude_path_ledger(core); !path) return std::unexpected(path.error());
    return {};
  };
  steps.claude_settings_path = [](const core::Vorna& core) { return clients::claude_settings_path(core); };
  steps.startup_recovery[core::RecoveryPlace::unclean_gateway_stop] = [line_mode](core::Vorna& core) {
    return clients::recover_unclean_gateway_stop(core, clients::ClaudeCodeRoutes(line_mode));
  };
  add_client_recovery_steps(steps, line_mode);
  auto core = core::open_vorna(data_root, command_line, steps);
  if (!core) return std::unexpected(core.error());
  (*core)->with([&](core::Vorna& state) {
    // The hooks go in after the core has opened, so the recovery steps above cannot count on
    // finding them there.
    state.client_rewrites = make_client_rewrite_hooks(line_mode, command_line.args());
    state.client_inference = std::make_shared<const clients::ClientTargetInference>(line_mode);
    state.codex_session_history = traces::unify_codex_history;
  });
  auto updates = maintenance::update_source_for(command_line, data_root);
  if (!updates) return std::unexpected(updates.error());
  // No download of this process exists yet: a part file here is a previous run's.
  maintenance::sweep_stale_download_parts(data_root);
  // The constructor is private, which puts it out of std::make_unique's reach; hence the plain
  // `new`, owned at once by the pointer.
  auto app = std::unique_ptr<App>(new App(std::move(*core), std::move(trace_store), command_line.args()));
  add_operation_arms(app->registries_, line_mode, std::move(*updates), command_line);
  // Made from the registries that the line above has just filled, so the two calls must keep this
  // order.
  app->registries_.gateway_procedure = operations::make_gateway_procedure(app->registries_);
  return app;
}

std::filesystem::path App::data_root() const {
  // The path is copied out under the core lock, so the caller holds no reference into guarded
  // state.
  return core_->with([](const core::Vorna& state) { return state.data_root; });
}

std::string App::gateway_address() const {
  return core_->with([&](const core::Vorna& state) {
    auto port = core::running_gateway_port(state);
    return port ? "http://127.0.0.1:" + std::to_string(*port) : std::string();
  });
}

operations::OperationResult App::dispatch(std::string_view name, const boost::json::array& args) {
  // A context of its own lets this thread drive the operation to its end without another runtime.
  boost::asio::io_context runtime;
  auto answer = boost::asio::co_spawn(
      runtime, operations::dispatch_core_locked(registries_, core_, *this, std::string(name), args),
      boost::asio::use_future);
  // co_spawn only queues the coroutine; run() executes it here and returns once no work is left.
  // Waiting on the future before this call would block forever. An exception that leaves the
  // operation is rethrown by get().
  runtime.run();
  return answer.get();
}

void App::start_metadata_service(catalog::OnMetadataRefreshed on_refreshed) {
  // Only the handle is fetched under the core lock; the service is started after the callback has
  // returned.
  core::MetadataHandle service = core_->with([](const core::Vorna& state) { return state.metadata; });
  metadata_service_.start(std::move(service), core_, *this, std::move(on_refreshed));
}

void App::stop_native_auth_server() {
  // Makes the call harmless when no server was kept or it has already been stopped.
  if (!native_auth_) return;
  native_auth_->stop_and_remove_session();
  native_auth_.reset();
}

int App::close_after_line_requests(std::ostream& err) {
  stop_native_auth_server();
  // The service's tasks take the core lock themselves: they end before it is held here.
  metadata_service_.stop_and_join();
  return core_->with([&](core::Vorna& state) {
    // `true` forces the stop. On failure the answer is 1 and neither the blocking work nor the
    // folder lock is touched, but the sign-in server and the metadata service have already ended
    // by then.
    if (auto stopped = stop_gateway(state, true); !stopped) {
      err << stopped.error() << '\n';
      return 1;
    }
    // Blocking work is finished before the lock on the data folder is given up, so that work of
    // this run does not overlap with a next holder of the folder.
    net::finish_blocking_work();
    core::release_vorna_lock(state);
    return 0;
  });
}

int App::close_for_exit(std::ostream& err) {
  // A windowed run leaves its session file behind (the next start replaces it): a
  // reset planned by this run has stamped the file and expects it in place.
  native_auth_.reset();
  // Joined before the core lock is taken, because its tasks take that lock themselves and could
  // not end while this thread held it.
  metadata_service_.stop_and_join();
  return core_->with([&](core::Vorna& state) {
    if (auto stopped = stop_gateway(state, true); !stopped) err << stopped.error() << '\n';
    // App::stop_gateway keeps the record when the stop was refused. This exit goes on regardless,
    // so the record is dropped here as well.
    state.running_gateway.reset();
    net::finish_blocking_work();
    core::release_vorna_lock(state);
    return 0;
  });
}

void App::sync_service_switching(const core::Vorna& core) {
  gateway::GatewayRuntime* running = gateway::running_runtime(core);
  // With no gateway running, or one without a context, there is no live state to bring up to date.
  if (running == nullptr || !running->context) return;
  // One snapshot serves both the test and the update, so the two look at the same context even if
  // the runtime moves to another one in between.
  gateway::ContextSnapshot context = running->context->snapshot();
  if (context->switching) gateway::sync_service_switching_state(*context->switching, switching_settings_of(core));
}

std::expected<void, std::string> App::start_gateway(core::Vorna& core) {
  // A start that fails leaves nothing running: whatever it left in its slot goes here.
  std::shared_ptr<gateway::GatewayRuntime> slot;
  const bool line_mode = runs_in_line_mode(process_args_);
  // On failure the core's running_gateway has not been touched; the local slot is destroyed on
  // return.
  if (auto started = start_gateway_for_core(core, trace_store_, slot, line_mode); !started) return started;
  gateway::GatewayRepointing repointing;
  // Both callbacks are kept in the gateway record beyond this call, so the mode is captured by
  // value and neither refers to this object.
  repointing.point_at_settings = [line_mode](const core::Vorna& state, gateway::GatewayRuntime& running) {
    return point_gateway_at_core(state, running, line_mode);
  };
  repointing.refresh_routes = [](const core::Vorna& state, gateway::GatewayRuntime& running) {
    refresh_gateway_routes_for_core(state, running);
  };
  // The record is published only after the start has succeeded, and it takes over the runtime from
  // the local slot.
  core.running_gateway = std::make_shared<gateway::CoreGatewayRecord>(std::move(slot), std::move(repointing));
  // The start may have adopted an index that differs from the one the store opened with.
  traces::rebuild_statistics_at_gateway_start(trace_store_);
  return {};
}

std::expected<void, std::string> App::stop_gateway(core::Vorna& core, bool force) {
  // The cast gives null for an empty slot and for a record of another type alike. Either way the
  // slot is cleared and the stop counts as done, so stopping twice is no error.
  auto* record = dynamic_cast<gateway::CoreGatewayRecord*>(core.running_gateway.get());
  if (record == nullptr) {
    core.running_gateway.reset();
    return {};
  }
  auto stopped = gateway::stop_gateway(record->runtime(), force);
  // A stop that got past putting the clients back has ended the gateway, even when
  // a later step of it failed; a refused one leaves it running.
  if (!record->runtime()) core.running_gateway.reset();
  return stopped;
}

bool App::line_mode() const { return runs_in_line_mode(process_args_); }

std::expected<std::string, std::string> App::dashboard_url(core::Vorna& core) {
  traces::DashboardOptions options;
  // The dashboard serves the windows' own font table under the same names.
  options.shell.find_embedded_font = [](std::string_view path) -> std::optional<std::string> {
    auto font = shell::find_embedded_font(path);
    // The font is returned as a string of its own, and an unknown path as an empty optional.
    return font ? std::optional<std::string>(*font) : std::nullopt;
  };
  options.shell.open_in_explorer = [](const std::filesystem::path& folder) {
    return traces::open_folder_with_desktop(folder);
  };
  options.shell.process_args = process_args_;
  return traces::open_trace_dashboard(core, trace_store_, options);
}

std::expected<void, std::string> App::show_dashboard_theme(const std::string& theme) {
  // Having no open store is not an error: there is no dashboard state to change, and the call
  // succeeds.
  if (!trace_store_) return {};
  std::lock_guard lock(trace_store_->mutex);
  traces::set_dashboard_theme(*trace_store_, theme);
  return {};
}

std::expected<void, std::string> App::show_dashboard_language(const std::string& language) {
  if (!trace_store_) return {};
  std::lock_guard lock(trace_store_->mutex);
  traces::set_dashboard_language(*trace_store_, language);
  return {};
}

std::optional<boost::json::value> App::trace_usage_statistics() {
  if (!trace_store_) return std::nullopt;
  // What the gateway has handed to the writer counts as recorded: the figures include
  // it. index.json follows at the writer's own pace, not at every poll of the page.
  {
    // The lock covers only the drain. It is released before the statistics are computed, since
    // that call receives the store's handle rather than a store already locked.
    std::lock_guard lock(trace_store_->mutex);
    (void)traces::drain_trace_queue(*trace_store_, false);
  }
  return boost::json::value(traces::trace_usage_statistics(trace_store_));
}

void App::reload_reference_prices() {
  if (!trace_store_) return;
  std::lock_guard lock(trace_store_->mutex);
  traces::reload_reference_price_table(*trace_store_);
}

std::expected<boost::json::value, std::string> App::trace_resources() {
  // Without a store the base class gives the answer.
  if (!trace_store_) return core::Subsystems::trace_resources();
  traces::TraceStore& store = *trace_store_;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t sessions = 0;
  {
    // The locks nest in a fixed order: the store's mutex first, then the page cache's, which is
    // released again before the answer path's is taken. Code that holds two of them together must
    // take them in this order, or two threads can block each other.
    std::lock_guard store_lock(store.mutex);
    if (store.page_cache) {
      std::lock_guard cache_lock(store.page_cache->mutex);
      files = store.page_cache->entries.size();
      // Adds up the sizes of the cached entries: two entries of 300 and 500 bytes give 2 files and
      // 800 bytes.
      for (const auto& [path, entry] : store.page_cache->entries) bytes += entry.bytes;
    }
    std::lock_guard answer_lock(store.answer_path_mutex);
    sessions = store.active_sessions.size();
  }
  // The receivers and the busy flag are read after the locks are gone, so they may be slightly
  // newer than the counts beside them.
  return boost::json::value(boost::json::object{{"eventReceivers", store.events.receivers()},
                                                {"pageCacheFiles", files},
                                                {"pageCacheBytes", bytes},
                                                {"recordingSessions", sessions},
                                                {"historyRunning", store.statistics_busy.load()}});
}

core::SnapshotInputs App::snapshot_inputs() {
  core::SnapshotInputs inputs;
  inputs.route_requires_gateway = [](const core::Vorna& core, const core::Provider& connection,
                                     std::string_view client) {
    return clients::route_requires_gateway(core, connection, client);
  };
  inputs.claude_settings_path = [](const core::Vorna& core) { return clients::claude_settings_path(core); };
  // With no store open, the trace figures keep the defaults of SnapshotInputs.
  if (trace_store_) {
    // Taken before the lock below, so the revision can already be newer than these figures when a
    // rebuild is applied in between.
    const traces::TraceStoreSummary summary = traces::trace_store_summary(trace_store_);
    {
      // The history revision moves each time a rebuild of the statistics is applied,
      // which tells the interface to read the statistics again.
      std::lock_guard lock(trace_store_->mutex);
      inputs.traces.history_revision = trace_store_->statistics_revision;
    }
    inputs.traces.sessions = summary.sessions;
    inputs.traces.traces = summary.traces;
    inputs.traces.storage_bytes = summary.storage_bytes;
    inputs.traces.storage_notice = summary.storage_notice;
    inputs.traces.last_error = summary.last_error;
  }
  return inputs;
}

}  // namespace qv::app
