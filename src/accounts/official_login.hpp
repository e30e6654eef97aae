#pragma once

// What the subscription accounts read from an official ChatGPT login document
// (the official client's auth.json layout) without running the official client.

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::accounts {

inline constexpr std::string_view kOwnOfficialId = "official-chatgpt";

// Exactly "official-chatgpt" or beginning "official-chatgpt-".
bool is_official_account_id(std::string_view account_id);

// `tokens`.`account_id`, else the top-level `account_id`, else empty.
std::string official_chatgpt_account_id(const boost::json::value& login);

// SHA-256 of the ChatGPT account id, NUL, the ID token's `sub`, NUL, its `email`.
std::string official_account_key(const boost::json::value& login);

// The account's row {id, platform, authKind, accountKey, externalLogin, label, email, status}.
boost::json::object official_account_summary(std::string_view account_id, const boost::json::value& login);

// `tokens`.`access_token`, empty when missing.
std::string official_access_token(const boost::json::value& login);

}  // namespace qv::accounts
