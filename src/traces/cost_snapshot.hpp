#pragma once

// The priced view of one trace record: the rule that applied, the billing time,
// the full cost when everything needed was known, the part that is known
// otherwise, and why a cost is incomplete. A model without a price is recorded as
// unpriced with its reasons, never as a cost of 0.

#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "traces/pricing.hpp"

namespace qv::traces {

boost::json::object build_cost_snapshot(const PriceRules& reference_rules, const boost::json::value& record);
// For a record read back: keeps, re-prices with the frozen rule, corrects or rebuilds its snapshot.
boost::json::object refresh_cost_snapshot(const PriceRules& reference_rules, const boost::json::value& record);
bool needs_price_correction(const boost::json::value& snapshot);
boost::json::array unpriced_reasons(const boost::json::value& snapshot, const boost::json::value& usage);
// A record copy holding only what pricing reads.
boost::json::object pricing_view(const boost::json::value& record);

}  // namespace qv::traces
