#pragma once

// The shared, read-mostly record every gateway request handler receives, what the
// program hands to the start, and the small interface through which the folders
// above the gateway (account routing, client wiring) take part in it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gateway/gateway_connection.hpp"
#include "gateway/http_message.hpp"
#include "gateway/request_activity.hpp"
#include "gateway/server.hpp"
#include "gateway/shutdown_watch.hpp"
#include "gateway/original_upstream.hpp"
#include "traces/trace_store.hpp"

namespace qv::net {
class HttpClient;
}

namespace qv::gateway {

// What pointing Codex and Claude Code at the gateway changed (the content of
// gateway-recovery.json); the stop hands it back to the restore.
struct TakeoverRecord {
  boost::json::value content;
  bool codex_managed = false;
  bool codex_official = false;
};

struct ClientTargets {
  std::optional<GatewayConnection> codex;
  std::optional<GatewayConnection> claude;
};

// Service-switching state: the runtime file, the configuration synced from the
// settings and the runtime document {selected, affinity, blocked}.
struct SwitchingState {
  std::filesystem::path runtime_file;
  std::mutex mutex;
  boost::json::value configuration;  // guarded by mutex
  boost::json::value runtime;        // guarded by mutex
};

struct GatewaySeams;
struct SharedGatewayContext;
struct GatewayContext;

// A request sees the context as it was when the request arrived: an immutable
// snapshot shared by pointer, replaced as a whole when the routes change.
using ContextSnapshot = std::shared_ptr<const GatewayContext>;

struct GatewayContext {
  std::shared_ptr<SwitchingState> switching;
  std::vector<std::string> connection_bearer_tokens;
  std::filesystem::path data_folder;
  std::filesystem::path codex_home;
  std::optional<GatewayConnection> codex_connection;
  std::optional<GatewayConnection> claude_connection;
  std::optional<std::string> service_switch_model;
  std::shared_ptr<RequestActivity> activity;
  std::filesystem::path logs_folder;
  std::shared_ptr<std::mutex> logs_mutex;
  std::shared_ptr<std::atomic<std::uint64_t>> request_sequence;
  // One client for every model request, so that upstream connections (and their
  // TLS sessions) are reused instead of opened anew per request. Null: each
  // request makes its own.
  LaneClients upstream_client;
  // The same for requests passed through to a client's own service, which have no
  // read time limit; null: each forwarded request makes its own.
  LaneClients forward_client;
  // The open trace store; null when the program runs without one.
  traces::TraceStoreHandle trace_store;
  std::shared_ptr<ShutdownWatch> shutdown;
  boost::json::object original_upstreams;
  std::map<std::string, GatewayConnection> client_routes;
  std::uint16_t port = 0;
  std::shared_ptr<const GatewaySeams> seams;
  // The live context, for tasks that outlive their request and must see later
  // changes (a Responses WebSocket session).
  std::weak_ptr<SharedGatewayContext> shared;
  // Tests observe pass-through traffic here instead of at a real original service.
  std::function<net::Awaitable<GatewayAnswer>(GatewayRequest, ContextSnapshot)> forward_for_test;
};

// The live context: readers take the current snapshot, a change swaps in a new one.
struct SharedGatewayContext {
  ContextSnapshot snapshot() const {
    std::lock_guard guard(mutex_);
    return current_;
  }
  // Builds the next snapshot from a copy of the current one.
  template <typename Change>
  void update(Change&& change) {
    std::lock_guard guard(mutex_);
    auto next = std::make_shared<GatewayContext>(*current_);
    change(*next);
    current_ = std::move(next);
  }

 private:
  mutable std::mutex mutex_;
  ContextSnapshot current_ = std::make_shared<const GatewayContext>();  // guarded by mutex_
};

using Done = std::expected<void, std::string>;
using RequestSeam = std::function<net::Awaitable<GatewayAnswer>(GatewayRequest, ContextSnapshot)>;

// What the gateway asks of the folders above it (account routing, client wiring).
// The program fills these at start-up; an empty member is a subsystem this build
// does not have, and the gateway then does what it does without it.
struct GatewaySeams {
  // Service switching and account routing in front of the per-request handler;
  // given every model request whose body is decoded. Unset: the request goes
  // straight to its route's connection.
  RequestSeam switch_service_request;
  // The model a Claude Desktop entry's alias stands for. Unset: the model unchanged.
  std::function<std::string(const std::filesystem::path& data_folder, const GatewayConnection& connection,
                            std::string_view model, bool desktop_entry)>
      resolve_desktop_model_alias;
  // The client wiring of the start and the stop. Unset: no client file changes.
  std::function<std::expected<TakeoverRecord, std::string>(std::uint16_t port)> write_trace_client_configs;
  std::function<Done(std::uint16_t port)> take_over_client;
  std::function<Done(bool running, std::uint16_t port)> apply_claude_desktop_profile;
  std::function<Done()> apply_recovery_evidence;
  std::function<Done(const TakeoverRecord& takeover)> apply_pending_provider_switch;
  std::function<Done()> sync_copilot_direct_routes;
};

// What the program hands to the start.
struct GatewayStartInput {
  std::filesystem::path data_folder;
  std::filesystem::path codex_home;
  std::filesystem::path logs_folder;
  std::filesystem::path trace_folder;
  bool isolated = false;  // binds any free port instead of 45233
  std::optional<std::string> startup_recovery_error;
  ClientTargets client_targets;  // the Codex and Claude Code connections
  std::map<std::string, GatewayConnection> client_routes;
  std::vector<std::string> connection_bearer_tokens;
  // Where each client's own service is read from; absent: nothing is passed through.
  std::optional<OriginalUpstreamSources> original_upstream_sources;
  traces::TraceStoreHandle trace_store;
  std::shared_ptr<std::atomic<std::uint64_t>> request_sequence;
  std::shared_ptr<const GatewaySeams> seams;
  // Tests observe pass-through traffic here instead of at a real original service.
  std::function<net::Awaitable<GatewayAnswer>(GatewayRequest, ContextSnapshot)> forward_for_test;
  // Network threads, each serving its own connections with its own upstream
  // clients. More than two gained nothing measurable: storing the traces is the
  // narrower part then.
  unsigned io_threads = 2;
  std::chrono::milliseconds server_stop_wait{15000};
};

}  // namespace qv::gateway
