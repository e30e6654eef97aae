#pragma once

// The road of a request over a subscription connection: an account of the
// subscription's platform is chosen, its connection and token are built, and the
// gateway's per-request handler serves the request with it. When the upstream
// refuses the account (401, 429, or a model it does not have), the account is
// marked and the next one gets the same body. The answer carries the account's
// lease until its body ends or is dropped, and is watched for response ids (which
// keep a conversation on its account) and for quota errors inside a stream.

#include <memory>
#include <string>
#include <string_view>

#include "gateway/context.hpp"
#include "gateway/http_message.hpp"
#include "net/awaitable.hpp"

namespace qv::accounts {

struct SubscriptionStores;
struct RoutingShared;

inline constexpr std::size_t kNoticesKept = 16;
inline constexpr std::size_t kRefusalBodyCap = 1024 * 1024;
inline constexpr std::size_t kLongestResponseId = 256;

net::Awaitable<gateway::GatewayAnswer> route_subscription_request(std::shared_ptr<SubscriptionStores> stores,
                                                                  gateway::GatewayRequest request,
                                                                  gateway::ContextSnapshot context);

// A response id in `text` (a whole answer or one stream event's payload) keeps
// later requests that name it on the account; a quota error in it cools the
// account down.
void record_response_affinity(RoutingShared& shared, const std::string& account_id, std::string_view text);
void record_response_affinity_at(RoutingShared& shared, const std::string& account_id, std::string_view text,
                                 std::uint64_t now);

// Appends a routing notice with the next notice number; the oldest goes beyond 16.
void push_routing_notice(RoutingShared& shared, std::string message);

// The subscription accounts as the gateway reaches them.
std::shared_ptr<gateway::SubscriptionAccess> make_gateway_subscriptions(std::shared_ptr<SubscriptionStores> stores);

}  // namespace qv::accounts
