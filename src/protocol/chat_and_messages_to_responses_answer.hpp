#pragma once

// Whole Chat Completions and Anthropic Messages answers as Responses answers,
// the form every answer is recorded and forwarded in.

#include <boost/json/value.hpp>

#include "protocol/tool_mapping.hpp"

namespace qv::protocol {

// `names` is the request's ToolMapping::names (empty when the request carried no
// tools); calls of flattened tools get the client's own name and namespace back.
boost::json::value chat_to_responses_response(const boost::json::value& completion, const ToolMapping::Names& names);
boost::json::value messages_to_responses_response(const boost::json::value& answer, const ToolMapping::Names& names);

}  // namespace qv::protocol
