#pragma once

#include <string_view>

#include "gateway/http_message.hpp"

namespace qv::gateway {

// An HTTP error in the client's own protocol: Anthropic Messages clients get
// {"error":{"message":…,"type":"api_error"},"type":"error"}, every other label
// ("responses", "forwarding", ...) {"error":{"message":…,"type":"gateway_protocol_error"}}.
GatewayAnswer gateway_error_response(unsigned status, std::string_view protocol, std::string_view message);

}  // namespace qv::gateway
