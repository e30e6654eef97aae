#pragma once

// The saved connections as the interface lists them, with the state of their
// native Codex sign-in. Read-only; the caller holds the core mutex.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace qv::core {

struct Vorna;

// True for "official-chatgpt" and ids beginning "official-chatgpt-".
bool is_official_account_id(std::string_view account_id);

// What the account stores and sign-ins answer for the listing, gathered by the
// caller. Until those subsystems exist the caller passes the defaults: the
// imported-account list counts as unreadable (its connections are listed), the
// ChatGPT account store holds no account and no sign-in exists.
struct AccountAnswers {
  std::expected<std::vector<std::string>, std::string> imported_accounts =
      std::unexpected(std::string("no account stores"));
  // ChatGPT accounts whose stored sign-in holds a refresh token.
  std::vector<std::string> chatgpt_accounts_with_refresh_token;
  // Official ChatGPT account ids that Codex's own sign-in may serve.
  std::vector<std::string> official_chatgpt_logins;
  // Connection ids whose stored native-auth binding still matches them.
  std::vector<std::string> native_auth_bound;
};

// {version, identityVersion, connections, selected, active, warning}. The client
// integration fills the two sign-in answers (clients::connection_view_answers).
boost::json::object codex_native_official_state(Vorna& core, const AccountAnswers& accounts);

}  // namespace qv::core
