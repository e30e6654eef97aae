#pragma once

// The client-facing layer of locally served requests: the connection that serves
// a client entry, the body decoded, Chat Completions and Gemini requests brought
// to the Responses form and their answers back; token counts and the Gemini model
// list answered here.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/client_routes.hpp"
#include "gateway/context.hpp"
#include "protocol/first_user_prompt.hpp"

namespace qv::gateway {

net::Awaitable<GatewayAnswer> handle_client_request(GatewayRequest request, ContextSnapshot context);

// The core's client identity rules are the gateway's too.
using core::client_display_name;
using core::is_valid_client_id;
using protocol::first_user_prompt;


// The answer the request road gives while a subsystem is not part of this build.
GatewayAnswer not_available_answer(std::string_view protocol);

}  // namespace qv::gateway
