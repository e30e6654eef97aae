#pragma once

// Reasoning and thinking parameters in the form each upstream family accepts.
// Clients state an effort in Responses form ("reasoning"."effort"); model services
// want their own knob, and some reject knobs they do not know. These functions
// rewrite an upstream body already converted to its protocol.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gateway/messages.hpp"
#include "gateway/upstream_request_types.hpp"
#include "protocol/protocol.hpp"
#include "protocol/responses_to_chat_request.hpp"

namespace qv::gateway {

// The model name after its last "/", in lower case, with every character that is
// no ASCII letter or digit replaced by "-": "vendor/Kimi-K2.5" gives "kimi-k2-5".
std::string reasoning_model_key(std::string_view model);

// The key is `name` or begins with `name` followed by "-".
bool model_matches(std::string_view key, std::string_view name);

bool is_kimi_k3(std::string_view key);
bool is_kimi_k2_6_or_k2_5(std::string_view key);
bool is_kimi_k2_7_code(std::string_view key);
bool is_kimi_for_coding(std::string_view key);
// Models that reject sampling parameters while they think.
bool is_sampling_sensitive(std::string_view key);

std::string deepseek_effort(std::string_view effort);
// Shared by the kimi and three_tier vocabularies.
std::string kimi_effort(std::string_view effort);
std::string high_max_effort(std::string_view effort);
std::string low_high_effort(std::string_view effort);
std::string openrouter_effort(std::string_view effort);

// Removes "temperature" and "top_p".
void remove_sampling_params(boost::json::object& body);

// Rewrites a Chat Completions body converted from `responses_body` for the
// service at `base_url` and the upstream model.
void apply_chat_reasoning_policy(const boost::json::value& responses_body, boost::json::object& chat_body,
                                 std::string_view base_url, std::string_view model);

// Rewrites an Anthropic Messages body converted from `responses_body`.
void apply_messages_reasoning_policy(const boost::json::value& responses_body, boost::json::object& messages_body,
                                     std::string_view model);

using RequestConversion =
    std::function<std::expected<protocol::ConvertedRequest, std::string>(const boost::json::value& responses_body)>;

struct ReasoningPolicyInput {
  std::string_view body = {};  // the client's request body text
  // The same body as a value, when the caller has it and its text parses back to
  // it: taken instead of parsing `body`.
  boost::json::value* body_value = nullptr;
  // The same, read where it lies when the caller keeps it: the conversions only read it.
  const boost::json::value* body_view = nullptr;
  bool client_spoke_messages = false;
  protocol::Protocol upstream_protocol = protocol::Protocol::responses;
  std::string_view base_url = {};           // of the connection
  std::string_view model = {};              // upstream model id
  // Anthropic Messages conversions, supplied by the caller; the second one
  // already knows the output limit the catalog gives the model.
  std::function<std::expected<boost::json::value, std::string>(const boost::json::value& messages_body)>
      messages_to_responses = {};
  RequestConversion responses_to_messages = {};
};

// The upstream request body, or one message text. `mapping` receives the tool
// mapping of a Chat or Messages conversion, for the answer's way back.
std::expected<boost::json::value, std::string> apply_reasoning_policy(const ReasoningPolicyInput& input,
                                                                      protocol::ToolMapping& mapping);

// Rules of particular services for a Responses body: Ark's reasoning models think
// unless told otherwise, and read that from "thinking" rather than from the
// reasoning effort a Responses client sends.
void apply_responses_service_rules(const UpstreamConnection& connection, boost::json::object& body);
// Whether apply_responses_service_rules can change a body for this connection.
bool responses_service_rules_apply(const UpstreamConnection& connection);

}  // namespace qv::gateway
