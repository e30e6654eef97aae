/*
 * Holds one process-wide set of hooks and builds the record hooks from it. No lock guards the set,
 * so it must be in place before other threads read it.
 */
#include "traces/gateway_hooks.hpp"

#include "protocol/usage_normalization.hpp"
#include "traces/json_access.hpp"

namespace qv::traces {
namespace {

TraceGatewayHooks& registered() {
  static TraceGatewayHooks hooks;
  return hooks;
}

}  // namespace

void set_trace_gateway_hooks(TraceGatewayHooks hooks) { registered() = std::move(hooks); }

const TraceGatewayHooks& trace_gateway_hooks() { return registered(); }

TraceRecordHooks trace_record_hooks() {
  TraceRecordHooks hooks;
  hooks.trace_record_usage = [](const json::value& holder, std::string_view protocol, const json::value& record) {
    return json::value(protocol::trace_record_usage(holder, protocol, record));
  };
  hooks.last_event_usage = [](const json::value& events) -> std::optional<json::value> {
    if (auto usage = protocol::last_event_usage(events)) return json::value(std::move(*usage));
    return std::nullopt;
  };
  // This is a copy: record hooks built before a later registration keep the earlier compaction
  // test, or none.
  hooks.detect_compaction = registered().detect_compaction;
  return hooks;
}

}  // namespace qv::traces
