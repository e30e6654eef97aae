#pragma once

// Signing a GitHub Copilot account in with GitHub's device flow: the user enters
// a short code on a GitHub page while a task here polls GitHub for the finished
// authorization at the interval GitHub asks for, until GitHub's deadline. With
// the GitHub token it reads the GitHub identity, exchanges the token for a
// Copilot token, checks the Copilot address and stores the account.
//
// The task runs on the sign-in runtime and reports only through the flow slot and
// the store. Lock order: the accounts lock, then the flow lock; no lock is held
// during a call.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "accounts/oauth_flow.hpp"
#include "accounts/platform_records.hpp"
#include "accounts/subscription_stores.hpp"
#include "net/awaitable.hpp"
#include "signin/flow_runtime.hpp"

namespace qv::signin {

struct CopilotFlow {
  std::string id;
  std::string verification_uri;
  std::string user_code;
  std::string status;  // "waiting", "complete", "failed" or "cancelled"
  std::string error;
  std::string account_id;
  std::shared_ptr<accounts::CancelSignal> cancel;
};

struct CopilotFlowSlot {
  std::mutex mutex;  // the flow lock
  std::optional<CopilotFlow> flow;  // guarded by mutex
};

// The poll interval and the deadline that a device-code answer asks for.
std::chrono::seconds device_poll_interval(const boost::json::value& device_answer);
std::chrono::seconds device_code_lifetime(const boost::json::value& device_answer);

struct CopilotLoginInput {
  boost::json::value device_answer;
  std::optional<accounts::CopilotAccount> reauth;  // the account signed in again
  std::string flow_id;
  std::shared_ptr<accounts::CancelSignal> cancel;
  std::shared_ptr<FlowClock> clock;
};

// The sign-in task: polls, signs in, then completes the flow `input.flow_id` in
// `slot` while it still waits. Ends without writing once the cancel has fired.
net::Awaitable<void> run_copilot_device_login(accounts::SubscriptionStores& stores, CopilotFlowSlot& slot,
                                              CopilotLoginInput input);

class CopilotSignins {
 public:
  explicit CopilotSignins(std::shared_ptr<FlowClock> clock = steady_flow_clock());

  // Cancels a waiting flow, asks GitHub for a device code, installs a new flow
  // and starts its task.
  net::Awaitable<std::expected<void, std::string>> start_login(accounts::SubscriptionStores& stores,
                                                               std::string account_id);
  void cancel_login();
  std::expected<std::string, std::string> pending_address();
  // {"accounts", "flow"}.
  net::Awaitable<boost::json::object> snapshot(accounts::SubscriptionStores& stores);

  bool wait_idle_for_test(std::chrono::milliseconds limit) { return runtime_.wait_idle_for_test(limit); }

 private:
  CopilotFlowSlot slot_;
  std::shared_ptr<FlowClock> clock_;
  // Last, so that it goes first: its tasks end before the slot they write to.
  FlowRuntime runtime_;
};

}  // namespace qv::signin
