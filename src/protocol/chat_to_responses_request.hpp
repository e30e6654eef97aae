#pragma once

// Requests of Chat Completions clients in Responses form, so that they can be
// served by upstreams of every protocol.

#include <expected>
#include <string>

#include <boost/json/value.hpp>

namespace qv::protocol {

// The Responses request body, or one refusal text. The input is never changed;
// keys that mean the same in both protocols are kept as the client sent them.
std::expected<boost::json::value, std::string> chat_to_responses_request(const boost::json::value& body);

}  // namespace qv::protocol
