#pragma once

// ChatGPT logins that another application keeps and keeps renewing, imported by
// reference: the settings key importedSubscriptionAccounts records only where a
// login lives and whose it is. Every use reads the source again and checks that
// it still holds a valid login of the same account; no token is ever copied.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/settings.hpp"

namespace qv::accounts {

inline constexpr std::string_view kOfficialImportPrefix = "official-chatgpt-import-";
inline constexpr std::string_view kApiImportPrefix = "chatgpt-api-import-";

// One imported account, an element of importedSubscriptionAccounts.
struct ImportedRegistration {
  std::string id;
  std::string kind;  // "official" or "api"
  std::string label;
  std::string email;
  std::string identity;  // the account key, 64 lowercase hexadecimal digits
  std::string path;
  std::string agent;  // "auth-file", or the agent name in the source's login list
  std::string recordId;
  std::string user;
  std::string clientId;
};

bool is_imported_account(std::string_view account_id);

// Lowercase hexadecimal SHA-256 of "api", NUL, subject, NUL, e-mail, NUL, ChatGPT account id.
std::string account_key(std::string_view subject, std::string_view email, std::string_view chatgpt_account_id);

// The claims of a JSON Web Token's payload, decoded with the URL-safe alphabet
// and no padding; null on any failure. The signature is not checked: the claims
// only name the account, they grant nothing.
boost::json::value jwt_claims(std::string_view token);

// The key's string value when it is a non-empty string, else `fallback`.
std::string claim_text_or(const boost::json::value& object, std::string_view key, std::string_view fallback);

// The ChatGPT account id inside an ID token's OpenAI authorization claim.
std::string chatgpt_account_id_claim(const boost::json::value& claims);

std::expected<std::vector<ImportedRegistration>, std::string> read_imported_accounts(
    const std::filesystem::path& data_root);
std::expected<ImportedRegistration, std::string> find_imported_account(const std::filesystem::path& data_root,
                                                                       std::string_view account_id);

// A new registration from a login; `layout` "codex" is the official client's
// layout, any other name the API layout.
std::expected<ImportedRegistration, std::string> read_codex_auth_identity(std::string_view path,
                                                                          const boost::json::value& entry,
                                                                          std::string_view layout,
                                                                          const boost::json::value& login);

// The source's current login document, checked against the registration.
std::expected<boost::json::value, std::string> check_import_source_login(const ImportedRegistration& registration,
                                                                         const std::filesystem::path& root,
                                                                         bool isolated);
std::expected<boost::json::value, std::string> check_import_source_login_at(const ImportedRegistration& registration,
                                                                            const std::filesystem::path& root,
                                                                            bool isolated, std::uint64_t now);

// The account's row in the accounts view; never fails.
boost::json::object imported_account_view(const ImportedRegistration& registration, const std::filesystem::path& root,
                                          bool isolated);

// The gateway connection of an imported account.
core::Provider imported_subscription_connection(const ImportedRegistration& registration, std::string_view base);

// The four Claude model families, each mapped to the empty text.
boost::json::value claude_family_map();

}  // namespace qv::accounts
