#pragma once

// The program's own ChatGPT sign-in: an authorization-code flow with PKCE whose
// browser comes back to a short-lived HTTP server on 127.0.0.1, which exchanges
// the code, checks the identity and saves the account in the `Vault`.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "net/awaitable.hpp"

namespace qv::accounts {

struct SubscriptionStores;

// The longest a sign-in waits for the browser.
inline constexpr int kLoginWaitSecs = 600;
// Longer callback queries are refused before they are parsed.
inline constexpr std::size_t kCallbackQueryCap = 16 * 1024;

// Leaves a new "waiting" flow with its callback server running, or gives the
// message. `account_id` is empty for a new account.
net::Awaitable<std::expected<void, std::string>> start_chatgpt_oauth_login(std::shared_ptr<SubscriptionStores> stores,
                                                                          std::string account_id);

struct CallbackAnswer {
  int status = 400;
  std::string body;
};

// The browser's return to the flow `flow_id` with the raw query string.
net::Awaitable<CallbackAnswer> handle_oauth_callback(std::shared_ptr<SubscriptionStores> stores, std::string flow_id,
                                                     std::string query);

// The text as it may stand inside an HTML page.
std::string escape_html(std::string_view text);

}  // namespace qv::accounts
