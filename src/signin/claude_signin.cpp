/*
 * Runs a Claude Code login in a fresh home folder and turns its result into a stored account.
 * `start_login` launches the child, puts a new flow into the shared slot and gives the child to a
 * thread of its own, then waits until that thread signals an address or ends. The thread collects
 * output lines from two forwarders, polls the url file, and after a clean exit verifies the login
 * and writes the outcome. The flow's id and its "waiting" status decide whether a thread may still
 * change the slot. Code that needs both the accounts lock and the slot mutex takes the accounts
 * lock first.
 */
#include "signin/claude_signin.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include "accounts/messages.hpp"
#include "accounts/routing_state.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/url_helper.hpp"
#include "core/utf8.hpp"
#include "net/blocking_pool.hpp"
#include "platform/private_folders.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "signin/claude_accounts.hpp"
#include "signin/messages.hpp"

namespace qv::signin {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The Claude web application, the Anthropic console and the Claude platform.
constexpr std::array<std::string_view, 3> kSignInHosts = {"claude.ai", "console.anthropic.com", "platform.claude.com"};
constexpr std::string_view kUrlFileName = "opened-url";
// Largest amount asked of a pipe in one read.
constexpr std::size_t kReadChunk = 8192;
constexpr std::uint64_t kUrlFileCap = 64 * 1024;
// What the identity query may print; more is no identity we could read.
constexpr std::size_t kStatusOutputCap = 1'048'576;
// Also bounds how long a forwarder may take to notice its stop flag, which it checks between
// reads.
constexpr auto kPipeWait = 100ms;
constexpr auto kAddressPollStep = 25ms;

using Outcome = std::expected<accounts::ClaudeAccount, std::string>;
using Message = std::expected<void, std::string>;

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

// What one sign-in thread needs; the start fills it.
struct LoginTask {
  accounts::SubscriptionStores* stores = nullptr;
  ClaudeFlowSlot* slot = nullptr;
  std::optional<platform::Child> child;
  fs::path executable;
  std::string directory;
  fs::path url_file;
  std::string flow_id;
  // Set when an existing account signs in again; its id, label and email then bind the new login.
  std::optional<accounts::ClaudeAccount> reauth;
  std::shared_ptr<ClaudeAddressSignal> address;
  std::shared_ptr<ClaudeLoginEvents> events;
};

// Records an address as the flow's, while the flow is still this task's and waits.
void record_flow_url(LoginTask& task, const std::string& url) {
  {
    std::lock_guard lock(task.slot->mutex);
    // A cancel or a newer login may have taken the slot since the address was printed; such a late
    // address is dropped without a signal.
    if (!task.slot->flow || task.slot->flow->id != task.flow_id || task.slot->flow->status != "waiting") return;
    task.slot->flow->url = url;
  }
  // Signalled after the url is stored, so that once `start_login` reports success
  // `pending_address` can already find it. The slot mutex has been released by then, so the two
  // are never held together.
  std::lock_guard lock(task.address->mutex);
  task.address->fired = true;
}

void record_from_line(LoginTask& task, std::string_view line) {
  while (true) {
    const auto start = std::ranges::find_if_not(line, platform::is_ascii_space);
    line.remove_prefix(static_cast<std::size_t>(start - line.begin()));
    if (line.empty()) return;
    const auto end = std::ranges::find_if(line, platform::is_ascii_space);
    const std::string_view piece = line.substr(0, static_cast<std::size_t>(end - line.begin()));
    if (check_login_url(task.stores->claude.test_endpoint, piece)) record_flow_url(task, std::string(piece));
    line.remove_prefix(piece.size());
  }
}

void record_from_url_file(LoginTask& task) {
  // Until the address has been written there is nothing to read; the caller simply tries again at
  // its next tick.
  auto content = core::read_regular_file(task.url_file, kUrlFileCap);
  if (!content || !*content) return;
  const std::string_view text = platform::trim_space(**content);
  if (check_login_url(task.stores->claude.test_endpoint, text)) record_flow_url(task, std::string(text));
}

struct StatusRun {
  int exit_code = -1;
  std::string out;
};

// `claude auth status --json` in the new home, both streams collected.
std::expected<StatusRun, std::string> run_status_query(const LoginTask& task) {
  platform::ChildSpec spec = claude_child_env(task.stores->claude, task.executable, task.directory);
  spec.argv.insert(spec.argv.end(), {"auth", "status", "--json"});
  spec.output = platform::ChildStream::pipe;
  spec.error = platform::ChildStream::pipe;
  auto child = platform::Child::spawn(spec);
  if (!child) return fail(msg::kClaudeIdentityReadFailed);
  // One deadline covers both reading the streams and waiting for the exit.
  const auto deadline = Clock::now() + kClaudeStatusLimit;
  StatusRun run;
  std::string err;
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    if (Clock::now() >= deadline) {
      kill_claude_process_tree(*child);
      return fail(msg::kClaudeIdentityTimedOut);
    }
    // Both pipes are drained in turn: a child blocked on a full error pipe would never finish its
    // output. The error text itself is not used.
    for (auto [fd, open, sink] : {std::tuple{child->output().get(), &out_open, &run.out},
                                  std::tuple{child->error().get(), &err_open, &err}}) {
      if (!*open) continue;
      // While both streams are open each gets only a short wait, so a silent one does not hold up
      // the other. With one left, the longer wait saves needless wakeups.
      auto bytes = platform::read_pipe(fd, kReadChunk, out_open && err_open ? 10ms : kPipeWait);
      if (!bytes) {
        *open = false;
      } else if (*bytes) {
        // An empty chunk marks the end of the stream, whereas no chunk at all means that nothing
        // arrived in time. Past the cap, data is still read but dropped, so the child can go on to
        // its end.
        if ((*bytes)->empty()) *open = false;
        else if (sink->size() < kStatusOutputCap) sink->append(**bytes);
      }
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The streams may close just before or at the deadline; the clamp turns a negative remainder
  // into a plain check without waiting.
  auto code = child->wait_for(std::max(left, 0ms));
  if (!code) {
    kill_claude_process_tree(*child);
    return fail(msg::kClaudeIdentityTimedOut);
  }
  run.exit_code = *code;
  return run;
}

// After Claude Code ended its login with 0: the new account record, or why not.
Outcome verify_login(const LoginTask& task) {
  const fs::path& homes = task.stores->claude.homes;
  auto credentials = read_claude_credentials(homes, task.directory);
  if (!credentials) return std::unexpected(credentials.error());
  const json::value& oauth = core::member_or_null(*credentials, "claudeAiOauth");
  // Both tokens are required: the access token serves the first requests, and without the refresh
  // token the account could not be renewed later.
  if (core::json_str(oauth, "accessToken").empty() || core::json_str(oauth, "refreshToken").empty()) {
    return std::unexpected(std::string(msg::kClaudeNoUsableLogin));
  }
  auto status = run_status_query(task);
  if (!status) return std::unexpected(status.error());
  auto identity = core::parse_json(status->out);
  if (!identity) return std::unexpected(std::string(msg::kClaudeIdentityInvalid));
  // The exit code and the `loggedIn` member must agree. Output that is not JSON has already been
  // answered as invalid, whatever the exit code.
  if (status->exit_code != 0 || !core::is_true(core::member(*identity, "loggedIn"))) {
    return std::unexpected(std::string(msg::kClaudeNotSignedIn));
  }
  const std::string email = core::json_str(*identity, "email");
  if (email.empty()) return std::unexpected(std::string(msg::kClaudeNoIdentity));
  if (task.reauth && !platform::iequals_ascii(email, task.reauth->email)) {
    return std::unexpected(std::string(msg::kClaudeOtherAccount));
  }
  // Written again through the guarded writer, so that the file gets the
  // protection of a credential document.
  const fs::path file = homes / task.directory / kClaudeCredentialsFile;
  auto bytes = core::read_regular_file(file, core::kGuardedTargetCap);
  if (!bytes) return std::unexpected(bytes.error());
  if (*bytes) {
    if (auto written = core::write_file_guarded(file, **bytes); !written) return std::unexpected(written.error());
  }
  accounts::ClaudeAccount record;
  // Signing in again keeps the id and label, so references to the account stay valid; only its
  // home changes to the new folder.
  record.id = task.reauth ? task.reauth->id : std::string(kClaudeAccountIdPrefix) + random_flow_id();
  // A new account has no label yet; `complete_login` numbers it, since only there is the list
  // locked.
  record.label = task.reauth ? task.reauth->label : std::string();
  record.email = email;
  record.directory = task.directory;
  record.signed_out = false;
  return record;
}

// Writes the outcome, only while the flow is still this task's and waits; the
// new home is removed unless it became an account's home.
void complete_login(LoginTask& task, Outcome outcome) {
  accounts::ClaudePart& claude = task.stores->claude;
  std::string completed;
  {
    // The accounts lock comes before the slot mutex, the same order as in `snapshot`; the reverse
    // order in one of them could deadlock. Both stay held until the list and the flow agree.
    core::CoreLock::Hold accounts_lock = claude.lock.lock_blocking();
    std::lock_guard flow_lock(task.slot->mutex);
    std::optional<ClaudeFlow>& flow = task.slot->flow;
    // A cancelled or replaced flow discards even a successful login, and its home goes with it, as
    // no account will refer to it.
    if (!flow || flow->id != task.flow_id || flow->status != "waiting") {
      remove_file_at(claude.homes, task.directory);
      return;
    }
    if (!outcome) {
      flow->status = "failed";
      flow->error = outcome.error();
      remove_file_at(claude.homes, task.directory);
      return;
    }
    accounts::ClaudeAccount record = std::move(*outcome);
    // The number follows the current list size: with two accounts stored, the next unlabelled one
    // becomes "Claude-3".
    if (record.label.empty()) record.label = "Claude-" + std::to_string(claude.accounts.size() + 1);
    std::optional<std::string> previous_home;
    std::vector<accounts::ClaudeAccount> list;
    for (const accounts::ClaudeAccount& account : claude.accounts) {
      // An entry with the same id is left out and its home remembered; the new record is then
      // appended, so an account that signed in again moves to the end.
      if (account.id == record.id) previous_home = account.directory;
      else list.push_back(account);
    }
    list.push_back(record);
    // Saving comes first: on failure the list in memory and the old home are untouched, and only
    // the new home is removed.
    if (auto saved = save_claude_accounts(claude.homes, list); !saved) {
      flow->status = "failed";
      flow->error = saved.error();
      remove_file_at(claude.homes, task.directory);
      return;
    }
    claude.accounts = std::move(list);
    flow->status = "complete";
    flow->account_id = record.id;
    // The old home goes only now that the saved list names the new one. Removed earlier, a failed
    // save would leave the account without credentials.
    if (previous_home && *previous_home != task.directory) remove_file_at(claude.homes, *previous_home);
    completed = record.id;
  }
  // Called after both locks have been released, so that the routing state is not touched while
  // they are held.
  accounts::clear_sign_in_cooldown(*task.stores->routing, completed);
}

// Waits for the first of: the cancel, the deadline, an address in the url file
// or in the output, the end of Claude Code. All ready events are taken at every
// wake, so none of them is starved by another.
Outcome wait_for_login(LoginTask& task) {
  platform::Child& child = *task.child;
  std::atomic<bool> stop_forwarding{false};
  {
    // Set before the forwarders start, because each of them counts this down when it ends.
    std::lock_guard lock(task.events->mutex);
    task.events->open_streams = 2;
  }
  std::jthread out_forwarder([&] { forward_claude_output(child.output().get(), *task.events, stop_forwarding); });
  std::jthread err_forwarder([&] { forward_claude_output(child.error().get(), *task.events, stop_forwarding); });
  // Declared after the two threads and therefore destroyed before them: the flag is set first,
  // then the `jthread` destructors join. Otherwise a return could wait on a pipe that some
  // leftover process keeps open.
  struct StopForwarding {
    std::atomic<bool>& stop;
    ~StopForwarding() { stop = true; }
  } stop_at_end{stop_forwarding};

  const auto deadline = Clock::now() + kClaudeLoginLimit;
  // The first tick is due at once, so the url file is checked in the first round.
  auto next_tick = Clock::now();
  while (true) {
    std::deque<std::string> lines;
    bool cancelled = false;
    {
      std::unique_lock lock(task.events->mutex);
      // Lines and a cancel wake the wait early. The child's exit and the url file send no
      // notification, so the tick bounds how late they are noticed.
      task.events->changed.wait_until(lock, std::min(next_tick, deadline),
                                      [&] { return task.events->cancelled || !task.events->lines.empty(); });
      cancelled = task.events->cancelled;
      // Taking the whole queue in one swap lets the lines be examined without the mutex, so the
      // forwarders are not held up.
      lines.swap(task.events->lines);
    }
    // A cancel takes precedence over the deadline, and both over an exit seen in the same round.
    if (cancelled) {
      kill_claude_process_tree(child);
      return std::unexpected(std::string(msg::kClaudeLoginCancelled));
    }
    if (Clock::now() >= deadline) {
      kill_claude_process_tree(child);
      return std::unexpected(std::string(msg::kClaudeLoginTimedOut));
    }
    for (const std::string& line : lines) record_from_line(task, line);
    if (Clock::now() >= next_tick) {
      record_from_url_file(task);
      next_tick = Clock::now() + kClaudeUrlFileTick;
    }
    // A zero wait only polls. An exit code of 0 is not yet a login: the credentials and the
    // identity still have to be verified.
    if (auto code = child.wait_for(0ms)) {
      if (*code != 0) return std::unexpected(std::string(msg::kClaudeLoginUnfinished));
      return verify_login(task);
    }
  }
}

void run_claude_login(LoginTask task) {
  Outcome outcome = wait_for_login(task);
  // Whatever Claude Code left running goes before the outcome is written.
  kill_claude_process_tree(*task.child);
  complete_login(task, std::move(outcome));
  // Reported last, after the processes are gone and the outcome is written, because `start_login`
  // takes this flag as proof of both.
  std::lock_guard lock(task.address->mutex);
  task.address->task_ended = true;
}

}  // namespace

bool check_login_url(bool loopback_allowed, std::string_view text) {
  auto url = core::parse_http_url(text);
  if (!url || url->has_user_info) return false;
  if (loopback_allowed) return url->scheme == "http" && url->host == "127.0.0.1";
  return url->scheme == "https" && std::ranges::find(kSignInHosts, url->host) != kSignInHosts.end();
}

std::expected<std::string, std::string> claude_browser_command(const fs::path& program) {
  const std::string path = program.string();
  // These characters keep a special meaning inside double quotes in a shell, or are control
  // characters, so a path containing one is refused rather than escaped. Spaces are fine: /opt/My
  // App/qv becomes "/opt/My App/qv" --subscription-url.
  const bool unsafe = std::ranges::any_of(path, [](char c) {
    // Where `char` is signed, bytes of 0x80 and above are negative and would count as control
    // characters; the cast keeps UTF-8 paths acceptable.
    const auto byte = static_cast<unsigned char>(c);
    return c == '"' || c == '$' || c == '`' || c == '\\' || byte < 0x20 || byte == 0x7f;
  });
  if (unsafe) return fail(msg::kClaudeProgramPathUnsafe);
  return "\"" + path + "\" --subscription-url";
}

ClaudeSignins::ClaudeSignins(std::chrono::milliseconds address_wait) : address_wait_(address_wait) {}

void ClaudeLoginEvents::cancel() {
  {
    // The flag changes under the mutex that the waiting thread uses for its test, so the
    // notification cannot fall between that test and its sleep.
    std::lock_guard lock(mutex);
    cancelled = true;
  }
  changed.notify_all();
}

void kill_claude_process_tree(platform::Child& child) { child.kill_tree(); }

void forward_claude_output(int fd, ClaudeLoginEvents& events, const std::atomic<bool>& stop) {
  // Holds the unfinished line between reads: the chunks "ab\ncd" and "ef\n" give the lines "ab"
  // and "cdef".
  std::string pending;
  auto send = [&events](std::string line) {
    {
      std::lock_guard lock(events.mutex);
      events.lines.push_back(std::move(line));
    }
    events.changed.notify_all();
  };
  auto line_ok = [](std::string_view line) {
    return line.size() <= kClaudeOutputLineCap && core::is_valid_utf8(line);
  };
  while (!stop) {
    auto bytes = platform::read_pipe(fd, kReadChunk, kPipeWait);
    // A read error ends the forwarding; a read without data only leads back to the check of the
    // stop flag.
    if (!bytes) break;
    if (!*bytes) continue;
    if ((*bytes)->empty()) {
      // At the end of the stream a last line without a newline is still sent, since it may hold
      // the address.
      if (!pending.empty() && line_ok(pending)) send(std::move(pending));
      break;
    }
    pending += **bytes;
    bool ended = false;
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (line.ends_with('\r')) line.pop_back();
      // One overlong or invalid UTF-8 line ends the forwarding of this stream for good; lines sent
      // before it remain queued.
      if (!line_ok(line)) {
        ended = true;
        break;
      }
      send(std::move(line));
    }
    // Without this check, output that never contains a newline would let the buffer grow without
    // bound.
    if (ended || pending.size() > kClaudeOutputLineCap) break;
  }
  {
    std::lock_guard lock(events.mutex);
    --events.open_streams;
  }
  events.changed.notify_all();
}

ClaudeSignins::~ClaudeSignins() {
  // The cancel comes first, so that a waiting login wakes and ends; the join would otherwise last
  // until its own time limit. Joining is required because destroying a joinable `std::thread`
  // terminates the program, and the threads point into this object's slot.
  cancel_login();
  std::lock_guard lock(tasks_mutex_);
  for (Task& task : tasks_) task.thread.join();
}

void ClaudeSignins::reap_finished_tasks() {
  std::lock_guard lock(tasks_mutex_);
  std::erase_if(tasks_, [](Task& task) {
    // The flag is the last thing a thread sets, so joining a finished one takes hardly any time.
    // Running tasks stay in the list.
    if (!*task.done) return false;
    task.thread.join();
    return true;
  });
}

net::Awaitable<std::expected<void, std::string>> ClaudeSignins::start_login(accounts::SubscriptionStores& stores,
                                                                            std::string account_id) {
  reap_finished_tasks();
  // Only one flow can wait at a time, so a new start ends the previous one, even if this start
  // then fails.
  cancel_login();
  accounts::ClaudePart& claude = stores.claude;
  auto finding = net::await_blocking<std::optional<fs::path>>([&claude] { return find_claude_executable(claude); });
  const std::optional<fs::path> executable = co_await std::move(finding);
  if (!executable) co_return fail(msg::kClaudeNotInstalled);

  std::optional<accounts::ClaudeAccount> reauth;
  if (!account_id.empty()) {
    // The lock is held just long enough to copy the record; keeping it through the login would
    // block refreshes and the login's own completion.
    core::CoreLock::Hold hold = co_await claude.lock.lock();
    auto found = std::ranges::find(claude.accounts, account_id, &accounts::ClaudeAccount::id);
    if (found == claude.accounts.end()) co_return fail(accounts::msg::kClaudeMissing);
    reauth = *found;
  }

  // Signing in again also uses a new home. The old one keeps working until the new login has been
  // verified and saved.
  const std::string directory = std::string(kClaudeHomePrefix) + random_flow_id();
  const fs::path home = claude.homes / directory;
  const fs::path url_file = home / kUrlFileName;
  auto launching = net::await_blocking<std::expected<platform::Child, std::string>>(
      [&claude, &executable, &directory, home, url_file]() -> std::expected<platform::Child, std::string> {
        // The browser command is settled first: a path that cannot go into it
        // leaves no home behind.
        auto program = platform::current_executable();
        if (!program) return std::unexpected(std::error_code(program.error(), std::generic_category()).message());
        auto browser = claude_browser_command(*program);
        if (!browser) return std::unexpected(browser.error());
        std::error_code error;
        fs::create_directories(claude.homes, error);
        if (error) return std::unexpected(error.message());
        if (auto made = platform::make_private_dir(home); !made) {
          return std::unexpected(std::error_code(made.error(), std::generic_category()).message());
        }
        platform::ChildSpec spec = claude_child_env(claude, *executable, directory);
        spec.argv.insert(spec.argv.end(), {"auth", "login", "--claudeai"});
        // Claude Code is told to open its address with this very program, and the url file named
        // next is the one that the login thread polls.
        spec.set_env.emplace_back("BROWSER", std::move(*browser));
        spec.set_env.emplace_back("QEL_AUTH_URL_FILE", url_file.string());
        spec.output = platform::ChildStream::pipe;
        spec.error = platform::ChildStream::pipe;
        auto child = platform::Child::spawn(spec);
        if (!child) return std::unexpected(std::string(msg::kClaudeLoginStartFailed));
        return std::move(*child);
      });
  auto child = co_await std::move(launching);
  if (!child) co_return std::unexpected(child.error());

  auto address = std::make_shared<ClaudeAddressSignal>();
  auto events = std::make_shared<ClaudeLoginEvents>();
  const std::string flow_id = random_flow_id();
  {
    std::lock_guard lock(slot_.mutex);
    // Replaces whatever flow was in the slot. An older thread still running finds another id there
    // and can no longer change the state.
    slot_.flow = ClaudeFlow{flow_id, "", "waiting", "", "", events};
  }
  LoginTask task;
  // The thread keeps plain pointers: `stores` must outlive it, while the slot is covered by the
  // destructor, which joins the threads.
  task.stores = &stores;
  task.slot = &slot_;
  task.child.emplace(std::move(*child));
  task.executable = *executable;
  task.directory = directory;
  task.url_file = url_file;
  task.flow_id = flow_id;
  task.reauth = std::move(reauth);
  task.address = address;
  task.events = events;
  {
    std::lock_guard lock(tasks_mutex_);
    // Shared by the thread and its list entry, so that `reap_finished_tasks` can test for the end
    // without blocking in a join.
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([task = std::move(task), done]() mutable {
                            run_claude_login(std::move(task));
                            *done = true;
                          }),
                          done});
  }

  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto give_up = Clock::now() + address_wait_;
  while (true) {
    {
      std::lock_guard lock(address->mutex);
      // Tested before `task_ended`: if the address arrived and the child ended between two polls,
      // the start still counts as successful.
      if (address->fired) co_return Message{};
      if (address->task_ended) break;
    }
    if (Clock::now() >= give_up) break;
    // The timer suspends the coroutine between polls, so the executor's thread stays free; a wait
    // on the mutex's side would block it.
    timer.expires_after(kAddressPollStep);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // No address: the user was shown nothing to open, so the start fails even when
  // Claude Code ended at once with a usable login (that sign-in still completes
  // its flow and stores its account). One still waiting is cancelled, and the
  // start answers only once its task has ended Claude Code with everything it started.
  cancel_flow(flow_id);
  // Has no time limit of its own. A task still in its wait loop is woken by the cancel, and one
  // already verifying is bounded by the limit of the status query.
  while (true) {
    {
      std::lock_guard lock(address->mutex);
      if (address->task_ended) break;
    }
    timer.expires_after(kAddressPollStep);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return fail(msg::kClaudeNoLoginAddress);
}

void ClaudeSignins::cancel_flow(const std::string& flow_id) {
  std::lock_guard lock(slot_.mutex);
  // The id is compared because another start may have filled the slot since; that newer flow must
  // not be cancelled by the older call.
  if (!slot_.flow || slot_.flow->id != flow_id || slot_.flow->status != "waiting") return;
  // The status changes before the thread is woken, and under the slot mutex. `complete_login`
  // therefore sees either a waiting flow or a cancelled one, whose home it removes.
  slot_.flow->status = "cancelled";
  slot_.flow->events->cancel();
}

void ClaudeSignins::cancel_login() {
  std::lock_guard lock(slot_.mutex);
  // Finished, failed and cancelled flows keep their status, so a later snapshot can still show how
  // the last login ended.
  if (!slot_.flow || slot_.flow->status != "waiting") return;
  slot_.flow->status = "cancelled";
  slot_.flow->events->cancel();
}

std::expected<std::string, std::string> ClaudeSignins::pending_address() {
  std::lock_guard lock(slot_.mutex);
  // The address is given out only while the flow waits; after a cancel or an end it would lead to
  // a login that nobody is waiting for.
  if (slot_.flow && slot_.flow->status == "waiting" && !slot_.flow->url.empty()) return slot_.flow->url;
  return std::unexpected(std::string(accounts::msg::kNoPendingClaudeLogin));
}

net::Awaitable<json::object> ClaudeSignins::snapshot(accounts::SubscriptionStores& stores) {
  accounts::ClaudePart& claude = stores.claude;
  // The search touches the disk, so it runs on the blocking pool and before the accounts lock is
  // taken.
  auto finding = net::await_blocking<bool>([&claude] { return find_claude_executable(claude).has_value(); });
  const bool installed = co_await std::move(finding);
  core::CoreLock::Hold hold = co_await claude.lock.lock();
  json::array rows;
  for (const accounts::ClaudeAccount& account : claude.accounts) {
    rows.emplace_back(json::object{{"id", account.id},
                                   {"label", account.label},
                                   {"email", account.email},
                                   {"platform", "claude"},
                                   {"status", account.signed_out ? "signed-out" : "connected"}});
  }
  // Stays null until a login has been started. The accounts lock is still held while the slot is
  // read, so a completed flow appears together with its account.
  json::value flow;
  {
    std::lock_guard lock(slot_.mutex);
    if (slot_.flow) {
      flow = json::object{{"id", slot_.flow->id},
                          {"platform", "claude"},
                          {"status", slot_.flow->status},
                          {"error", slot_.flow->error},
                          {"accountId", slot_.flow->account_id}};
    }
  }
  co_return json::object{{"accounts", std::move(rows)}, {"flow", std::move(flow)}, {"installed", installed}};
}

}  // namespace qv::signin
