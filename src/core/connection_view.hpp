#pragma once

// The saved connections as the interface lists them, with the state of their
// native Codex sign-in. Read-only; the caller holds the core mutex.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/settings.hpp"

namespace qv::core {

struct Vorna;

// True for "official-chatgpt" and ids beginning "official-chatgpt-".
bool is_official_account_id(std::string_view account_id);

// {version, identityVersion, connections, selected, active, warning}.
boost::json::object codex_native_official_state(Vorna& core);

// Answers of the account stores and sign-ins, registered by those subsystems. Until
// they are: the imported-account list counts as unreadable (its connections are
// listed), the ChatGPT account store holds no account, and no sign-in or binding exists.
struct ConnectionViewHooks {
  std::function<std::expected<std::vector<std::string>, std::string>(const Settings&)> read_imported_accounts;
  // Waits for the ChatGPT account store's own lock.
  std::function<bool(Vorna&, std::string_view account_id)> chatgpt_account_has_refresh_token;
  std::function<bool(Vorna&, std::string_view account_id)> has_official_chatgpt_login;
  std::function<bool(const Provider&)> binding_matches_connection;
};
ConnectionViewHooks& connection_view_hooks();

}  // namespace qv::core
