#pragma once

// The client-facing layer of locally served requests: which client sent the
// request, which protocol it speaks and which connection serves it; Chat
// Completions and Gemini requests brought to the Responses form; token counts and
// the Gemini model list answered here.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/client_routes.hpp"
#include "gateway/context.hpp"

namespace qv::gateway {

net::Awaitable<GatewayAnswer> handle_client_request(GatewayRequest request, GatewayContext context);

// The core's client identity rules are the gateway's too.
using core::client_display_name;
using core::is_valid_client_id;
std::string first_user_prompt(const boost::json::value& body);


// The answer the request road gives while a subsystem is not part of this build.
GatewayAnswer not_available_answer(std::string_view protocol);

// The default of switch_service_request: decode the body, then serve it.
net::Awaitable<GatewayAnswer> default_switch_service_request(GatewayRequest request, GatewayContext context);

}  // namespace qv::gateway
