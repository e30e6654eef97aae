#pragma once

// The shared, read-mostly record every gateway request handler receives, what the
// caller hands to the start, and the seams through which later subsystems (client
// wiring, trace store, service switching, protocol conversion, upstream road,
// pass-through) plug into the gateway. An empty seam means the documented default.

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

#include "gateway/http_message.hpp"
#include "gateway/request_activity.hpp"
#include "gateway/shutdown_watch.hpp"
#include "gateway/trace_capture.hpp"
#include "traces/trace_store.hpp"

namespace qv::net {
class HttpClient;
}

namespace qv::gateway {

// One saved model connection as the gateway reads it: the stored connection
// object (baseUrl, bearerToken, codexModel, codexApiFormat, subscriptionAccountId,
// ...) plus the two runtime flags that are never stored.
struct GatewayConnection {
  boost::json::object fields;
  bool official = false;
  bool oauth = false;
};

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

// Per-request record of what the client received, completed by the trace relay.
class ToolWaitTracker;

struct ClientEvidence {
  std::mutex mutex;
  // guarded by mutex
  std::string captured_answer;
  std::vector<boost::json::value> attempt_records;
  std::optional<boost::json::value> pending_trace_record;
  bool pending_trace_is_event_stream = false;
  boost::json::value answer_headers;
  std::uint64_t attempt_count = 0;
  unsigned answer_status = 0;
  bool answer_is_event_stream = false;
  // The tool waits of the answer that reached the client; the client-facing
  // layer watches the answer in the client's own protocol with them.
  std::shared_ptr<ToolWaitTracker> pending_tool_waits;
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
  std::shared_ptr<net::HttpClient> upstream_client;
  traces::TraceStoreHandle trace_store;
  std::shared_ptr<ShutdownWatch> shutdown;
  boost::json::object original_upstreams;
  std::map<std::string, GatewayConnection> client_routes;
  std::uint16_t port = 0;
  std::shared_ptr<const GatewaySeams> seams;
  // The live context this copy was taken from, for tasks that outlive their
  // request and must see later changes (a Responses WebSocket session).
  std::weak_ptr<SharedGatewayContext> shared;
};

// The context behind its read/write lock. Requests copy it under the read side.
struct SharedGatewayContext {
  mutable std::shared_mutex lock;
  GatewayContext value;  // guarded by lock

  GatewayContext copy() const {
    std::shared_lock guard(lock);
    return value;
  }
};

using Done = std::expected<void, std::string>;
using RequestSeam = std::function<net::Awaitable<GatewayAnswer>(GatewayRequest, GatewayContext)>;

struct GatewaySeams {
  // Start and stop. Defaults: succeed doing nothing, resolve no connections.
  std::function<std::expected<boost::json::object, std::string>()> collect_original_upstreams;
  std::function<std::expected<std::shared_ptr<void>, std::string>()> acquire_trace_writer_lease;
  // Hands the freshly read index (and its bytes) and the new lease to the trace store.
  std::function<void(std::shared_ptr<void> lease, boost::json::value index, std::string bytes)> adopt_trace_index;
  // Sets the store's gateway-active flag and sends the reset event to the dashboard.
  std::function<void(bool active)> set_trace_gateway_active;
  std::function<void()> release_trace_writer_lease;
  std::function<std::expected<ClientTargets, std::string>()> resolve_client_target;
  std::function<void(SwitchingState& state, const boost::json::value& settings)> sync_service_switching_state;
  std::function<std::expected<TakeoverRecord, std::string>(std::uint16_t port)> write_trace_client_configs;
  std::function<Done(std::uint16_t port)> take_over_client;
  std::function<Done(bool running, std::uint16_t port)> apply_claude_desktop_profile;
  std::function<Done()> apply_recovery_evidence;
  std::function<Done(const TakeoverRecord& takeover)> apply_pending_provider_switch;
  std::function<Done()> sync_copilot_direct_routes;

  // Request road. Default of switch_service_request: decode the body, then
  // serve_gateway_request. Default of serve_gateway_request and
  // forward_to_original_upstream: 501 "not available" in the client's protocol.
  RequestSeam switch_service_request;
  RequestSeam serve_gateway_request;
  RequestSeam forward_to_original_upstream;

  // Protocol conversion. Defaults: the request converters refuse with "not
  // available"; the answer converters are missing, so an answer that would need
  // them is refused.
  std::function<std::expected<boost::json::value, std::string>(const boost::json::value& body)>
      chat_to_responses_request;
  std::function<std::expected<boost::json::value, std::string>(const boost::json::value& body, std::string_view model,
                                                               bool stream)>
      gemini_to_chat_request;
  std::function<std::expected<boost::json::value, std::string>(const boost::json::value& result,
                                                               std::string_view protocol)>
      convert_responses_result;
  std::function<std::unique_ptr<AnswerBody>(std::unique_ptr<AnswerBody> body, std::string_view protocol)>
      convert_client_stream;
  // Default: the given default protocol.
  std::function<std::string(const GatewayConnection& connection, std::string_view model,
                            std::string_view default_protocol)>
      resolve_upstream_protocol;
  // Default: the model unchanged.
  std::function<std::string(const std::filesystem::path& data_folder, const GatewayConnection& connection,
                            std::string_view model, bool desktop_entry)>
      resolve_desktop_model_alias;
  // POSTs a token count to the connection's count address. Default: 501 "not available".
  std::function<net::Awaitable<std::expected<GatewayAnswer, std::string>>(std::string url, std::string body,
                                                                          std::string api_key)>
      post_token_count;
  // Relays an answer body while capturing it into the evidence. Default: the body unchanged.
  std::function<std::unique_ptr<AnswerBody>(std::unique_ptr<AnswerBody> body, std::optional<std::uint64_t> length,
                                            std::shared_ptr<ClientEvidence> evidence)>
      relay_response_stream;
  // Where finished answer captures go. Default: none are kept.
  std::shared_ptr<TraceCaptureSink> trace_captures;
  // The reference price of a model at request start, for its trace record. Default: null.
  std::function<boost::json::value(std::string_view model)> lookup_reference_price;
};

// What the program hands to the start, filled from the core state.
struct GatewayStartInput {
  std::filesystem::path data_folder;
  std::filesystem::path codex_home;
  std::filesystem::path logs_folder;
  std::filesystem::path trace_folder;
  bool isolated = false;  // binds any free port instead of 45233
  std::optional<std::string> startup_recovery_error;
  boost::json::value settings;  // the settings document, for the switching configuration
  std::map<std::string, GatewayConnection> client_routes;
  std::vector<std::string> connection_bearer_tokens;
  traces::TraceStoreHandle trace_store;
  std::shared_ptr<std::atomic<std::uint64_t>> request_sequence;
  std::shared_ptr<const GatewaySeams> seams;
  unsigned io_threads = 2;
  std::chrono::milliseconds server_stop_wait{15000};
};

}  // namespace qv::gateway
