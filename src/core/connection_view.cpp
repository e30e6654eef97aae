#include "core/connection_view.hpp"

#include <algorithm>

#include <boost/json/array.hpp>

#include "core/client_routes.hpp"
#include "core/vorna.hpp"

namespace qv::core {
namespace json = boost::json;

namespace {

bool is_listed(Vorna& core, const Provider& connection, const ConnectionViewHooks& hooks,
               const std::expected<std::vector<std::string>, std::string>& imported) {
  const std::string& account = connection.subscription_account_id;
  if (account.empty() || account_platform(account) != "chatgpt") return true;
  if (account.starts_with("chatgpt-api-import-")) {
    if (!imported) return true;
    return std::find(imported->begin(), imported->end(), account) != imported->end();
  }
  return hooks.chatgpt_account_has_refresh_token && hooks.chatgpt_account_has_refresh_token(core, account);
}

}  // namespace

ConnectionViewHooks& connection_view_hooks() {
  static ConnectionViewHooks hooks;
  return hooks;
}

bool is_official_account_id(std::string_view account_id) {
  return account_id == "official-chatgpt" || account_id.starts_with("official-chatgpt-");
}

json::object codex_native_official_state(Vorna& core) {
  const auto& hooks = connection_view_hooks();
  const std::expected<std::vector<std::string>, std::string> imported =
      hooks.read_imported_accounts
          ? hooks.read_imported_accounts(core.settings)
          : std::expected<std::vector<std::string>, std::string>(std::unexpected(std::string("no account stores")));
  json::array connections;
  for (const auto& connection : core.settings.connections) {
    if (!is_listed(core, connection, hooks, imported)) continue;
    json::object entry = serialize_provider(connection);
    const std::string& account = connection.subscription_account_id;
    if (is_official_account_id(account)) {
      entry["codexNativeOfficial"] =
          hooks.has_official_chatgpt_login && hooks.has_official_chatgpt_login(core, account);
    }
    if (!account.empty()) {
      entry["codexNativeAuth"] = hooks.binding_matches_connection && hooks.binding_matches_connection(connection);
    }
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
