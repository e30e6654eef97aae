/*
 * Brings the gateway up and takes it down as one sequence each, with the caller's slot as the
 * record of whether it runs. The start gathers what can fail early, claims the trace writer lease,
 * listens, fills the shared context, serves, and only then lets the hooks in GatewaySeams point
 * clients at the port. The stop goes the other way: it restores the clients while the server still
 * answers, then ends the server and gives the lease back. Until the slot is filled the start
 * cleans up after itself; from then on cleaning up is the stop's work.
 */
#include "gateway/lifecycle.hpp"

#include "gateway/continuation_store.hpp"
#include "gateway/upstream_road.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/core.h>

#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "gateway/dispatch.hpp"
#include "gateway/messages.hpp"
#include "gateway/passthrough.hpp"
#include "gateway/server.hpp"
#include "gateway/service_switching.hpp"
#include "gateway/trace_store_wiring.hpp"

namespace qv::gateway {

namespace json = boost::json;

// Defined here because the header only forward-declares GatewayServer, and destroying the
// unique_ptr to it needs the full type.
GatewayRuntime::GatewayRuntime() = default;
GatewayRuntime::~GatewayRuntime() {
  // The shared upstream client posts its last work to the server's threads, so it
  // goes before the server does, also when nobody stopped the gateway.
  if (context) {
    // Members go in reverse order, so the server would be destroyed before `context`, and the
    // server's request handler shares the context too. Hence the clients are reset by hand. After
    // a normal stop they are already gone, and a moved-from runtime has no context.
    context->update([](GatewayContext& live) {
      live.upstream_client.reset();
      live.forward_client.reset();
    });
  }
}
GatewayRuntime::GatewayRuntime(GatewayRuntime&&) noexcept = default;
GatewayRuntime& GatewayRuntime::operator=(GatewayRuntime&&) noexcept = default;

// The outer result tells a failed read, the inner one an absent file. A damaged index is an error
// rather than an empty one, so start_gateway refuses instead of adopting an empty session list in
// its place.
std::expected<TraceIndexRead, std::string> read_trace_index(const std::filesystem::path& trace_folder) {
  auto read = core::read_regular_file(trace_folder / "index.json", core::kCap64MiB);
  if (!read) return std::unexpected(read.error());
  if (!*read) return TraceIndexRead{json::object{{"version", 1}, {"sessions", json::array()}}, std::string()};
  auto parsed = core::parse_json(**read);
  if (!parsed) return std::unexpected(std::string(msg::kTraceIndexCorrupt));
  const json::object* object = parsed->if_object();
  const json::value* sessions = object ? object->if_contains("sessions") : nullptr;
  if (sessions == nullptr || !sessions->is_array()) return std::unexpected(std::string(msg::kTraceIndexInvalid));
  return TraceIndexRead{std::move(*parsed), std::move(**read)};
}

namespace {

// Releases the trace writer lease unless the start completed.
class LeaseRelease {
 public:
  // Starts unarmed: before the store has adopted the lease there is nothing to give back through
  // it.
  explicit LeaseRelease(traces::TraceStoreHandle store) : store_(std::move(store)) {}
  ~LeaseRelease() {
    if (armed_) give_back_trace_writer_lease(store_);
  }
  LeaseRelease(const LeaseRelease&) = delete;
  LeaseRelease& operator=(const LeaseRelease&) = delete;
  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }

 private:
  traces::TraceStoreHandle store_;
  bool armed_ = false;
};

}  // namespace

Done start_gateway(std::shared_ptr<GatewayRuntime>& slot, GatewayStartInput input) {
  if (input.startup_recovery_error) return std::unexpected(*input.startup_recovery_error);
  // A start on a running gateway succeeds and ignores its input, though a recovery error is
  // reported even then.
  if (slot) return {};
  std::shared_ptr<const GatewaySeams> seams = input.seams ? input.seams : std::make_shared<GatewaySeams>();

  json::object original_upstreams;
  if (input.original_upstream_sources) original_upstreams = collect_original_upstreams(*input.original_upstream_sources);
  if (seams->resolve_client_target) {
    auto targets = seams->resolve_client_target();
    if (!targets) return std::unexpected(targets.error());
    input.client_targets = std::move(*targets);
  }

  // Declared before the server, so on a failed start the lease is given back after the local
  // server object is destroyed.
  LeaseRelease release(input.trace_store);
  {
    auto lease = claim_trace_writer_lease(input.trace_store);
    if (!lease) return std::unexpected(lease.error());
    auto index = read_trace_index(input.trace_folder);
    if (!index) return std::unexpected(index.error());  // the new lease is dropped here
    adopt_trace_index(input.trace_store, std::move(*lease), std::move(index->index), std::move(index->bytes));
    // Armed only once the lease has been adopted; until then leaving this block drops it.
    release.arm();
  }

  // Loaded before the first request can arrive, and off the network threads.
  auto model_caches = std::make_unique<catalog::ModelCacheWatch>(input.data_folder);

  // An isolated gateway asks for port 0, for which the system picks a free port. The real number
  // is therefore read back from the server, and everything later uses that one.
  std::uint16_t requested = input.isolated ? 0 : kGatewayPort;
  // Half the hardware threads, held between 2 and 4: 6 give 3, 16 give 4, and an unknown count,
  // reported as 0, gives 2.
  const unsigned io_threads =
      input.io_threads != 0 ? input.io_threads : std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
  auto server = GatewayServer::listen(requested, io_threads);
  if (!server) {
    if (server.error().bound) return std::unexpected(server.error().system_text);
    return std::unexpected(fmt::format(fmt::runtime(msg::kPortUnavailable), requested, server.error().system_text));
  }
  std::uint16_t port = (*server)->port();

  auto watch = std::make_shared<ShutdownWatch>();
  auto activity = std::make_shared<RequestActivity>();

  auto switching = std::make_shared<SwitchingState>();
  switching->runtime_file = input.data_folder / "service-switching-runtime.json";
  switching->runtime = read_switching_runtime(switching->runtime_file);
  sync_service_switching_state(*switching, input.switching_settings);

  auto shared = std::make_shared<SharedGatewayContext>();
  // Filled completely before run, since a request may arrive as soon as the server serves. Fields
  // moved out of `input` here must not be read further down; the folders and the trace store are
  // copied because they are needed again.
  shared->update([&](GatewayContext& context) {
    context.switching = switching;
    context.connection_bearer_tokens = std::move(input.connection_bearer_tokens);
    context.data_folder = input.data_folder;
    context.codex_home = input.codex_home;
    context.codex_connection = std::move(input.client_targets.codex);
    context.claude_connection = std::move(input.client_targets.claude);
    context.activity = activity;
    context.logs_folder = input.logs_folder;
    context.logs_mutex = std::make_shared<std::mutex>();
    // A counter passed in goes on from where it stands; otherwise numbering begins at 0.
    context.request_sequence =
        input.request_sequence ? input.request_sequence : std::make_shared<std::atomic<std::uint64_t>>(0);
    context.trace_store = input.trace_store;
    context.shutdown = watch;
    context.original_upstreams = std::move(original_upstreams);
    context.client_routes = std::move(input.client_routes);
    context.port = port;
    context.seams = seams;
    context.shared = shared;
    context.upstream_client = (*server)->make_http_clients(upstream_client_options());
    context.forward_client = (*server)->make_http_clients(forward_client_options());
    context.forward_for_test = std::move(input.forward_for_test);
  });

  (*server)->run([shared](GatewayRequest request) { return dispatch_gateway_request(shared, std::move(request)); });

  // Stays at its defaults when no hook writes client configurations.
  TakeoverRecord takeover;
  if (seams->write_trace_client_configs) {
    auto written = seams->write_trace_client_configs(port);
    if (!written) {
      (*server)->signal_shutdown();
      (*server)->abort();
      return std::unexpected(written.error());
    }
    takeover = std::move(*written);
  }

  // Comes after the last step that fails without a stop, so the early returns above have no active
  // mark to undo.
  set_trace_gateway_active(input.trace_store, true, (*server)->thread_cache_giver());

  auto runtime = std::make_unique<GatewayRuntime>();
  // Both flags are copied before `takeover` is moved into the runtime.
  runtime->codex_managed = takeover.codex_managed;
  runtime->codex_official = takeover.codex_official;
  runtime->takeover = std::move(takeover);
  runtime->activity = activity;
  runtime->context = shared;
  runtime->server = std::move(*server);
  runtime->shutdown_watch = std::make_unique<ShutdownSender>(watch);
  runtime->port = port;
  runtime->seams = seams;
  runtime->trace_store = input.trace_store;
  runtime->model_caches = std::move(model_caches);
  runtime->data_folder = input.data_folder;
  runtime->server_stop_wait = input.server_stop_wait;
  // Filled before the client is taken over, because a failed takeover is undone by the ordinary
  // stop, which works on the slot.
  slot = std::move(runtime);
  release.disarm();  // the stop releases the lease from here on

  if (seams->take_over_client) {
    auto taken = seams->take_over_client(port);
    if (!taken) {
      auto stopped = stop_gateway_forced(slot);
      // The slot may be full or empty after this double failure: a stop that failed to restore the
      // clients keeps the gateway running, while one that failed in its last steps has already
      // ended it.
      if (!stopped) return std::unexpected(fmt::format(fmt::runtime(msg::kTakeoverAndStopFailed), taken.error(), stopped.error()));
      return std::unexpected(taken.error());
    }
  }

  if (seams->apply_claude_desktop_profile) {
    auto applied = seams->apply_claude_desktop_profile(true, port);
    // Only printed: the gateway is usable without this profile, so the start still succeeds.
    if (!applied) std::fputs((fmt::format(fmt::runtime(msg::kDesktopRefreshFailed), applied.error()) + "\n").c_str(), stderr);
  }
  return {};
}

// An error has two meanings. Before the slot is emptied it is a refusal and the gateway goes on
// running; after that the gateway is down and the error only reports a cleanup step that failed.
Done stop_gateway(std::shared_ptr<GatewayRuntime>& slot, bool force) {
  if (!slot) return {};
  GatewayRuntime& running = *slot;
  const GatewaySeams& seams = *running.seams;
  {
    // Counting and setting `stopping` share one lock, so no request that registers under this
    // mutex can slip in between.
    std::lock_guard lock(running.activity->mutex);
    if (!force) {
      if (running.activity->active > 0) {
        return std::unexpected(fmt::format(fmt::runtime(msg::kActiveReplies), running.activity->active));
      }
      // No active answer is not enough: one waiting tool also refuses an unforced stop.
      std::uint64_t waiting = count_waiting_tools(running.activity->waits, running.activity->overflow);
      if (waiting > 0) return std::unexpected(fmt::format(fmt::runtime(msg::kWaitingTools), waiting));
    }
    running.activity->stopping = true;
  }

  // Runs without the lock and while the server still serves. The provider switch is tried only
  // when the recovery step succeeded.
  Done restored = seams.apply_recovery_evidence ? seams.apply_recovery_evidence() : Done();
  if (restored && seams.apply_pending_provider_switch) restored = seams.apply_pending_provider_switch(running.takeover);
  if (!restored) {
    std::lock_guard lock(running.activity->mutex);
    // Lets requests in again, since the gateway stays up.
    running.activity->stopping = false;
    return std::unexpected(fmt::format(fmt::runtime(msg::kRestoreIncomplete), restored.error()));
  }

  // Moving the pointer empties the slot but keeps the object, so the references `running` and
  // `seams` stay valid to the end.
  std::shared_ptr<GatewayRuntime> stopped = std::move(slot);
  std::shared_ptr<const GatewaySeams> keep = stopped->seams;

  set_trace_gateway_active(stopped->trace_store, false);

  // The relays are told first, so that they can end within the bounded wait below.
  stopped->shutdown_watch->send();
  stopped->server->signal_shutdown();
  // Connections still open when the time is up are cut.
  (void)stopped->server->wait_finished(stopped->server_stop_wait);
  // The client must go while the server's threads still run its strand.
  stopped->context->update([](GatewayContext& live) {
    live.upstream_client.reset();
    live.forward_client.reset();
  });
  // Runs whether or not the wait ran out.
  stopped->server->abort();
  // Answers already sent may still have their turns being published, and those
  // finish the answers' trace records: the records go in before the writer stops.
  wait_for_every_turn();

  give_back_trace_writer_lease(stopped->trace_store);

  // Every restore step runs; the first failure is the one reported.
  std::optional<std::string> first_error;
  std::error_code removal;
  // A file that does not exist is no error here; only a failed removal sets `removal`.
  std::filesystem::remove(stopped->data_folder / "gateway-recovery.json", removal);
  if (removal) first_error = removal.message();
  if (seams.apply_claude_desktop_profile) {
    auto desktop = seams.apply_claude_desktop_profile(false, stopped->port);
    if (!desktop && !first_error) first_error = desktop.error();
  }
  if (seams.sync_copilot_direct_routes) {
    auto copilot = seams.sync_copilot_direct_routes();
    if (!copilot && !first_error) first_error = copilot.error();
  }
  if (first_error) return std::unexpected(*first_error);
  return {};
}

Done stop_gateway_forced(std::shared_ptr<GatewayRuntime>& slot) { return stop_gateway(slot, true); }

}  // namespace qv::gateway

namespace qv::gateway {

// A null `running` gives the defaults of a stopped gateway. The two counts come from separate
// calls, so they may belong to slightly different moments.
GatewayStatus gateway_status(const GatewayRuntime* running) {
  GatewayStatus status;
  if (running == nullptr) return status;
  status.running = true;
  status.port = running->port;
  status.active_requests = active_request_count(*running->activity);
  status.waiting_tools = waiting_tool_count(*running->activity);
  status.codex_taken_over = running->codex_managed;
  // The path is recorded even when Claude Code was left out; its texts say it was taken over.
  status.claude_taken_over = core::as_array(core::member(running->takeover.content, "claude")) != nullptr;
  status.local_base_url = "http://127.0.0.1:" + std::to_string(running->port);
  return status;
}

}  // namespace qv::gateway
