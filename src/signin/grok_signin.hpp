#pragma once

// Signing a Grok account in: Grok Build's device sign-in runs in a fresh home and
// prints the official sign-in address, which the user then opens; once Grok Build
// ends with 0 and its login names an e-mail address, the sign-in is recorded.
// Only an https address on an xAI or Grok sign-in host (with a test command also
// plain http on 127.0.0.1) ever becomes the flow's address.
//
// The start (which finds Grok Build, creates the home and starts
// "login --device-auth" there) hands the running child to `GrokSignins::hand_over`,
// which installs the waiting flow and runs the sign-in task on a thread of its
// own; the start then waits for the first address with `wait_for_address`. No
// lock is held across that wait or across any file or child-process work.
// Lock order: the flow lock, then the registrations lock.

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

#include "accounts/platform_records.hpp"
#include "accounts/subscription_stores.hpp"
#include "net/awaitable.hpp"
#include "platform/child_process.hpp"

namespace qv::signin {

// The Grok website's domain: its sign-in pages, and a service that only a signed-in
// Grok account can use.
inline constexpr std::string_view kGrokDomain = "grok.com";
inline constexpr std::chrono::seconds kGrokLoginLimit{600};
inline constexpr std::chrono::seconds kGrokAddressWait{20};
inline constexpr std::size_t kGrokOutputLineCap = 16'384;

// The first accepted sign-in address among the white-space separated pieces of
// one output line, in its normalized form: "https://" found in a piece (with
// `loopback_allowed` also "http://"), cut before a terminal escape, without
// trailing ")", "]", "'", "\"", "," and ";", on an xAI or Grok sign-in host (or
// http on 127.0.0.1 when `loopback_allowed`), never with a user name or password.
std::optional<std::string> find_grok_login_address(std::string_view line, bool loopback_allowed);

// Output lines of Grok Build and the cancel: what wakes a running sign-in.
struct GrokLoginEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;  // guarded by mutex
  int open_streams = 0;           // guarded by mutex
  bool cancelled = false;         // guarded by mutex

  void cancel();
};

// Fired once the sign-in task has ended its child and cleaned up.
struct GrokTaskEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;  // guarded by mutex

  void fire();
  bool has_ended();
  void wait();
};

// Carries the first recorded address to the start, or tells it the task ended
// without one.
struct GrokAddressSignal {
  std::string flow_id;  // the flow it belongs to; fixed at the hand-over
  std::mutex mutex;
  std::optional<std::string> url;  // guarded by mutex
  bool task_ended = false;         // guarded by mutex
};

struct GrokFlow {
  std::string id;
  std::string status;  // "waiting", "complete", "failed" or "cancelled"
  std::string error;
  std::string url;
  std::string account_id;
  std::shared_ptr<GrokLoginEvents> events;   // the cancel signal
  std::shared_ptr<GrokTaskEnd> completion;   // taken by the cancel that waits for it
};

struct GrokFlowSlot {
  std::mutex mutex;  // the flow lock
  std::optional<GrokFlow> flow;  // guarded by mutex
};

// Cuts one output stream of Grok Build into lines: at most kGrokOutputLineCap
// bytes of each line are kept, invalid UTF-8 is replaced. Ends at the stream's
// end or a read failure (a non-empty last line is still sent), or once `stop` is set.
void forward_grok_output(int fd, GrokLoginEvents& events, const std::atomic<bool>& stop);

// What one sign-in task works with; `hand_over` fills it.
struct GrokLoginTask {
  accounts::SubscriptionStores* stores = nullptr;
  GrokFlowSlot* slot = nullptr;
  std::optional<platform::Child> child;
  std::string home_id;  // the sign-in's home inside the Grok folder
  std::string flow_id;
  std::optional<accounts::Registration> reauth;  // the account signed in again, as it was at the start
  std::shared_ptr<GrokAddressSignal> address;
  std::shared_ptr<GrokLoginEvents> events;
  std::shared_ptr<GrokTaskEnd> completion;
};

// The sign-in task: waits for the cancel, the 600 s deadline, addresses in the
// output and the end of Grok Build, then writes the outcome into the flow slot,
// the store and the Grok folder. Blocks its thread to the end.
void run_grok_login(GrokLoginTask task);

class GrokSignins {
 public:
  // `address_wait` is how long a start waits for the sign-in address; tests shorten it.
  explicit GrokSignins(std::chrono::milliseconds address_wait = kGrokAddressWait);
  // Cancels the waiting sign-in and waits for every sign-in thread.
  ~GrokSignins();
  GrokSignins(const GrokSignins&) = delete;
  GrokSignins& operator=(const GrokSignins&) = delete;

  // Starts Grok Build's device sign-in for a new account (empty id) or for the
  // account `account_id`, and answers once the sign-in has an address to open,
  // or has already completed without showing one. A sign-in that does neither
  // within the address wait is cancelled, its Grok Build ended, before the start
  // fails.
  net::Awaitable<std::expected<void, std::string>> start_login(accounts::SubscriptionStores& stores,
                                                               std::string account_id);

  // Takes over a started "login --device-auth" child whose home is `home_id` in
  // the Grok folder: a new "waiting" flow replaces the slot's content and the
  // sign-in task starts. `reauth` is the account being signed in again, if any.
  std::shared_ptr<GrokAddressSignal> hand_over(accounts::SubscriptionStores& stores, platform::Child child,
                                               std::string home_id, std::optional<accounts::Registration> reauth);
  // The first address the task records within `limit`; none when the limit
  // passes or the task ends without one.
  static net::Awaitable<std::optional<std::string>> wait_for_address(std::shared_ptr<GrokAddressSignal> address,
                                                                     std::chrono::milliseconds limit);

  // Cancels a waiting sign-in and answers once its task has ended.
  net::Awaitable<void> cancel_login();
  void cancel_login_blocking();
  std::expected<std::string, std::string> pending_address();
  // {"accounts", "flow", "installed"}.
  net::Awaitable<boost::json::object> snapshot(accounts::SubscriptionStores& stores);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished_tasks();
  // Marks the waiting flow cancelled (only the flow `flow_id` when one is named)
  // and gives its completion signal.
  std::shared_ptr<GrokTaskEnd> take_waiting_completion(const std::string* flow_id = nullptr);
  net::Awaitable<void> wait_for_task_end(std::shared_ptr<GrokTaskEnd> completion);

  std::chrono::milliseconds address_wait_;
  GrokFlowSlot slot_;
  std::mutex tasks_mutex_;
  std::vector<Task> tasks_;  // guarded by tasks_mutex_
};

}  // namespace qv::signin
