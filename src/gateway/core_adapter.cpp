/*
 * Applies changes of the core's settings to a gateway that is already running and answers the
 * core's questions about it. CoreGatewayRecord holds the shared runtime and passes the repointing
 * work on to two callbacks, which are handed that runtime to change. The free functions here do
 * the changing: the context is edited only inside its update call, while the takeover record is
 * replaced directly on the runtime.
 */
#include "gateway/core_adapter.hpp"

#include <boost/json/array.hpp>

#include "core/vorna.hpp"
#include "gateway/original_upstream.hpp"
#include "gateway/service_switching.hpp"

namespace qv::gateway {
namespace json = boost::json;

void merge_original_upstreams(json::object& kept, const json::object& fresh) {
  for (const auto& [client, entry] : fresh) {
    // With kept {"a": null, "b": {…}}, a fresh object for "a" is taken over, one for "b" is
    // ignored, and an unknown "c" is added whatever its value.
    json::value* known = kept.if_contains(client);
    if (known == nullptr) {
      kept[client] = entry;
    } else if (!known->is_object() && entry.is_object()) {
      *known = entry;
    }
  }
}

void refresh_gateway_context(GatewayRuntime& running, const GatewayRefresh& refresh) {
  if (!running.context) return;
  running.context->update([&](GatewayContext& context) {
    merge_original_upstreams(context.original_upstreams, refresh.original_upstreams);
    // The switching state is synchronised in place rather than replaced, and a context without one
    // does not gain it here.
    if (context.switching) sync_service_switching_state(*context.switching, refresh.switching);
    context.client_routes = refresh.client_routes;
    context.codex_connection = refresh.targets.codex;
    context.claude_connection = refresh.targets.claude;
    context.connection_bearer_tokens = refresh.connection_bearer_tokens;
  });
}

void refresh_gateway_routes(GatewayRuntime& running, const std::map<std::string, GatewayConnection>& client_routes) {
  if (!running.context) return;
  running.context->update([&](GatewayContext& context) {
    original_upstreams_for_routes(context.original_upstreams, client_routes);
    context.client_routes = client_routes;
  });
}

void replace_takeover(GatewayRuntime& running, TakeoverRecord takeover) {
  // The flags are copied out before the record is moved from, so they always match the record
  // stored below.
  running.codex_managed = takeover.codex_managed;
  running.codex_official = takeover.codex_official;
  running.takeover = std::move(takeover);
}

TakeoverRecord empty_takeover() {
  json::object content;
  content["before"] = "";
  content["claude"] = nullptr;
  content["claudeConfigPath"] = "";
  content["codexManaged"] = false;
  content["codexOfficial"] = false;
  content["managed"] = "";
  return TakeoverRecord{json::value(std::move(content)), false, false};
}

CoreGatewayRecord::CoreGatewayRecord(std::shared_ptr<GatewayRuntime> runtime, GatewayRepointing repointing)
    : runtime_(std::move(runtime)), repointing_(std::move(repointing)) {}

std::uint16_t CoreGatewayRecord::port() const { return runtime_ ? runtime_->port : 0; }

const json::value& CoreGatewayRecord::takeover_record() const {
  // The method returns a reference, so the null handed out without a runtime needs static
  // lifetime.
  static const json::value none;
  return runtime_ ? runtime_->takeover.content : none;
}

std::uint64_t CoreGatewayRecord::active_requests() const {
  return runtime_ && runtime_->activity ? active_request_count(*runtime_->activity) : 0;
}

std::uint64_t CoreGatewayRecord::waiting_tools() const {
  return runtime_ && runtime_->activity ? waiting_tool_count(*runtime_->activity) : 0;
}

void CoreGatewayRecord::clear_takeover() {
  if (runtime_) replace_takeover(*runtime_, empty_takeover());
}

Done CoreGatewayRecord::point_at_settings(const core::Vorna& core) {
  if (!runtime_ || !repointing_.point_at_settings) return {};
  return repointing_.point_at_settings(core, *runtime_);
}

void CoreGatewayRecord::refresh_routes(const core::Vorna& core) {
  if (runtime_ && repointing_.refresh_routes) repointing_.refresh_routes(core, *runtime_);
}

GatewayRuntime* running_runtime(const core::Vorna& core) {
  // The cast gives null both for no record and for another kind of RunningGateway. The returned
  // pointer does not own the runtime, so it must not outlive the record's hold on it.
  auto* record = dynamic_cast<CoreGatewayRecord*>(core.running_gateway.get());
  return record != nullptr ? record->runtime().get() : nullptr;
}

}  // namespace qv::gateway
