#pragma once

// The official ChatGPT account store (official-chatgpt-accounts.json): the
// stored logins of the official client, written only while the file still
// holds what this process last read or wrote, and the reads of auth documents
// from a client home. Everything here touches files: call it off the network
// threads.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/platform_records.hpp"
#include "accounts/subscription_stores.hpp"

namespace qv::signin {

// The store file's text: a compact array of {"id", "auth"} in list order.
std::string official_store_text(const std::vector<accounts::OfficialEntry>& entries);

// Writes `entries` and makes them the state's list. The caller holds
// `official.mutex` from building the changed copy to the end of the save, so a
// failed save leaves memory and file as they were.
std::expected<void, std::string> save_official_accounts(accounts::OfficialPart& official,
                                                        std::vector<accounts::OfficialEntry> entries);

// A stored account's login replaced by the refreshed one (written even when
// unchanged); the user's own login is never stored here.
std::expected<void, std::string> update_official_account_auth(accounts::OfficialPart& official,
                                                              std::string_view account_id,
                                                              const boost::json::value& auth);

// A copy of a stored account's login.
std::expected<boost::json::value, std::string> find_stored_official_account(accounts::OfficialPart& official,
                                                                            std::string_view account_id);

// auth.json of a client home: null when absent.
std::expected<boost::json::value, std::string> read_official_home_auth(const std::filesystem::path& folder);
// auth.json of a client home where tokens are expected.
std::expected<boost::json::value, std::string> parse_official_auth(const std::filesystem::path& folder);

// The file's JSON; null when it is missing, unreadable or not JSON.
boost::json::value read_json_file_or_null(const std::filesystem::path& folder, std::string_view name);

// The upstream identity header of a login, after checking that the token the
// caller is about to send is still the stored one.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> official_identity_headers(
    const boost::json::value& auth, const std::optional<std::string>& access_token);

// Whether settings or the routing policies name the user's own login.
bool official_account_in_use(const std::filesystem::path& data_root);

// Whether an imported-account record stands for the user's own login.
bool matches_own_official_login(std::string_view account_id, const boost::json::value& own_auth,
                                const boost::json::value& record);

}  // namespace qv::signin
