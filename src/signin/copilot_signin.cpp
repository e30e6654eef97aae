/*
 * Signs a GitHub Copilot account in through GitHub's device flow. Starting a login fetches a
 * device code, publishes a flow in the slot and spawns a task that polls GitHub until the user has
 * approved, refused or run out of time. On approval the task checks the identity, exchanges the
 * GitHub token for a Copilot token and stores the account. The slot's flow is shared between that
 * task and the public calls, and its id and "waiting" status decide whether the task may still
 * write to it. Where both locks are needed, the accounts lock is taken before the flow lock.
 */
#include "signin/copilot_signin.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/url/parse.hpp>

#include "accounts/messages.hpp"
#include "accounts/routing_state.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/url_helper.hpp"
#include "net/blocking_pool.hpp"
#include "signin/claude_accounts.hpp"
#include "signin/copilot_accounts.hpp"
#include "signin/messages.hpp"

namespace qv::signin {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDeviceCodePath = "/login/device/code";
constexpr std::string_view kAccessTokenPath = "/login/oauth/access_token";
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::string_view kIdentityAgent = "Qel Vask";
constexpr std::uint64_t kTokenDefaultLifetime = 1200;

using Outcome = std::expected<accounts::CopilotAccount, std::string>;
// Nothing: the flow was cancelled and the task ends without a word.
using TaskOutcome = std::optional<Outcome>;

Outcome fail(const char* text) { return std::unexpected(std::string(text)); }

// The GitHub identity of a token: its numeric id as JSON text, and its login.
struct Identity {
  // Kept as JSON text, so a numeric id 12345 becomes "12345" and can be compared with the stored
  // subject as a plain string.
  std::string subject;
  std::string login;
};

// The parameters are references held across suspensions, so the caller's objects must live until
// this has been awaited to its end. The same goes for the other helpers here that take the config
// by reference.
net::Awaitable<std::expected<Identity, std::string>> read_identity(const CopilotConfig& config,
                                                                   const std::string& github_token) {
  net::HttpClient client(co_await boost::asio::this_coro::executor, config.http);
  net::HttpRequest request;
  request.url = config.github_api_base + "/user";
  request.headers = {{"authorization", "Bearer " + github_token},
                     {"user-agent", std::string(kIdentityAgent)},
                     {"accept", "application/json"}};
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::unexpected(std::string(msg::kGithubIdentityUnreachable));
  auto user = co_await read_copilot_response(*answer);
  if (!user) co_return std::unexpected(user.error());
  // Read unverified: it only tells whether a re-sign-in is the same person.
  Identity identity{core::write_json(core::value_or_null(core::member(*user, "id"))), core::json_str(*user, "login")};
  // A missing `id` is written as the JSON text "null", which is why the subject is compared with
  // that word and not with an empty string.
  if (identity.login.empty() || identity.subject == "null") {
    co_return std::unexpected(std::string(msg::kGithubNoIdentity));
  }
  co_return identity;
}

net::Awaitable<Outcome> sign_in_with_github_token(const CopilotConfig& config, const CopilotLoginInput& input,
                                                  const std::string& github_token) {
  auto identity = co_await read_identity(config, github_token);
  if (!identity) co_return std::unexpected(identity.error());
  // When an existing account signs in again, a different GitHub user is turned away here, before
  // the Copilot exchange and before anything is stored.
  if (input.reauth && identity->subject != input.reauth->subject) co_return fail(msg::kCopilotOtherAccount);
  auto token_answer = co_await fetch_copilot_token(config, github_token);
  if (!token_answer) co_return std::unexpected(token_answer.error());
  const std::string access = core::json_str(*token_answer, "token");
  // GitHub accepted the token but the answer holds no Copilot token, which is reported as an
  // account without a plan.
  if (access.empty()) co_return fail(msg::kCopilotNoPlan);
  auto api = check_copilot_endpoint(config, *token_answer);
  if (!api) co_return std::unexpected(api.error());
  accounts::CopilotAccount record;
  // A renewed sign-in keeps the id and the label, so complete_login replaces the old record and a
  // label the user knows survives. A new account gets a random id, and the login "octocat" is
  // labelled "Copilot-octocat".
  record.id = input.reauth ? input.reauth->id : std::string(kCopilotAccountPrefix) + random_flow_id();
  record.label = input.reauth ? input.reauth->label : "Copilot-" + identity->login;
  record.subject = identity->subject;
  record.login = identity->login;
  record.github = github_token;
  record.access = access;
  // Without a usable `expires_at` the token is taken to last 1200 seconds from now: at 1,000,000
  // the expiry becomes 1,001,200.
  record.expires = core::as_unsigned(core::member(*token_answer, "expires_at"))
                       .value_or(core::now_unix_secs() + kTokenDefaultLifetime);
  record.api = std::move(*api);
  record.needs_login = false;
  co_return record;
}

// Polls until GitHub gives a final answer. An empty result means cancelled, which is kept apart
// from a failure so that the caller leaves the flow alone. The cancel signal is looked at again
// after the waits and requests, since it may be sent during them.
net::Awaitable<TaskOutcome> poll_device_flow(const CopilotConfig& config, const CopilotLoginInput& input) {
  FlowClock& clock = *input.clock;
  std::chrono::milliseconds interval = device_poll_interval(input.device_answer);
  const auto deadline = clock.now() + std::chrono::milliseconds(device_code_lifetime(input.device_answer));
  const std::string device_code = core::json_str(input.device_answer, "device_code");
  for (;;) {
    // With an interval of 5 s, a lifetime of 12 s and instant answers, polls run at 5 s and 10 s.
    // The next would fall at 15 s, so the loop sleeps the last 2 s and reports the code as
    // expired.
    const auto now = clock.now();
    // The deadline is one timer, started with the flow and never restarted: when
    // it comes before the next poll it ends the flow.
    if (now + interval >= deadline) {
      if (deadline > now) co_await clock.sleep(deadline - now);
      if (input.cancel->sent()) co_return std::nullopt;
      co_return fail(msg::kGithubCodeExpired);
    }
    // The wait comes before the first poll too, because the user cannot have entered the code yet.
    co_await clock.sleep(interval);
    if (input.cancel->sent()) co_return std::nullopt;

    // github_form_post takes its arguments by value, so its coroutine keeps its own copies and the
    // temporaries built here may end before it is awaited.
    auto post = github_form_post(config, std::string(kAccessTokenPath),
                                 {{"client_id", std::string(kGithubDeviceClientId)},
                                  {"device_code", device_code},
                                  {"grant_type", std::string(kDeviceGrant)}});
    auto answer = co_await std::move(post);
    if (input.cancel->sent()) co_return std::nullopt;
    // A request that fails or returns a non-2xx status ends the sign-in; it is not tried again.
    if (!answer) co_return std::unexpected(answer.error());
    const std::string error = core::json_str(*answer, "error");
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      // The longer interval holds for the rest of the flow: 5 s becomes 10 s, then 15 s, and 58 s
      // stops at 60 s.
      interval = std::min<std::chrono::milliseconds>(interval + 5s, 60s);
      continue;
    }
    if (error == "access_denied") co_return fail(msg::kGithubAccessDenied);
    if (!error.empty()) co_return fail(msg::kGithubDeviceFlowFailed);

    const std::string github_token = core::json_str(*answer, "access_token");
    if (github_token.empty()) co_return fail(msg::kGithubNoToken);
    auto outcome = co_await sign_in_with_github_token(config, input, github_token);
    // A cancel sent during the exchange wins over its result, so a finished record is dropped
    // here.
    if (input.cancel->sent()) co_return std::nullopt;
    co_return outcome;
  }
}

// Writes the outcome while the flow is still this task's and waits; gives the
// signed-in account's id when one was stored. The caller holds the accounts lock.
std::string complete_login(accounts::CopilotPart& copilot, CopilotFlowSlot& slot, const std::string& flow_id,
                           Outcome outcome) {
  std::lock_guard flow_lock(slot.mutex);
  std::optional<CopilotFlow>& flow = slot.flow;
  // The flow may have been cancelled, or replaced by a newer start, while the task was at work.
  // The outcome is then dropped and neither the store nor the newer flow is touched.
  if (!flow || flow->id != flow_id || flow->status != "waiting") return {};
  if (!outcome) {
    flow->status = "failed";
    flow->error = outcome.error();
    return {};
  }
  // The new list is built beside the old one. The record with the same id is left out and the new
  // one goes to the end, so signing B in again turns A, B, C into A, C, B.
  std::vector<accounts::CopilotAccount> list;
  for (const accounts::CopilotAccount& account : copilot.accounts) {
    if (account.id != outcome->id) list.push_back(account);
  }
  list.push_back(*outcome);
  // The file is written before memory changes, so a failed write leaves the accounts in use as
  // they were. The flow lock stays held throughout: a cancel takes effect either before the status
  // check above or finds a flow that is no longer waiting.
  if (auto saved = save_copilot_accounts(copilot.data_root, list); !saved) {
    flow->status = "failed";
    flow->error = saved.error();
    return {};
  }
  copilot.accounts = std::move(list);
  flow->status = "complete";
  flow->account_id = outcome->id;
  return flow->account_id;
}

json::object flow_row(const CopilotFlow& flow) {
  return json::object{{"id", flow.id},       {"platform", "copilot"},      {"status", flow.status},
                      {"error", flow.error}, {"accountId", flow.account_id}, {"userCode", flow.user_code}};
}

}  // namespace

// A missing or unusable interval means 5 s. Others are held between 1 and 60 s: 0 becomes 1, which
// keeps the poll loop from spinning, and 300 becomes 60.
std::chrono::seconds device_poll_interval(const json::value& device_answer) {
  const auto interval = core::as_unsigned(core::member(device_answer, "interval"));
  if (!interval) return 5s;
  return std::chrono::seconds(std::clamp<std::uint64_t>(*interval, 1, 60));
}

// A missing lifetime means 900 s and a long one is cut, so 3600 becomes 1800. Zero is kept, and
// the poll loop then ends with an expired code without asking GitHub.
std::chrono::seconds device_code_lifetime(const json::value& device_answer) {
  const auto lifetime = core::as_unsigned(core::member(device_answer, "expires_in"));
  if (!lifetime) return 900s;
  return std::chrono::seconds(std::min<std::uint64_t>(*lifetime, 1800));
}

// The background half of a login. It waits for GitHub without holding the accounts lock and takes
// it only to store the result. `stores` and `slot` are references, so both must outlive the task.
net::Awaitable<void> run_copilot_device_login(accounts::SubscriptionStores& stores, CopilotFlowSlot& slot,
                                              CopilotLoginInput input) {
  const CopilotConfig config = copilot_config(stores.copilot);
  TaskOutcome outcome = co_await poll_device_flow(config, input);
  // Cancelled: the canceller has already marked the flow.
  if (!outcome || input.cancel->sent()) co_return;
  core::CoreLock::Hold accounts_lock = co_await stores.copilot.lock.lock();
  // Saving blocks on the disk, so it runs on the blocking pool while this coroutine keeps the
  // accounts lock. The lambda refers to locals of this frame, which must therefore stay in place
  // until the work has returned.
  auto completing = net::await_blocking<std::string>([&stores, &slot, &input, &outcome] {
    return complete_login(stores.copilot, slot, input.flow_id, std::move(*outcome));
  });
  const std::string completed = co_await std::move(completing);
  accounts_lock.release();
  // An empty id means that nothing was stored. Otherwise the account's sign-in cooldown is lifted,
  // after the accounts lock has been released.
  if (!completed.empty()) accounts::clear_sign_in_cooldown(*stores.routing, completed);
}

// The clock is handed to each login and dereferenced there without a check, so it must not be
// null. Sleeps and the deadline both go through it, which lets a substitute clock drive the whole
// poll loop.
CopilotSignins::CopilotSignins(std::shared_ptr<FlowClock> clock) : clock_(std::move(clock)) {}

net::Awaitable<std::expected<void, std::string>> CopilotSignins::start_login(accounts::SubscriptionStores& stores,
                                                                             std::string account_id) {
  // The earlier sign-in is cancelled first, so it stays cancelled even when this start fails
  // further down.
  cancel_login();
  std::optional<accounts::CopilotAccount> reauth;
  if (!account_id.empty()) {
    core::CoreLock::Hold hold = co_await stores.copilot.lock.lock();
    auto found = std::ranges::find(stores.copilot.accounts, account_id, &accounts::CopilotAccount::id);
    if (found == stores.copilot.accounts.end()) {
      co_return std::unexpected(std::string(accounts::msg::kCopilotMissing));
    }
    // A copy, because the lock is released before GitHub is asked and the account list may be
    // replaced in the meantime.
    reauth = *found;
  }
  const CopilotConfig config = copilot_config(stores.copilot);
  auto post = github_form_post(config, std::string(kDeviceCodePath),
                               {{"client_id", std::string(kGithubDeviceClientId)}, {"scope", "read:user"}});
  auto device = co_await std::move(post);
  if (!device) co_return std::unexpected(device.error());
  const std::string device_code = core::json_str(*device, "device_code");
  const std::string user_code = core::json_str(*device, "user_code");
  const std::string verification_uri = core::json_str(*device, "verification_uri");
  // The address has to pass the strict parser before anything else, since pending_address later
  // hands it out unchanged.
  if (!core::parse_uri_strict(verification_uri)) {
    co_return std::unexpected(std::string(msg::kGithubNoVerificationAddress));
  }
  if (device_code.empty() || user_code.empty()) co_return std::unexpected(std::string(msg::kGithubDeviceCodeInvalid));
  if (!config.isolated) {
    // The user types the code only into GitHub's own page.
    auto page = core::parse_http_url(verification_uri);
    auto github = core::parse_http_url(config.github_web_base);
    // The page must be https and on the same host as the configured GitHub website. Isolated
    // verification skips this comparison.
    if (!page || !github || page->scheme != "https" || page->host != github->host) {
      co_return std::unexpected(std::string(msg::kGithubDeviceCodeInvalid));
    }
  }
  CopilotLoginInput input{std::move(*device), std::move(reauth), random_flow_id(),
                          std::make_shared<accounts::CancelSignal>(), clock_};
  {
    std::lock_guard lock(slot_.mutex);
    // The flow is published before the task is spawned: complete_login accepts a result only when
    // it finds this id waiting in the slot.
    slot_.flow = CopilotFlow{input.flow_id, verification_uri, user_code, "waiting", "", "", input.cancel};
  }
  // Copied out beforehand because the spawn call moves `input`. The order in which arguments are
  // evaluated is not fixed, so reading the signal there could find it already moved away.
  auto cancel = input.cancel;
  runtime_.spawn(run_copilot_device_login(stores, slot_, std::move(input)), std::move(cancel));
  co_return std::expected<void, std::string>{};
}

// Does nothing unless a flow is waiting, so a finished result stays visible. The status is set
// before the signal is sent, which is why a task that sees the signal can end without writing to
// the flow.
void CopilotSignins::cancel_login() {
  std::shared_ptr<accounts::CancelSignal> cancel;
  {
    std::lock_guard lock(slot_.mutex);
    if (!slot_.flow || slot_.flow->status != "waiting") return;
    slot_.flow->status = "cancelled";
    cancel = slot_.flow->cancel;
  }
  // Sent after the flow lock is released, so whatever the signal sets off does not run under it.
  cancel->send();
}

std::expected<std::string, std::string> CopilotSignins::pending_address() {
  std::lock_guard lock(slot_.mutex);
  if (slot_.flow && slot_.flow->status == "waiting") return slot_.flow->verification_uri;
  return std::unexpected(std::string(accounts::msg::kNoPendingCopilotLogin));
}

net::Awaitable<json::object> CopilotSignins::snapshot(accounts::SubscriptionStores& stores) {
  core::CoreLock::Hold accounts_lock = co_await stores.copilot.lock.lock();
  // Holding both locks keeps the two halves of the answer consistent: the snapshot cannot fall
  // between the storing of an account and the marking of its flow as complete. Nothing may be
  // awaited from here on, since this mutex must not be held across a suspension.
  std::lock_guard flow_lock(slot_.mutex);
  json::array rows;
  for (const accounts::CopilotAccount& account : stores.copilot.accounts) {
    // The Copilot token's own expiry does not count: it is renewed on use.
    const bool connected = !account.needs_login && !account.github.empty();
    rows.push_back(json::object{{"id", account.id},
                                {"label", account.label},
                                {"email", account.login},
                                {"platform", "copilot"},
                                {"status", connected ? "connected" : "signed-out"}});
  }
  // The flow stays in the slot after it ends, so its last status and error keep being reported
  // until another start replaces it. Before the first published flow the member is null.
  json::value flow = slot_.flow ? json::value(flow_row(*slot_.flow)) : json::value(nullptr);
  co_return json::object{{"accounts", std::move(rows)}, {"flow", std::move(flow)}};
}

}  // namespace qv::signin
