#pragma once

// The routines of the platform sign-ins (official ChatGPT client logins, Claude
// Code, Grok Build, GitHub Copilot and Cursor) that the subscription accounts
// call: each platform's account list for the accounts view, its tokens and
// headers, and the official client's account calls. They are built above this
// folder, in the sign-in folder, which hands the program one implementation at
// start-up. A platform whose routines are not built yet keeps the answers of this
// base class: an empty snapshot, so that neither the view nor the routing ever
// picks its accounts, and a "not available" refusal for everything else.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "accounts/platform_records.hpp"
#include "net/awaitable.hpp"
#include "net/http_client.hpp"

namespace qv::accounts {

struct SubscriptionStores;

template <typename T>
using Answer = std::expected<T, std::string>;

class PlatformSignins {
 public:
  virtual ~PlatformSignins() = default;

  // {accounts, flow, installed}; `installed` only where the platform has a client
  // to install. Never fails.
  virtual net::Awaitable<boost::json::object> official_accounts_snapshot(SubscriptionStores& stores);
  virtual net::Awaitable<boost::json::object> grok_accounts_snapshot(SubscriptionStores& stores);
  virtual net::Awaitable<boost::json::object> claude_accounts_snapshot(SubscriptionStores& stores);
  virtual net::Awaitable<boost::json::object> copilot_accounts_snapshot(SubscriptionStores& stores);
  virtual net::Awaitable<boost::json::object> cursor_accounts_snapshot(SubscriptionStores& stores);

  // The login document of an official account (the user's own, a stored or an
  // imported one).
  virtual net::Awaitable<Answer<boost::json::value>> find_official_account(SubscriptionStores& stores,
                                                                           const std::string& account_id);
  // Renews a stored official login through the official client and stores the
  // new document; the caller holds the official refresh lock. Gives the new document.
  virtual net::Awaitable<Answer<boost::json::value>> refresh_official_login(SubscriptionStores& stores,
                                                                            const std::string& account_id,
                                                                            const boost::json::value& login);
  // One app-server call of an official account ("account/rateLimitResetCredit/consume", ...).
  virtual net::Awaitable<Answer<boost::json::value>> consume_official_reset_credit(SubscriptionStores& stores,
                                                                                   const std::string& account_id,
                                                                                   const std::string& method,
                                                                                   boost::json::value params);

  virtual net::Awaitable<Answer<std::string>> cursor_access_token(SubscriptionStores& stores,
                                                                  const std::string& account_id);
  // The answer of Cursor's AvailableModels call for the account, a document with
  // the member "models".
  virtual net::Awaitable<Answer<boost::json::value>> cursor_available_models(SubscriptionStores& stores,
                                                                             const std::string& account_id);
  // The answer of Cursor's GetServerConfig call, made with `token`.
  virtual net::Awaitable<Answer<boost::json::value>> cursor_server_config(SubscriptionStores& stores,
                                                                          const std::string& token);
  // {"object": "list", "data": entries} from the AvailableModels answer of the account.
  virtual net::Awaitable<Answer<boost::json::object>> cursor_model_list(SubscriptionStores& stores,
                                                                       const std::string& account_id);
  virtual net::Awaitable<Answer<std::string>> refresh_claude_token(SubscriptionStores& stores,
                                                                   const std::string& account_id);
  virtual net::Awaitable<Answer<std::string>> refresh_grok_login(SubscriptionStores& stores,
                                                                 const std::string& account_id);
  virtual net::Awaitable<Answer<net::HttpHeaders>> grok_client_headers(SubscriptionStores& stores);

  // The GitHub token of a Copilot account exchanged for a Copilot token answer.
  virtual net::Awaitable<Answer<boost::json::value>> fetch_copilot_token(SubscriptionStores& stores,
                                                                         const CopilotAccount& account);
  // The Copilot API address that a token answer may be used with.
  virtual Answer<std::string> check_copilot_endpoint(SubscriptionStores& stores, const boost::json::value& answer);
  // Writes the whole Copilot account list; runs on the blocking pool.
  virtual Answer<void> save_copilot_accounts(SubscriptionStores& stores, const std::vector<CopilotAccount>& accounts);

  // Sign-in control. Starts the sign-in of "chatgpt-official", "cursor",
  // "claude", "copilot" or "grok": a new "waiting" flow in the platform's slot,
  // or the message (and then no flow).
  virtual net::Awaitable<Answer<void>> start_platform_login(SubscriptionStores& stores, const std::string& platform,
                                                            const std::string& account_id);
  // Stops the running flows of those five platforms: official, Claude, Cursor,
  // Copilot, then Grok, each under its own slot's lock only.
  virtual net::Awaitable<void> cancel_platform_logins(SubscriptionStores& stores);
  virtual net::Awaitable<void> cancel_grok_login(SubscriptionStores& stores);
  // The address of the waiting flow of one of the five platforms, or that
  // platform's "nothing pending" message.
  virtual net::Awaitable<Answer<std::string>> pending_platform_address(SubscriptionStores& stores,
                                                                      const std::string& platform);

  // Sign-out. The official sign-out gives its own answer; the key, when given,
  // must still name the login the user saw.
  virtual net::Awaitable<Answer<boost::json::value>> sign_out_official(SubscriptionStores& stores,
                                                                       const std::string& account_id,
                                                                       const std::optional<std::string>& account_key);
  // The reset credits of an official account from its login and the answer of
  // its "account/rateLimits/read" call.
  virtual Answer<boost::json::value> read_official_rate_limits(SubscriptionStores& stores, const std::string& account_id,
                                                              const boost::json::value& login,
                                                              const boost::json::value& answer);
  virtual Answer<void> save_cursor_accounts(SubscriptionStores& stores, const std::vector<CursorAccount>& accounts);
  virtual Answer<void> save_claude_accounts(SubscriptionStores& stores, const std::vector<ClaudeAccount>& accounts);
  // Writes the whole Grok registration list; runs on the blocking pool.
  virtual Answer<void> save_grok_registrations(SubscriptionStores& stores, const std::vector<Registration>& registrations);
  // Deletes a folder with everything in it without following any link; refuses
  // a top path that is a symbolic link or not a folder.
  virtual Answer<void> remove_file_at(SubscriptionStores& stores, const std::filesystem::path& folder);
};

// The refusal of a routine that no platform implementation provides yet.
std::string platform_not_available(std::string_view routine);

}  // namespace qv::accounts
