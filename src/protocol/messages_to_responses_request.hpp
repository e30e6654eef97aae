#pragma once

// Anthropic Messages request bodies in the Responses form that every request
// passes through on its way to an upstream of any protocol.

#include <expected>
#include <string>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

namespace qv::protocol {

// The Responses request body, or one refusal text for content that cannot
// cross protocols. The input is never changed. The body is built in `storage`:
// a form that is only read and then thrown away can take an arena.
std::expected<boost::json::value, std::string> messages_to_responses_request(const boost::json::value& body,
                                                                            boost::json::storage_ptr storage = {});

}  // namespace qv::protocol
