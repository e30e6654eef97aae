#pragma once

// The one entry to every sign-in: which platform a request means, stopping
// whatever sign-in still runs, recording the platform now signing in and
// starting its flow; and the address that the user must open for the sign-in
// that waits.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "net/awaitable.hpp"

namespace qv::accounts {

struct SubscriptionStores;

// The flow that a platform argument and an account id select: "chatgpt-official",
// "cursor", "claude", "copilot", "grok" or "chatgpt"; none for an unknown platform.
std::optional<std::string> effective_sign_in_platform(const std::string& platform, const std::string& account_id);

// Gives the accounts view taken after the new flow started, or the message.
net::Awaitable<std::expected<boost::json::object, std::string>> start_subscription_login(
    std::shared_ptr<SubscriptionStores> stores, std::string platform, std::string account_id);

// Stops every running flow and gives the accounts view.
net::Awaitable<boost::json::object> cancel_subscription_sign_in(std::shared_ptr<SubscriptionStores> stores);

// The sign-in address of the flow that waits on the current sign-in platform.
net::Awaitable<std::expected<std::string, std::string>> pending_login_status(SubscriptionStores& stores);

}  // namespace qv::accounts
