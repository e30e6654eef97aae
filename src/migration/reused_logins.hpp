#pragma once

// ChatGPT logins that another application keeps: the official Codex client's
// auth.json and Tolvan's login list. A login is recorded, never copied: an item
// carries the registration that says where the login lives, and the tokens stay
// in the source file, out of every item, fingerprint and message.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "accounts/imported_accounts.hpp"
#include "migration/import_endpoint.hpp"

namespace qv::migration {

// Tolvan's login list; the message becomes the store's error.
std::expected<std::vector<ImportItem>, std::string> read_tolvan_logins(const std::filesystem::path& path);
// The single item of a Codex auth.json in ChatGPT mode, or the message.
std::expected<ImportItem, std::string> import_codex_login(const std::filesystem::path& path);

// The item of a login, "needs-login" when the source cannot be used right now.
ImportItem register_reused_login(const accounts::ImportedRegistration& registration, const boost::json::value& raw,
                                 bool paused);

// The ten keys of importedSubscriptionAccounts' records, in their order.
boost::json::object serialize_import_registration(const accounts::ImportedRegistration& registration);

// A login's source entry as its fingerprint sees it: without the token documents,
// which the source application renews on its own and which must not leave it.
boost::json::value login_source_without_tokens(const boost::json::value& raw);

}  // namespace qv::migration
