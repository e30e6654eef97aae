/*
 * Keeps the stored official logins in memory and in their file in step, and reads login documents
 * from client folders. A changed login goes through update_official_account_auth, which edits a
 * copy of the list under the mutex and hands it to save_official_accounts; memory changes only
 * once the file is written. The remaining functions are lookups without shared state: they build
 * the identity header, search settings and routing for the user's own login, and compare an
 * imported record with it.
 */
#include "signin/official_accounts.hpp"

#include <mutex>

#include <boost/json/array.hpp>

#include "accounts/messages.hpp"
#include "accounts/official_login.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "signin/messages.hpp"

namespace qv::signin {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAuthFileName = "auth.json";
constexpr std::uint64_t kReadCap = core::kCap64MiB;

bool names_own_login(const json::value* value) {
  const auto text = core::as_string(value);
  return text && *text == accounts::kOwnOfficialId;
}

// Has three outcomes: an error for a failed read or text that is not JSON, an empty optional for
// an absent file, and otherwise the document. A file holding the literal null gives a filled
// optional with a JSON null, which is not the same as an absent file.
std::expected<std::optional<json::value>, std::string> read_auth_file(const fs::path& folder) {
  auto content = core::read_regular_file(folder / kAuthFileName, kReadCap);
  if (!content) return std::unexpected(content.error());
  if (!*content) return std::optional<json::value>{};
  auto parsed = core::parse_json(**content);
  if (!parsed) return std::unexpected(std::string(msg::kOfficialAuthUnrecognised));
  return std::optional<json::value>(std::move(*parsed));
}

}  // namespace

// Keeps the order of the list, so reordering the entries changes the file's text; an empty list
// gives [].
std::string official_store_text(const std::vector<accounts::OfficialEntry>& entries) {
  json::array list;
  for (const auto& entry : entries) list.emplace_back(json::object{{"id", entry.id}, {"auth", entry.auth}});
  return core::write_json(list);
}

std::expected<void, std::string> save_official_accounts(accounts::OfficialPart& official,
                                                        std::vector<accounts::OfficialEntry> entries) {
  auto current = core::read_regular_file(official.store_path, kReadCap);
  if (!current) return std::unexpected(current.error());
  // Compares the whole text, so even a change of spacing made by another program stops the save
  // before anything is written.
  if (*current != official.content) return std::unexpected(std::string(msg::kOfficialStoreChangedOutside));
  std::string text = official_store_text(entries);
  if (auto written = core::write_file_guarded(official.store_path, text); !written)
    return std::unexpected(written.error());
  // Assigned only after the write succeeded. The exact text is kept because the next save compares
  // the file with it; updating the entries without it would make that save fail.
  official.content = std::move(text);
  official.entries = std::move(entries);
  return {};
}

// The user's own login returns success at once, before the lock is taken. An account that is no
// longer in the list is an error, so a refresh that ends after a sign-out does not bring the entry
// back.
std::expected<void, std::string> update_official_account_auth(accounts::OfficialPart& official,
                                                              std::string_view account_id, const json::value& auth) {
  if (account_id == accounts::kOwnOfficialId) return {};
  std::lock_guard lock(official.mutex);
  // Works on a copy, so a refusal or a failed save leaves the shared list as it was.
  auto entries = official.entries;
  const auto found = std::ranges::find(entries, account_id, &accounts::OfficialEntry::id);
  if (found == entries.end()) return std::unexpected(std::string(msg::kOfficialAccountSignedOut));
  // A refreshed login must belong to the same ChatGPT account as the stored one, or one entry's id
  // would come to stand for another account.
  if (accounts::official_chatgpt_account_id(found->auth) != accounts::official_chatgpt_account_id(auth))
    return std::unexpected(std::string(msg::kOfficialIdentityChanged));
  found->auth = auth;
  return save_official_accounts(official, std::move(entries));
}

std::expected<json::value, std::string> find_stored_official_account(accounts::OfficialPart& official,
                                                                     std::string_view account_id) {
  std::lock_guard lock(official.mutex);
  const auto found = std::ranges::find(official.entries, account_id, &accounts::OfficialEntry::id);
  if (found == official.entries.end()) return std::unexpected(std::string(msg::kOfficialAccountMissing));
  // The result is copied before the lock is released, so the caller holds no reference into the
  // shared list.
  return found->auth;
}

// Only an absent file turns into null; a failed read or broken JSON is still an error, unlike in
// read_json_file_or_null.
std::expected<json::value, std::string> read_official_home_auth(const fs::path& folder) {
  auto auth = read_auth_file(folder);
  if (!auth) return std::unexpected(auth.error());
  return *auth ? std::move(**auth) : json::value(nullptr);
}

// Differs from read_official_home_auth in one case: an absent file is an error here, since a login
// should have been saved.
std::expected<json::value, std::string> parse_official_auth(const fs::path& folder) {
  auto auth = read_auth_file(folder);
  if (!auth) return std::unexpected(auth.error());
  if (!*auth) return std::unexpected(std::string(msg::kOfficialAuthNotSaved));
  return std::move(**auth);
}

json::value read_json_file_or_null(const fs::path& folder, std::string_view name) {
  auto content = core::read_regular_file(folder / name, kReadCap);
  if (!content || !*content) return nullptr;
  auto parsed = core::parse_json(**content);
  return parsed ? std::move(*parsed) : json::value(nullptr);
}

// Without an access token the comparison is skipped. With one, a stored token "A" and a caller's
// "B" give an error, so a new token is not paired with an old account id. A login without an
// account id gives an empty list, not an error.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> official_identity_headers(
    const json::value& auth, const std::optional<std::string>& access_token) {
  if (access_token) {
    const auto stored = core::as_string(core::member(core::member(auth, "tokens"), "access_token"));
    if (!stored || *stored != *access_token) return std::unexpected(std::string(accounts::msg::kOfficialLoginChanged));
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (auto id = accounts::official_chatgpt_account_id(auth); !id.empty())
    headers.emplace_back("ChatGPT-Account-Id", std::move(id));
  return headers;
}

// Looks through the connections first, then each platform's routing policy, and stops at the first
// match. A routing file that cannot be read becomes null and adds no match.
bool official_account_in_use(const fs::path& data_root) {
  const json::value settings = read_json_file_or_null(data_root, "settings.json");
  if (const auto* connections = core::as_array(core::member(settings, "connections"))) {
    for (const auto& connection : *connections)
      if (names_own_login(core::member(connection, "subscriptionAccountId"))) return true;
  }
  const json::value routing = read_json_file_or_null(data_root, "subscription-routing.json");
  if (const auto* policies = routing.if_object()) {
    for (const auto& [platform, policy] : *policies) {
      if (names_own_login(core::member(policy, "fixedAccountId"))) return true;
      // Being listed as excluded counts as use too, because the policy still names the login.
      for (std::string_view list : {"accountOrder", "excludedAccountIds"}) {
        if (core::array_has_string(core::member(policy, list), accounts::kOwnOfficialId)) return true;
      }
    }
  }
  return false;
}

// All three fields must be strings and match. The identity is compared with a key worked out from
// own_auth, so a record with the right id but made from a different login gives false.
bool matches_own_official_login(std::string_view account_id, const json::value& own_auth, const json::value& record) {
  const auto id = core::as_string(core::member(record, "id"));
  const auto kind = core::as_string(core::member(record, "kind"));
  const auto identity = core::as_string(core::member(record, "identity"));
  return id && *id == account_id && kind && *kind == "official" && identity &&
         *identity == accounts::official_account_key(own_auth);
}

}  // namespace qv::signin
