#pragma once

// Whole Responses answers in the form Chat Completions and Gemini clients read.

#include <cstdint>
#include <string_view>

#include <boost/json/value.hpp>
#include "protocol/protocol.hpp"

namespace qv::protocol {

// A Responses response object as a "chat.completion" object, or as a Gemini
// generateContent answer when `protocol` is "gemini". Never fails.
boost::json::value convert_responses_result(const boost::json::value& response, Protocol client_protocol);
// The same with the Chat "created" given instead of read from the clock.
boost::json::value convert_responses_result(const boost::json::value& response, Protocol client_protocol,
                                            std::uint64_t created_secs);

// A Gemini "functionCall" part for a Responses function call, whole or streamed:
// its arguments text parsed, null when it is no JSON.
boost::json::value gemini_function_call(const boost::json::value& id, const boost::json::value& name,
                                        const boost::json::value& arguments);

}  // namespace qv::protocol
