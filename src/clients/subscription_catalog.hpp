#pragma once

// The model catalogue of one subscription account, read from its platform and
// turned into catalog entries by a per-platform table (which list member holds
// the models, which of them a coding client can use, and what they are called).
// The Copilot catalogue is also kept as the account connection's model cache,
// because Copilot's models each name the protocols they speak; it is written
// only after the whole answer was mapped.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "accounts/subscription_stores.hpp"
#include "core/settings.hpp"
#include "net/awaitable.hpp"

namespace qv::clients {

// The entries of a platform's answer, by the account id's prefix, or the
// platform's message when the answer lacks its list.
std::expected<boost::json::array, std::string> map_subscription_catalog(std::string_view account_id,
                                                                       const boost::json::value& document);

// The protocols a Copilot model lists in "supported_endpoints", in order; none
// known gives Chat Completions.
boost::json::array copilot_protocols(const boost::json::value& model);

// The connection's `subscriptionAccountId` names the account; `data_folder`
// holds the Copilot cache file. The entries as a JSON array, or the message.
net::Awaitable<std::expected<boost::json::value, std::string>> fetch_subscription_model_catalog(
    accounts::SubscriptionStores& stores, std::filesystem::path data_folder, core::Provider connection);

}  // namespace qv::clients
