/*
 * Turns the saved connections into the JSON that the interface lists. Each connection must first
 * pass is_listed, is then serialized, and gains sign-in flags by looking its ids up in the answers
 * the caller gathered, so no account store is read here.
 */
#include "core/connection_view.hpp"

#include <algorithm>

#include <boost/json/array.hpp>

#include "core/client_routes.hpp"
#include "core/vorna.hpp"

namespace qv::core {
namespace json = boost::json;

namespace {

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Only ChatGPT accounts can be hidden; a connection without an account, or on another platform, is
// listed. If the imported-account list could not be read, imported accounts stay listed, so a read
// failure does not make connections vanish.
bool is_listed(const Provider& connection, const AccountAnswers& accounts) {
  const std::string& account = connection.subscription_account_id;
  if (account.empty() || account_platform(account) != "chatgpt") return true;
  if (account.starts_with("chatgpt-api-import-")) {
    if (!accounts.imported_accounts) return true;
    return contains(*accounts.imported_accounts, account);
  }
  return contains(accounts.chatgpt_accounts_with_refresh_token, account);
}

}  // namespace

bool is_official_account_id(std::string_view account_id) {
  return account_id == "official-chatgpt" || account_id.starts_with("official-chatgpt-");
}

json::object codex_native_official_state(Vorna& core, const AccountAnswers& accounts) {
  json::array connections;
  for (const auto& connection : core.settings.connections) {
    if (!is_listed(connection, accounts)) continue;
    json::object entry = serialize_provider(connection);
    const std::string& account = connection.subscription_account_id;
    if (is_official_account_id(account)) {
      entry["codexNativeOfficial"] = contains(accounts.official_chatgpt_logins, account);
    }
    // Matched by the connection's id, whereas the official flag above is matched by its account
    // id.
    if (!account.empty()) entry["codexNativeAuth"] = contains(accounts.native_auth_bound, connection.id);
    connections.push_back(std::move(entry));
  }
  return json::object{
      {"version", 1},
      {"identityVersion", 2},
      {"connections", std::move(connections)},
      {"selected", core.settings.selected},
      {"active", core.settings.selected},
      {"warning", core.settings_load_error ? json::value(*core.settings_load_error) : json::value(nullptr)},
  };
}

}  // namespace qv::core
