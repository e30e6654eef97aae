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
};

// The refusal of a routine that no platform implementation provides yet.
std::string platform_not_available(std::string_view routine);

}  // namespace qv::accounts
