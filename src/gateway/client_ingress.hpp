#pragma once

// The client-facing layer of locally served requests: the connection that serves
// a client entry, the body decoded, Chat Completions and Gemini requests brought
// to the Responses form and their answers back; token counts and the Gemini model
// list answered here.

#include <expected>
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
using protocol::first_user_prompt_view;


// The body of a model call, which is one JSON object. An empty, cut-short or
// non-object body would reach the upstream as an empty request under the user's
// key, so it is refused here with 400 in the client's own protocol.
std::expected<boost::json::value, GatewayAnswer> model_call_body(std::string_view bytes, Protocol client_protocol);

// Whether parsing the written text of `value` gives `value` back, so that a
// stage may take the value instead of parsing its text: true unless it holds a
// number too large for a double, which is written as null.
bool reads_back_the_same(const boost::json::value& value);

// The answer the request road gives while a subsystem is not part of this build.
GatewayAnswer not_available_answer(std::string_view protocol);

}  // namespace qv::gateway
