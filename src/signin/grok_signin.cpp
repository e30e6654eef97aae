/*
 * Signs Grok accounts in by running the Grok command's device login in a new private home and
 * watching what it prints. start_login spawns the child and hands it to a task thread; two
 * forwarder threads turn its output into lines, in which the task looks for the address while it
 * waits for the exit, a cancel or the deadline. The flow slot ties this together: a flow leaves
 * "waiting" once, by a cancel or by its task's outcome, and whichever comes second changes
 * nothing. The flow lock is taken before the registrations, address and event locks, and a task
 * signals its end after its flow and files are settled.
 */
#include "signin/grok_signin.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/url/parse.hpp>

#include "accounts/messages.hpp"
#include "accounts/routing_state.hpp"
#include "core/guarded_file.hpp"
#include "core/json_access.hpp"
#include "core/random_id.hpp"
#include "core/url_helper.hpp"
#include "core/utf8.hpp"
#include "net/blocking_pool.hpp"
#include "platform/private_folders.hpp"
#include "platform/text.hpp"
#include "signin/grok_accounts.hpp"
#include "signin/messages.hpp"

namespace qv::signin {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// xAI's accounts sign-in host and its authentication host; any host of the Grok
// website's domain counts too.
constexpr std::array<std::string_view, 2> kSignInHosts = {"accounts.x.ai", "auth.x.ai"};
// Characters that prose or quoting may put right after an address.
constexpr std::string_view kTrailingPunctuation = ")]'\",;";
// Begins a terminal control sequence, such as a colour change, which can follow an address without
// a space.
constexpr char kEscape = '\x1b';
constexpr std::size_t kReadChunk = 4096;
// Also bounds how long a forwarder takes to notice its stop flag, and so how long joining it may
// take.
constexpr auto kPipeWait = 100ms;
// The child's exit wakes nobody, so the waiting loop looks for it at this interval.
constexpr auto kExitPollStep = 50ms;
// After Grok Build ended, what it printed last is still read for this long.
constexpr auto kOutputDrainLimit = 500ms;
// Coroutines look at the task's state at this interval rather than block their event loop on a
// condition variable.
constexpr auto kPollStep = 25ms;

using Outcome = std::expected<void, std::string>;

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

// For a domain D, both D and "a.D" count, but "aD" does not: the character before the domain must
// be a dot, with at least one more in front of it.
bool is_sign_in_host(std::string_view host) {
  if (std::ranges::find(kSignInHosts, host) != kSignInHosts.end()) return true;
  return host == kGrokDomain || (host.size() > kGrokDomain.size() + 1 && host.ends_with(kGrokDomain) &&
                                 host[host.size() - kGrokDomain.size() - 1] == '.');
}

// The address written back with its scheme and host in their normal form and
// the root path where none was written; path, query and fragment stay as written.
std::optional<std::string> normalized(std::string_view candidate, const core::HttpUrl& parts) {
  // Parsed a second time because the encoded path, query and fragment come from this result; the
  // encoded forms keep percent escapes, whose decoding could change the address.
  auto parsed = core::parse_uri_strict(candidate);
  if (!parsed) return std::nullopt;
  std::string text = parts.scheme + "://" + parts.host;
  if (parts.port) text += ":" + std::to_string(*parts.port);
  const std::string_view path = parsed->encoded_path();
  text += path.empty() ? std::string_view("/") : path;
  // Asks whether a query exists, not whether it has text, so a bare "?" at the end survives.
  if (parsed->has_query()) text += "?" + std::string(parsed->encoded_query());
  if (parsed->has_fragment()) text += "#" + std::string(parsed->encoded_fragment());
  return text;
}

std::optional<std::string> address_in_piece(std::string_view piece, bool loopback_allowed) {
  std::size_t start = piece.find("https://");
  if (start == std::string_view::npos && loopback_allowed) start = piece.find("http://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view candidate = piece.substr(start);
  // The cut at the escape comes before the trimming, since punctuation may stand right in front of
  // the control sequence.
  candidate = candidate.substr(0, candidate.find(kEscape));
  while (!candidate.empty() && kTrailingPunctuation.find(candidate.back()) != std::string_view::npos) {
    candidate.remove_suffix(1);
  }
  auto url = core::parse_http_url(candidate);
  // Text before an "@" can look like the host while the real host follows it, so an address with
  // user information is refused.
  if (!url || url->has_user_info) return std::nullopt;
  const bool official = url->scheme == "https" && is_sign_in_host(url->host);
  const bool loopback = loopback_allowed && url->scheme == "http" && url->host == "127.0.0.1";
  if (!official && !loopback) return std::nullopt;
  return normalized(candidate, *url);
}

// Records an address as the flow's while the flow is still this task's and
// waits; the first one also goes to the start.
void record_flow_url(GrokLoginTask& task, const std::string& url) {
  std::lock_guard lock(task.slot->mutex);
  // A cancelled flow, or a newer one in the slot, must not receive an address from this task's
  // late output.
  if (!task.slot->flow || task.slot->flow->id != task.flow_id || task.slot->flow->status != "waiting") return;
  task.slot->flow->url = url;
  std::lock_guard address_lock(task.address->mutex);
  // start_login only needs to know that an address came, so the first one stays here, while the
  // flow's own takes each later one and is what pending_address returns.
  if (!task.address->url) task.address->url = url;
}

// Best effort: the outcome is settled without it, so a failure to remove is ignored. It must not
// run once the home belongs to a stored account.
void remove_home(const GrokLoginTask& task) {
  (void)platform::remove_tree_no_follow(task.stores->grok.folder / task.home_id);
}

// The login of the finished sign-in: the registration to store, or why not. The
// caller holds the flow lock and the registrations lock.
std::expected<accounts::Registration, std::string> store_login(GrokLoginTask& task, const std::string& email) {
  // For a new account the sign-in's home stays where it is and its id becomes the account's. For
  // an account signed in again the login is copied to the existing home and the temporary one
  // goes, so the account keeps its id.
  accounts::GrokPart& grok = task.stores->grok;
  const fs::path home = grok.folder / task.home_id;
  auto bytes = core::read_regular_file(home / kGrokLoginFile, core::kGuardedTargetCap);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return fail(msg::kGrokLoginMissing);
  if (!task.reauth) {
    // Written again through the guarded writer, so that the file gets the
    // protection of a credential document.
    if (auto written = core::write_file_guarded(home / kGrokLoginFile, **bytes); !written) {
      return std::unexpected(written.error());
    }
    // With two accounts stored the label is "Grok-3". Accounts are told apart by id, not by label.
    return accounts::Registration{task.home_id, "Grok-" + std::to_string(grok.registrations.size() + 1), email};
  }
  const fs::path account_home = grok.folder / task.reauth->id;
  std::error_code error;
  // Succeeds when the folder exists and brings it back when it has gone missing.
  fs::create_directories(account_home, error);
  if (error) return std::unexpected(error.message());
  if (auto written = core::write_file_guarded(account_home / kGrokLoginFile, **bytes); !written) {
    return std::unexpected(written.error());
  }
  remove_home(task);
  // The stored record is preferred because it may have changed since the sign-in began. If it was
  // removed meanwhile, the copy taken at the start is used and the account is registered again.
  auto stored = std::ranges::find(grok.registrations, task.reauth->id, &accounts::Registration::id);
  return stored != grok.registrations.end() ? *stored : *task.reauth;
}

// Writes the outcome, only while the flow is still this task's and waits. The
// sign-in's home stays only when it became a new account's home.
void complete_login(GrokLoginTask& task, Outcome outcome) {
  accounts::GrokPart& grok = task.stores->grok;
  std::string completed;
  {
    // Held through the checks and file writes, so a cancel falls either wholly before them, and
    // nothing is stored, or after them, and finds the flow finished.
    std::lock_guard flow_lock(task.slot->mutex);
    std::optional<GrokFlow>& flow = task.slot->flow;
    // Even a usable login is thrown away here: its flow was cancelled or replaced, and nobody
    // waits for it any more.
    if (!flow || flow->id != task.flow_id || flow->status != "waiting") {
      remove_home(task);
      return;
    }
    // Called on the spot, so that each failure inside comes out at one place, which marks the flow
    // failed and removes the home.
    auto registration = [&]() -> std::expected<accounts::Registration, std::string> {
      if (!outcome) return std::unexpected(outcome.error());
      auto entry = read_grok_auth(grok.folder, task.home_id);
      if (!entry) return std::unexpected(entry.error());
      const std::string email(core::as_string(entry->if_contains("email")).value_or(""));
      if (email.empty()) return fail(msg::kGrokNoIdentity);
      // The user may have picked another account in the browser; its login must not overwrite this
      // one's. ASCII case is ignored in the comparison.
      if (task.reauth && !platform::iequals_ascii(email, task.reauth->email)) return fail(msg::kGrokOtherAccount);
      std::lock_guard registrations_lock(grok.mutex);
      auto record = store_login(task, email);
      if (!record) return record;
      // The new list is built apart, saved, and only then put in memory, so a failed save leaves
      // the list in memory as it was.
      std::vector<accounts::Registration> list;
      // The old record is left out and the new one appended, so signing in A again turns A, B, C
      // into B, C, A.
      for (const accounts::Registration& stored : grok.registrations) {
        if (stored.id != record->id) list.push_back(stored);
      }
      list.push_back(*record);
      if (auto saved = save_grok_registrations(grok.folder, list); !saved) return std::unexpected(saved.error());
      grok.registrations = std::move(list);
      return record;
    }();
    if (!registration) {
      flow->status = "failed";
      flow->error = registration.error();
      remove_home(task);
      return;
    }
    flow->status = "complete";
    flow->account_id = registration->id;
    completed = registration->id;
  }
  // Runs after both locks are released, which is why the id was copied out of the flow.
  accounts::clear_sign_in_cooldown(*task.stores->routing, completed);
}

void record_from_lines(GrokLoginTask& task, std::deque<std::string>& lines) {
  // Plain loopback addresses count only while a test command is set.
  const bool loopback_allowed = task.stores->grok.test_command.has_value();
  for (const std::string& line : lines) {
    // Takes at most one address from a line; with several lines the last address ends up in the
    // flow.
    if (auto url = find_grok_login_address(line, loopback_allowed)) record_flow_url(task, *url);
  }
  lines.clear();
}

// Waits for the first of: the cancel, the deadline, the end of Grok Build; every
// output line that comes meanwhile is searched for an address. All ready events
// are taken at every wake, so none of them starves another.
Outcome wait_for_login(GrokLoginTask& task) {
  platform::Child& child = *task.child;
  std::atomic<bool> stop_forwarding{false};
  {
    // Set before the forwarders start, because each takes one off when it ends, and a quick one
    // could otherwise do so before the count exists.
    std::lock_guard lock(task.events->mutex);
    task.events->open_streams = 2;
  }
  // Both threads refer to locals of this function and to the child's pipes; jthread joins them on
  // every return, before those go away.
  std::jthread out_forwarder([&] { forward_grok_output(child.output().get(), *task.events, stop_forwarding); });
  std::jthread err_forwarder([&] { forward_grok_output(child.error().get(), *task.events, stop_forwarding); });
  // Declared after the threads and so destroyed before them: the flag is set before the joins
  // begin. In the other order a join could wait for as long as some leftover process keeps a pipe
  // open.
  struct StopForwarding {
    std::atomic<bool>& stop;
    ~StopForwarding() { stop = true; }
  } stop_at_end{stop_forwarding};

  const auto deadline = Clock::now() + kGrokLoginLimit;
  while (true) {
    std::deque<std::string> lines;
    bool cancelled = false;
    {
      std::unique_lock lock(task.events->mutex);
      task.events->changed.wait_until(lock, std::min(Clock::now() + kExitPollStep, deadline),
                                      [&] { return task.events->cancelled || !task.events->lines.empty(); });
      cancelled = task.events->cancelled;
      // Swapping takes the lines out under the lock in one step; they are searched without it, so
      // the forwarders can go on adding.
      lines.swap(task.events->lines);
    }
    // Tested first, so a cancel wins even if the child has just ended with success.
    if (cancelled) {
      child.kill_tree();
      return fail(msg::kGrokLoginCancelled);
    }
    if (Clock::now() >= deadline) {
      child.kill_tree();
      return fail(msg::kGrokLoginTimedOut);
    }
    record_from_lines(task, lines);
    // A wait of zero only asks whether the child has ended; a value is its exit code.
    if (auto code = child.wait_for(0ms)) {
      // What Grok Build printed just before it ended still counts.
      {
        std::unique_lock lock(task.events->mutex);
        // Normally both streams close soon after the exit. The limit covers a process left behind
        // that still holds a pipe; what has arrived by then is used.
        task.events->changed.wait_for(lock, kOutputDrainLimit, [&] { return task.events->open_streams == 0; });
        lines.swap(task.events->lines);
      }
      record_from_lines(task, lines);
      if (*code != 0) return fail(msg::kGrokLoginUnfinished);
      return {};
    }
  }
}

}  // namespace

// Goes through the pieces between ASCII spaces and returns the first acceptable address; a piece
// with a refused one is passed over and the search goes on.
std::optional<std::string> find_grok_login_address(std::string_view line, bool loopback_allowed) {
  while (true) {
    const auto start = std::ranges::find_if_not(line, platform::is_ascii_space);
    line.remove_prefix(static_cast<std::size_t>(start - line.begin()));
    if (line.empty()) return std::nullopt;
    const auto end = std::ranges::find_if(line, platform::is_ascii_space);
    const std::string_view piece = line.substr(0, static_cast<std::size_t>(end - line.begin()));
    if (auto url = address_in_piece(piece, loopback_allowed)) return url;
    line.remove_prefix(piece.size());
  }
}

void GrokLoginEvents::cancel() {
  {
    // The flag changes under the mutex so that a waiter cannot test it, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(mutex);
    cancelled = true;
  }
  changed.notify_all();
}

void GrokTaskEnd::fire() {
  {
    std::lock_guard lock(mutex);
    ended = true;
  }
  changed.notify_all();
}

// For coroutines, which poll this; wait() blocks its thread and serves cancel_login_blocking.
bool GrokTaskEnd::has_ended() {
  std::lock_guard lock(mutex);
  return ended;
}

void GrokTaskEnd::wait() {
  std::unique_lock lock(mutex);
  // The predicate makes this return at once when the task ended before the wait began.
  changed.wait(lock, [this] { return ended; });
}

// Runs once for each of the child's two streams, with a line buffer of its own, and ends on the
// stop flag, a read error or the end of the stream. The child keeps ownership of `fd` and must
// outlive the call.
void forward_grok_output(int fd, GrokLoginEvents& events, const std::atomic<bool>& stop) {
  std::string line;
  auto send = [&events](std::string text) {
    {
      std::lock_guard lock(events.mutex);
      // Repaired per line rather than per chunk, since a read may end in the middle of a
      // multi-byte character that the next one completes.
      events.lines.push_back(core::replace_invalid_utf8(text));
    }
    events.changed.notify_all();
  };
  while (!stop) {
    auto bytes = platform::read_pipe(fd, kReadChunk, kPipeWait);
    if (!bytes) break;
    // Nothing came within the wait: back to the stop flag.
    if (!*bytes) continue;
    if ((*bytes)->empty()) break;
    std::string_view rest = **bytes;
    while (!rest.empty()) {
      const std::size_t newline = rest.find('\n');
      // A chunk "ab\ncd" completes the line "ab" and leaves "cd" in `line` for the next chunk to
      // continue.
      const std::string_view part = rest.substr(0, newline);
      // Bytes past the cap of one line are dropped, never carried into the next.
      if (line.size() < kGrokOutputLineCap) line.append(part.substr(0, kGrokOutputLineCap - line.size()));
      if (newline == std::string_view::npos) break;
      // The exchange leaves `line` empty for certain, which a plain move would not promise.
      send(std::exchange(line, {}));
      rest.remove_prefix(newline + 1);
    }
  }
  // Text without a final newline is sent only now, so an address on such a last line is still
  // found.
  if (!line.empty()) send(std::move(line));
  {
    std::lock_guard lock(events.mutex);
    // Counted down after the last line is queued: whoever sees zero has all the output.
    --events.open_streams;
  }
  events.changed.notify_all();
}

void run_grok_login(GrokLoginTask task) {
  Outcome outcome = wait_for_login(task);
  // Whatever Grok Build left running goes before the outcome is written.
  task.child->kill_tree();
  // The order from here on matters. The flow and files are settled first, then the address wait
  // learns that no address will come, and the completion fires last, so that a waiting cancel goes
  // on only when all is written.
  complete_login(task, std::move(outcome));
  {
    std::lock_guard lock(task.address->mutex);
    task.address->task_ended = true;
  }
  task.completion->fire();
}

GrokSignins::GrokSignins(std::chrono::milliseconds address_wait) : address_wait_(address_wait) {}

// Tasks write to the slot in this object, so all have to end before it goes. The waiting one is
// cancelled first, or its join could last until the login limit. Tasks never take the tasks mutex,
// so joining under it cannot deadlock.
GrokSignins::~GrokSignins() {
  cancel_login_blocking();
  std::lock_guard lock(tasks_mutex_);
  for (Task& task : tasks_) task.thread.join();
}

void GrokSignins::reap_finished_tasks() {
  std::lock_guard lock(tasks_mutex_);
  // The flag is set as the thread's last step, so this join hardly waits.
  std::erase_if(tasks_, [](Task& task) {
    if (!*task.done) return false;
    task.thread.join();
    return true;
  });
}

std::shared_ptr<GrokAddressSignal> GrokSignins::hand_over(accounts::SubscriptionStores& stores, platform::Child child,
                                                          std::string home_id,
                                                          std::optional<accounts::Registration> reauth) {
  // Finished threads are collected at each new start, which keeps the list from growing.
  reap_finished_tasks();
  auto address = std::make_shared<GrokAddressSignal>();
  auto events = std::make_shared<GrokLoginEvents>();
  auto completion = std::make_shared<GrokTaskEnd>();
  const std::string flow_id = core::random_hex_id();
  // Lets start_login cancel exactly this flow later, even if another has taken the slot by then.
  address->flow_id = flow_id;
  {
    // The flow is installed before the thread starts, because the task drops its results when the
    // slot does not hold its id.
    std::lock_guard lock(slot_.mutex);
    slot_.flow = GrokFlow{flow_id, "waiting", "", "", "", events, completion};
  }
  GrokLoginTask task;
  // Plain pointers: the slot lives until the destructor has joined the task, and the stores must
  // outlive that as well.
  task.stores = &stores;
  task.slot = &slot_;
  task.child.emplace(std::move(child));
  task.home_id = std::move(home_id);
  task.flow_id = flow_id;
  task.reauth = std::move(reauth);
  task.address = address;
  task.events = std::move(events);
  task.completion = std::move(completion);
  std::lock_guard lock(tasks_mutex_);
  // Shared by the thread and its list entry, as the thread may finish before the entry is in the
  // list.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([task = std::move(task), done]() mutable {
                          run_grok_login(std::move(task));
                          *done = true;
                        }),
                        done});
  return address;
}

net::Awaitable<std::optional<std::string>> GrokSignins::wait_for_address(std::shared_ptr<GrokAddressSignal> address,
                                                                         std::chrono::milliseconds limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto give_up = Clock::now() + limit;
  while (true) {
    {
      std::lock_guard lock(address->mutex);
      // Looked at before `task_ended`, so an address still counts when the task ended right after
      // recording it. The mutex is released before the coroutine suspends.
      if (address->url) co_return address->url;
      if (address->task_ended) co_return std::nullopt;
    }
    if (Clock::now() >= give_up) co_return std::nullopt;
    timer.expires_after(kPollStep);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// A null `flow_id` means whichever flow waits. The caller that turns "waiting" into "cancelled"
// gets the completion to wait on; a later one gets null. The new status also makes complete_login
// discard the task's result.
std::shared_ptr<GrokTaskEnd> GrokSignins::take_waiting_completion(const std::string* flow_id) {
  std::lock_guard lock(slot_.mutex);
  if (!slot_.flow || slot_.flow->status != "waiting") return nullptr;
  if (flow_id != nullptr && slot_.flow->id != *flow_id) return nullptr;
  slot_.flow->status = "cancelled";
  slot_.flow->events->cancel();
  return std::exchange(slot_.flow->completion, nullptr);
}

net::Awaitable<void> GrokSignins::wait_for_task_end(std::shared_ptr<GrokTaskEnd> completion) {
  // The task needs the flow lock to finish, which is not held here.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!completion->has_ended()) {
    timer.expires_after(kPollStep);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// On return the cancelled task's child has been ended and its home dealt with. With no waiting
// flow it returns at once.
net::Awaitable<void> GrokSignins::cancel_login() {
  std::shared_ptr<GrokTaskEnd> completion = take_waiting_completion();
  if (!completion) co_return;
  co_await wait_for_task_end(std::move(completion));
}

net::Awaitable<std::expected<void, std::string>> GrokSignins::start_login(accounts::SubscriptionStores& stores,
                                                                          std::string account_id) {
  accounts::GrokPart& grok = stores.grok;
  // Whether Grok Build is there is known before anything is cancelled or read.
  auto finding = net::await_blocking<std::optional<fs::path>>([&grok] { return find_grok_binary(grok); });
  const std::optional<fs::path> executable = co_await std::move(finding);
  if (!executable) co_return fail(msg::kGrokInstallFirst);
  // The earlier sign-in is over before this one looks up its account, so it cannot change the
  // registration in between.
  co_await cancel_login();

  std::optional<accounts::Registration> reauth;
  if (!account_id.empty()) {
    // This lock ends with the block, before the next suspension.
    std::lock_guard lock(grok.mutex);
    auto found = std::ranges::find(grok.registrations, account_id, &accounts::Registration::id);
    if (found == grok.registrations.end()) co_return fail(accounts::msg::kGrokMissing);
    reauth = *found;
  }

  // Names the new home now and becomes the account's id if the sign-in creates one.
  const std::string home_id = std::string(kGrokIdPrefix) + core::random_hex_id();
  auto launching = net::await_blocking<std::expected<platform::Child, std::string>>(
      [&grok, &executable, &home_id]() -> std::expected<platform::Child, std::string> {
        const fs::path home = grok.folder / home_id;
        std::error_code error;
        // The Grok folder is also the child's working directory, so it has to exist before the
        // spawn.
        fs::create_directories(grok.folder, error);
        if (error) return std::unexpected(error.message());
        if (auto made = platform::make_private_dir(home); !made) {
          return std::unexpected(std::error_code(made.error(), std::generic_category()).message());
        }
        platform::ChildSpec spec = grok_child_env(grok, *executable, home);
        spec.argv.insert(spec.argv.end(), {"login", "--device-auth"});
        // Both streams are piped, since each is searched for the address.
        spec.output = platform::ChildStream::pipe;
        spec.error = platform::ChildStream::pipe;
        auto child = platform::Child::spawn(spec);
        if (!child) {
          // Nothing ran in the new home: it would only be left behind empty.
          (void)platform::remove_tree_no_follow(home);
          return fail(msg::kGrokLoginStartFailed);
        }
        return std::move(*child);
      });
  auto child = co_await std::move(launching);
  if (!child) co_return std::unexpected(child.error());

  // The child now belongs to the task, which ends it on every path, so the steps below never touch
  // it directly.
  const std::shared_ptr<GrokAddressSignal> address = hand_over(stores, std::move(*child), home_id, std::move(reauth));
  auto waiting = wait_for_address(address, address_wait_);
  if (co_await std::move(waiting)) co_return std::expected<void, std::string>{};
  // No address: the user was shown nothing to open, so the start fails even when
  // Grok Build ended at once with a usable login (that sign-in still completes its
  // flow and stores its account). One still waiting is cancelled and its Grok
  // Build ended before the start answers.
  if (std::shared_ptr<GrokTaskEnd> completion = take_waiting_completion(&address->flow_id)) {
    co_await wait_for_task_end(std::move(completion));
  }
  co_return fail(msg::kGrokNoLoginAddress);
}

// For the destructor, which cannot await: it blocks until the cancelled task has fired its
// completion.
void GrokSignins::cancel_login_blocking() {
  if (const std::shared_ptr<GrokTaskEnd> completion = take_waiting_completion()) completion->wait();
}

std::expected<std::string, std::string> GrokSignins::pending_address() {
  std::lock_guard lock(slot_.mutex);
  // A flow waits without an address until the command prints one; until then the answer is the
  // same as with no flow.
  if (slot_.flow && slot_.flow->status == "waiting" && !slot_.flow->url.empty()) return slot_.flow->url;
  return std::unexpected(std::string(accounts::msg::kNoPendingGrokLogin));
}

net::Awaitable<json::object> GrokSignins::snapshot(accounts::SubscriptionStores& stores) {
  accounts::GrokPart& grok = stores.grok;
  auto work = net::await_blocking<json::object>([this, &grok] {
    // Searched before the locks are taken, as it touches the file system and needs neither.
    const bool installed = find_grok_binary(grok).has_value();
    // With both locks held the rows and the flow fit together: complete_login changes both under
    // the flow lock, so a "complete" flow does not appear here before its account does.
    std::lock_guard flow_lock(slot_.mutex);
    std::lock_guard registrations_lock(grok.mutex);
    json::array rows;
    for (const accounts::Registration& registration : grok.registrations) {
      // Means that the login file holds a usable entry; its expiry is not looked at, so an expired
      // login still shows as connected.
      const bool connected = read_grok_auth(grok.folder, registration.id).has_value();
      rows.emplace_back(json::object{{"id", registration.id},
                                     {"label", registration.label},
                                     {"email", registration.email},
                                     {"platform", "grok"},
                                     {"status", connected ? "connected" : "signed-out"}});
    }
    // Stays JSON null while no sign-in has been started.
    json::value flow;
    if (slot_.flow) {
      flow = json::object{{"id", slot_.flow->id},
                          {"platform", "grok"},
                          {"status", slot_.flow->status},
                          {"error", slot_.flow->error},
                          {"accountId", slot_.flow->account_id}};
    }
    return json::object{{"accounts", std::move(rows)}, {"flow", std::move(flow)}, {"installed", installed}};
  });
  co_return co_await std::move(work);
}

}  // namespace qv::signin
