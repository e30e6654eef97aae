#pragma once

// Reasoning and thinking parameters in the form each upstream family accepts.
// Clients state an effort in Responses form ("reasoning"."effort"); model services
// want their own knob, and some reject knobs they do not know. These functions
// rewrite an upstream body already converted to its protocol.

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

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

}  // namespace qv::gateway
