#include "gateway/core_adapter.hpp"

#include <boost/json/array.hpp>

#include "gateway/original_upstream.hpp"
#include "gateway/service_switching.hpp"

namespace qv::gateway {
namespace json = boost::json;

void merge_original_upstreams(json::object& kept, const json::object& fresh) {
  for (const auto& [client, entry] : fresh) {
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

}  // namespace qv::gateway
