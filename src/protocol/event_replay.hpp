#pragma once

// Whole answers replayed as the event stream the client asked for. The gateway
// holds the answer complete (read as JSON, or re-assembled from an upstream
// stream) and sends the replay as one "text/event-stream" body; every text and
// argument travels in a single delta.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::protocol {

// "event: <type>\ndata: <compact JSON>\n\n". The object keeps its own "type".
std::string sse_event_text(std::string_view type, const boost::json::value& event);

// Sets the event's "type" and "sequence_number" (the counter, then advanced by
// one) and appends its text to `out`.
void number_responses_events(std::uint64_t& counter, std::string& out, std::string_view type,
                             boost::json::object event);

// A Responses response object as the Responses event sequence.
std::string responses_sse_events(const boost::json::value& response);

// An Anthropic Messages answer (text and tool_use blocks) as the Messages event sequence.
std::string messages_sse_events(const boost::json::value& answer);

// Whether a body is an event stream rather than a JSON document: after an optional
// byte-order mark and white space it begins with "data:" or "event:".
bool is_sse_body(std::string_view body);

}  // namespace qv::protocol
