#pragma once

// Signing a Claude account in: Claude Code's own subscription login runs in a
// fresh account home with this program as its browser, so the sign-in address
// reaches us through the home's opened-url file and through Claude Code's output.
// Only an address on an official Claude sign-in host (in isolated verification:
// plain http on 127.0.0.1) ever becomes the flow's address, which the main window
// opens. Once Claude Code ends its login and names the signed-in account, the new
// home becomes the account's home.
//
// Each sign-in runs on a thread of its own (it waits on Claude Code's pipes and
// files); the start and the snapshot are coroutines that take the accounts lock
// without holding a thread. Lock order: the accounts lock, then the flow lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "accounts/subscription_stores.hpp"
#include "net/awaitable.hpp"
#include "platform/child_process.hpp"

namespace qv::signin {

inline constexpr std::chrono::seconds kClaudeLoginLimit{600};
inline constexpr std::chrono::seconds kClaudeAddressWait{20};
inline constexpr std::chrono::seconds kClaudeStatusLimit{15};
inline constexpr std::chrono::milliseconds kClaudeUrlFileTick{100};
inline constexpr std::size_t kClaudeOutputLineCap = 65'536;

// Whether `text` may be handed to the browser as a Claude sign-in address: https
// on one of the official sign-in hosts exactly (no subdomain), or, only when
// `loopback_allowed`, plain http on 127.0.0.1; never with a user name or password.
bool check_login_url(bool loopback_allowed, std::string_view text);

// The browser command that Claude Code runs with the sign-in address: this
// program's own path in double quotes, then " --subscription-url". Claude Code
// hands it to a shell, so a path holding `"`, `$`, a backtick, `\` or a control
// character, which a shell would read as more than a path, is refused.
std::expected<std::string, std::string> claude_browser_command(const std::filesystem::path& program);

// What wakes a running sign-in: output lines of Claude Code and the cancel.
struct ClaudeLoginEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;  // guarded by mutex
  int open_streams = 0;           // guarded by mutex
  bool cancelled = false;         // guarded by mutex

  void cancel();
};

// The start waits on this until the sign-in first records an address, or ends.
struct ClaudeAddressSignal {
  std::mutex mutex;
  bool fired = false;       // guarded by mutex
  bool task_ended = false;  // guarded by mutex
};

struct ClaudeFlow {
  std::string id;
  std::string url;
  std::string status;  // "waiting", "complete", "failed" or "cancelled"
  std::string error;
  std::string account_id;
  std::shared_ptr<ClaudeLoginEvents> events;  // the cancel signal
};

struct ClaudeFlowSlot {
  std::mutex mutex;  // the flow lock
  std::optional<ClaudeFlow> flow;  // guarded by mutex
};

// Ends Claude Code with everything it started, then reaps it.
void kill_claude_process_tree(platform::Child& child);

// Cuts one output stream of Claude Code into lines for the sign-in. Ends at the
// stream's end, at a read failure, at bytes that are not UTF-8, at a line longer
// than kClaudeOutputLineCap (not sent), or once `stop` is set.
void forward_claude_output(int fd, ClaudeLoginEvents& events, const std::atomic<bool>& stop);

class ClaudeSignins {
 public:
  // `address_wait` is how long a start waits for the sign-in address; tests shorten it.
  explicit ClaudeSignins(std::chrono::milliseconds address_wait = kClaudeAddressWait);
  // Cancels the waiting sign-in and waits for every sign-in thread.
  ~ClaudeSignins();
  ClaudeSignins(const ClaudeSignins&) = delete;
  ClaudeSignins& operator=(const ClaudeSignins&) = delete;

  // Starts Claude Code's login for a new account (empty id) or for the account
  // `account_id`, and answers once the sign-in has an address to open, or has
  // already completed without showing one. A sign-in that does neither within
  // the address wait is cancelled, and its Claude Code ended, before the start fails.
  net::Awaitable<std::expected<void, std::string>> start_login(accounts::SubscriptionStores& stores,
                                                               std::string account_id);
  void cancel_login();
  std::expected<std::string, std::string> pending_address();
  // {"accounts", "flow", "installed"}.
  net::Awaitable<boost::json::object> snapshot(accounts::SubscriptionStores& stores);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished_tasks();
  // Cancels the flow `flow_id` while it waits; a finished or replaced flow stays as it is.
  void cancel_flow(const std::string& flow_id);

  std::chrono::milliseconds address_wait_;
  ClaudeFlowSlot slot_;
  std::mutex tasks_mutex_;
  std::vector<Task> tasks_;  // guarded by tasks_mutex_
};

}  // namespace qv::signin
