#pragma once

// Requests of Gemini clients in Responses form. Gemini is never an upstream
// protocol, so every such request is converted, through the Chat form.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace qv::protocol {

// A Gemini generateContent body in Responses form (through the Chat form). The
// model name and the stream flag come from the request path.
std::expected<boost::json::value, std::string> gemini_to_responses_request(const boost::json::value& body,
                                                                           std::string_view model, bool stream);

// Gemini schemas name their types in upper case ("OBJECT"); JSON Schema wants
// them in lower case. Nothing else of the schema changes.
boost::json::value normalize_gemini_schema(const boost::json::value& schema);

}  // namespace qv::protocol
