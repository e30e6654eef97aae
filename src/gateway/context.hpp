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
#include "gateway/switching_state.hpp"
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

// The subscription accounts as the gateway reaches them: the accounts folder sits
// above the gateway and fills this at start-up. Every member is safe to call from
// several requests at once.
class SubscriptionAccess {
 public:
  virtual ~SubscriptionAccess() = default;
  // The per-account road of a request: account choice with failover for a
  // subscription connection, the per-request handler for any other connection.
  virtual net::Awaitable<GatewayAnswer> route_subscription_request(GatewayRequest request, ContextSnapshot context) = 0;
  // The account's current access token and its upstream base address.
  virtual net::Awaitable<std::expected<std::string, std::string>> access_token(std::string account_id) = 0;
  virtual net::Awaitable<std::expected<std::string, std::string>> upstream_base(std::string account_id) = 0;
  // The platform's headers to send with `token`.
  virtual net::Awaitable<std::expected<HeaderList, std::string>> request_headers(std::string account_id,
                                                                                 std::string token) = 0;
  // Whether every account that may serve the subscription of `account_id` is
  // cooling down for used-up quota, by a fresh accounts view.
  virtual net::Awaitable<bool> all_accounts_exhausted(std::string account_id) = 0;
  // Whether an upstream error answer or stream event means used-up quota.
  virtual bool is_quota_exhausted(unsigned status, std::string_view body) const = 0;
  // Adds a notice for the user to the routing notices.
  virtual void add_notice(std::string message) = 0;

  // Cursor accounts, whose turns run through Cursor's agent service. Their
  // configuration call's answer (GetServerConfig) made with `token`, the
  // account's AvailableModels answer, and the gateway's model list from it.
  virtual net::Awaitable<std::expected<boost::json::value, std::string>> cursor_server_config(std::string account_id,
                                                                                               std::string token);
  virtual net::Awaitable<std::expected<boost::json::value, std::string>> cursor_available_models(std::string account_id);
  virtual net::Awaitable<std::expected<boost::json::object, std::string>> cursor_model_list(std::string account_id);
  // Whether the Cursor services are the isolated verification's local test
  // service, which then also stands in for the agent service.
  virtual bool cursor_test_mode() const { return false; }
};

using RequestSeam = std::function<net::Awaitable<GatewayAnswer>(GatewayRequest, ContextSnapshot)>;

// What the gateway asks of the folders above it (account routing, client wiring).
// The program fills these at start-up; an empty member is a subsystem this build
// does not have, and the gateway then does what it does without it.
struct GatewaySeams {
  // Replaces the service switching in front of the per-request handler (tests
  // observe requests here); given every model request whose body is decoded.
  RequestSeam switch_service_request;
  // The subscription accounts. Unset: a subscription connection is not served.
  std::shared_ptr<SubscriptionAccess> subscriptions;
  // The model a Claude Desktop entry's alias stands for. Unset: the model unchanged.
  std::function<std::string(const std::filesystem::path& data_folder, const GatewayConnection& connection,
                            std::string_view model, bool desktop_entry)>
      resolve_desktop_model_alias;
  // The same answer when it is known without the disk (so without a trip to the
  // blocking pool); nothing otherwise. Unset: always ask the one above.
  std::function<std::optional<std::string>(const std::filesystem::path& data_folder, const GatewayConnection& connection,
                                           std::string_view model, bool desktop_entry)>
      known_desktop_model_alias;
  // The Codex and Claude Code targets, resolved with their account checks as the
  // start begins. Unset: the start input's targets stand.
  std::function<std::expected<ClientTargets, std::string>()> resolve_client_target;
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
  SwitchingSettings switching_settings;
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
  // clients; 0: half the processors, at least two and at most four. On eight
  // cores four served a quarter to a half more traced requests at 16 clients than
  // two, and six no more than four.
  unsigned io_threads = 0;
  std::chrono::milliseconds server_stop_wait{15000};
};

}  // namespace qv::gateway
