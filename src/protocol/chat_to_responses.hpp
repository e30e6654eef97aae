#pragma once

// Requests of Chat Completions clients in Responses form, so that they can be
// served by upstreams of every protocol.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace qv::protocol {

// The Responses request body, or one refusal text. The input is never changed;
// keys that mean the same in both protocols are kept as the client sent them.
std::expected<boost::json::value, std::string> chat_to_responses_request(const boost::json::value& body);

// A Gemini generateContent body in Responses form (through the Chat form). The
// model name and the stream flag come from the request path.
std::expected<boost::json::value, std::string> gemini_to_chat_request(const boost::json::value& body,
                                                                      std::string_view model, bool stream);

// Gemini schemas name their types in upper case ("OBJECT"); JSON Schema wants
// them in lower case. Nothing else of the schema changes.
boost::json::value normalize_gemini_schema(const boost::json::value& schema);

}  // namespace qv::protocol
