#pragma once

// Every provider's token usage brought to one record that says, per category,
// whether it is known, what it counts, and which values were reported, taken as
// zero, derived or contradictory. Pricing, statistics, trace records and the
// usage of converted answers read only this record.

#include <optional>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::protocol {

// Keys: inputTokens, inputUncachedTokens, inputTotalTokens, outputTokens,
// cacheReadTokens, cacheCreationTokens, cacheCreation5mTokens, cacheCreation1hTokens,
// reasoningTokens, totalTokens (integers below 2^53, or null when absent),
// inputIncludesCache, incompleteFields, and when not empty optionalDefaults,
// derivedFields, invalidFields. Without a usage object only incompleteFields.
using NormalizedUsage = boost::json::object;

// `holder` is the answer whose "usage" member is read; `request_body` the request
// that produced it, or null. Never fails: malformed counts read as absent.
NormalizedUsage normalize_usage(const boost::json::value& holder, std::string_view protocol,
                                const boost::json::value& request_body);

NormalizedUsage normalize_usage_default(const boost::json::value& holder, std::string_view protocol);

// Uses the trace record's "upstream"."requestBody" when it is an object, else its
// "request"."body", as the request body.
NormalizedUsage trace_record_usage(const boost::json::value& holder, std::string_view protocol,
                                   const boost::json::value& record);

// The usage of the last stored stream event that carries one ("json"."response"."usage",
// else "json"."usage"), scanning from the end.
std::optional<boost::json::object> last_event_usage(const boost::json::array& events);
std::optional<boost::json::object> last_event_usage(const boost::json::value& events);

// True when the value holds, at any depth, an object whose "cache_control"."ttl" is "1h".
bool has_one_hour_cache_ttl(const boost::json::value& value);

}  // namespace qv::protocol
