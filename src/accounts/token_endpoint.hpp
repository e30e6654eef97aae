#pragma once

// Requests to the OpenAI authorization service and the one reader of its answers:
// the only place where an OAuth error code becomes the message the user sees, and
// where the size of such an answer is capped.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "net/awaitable.hpp"
#include "net/http_client.hpp"

namespace qv::accounts {

struct SubscriptionStores;

// Larger answers are refused as soon as the next piece would pass the cap.
inline constexpr std::size_t kTokenAnswerCap = 1024 * 1024;

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The answer body of a whole answer: its JSON value for a status from 200 to
// 299, else the user's message.
std::expected<boost::json::value, std::string> token_answer_value(int status, std::string_view body);

// Reads an answer whose head has arrived, piece by piece, under the cap.
net::Awaitable<std::expected<boost::json::value, std::string>> token_endpoint_error(net::HttpResponse& response);

// The pairs as an application/x-www-form-urlencoded body, in their order.
std::string encode_form(const FormPairs& pairs);

// POSTs the form to the authorization service's token endpoint.
net::Awaitable<std::expected<boost::json::value, std::string>> request_token_endpoint(SubscriptionStores& stores,
                                                                                      const FormPairs& pairs);

// Refuses a reset-credit request that names no credit or whose idempotency key
// is not 36 hexadecimal digits and hyphens; nothing is sent then.
std::expected<void, std::string> check_reset_credit_request(const boost::json::value& argument);

// Spends one rate-limit reset credit of an official ChatGPT account through the
// official client's account service.
net::Awaitable<std::expected<boost::json::value, std::string>> consume_reset_credit(SubscriptionStores& stores,
                                                                                   const boost::json::value& argument);

}  // namespace qv::accounts
