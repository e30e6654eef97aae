/*
 * Connects trace records to the protocol readers by filling a hook table with lambdas that capture
 * nothing, so the returned table depends on no other object's lifetime.
 */
#include "traces/record_hooks.hpp"

#include "protocol/compaction_requests.hpp"
#include "protocol/usage_normalization.hpp"
#include "traces/json_access.hpp"

namespace qv::traces {

TraceRecordHooks trace_record_hooks() {
  TraceRecordHooks hooks;
  hooks.trace_record_usage = [](const json::value& holder, std::string_view protocol, const json::value& record) {
    return json::value(protocol::trace_record_usage(holder, protocol, record));
  };
  // Missing usage stays an empty optional and does not become a JSON null.
  hooks.last_event_usage = [](const json::value& events) -> std::optional<json::value> {
    if (auto usage = protocol::last_event_usage(events)) return json::value(std::move(*usage));
    return std::nullopt;
  };
  hooks.detect_compaction = [](boost::json::object& record) { protocol::detect_compaction(record); };
  return hooks;
}

}  // namespace qv::traces
