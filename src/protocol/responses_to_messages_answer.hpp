#pragma once

// Whole Responses answers as Anthropic Messages answers, for Messages clients.

#include <boost/json/value.hpp>

namespace qv::protocol {

// The Messages answer object of a Responses response object. Never fails. Its
// "usage" is always an object of integer counts, 0 where the upstream reported
// none: Messages client libraries do not accept a null count.
boost::json::value responses_to_messages_response(const boost::json::value& response);

}  // namespace qv::protocol
