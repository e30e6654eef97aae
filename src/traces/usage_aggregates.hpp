#pragma once

// Running totals that a session summary keeps instead of re-reading every record:
// one per-model usage aggregate ("usageByModel") and one cache-hit accumulator
// ("cacheHitUsage"). Both are folded in place, one trace record at a time.

#include <boost/json/value.hpp>

namespace qv::traces {

// `usage_by_model` is an object (null becomes one); `record` carries "request",
// "usage" and "costSnapshot".
void add_model_usage(boost::json::value& usage_by_model, const boost::json::value& record);
void count_known_usage_fields(boost::json::value& cache_hit_usage, const boost::json::value& usage);

}  // namespace qv::traces
