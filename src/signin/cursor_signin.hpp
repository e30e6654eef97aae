#pragma once

// Signing a Cursor account in: the user opens Cursor's web sign-in page with a
// challenge made from a fresh verifier, and a task here polls the Cursor API for
// the finished sign-in with that verifier, spacing its polls ever wider. With the
// access token it reads the account's e-mail (GetMe) and stores the account.
//
// The task runs on the sign-in runtime and reports only through the flow slot and
// the store. Lock order: the accounts lock, then the flow lock; no lock is held
// during a call.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "accounts/oauth_flow.hpp"
#include "accounts/platform_records.hpp"
#include "accounts/subscription_stores.hpp"
#include "net/awaitable.hpp"
#include "signin/flow_runtime.hpp"

namespace qv::signin {

inline constexpr int kCursorPollAttempts = 150;
inline constexpr int kCursorPollFailureLimit = 3;
inline constexpr std::chrono::milliseconds kCursorIsolatedPollWait{50};
inline constexpr std::chrono::milliseconds kCursorLongestPollWait{10'000};
// The Cursor website's origin, where the user signs in.
inline constexpr std::string_view kCursorWebBase = "https://cursor.com";

struct CursorFlow {
  std::string id;
  std::string url;
  std::string status;  // "waiting", "complete", "failed" or "cancelled"
  std::string error;
  std::string account_id;
  std::shared_ptr<accounts::CancelSignal> cancel;
};

struct CursorFlowSlot {
  std::mutex mutex;  // the flow lock
  std::optional<CursorFlow> flow;  // guarded by mutex
};

// The wait after poll attempt `attempt` (0-based).
std::chrono::milliseconds cursor_poll_wait(int attempt, bool isolated);

// Base64url without padding of the SHA-256 digest of the verifier's text.
std::string cursor_challenge(const std::string& verifier);

struct CursorLoginInput {
  std::string uuid;
  std::string verifier;
  std::optional<accounts::CursorAccount> reauth;  // the account signed in again
  std::string flow_id;
  std::shared_ptr<accounts::CancelSignal> cancel;
  std::shared_ptr<FlowClock> clock;
};

// The sign-in task: polls, signs in, then completes the flow `input.flow_id` in
// `slot` while it still waits. Ends without writing once the cancel has fired.
net::Awaitable<void> run_cursor_login(accounts::SubscriptionStores& stores, CursorFlowSlot& slot,
                                      CursorLoginInput input);

class CursorSignins {
 public:
  explicit CursorSignins(std::shared_ptr<FlowClock> clock = steady_flow_clock());

  // Cancels a waiting flow, installs a new one and starts its task; answers at once.
  net::Awaitable<std::expected<void, std::string>> start_login(accounts::SubscriptionStores& stores,
                                                               std::string account_id);
  void cancel_login();
  std::expected<std::string, std::string> pending_address();
  // {"accounts", "flow"}.
  boost::json::object snapshot(accounts::SubscriptionStores& stores);

  bool wait_idle_for_test(std::chrono::milliseconds limit) { return runtime_.wait_idle_for_test(limit); }

 private:
  CursorFlowSlot slot_;
  std::shared_ptr<FlowClock> clock_;
  // Last, so that it goes first: its tasks end before the slot they write to.
  FlowRuntime runtime_;
};

}  // namespace qv::signin
