#pragma once

// The trace record is a JSON object (see the record builder for its fields); this
// file holds what readers apply to a stored record: bringing its usage and cost to
// the current rules.

#include <functional>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "traces/pricing.hpp"

namespace qv::traces {

inline constexpr int kReferencePriceVersion = 1;

// What reading a record needs from the protocol converters and the gateway. An
// empty hook is skipped: the record keeps what it has.
struct TraceRecordHooks {
  // Usage normalisation with the request body of a trace record: (holder, protocol, record) -> NormalizedUsage.
  std::function<boost::json::value(const boost::json::value&, std::string_view, const boost::json::value&)>
      trace_record_usage;
  // The usage object of the last stored stream event that carries one.
  std::function<std::optional<boost::json::value>(const boost::json::value& events)> last_event_usage;
  // Marks a compaction request on the record ("compact", "contextChanges"."compactionMode").
  std::function<void(boost::json::object& record)> detect_compaction;
};

boost::json::value refresh_record_cost_view(const PriceRules& reference_prices, boost::json::value record,
                                            const TraceRecordHooks& hooks);

}  // namespace qv::traces
