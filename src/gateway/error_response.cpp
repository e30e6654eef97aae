/*
 * Builds the gateway's own error answers as JSON, shaped by the protocol label.
 */
#include "gateway/error_response.hpp"

#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "protocol/protocol.hpp"

namespace qv::gateway {

GatewayAnswer gateway_error_response(unsigned status, std::string_view protocol, std::string_view message) {
  namespace json = boost::json;
  json::object body;
  // Only an exact match of the Anthropic label adds the outer "type"; an unknown label falls
  // through to the general form instead of failing.
  if (protocol == protocol::kAnthropicMessagesName) {
    body["error"] = json::object{{"message", message}, {"type", "api_error"}};
    body["type"] = "error";
  } else {
    body["error"] = json::object{{"message", message}, {"type", "gateway_protocol_error"}};
  }
  return text_answer(status, "application/json", core::write_json(body));
}

}  // namespace qv::gateway
