#pragma once

// How a request asks for its conversation to be compacted, read off the request
// body and the trace record: the Codex compaction endpoint, a trailing
// compaction trigger, or a client's own summary instruction.

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::protocol {

// A client's compaction instruction: the text, without leading white space and in
// any case, begins with one of the instructions the clients send.
bool is_compaction_prompt(std::string_view text);

// The input ends with a "compaction_trigger" item.
bool ends_with_compaction_trigger(const boost::json::value* body);

// The last user turn (or a text input) is a compaction instruction.
bool asks_for_client_summary(const boost::json::value& body);

// Marks a compaction request on a trace record: "compact" and
// "contextChanges"."compactionMode" ("upstream" or "client-summary").
void detect_compaction(boost::json::object& record);

// The marking of a request the gateway served: locally compacted gives
// "gateway-summary", a path ending in "/responses/compact" "upstream"; then detect_compaction.
void mark_compaction(boost::json::object& record, bool compacted_locally, std::string_view path);

}  // namespace qv::protocol
