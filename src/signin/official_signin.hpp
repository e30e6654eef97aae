#pragma once

// The official ChatGPT account workflows that run the official client: a
// sign-in that the client performs in the browser and this side finishes, the
// sign-out, the accounts snapshot and one app-server method run for an account
// with that account's credentials (rate limits, reset credits, token renewal).
// Everything here blocks on files and on the client: call it off the network
// threads. The callers of `sign_out`, `run_for_account` and `refresh_login` hold
// the official operation lock; the official store's mutex is always taken
// inside it, and the flow slot's mutex inside the store's.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "accounts/subscription_stores.hpp"
#include "platform/unique_fd.hpp"
#include "signin/app_server.hpp"

namespace qv::signin {

inline constexpr std::chrono::seconds kOfficialLoginLimit{600};

// The latest official sign-in: its view, its auth URL and the write end of the
// completion task's cancel signal (closing it, by firing or by dropping the
// slot's handle, ends the task's wait).
struct OfficialFlowSlot {
  std::mutex mutex;
  boost::json::value view;           // guarded by mutex; null before the first sign-in
  std::string auth_url;              // guarded by mutex
  std::optional<platform::UniqueFd> cancel;  // guarded by mutex
};

// Finishes one sign-in: waits up to `limit` for the client's completion notice
// of `login_id` (refusing the client's own requests meanwhile), stops the client
// and, only while the slot still shows this login as "waiting", stores the
// account and writes the outcome. `reauth_id` is the account to sign in again,
// empty for a new one; `cancel` is the read end of the slot's signal.
void complete_official_login(AppServerConnection connection, std::string login_id, accounts::SubscriptionStores& stores,
                             OfficialFlowSlot& slot, std::string reauth_id, platform::UniqueFd cancel,
                             std::chrono::milliseconds limit = kOfficialLoginLimit);

class OfficialSignins {
 public:
  explicit OfficialSignins(OfficialCliSource source) : source_(std::move(source)) {}
  // Cancels the waiting sign-in and waits for every completion task.
  ~OfficialSignins();
  OfficialSignins(const OfficialSignins&) = delete;
  OfficialSignins& operator=(const OfficialSignins&) = delete;

  std::optional<std::filesystem::path> find_cli(const accounts::SubscriptionStores& stores) const;

  // Starts the client's browser sign-in and its completion task.
  std::expected<void, std::string> start_login(accounts::SubscriptionStores& stores, const std::string& reauth_id);
  void cancel_login(accounts::SubscriptionStores& stores);
  std::expected<std::string, std::string> pending_address(accounts::SubscriptionStores& stores);

  // {"accounts", "flow", "installed"}.
  boost::json::object snapshot(accounts::SubscriptionStores& stores);

  std::expected<boost::json::value, std::string> sign_out(accounts::SubscriptionStores& stores,
                                                         const std::string& account_id,
                                                         const std::optional<std::string>& account_key);
  // One app-server method for one account (`consume_official_reset_credit`).
  std::expected<boost::json::value, std::string> run_for_account(accounts::SubscriptionStores& stores,
                                                                 const std::string& account_id,
                                                                 const std::string& method, boost::json::value params);
  // A stored login renewed through "account/read" and stored; gives the new document.
  std::expected<boost::json::value, std::string> refresh_login(accounts::SubscriptionStores& stores,
                                                              const std::string& account_id,
                                                              const boost::json::value& login);

 private:
  OfficialCliSource source_;
  OfficialFlowSlot slot_;
  std::mutex tasks_mutex_;
  std::vector<std::thread> tasks_;  // guarded by tasks_mutex_
};

// The login document of an official account: the user's own (null without
// auth.json), a stored one, or an imported one checked against its source.
std::expected<boost::json::value, std::string> find_official_login(accounts::SubscriptionStores& stores,
                                                                   const std::string& account_id);

}  // namespace qv::signin
