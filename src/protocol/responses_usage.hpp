#pragma once

#include <string_view>

#include <boost/json/value.hpp>

namespace qv::protocol {

// The Responses "usage" object of a converted answer, counted from the normalised
// usage so that the answer, the trace and the cost agree. `protocol` is
// "chat-completions" or "messages". Null when the answer has no usage object.
boost::json::value responses_usage_object(const boost::json::value& answer, std::string_view protocol);

}  // namespace qv::protocol
