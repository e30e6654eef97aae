#pragma once

// Responses request bodies for Chat Completions upstreams.

#include <expected>
#include <string>

#include <boost/json/value.hpp>

#include "protocol/tool_mapping.hpp"

namespace qv::protocol {

struct ConvertedRequest {
  boost::json::value body;
  // Kept with the request so that the answer can name the client's own tools again.
  ToolMapping mapping;
};

// The Chat Completions request body and its tool mapping, or one refusal text.
// The input is never changed.
std::expected<ConvertedRequest, std::string> responses_to_chat_request(const boost::json::value& body);

}  // namespace qv::protocol
