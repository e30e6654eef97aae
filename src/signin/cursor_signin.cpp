/*
 * Signs a Cursor account in through the browser: start_login makes a verifier and a login address,
 * puts a waiting flow in the slot and spawns a task that polls until the user has finished on the
 * web page. The poll answer yields an access token, GetMe yields the email, and complete_login
 * stores the record. The task and the public methods share the flow slot, where the status
 * "waiting" decides who may still write: cancelling or finishing moves it on, and later writers
 * then leave it alone. Where both locks are needed, the accounts lock is taken before the flow
 * lock.
 */
#include "signin/cursor_signin.hpp"

#include <algorithm>
#include <cmath>

#include <sodium.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "accounts/messages.hpp"
#include "accounts/routing_state.hpp"
#include "accounts/token_endpoint.hpp"
#include "core/clock.hpp"
#include "core/json_access.hpp"
#include "core/random_id.hpp"
#include "net/blocking_pool.hpp"
#include "platform/text.hpp"
#include "protocol/cursor_client.hpp"
#include "signin/cursor_accounts.hpp"
#include "signin/messages.hpp"

namespace qv::signin {

namespace json = boost::json;

namespace {

constexpr std::string_view kGetMe = "aiserver.v1.DashboardService/GetMe";

using Outcome = std::expected<accounts::CursorAccount, std::string>;
// Nothing: the flow was cancelled and the task ends without a word.
using TaskOutcome = std::optional<Outcome>;

Outcome fail(const char* text) { return std::unexpected(std::string(text)); }

// Turns a successful poll answer into an account record without touching the store or the slot.
// The references must stay valid across the GetMe call, which holds because poll_for_login awaits
// this directly.
net::Awaitable<Outcome> sign_in_from_poll(const CursorConfig& config, const CursorLoginInput& input,
                                          const json::value& poll) {
  const std::string access = core::json_str(poll, "accessToken");
  // The refresh token must be there (any value) but is not kept: Cursor logins are signed in again.
  if (access.empty() || core::member(poll, "refreshToken") == nullptr) co_return fail(msg::kCursorNoSubscriptionAuth);
  auto call = cursor_unary_call(config, std::string(kGetMe), access, json::object{});
  auto me = co_await std::move(call);
  if (!me) co_return std::unexpected(me.error());
  const std::string email = core::json_str(*me, "email");
  if (email.empty()) co_return fail(msg::kCursorNoIdentity);
  // Signing in again must end at the same email, ignoring ASCII case; otherwise another user's
  // token would land under the existing account's id.
  if (input.reauth && !platform::iequals_ascii(email, input.reauth->email)) co_return fail(msg::kCursorOtherAccount);
  accounts::CursorAccount record;
  // A repeated sign-in keeps its id and label, so the stored record is replaced. A new account
  // leaves its label empty for complete_login, which can count the accounts under the lock.
  record.id = input.reauth ? input.reauth->id : std::string(kCursorAccountPrefix) + random_pkce_verifier();
  record.label = input.reauth ? input.reauth->label : std::string();
  record.email = email;
  record.token = access;
  record.expires = cursor_token_expiry(access, core::now_unix_ms());
  record.signed_out = false;
  co_return record;
}

net::Awaitable<TaskOutcome> poll_for_login(const CursorConfig& config, const CursorLoginInput& input) {
  net::HttpClient client(co_await boost::asio::this_coro::executor, config.http);
  const std::string url = config.api_base + "/auth/poll?" +
                          accounts::encode_form({{"uuid", input.uuid}, {"verifier", input.verifier}});
  // Counts failures in a row, since a 404 sets it back to zero.
  int failures = 0;
  for (int attempt = 0; attempt < kCursorPollAttempts; ++attempt) {
    {
      // The inner block ends before the sleep, so the request and the response are destroyed and
      // not held through the wait.
      net::HttpRequest request;
      request.url = url;
      request.headers = protocol::cursor_client_headers();
      auto answer = co_await client.send(std::move(request));
      // Cancel may fire while the coroutine is suspended, so it is checked after each await before
      // the result is used.
      if (input.cancel->sent()) co_return std::nullopt;
      // 0 stands for a request that got no response. It falls through to the failure count below,
      // as does any status other than 2xx, 403 and 404.
      const int status = answer ? answer->status() : 0;
      if (status >= 200 && status <= 299) {
        auto poll = co_await read_cursor_response(*answer);
        if (input.cancel->sent()) co_return std::nullopt;
        if (!poll) co_return fail(poll.error().c_str());
        auto outcome = co_await sign_in_from_poll(config, input, *poll);
        if (input.cancel->sent()) co_return std::nullopt;
        co_return outcome;
      }
      if (status == 403) co_return fail(msg::kCursorLoginRefused);
      if (status == 404) {
        failures = 0;  // still pending on the web page
      } else if (++failures >= kCursorPollFailureLimit) {
        co_return fail(msg::kCursorPollUnreachable);
      }
    }
    co_await input.clock->sleep(cursor_poll_wait(attempt, config.isolated));
    if (input.cancel->sent()) co_return std::nullopt;
  }
  co_return fail(msg::kCursorLoginTimedOut);
}

// Writes the outcome while the flow is still this task's and waits; gives the
// signed-in account's id when one was stored.
std::string complete_login(accounts::SubscriptionStores& stores, CursorFlowSlot& slot, const std::string& flow_id,
                           Outcome outcome) {
  // Runs on the blocking pool because it writes the store file while holding both locks.
  accounts::CursorPart& cursor = stores.cursor;
  std::lock_guard accounts_lock(cursor.mutex);
  std::lock_guard flow_lock(slot.mutex);
  std::optional<CursorFlow>& flow = slot.flow;
  // A flow that was cancelled, or replaced by a newer one with another id, is left untouched, and
  // the account is not stored. The empty result tells the caller so.
  if (!flow || flow->id != flow_id || flow->status != "waiting") return {};
  if (!outcome) {
    flow->status = "failed";
    flow->error = outcome.error();
    return {};
  }
  accounts::CursorAccount record = std::move(*outcome);
  // With two accounts stored, a new one is labelled "Cursor-3".
  if (record.label.empty()) record.label = "Cursor-" + std::to_string(cursor.accounts.size() + 1);
  std::vector<accounts::CursorAccount> list;
  for (const accounts::CursorAccount& account : cursor.accounts) {
    // Matching is by id, so signing in again replaces the old record and moves it to the end of
    // the list.
    if (account.id != record.id) list.push_back(account);
  }
  list.push_back(record);
  // The file is written before the list in memory changes. If the write fails, memory still
  // matches what was there before and the flow reports the error.
  if (auto saved = save_cursor_accounts(cursor.store_path, list); !saved) {
    flow->status = "failed";
    flow->error = saved.error();
    return {};
  }
  cursor.accounts = std::move(list);
  flow->status = "complete";
  flow->account_id = record.id;
  return record.id;
}

// Leaves out the login address, which pending_address gives out while the flow waits.
json::object flow_row(const CursorFlow& flow) {
  return json::object{{"id", flow.id},         {"platform", "cursor"},          {"status", flow.status},
                      {"error", flow.error},   {"accountId", flow.account_id}};
}

}  // namespace

std::chrono::milliseconds cursor_poll_wait(int attempt, bool isolated) {
  if (isolated) return kCursorIsolatedPollWait;
  const double grown = std::pow(1.2, attempt) * 1000.0;
  // Waits grow by a fifth: 1000 ms for attempt 0, 1200 for attempt 1, about 2488 for attempt 5, up
  // to the cap. The cap is applied while the value is still a double, because converting one too
  // large for the integer type would be undefined.
  const double capped = std::min(grown, static_cast<double>(kCursorLongestPollWait.count()));
  return std::chrono::milliseconds(static_cast<std::int64_t>(capped));
}

std::string cursor_challenge(const std::string& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length counts the closing NUL: 32 digest bytes need 43 characters plus 1. The
  // resize below drops that NUL, which would otherwise end up in the login address.
  std::string text(sodium_base64_ENCODED_LEN(sizeof digest, variant), '\0');
  sodium_bin2base64(text.data(), text.size(), digest, sizeof digest, variant);
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

// The input lives in this coroutine's frame, but the stores and the slot are references and must
// outlive the task.
net::Awaitable<void> run_cursor_login(accounts::SubscriptionStores& stores, CursorFlowSlot& slot,
                                      CursorLoginInput input) {
  const CursorConfig config = cursor_config(stores.cursor);
  TaskOutcome outcome = co_await poll_for_login(config, input);
  // Cancelled: the canceller has already marked the flow.
  if (!outcome || input.cancel->sent()) co_return;
  // The lambda refers to locals of this frame, which stay valid because the coroutine is suspended
  // until the blocking call returns.
  auto completing = net::await_blocking<std::string>(
      [&stores, &slot, &input, &outcome] { return complete_login(stores, slot, input.flow_id, std::move(*outcome)); });
  const std::string completed = co_await std::move(completing);
  // Runs after complete_login has released both locks, and only when an account was stored.
  if (!completed.empty()) accounts::clear_sign_in_cooldown(*stores.routing, completed);
}

CursorSignins::CursorSignins(std::shared_ptr<FlowClock> clock) : clock_(std::move(clock)) {}

net::Awaitable<std::expected<void, std::string>> CursorSignins::start_login(accounts::SubscriptionStores& stores,
                                                                            std::string account_id) {
  // Comes before the account lookup, so a waiting flow ends even if the given id turns out to be
  // unknown.
  cancel_login();
  std::optional<accounts::CursorAccount> reauth;
  if (!account_id.empty()) {
    std::lock_guard lock(stores.cursor.mutex);
    auto found = std::ranges::find(stores.cursor.accounts, account_id, &accounts::CursorAccount::id);
    if (found == stores.cursor.accounts.end()) co_return std::unexpected(std::string(accounts::msg::kCursorMissing));
    // A copy, because the list may change once the lock is released.
    reauth = *found;
  }
  const std::string verifier = random_pkce_verifier();
  const std::string uuid = core::new_uuid_v4();
  const CursorConfig config = cursor_config(stores.cursor);
  // In isolated verification the test service stands in for the website too.
  const std::string web_base = config.isolated ? config.api_base : std::string(kCursorWebBase);
  // The address carries just the hash of the verifier; the verifier itself goes out with the
  // polls, under the same uuid, so the service can match the two.
  const std::string url = web_base + "/loginDeepControl?" +
                          accounts::encode_form({{"challenge", cursor_challenge(verifier)},
                                                 {"uuid", uuid},
                                                 {"mode", "login"},
                                                 {"redirectTarget", "cli"}});
  CursorLoginInput input{uuid, verifier, std::move(reauth), random_pkce_verifier(),
                         std::make_shared<accounts::CancelSignal>(), clock_};
  {
    std::lock_guard lock(slot_.mutex);
    // Installed before the task starts, since complete_login discards an outcome whose flow is not
    // in the slot.
    slot_.flow = CursorFlow{input.flow_id, url, "waiting", "", "", input.cancel};
  }
  // Copied beforehand because the order in which call arguments are evaluated is not fixed, and
  // input is moved from in the same call.
  auto cancel = input.cancel;
  runtime_.spawn(run_cursor_login(stores, slot_, std::move(input)), std::move(cancel));
  co_return std::expected<void, std::string>{};
}

void CursorSignins::cancel_login() {
  std::shared_ptr<accounts::CancelSignal> cancel;
  {
    std::lock_guard lock(slot_.mutex);
    // A flow that is complete, failed or already cancelled keeps its status.
    if (!slot_.flow || slot_.flow->status != "waiting") return;
    slot_.flow->status = "cancelled";
    cancel = slot_.flow->cancel;
  }
  // Sent after the flow lock is released and after the status has changed, so a task that is just
  // finishing finds the flow no longer waiting.
  cancel->send();
}

std::expected<std::string, std::string> CursorSignins::pending_address() {
  std::lock_guard lock(slot_.mutex);
  if (slot_.flow && slot_.flow->status == "waiting") return slot_.flow->url;
  return std::unexpected(std::string(accounts::msg::kNoPendingCursorLogin));
}

json::object CursorSignins::snapshot(accounts::SubscriptionStores& stores) {
  const std::uint64_t now = core::now_unix_ms();
  std::lock_guard accounts_lock(stores.cursor.mutex);
  std::lock_guard flow_lock(slot_.mutex);
  json::array rows;
  for (const accounts::CursorAccount& account : stores.cursor.accounts) {
    // Same rule as cursor_access_token: in the expiry millisecond itself the account already shows
    // as signed out.
    const bool connected = !account.signed_out && now < account.expires;
    rows.push_back(json::object{{"id", account.id},
                                {"label", account.label},
                                {"email", account.email},
                                {"platform", "cursor"},
                                {"status", connected ? "connected" : "signed-out"}});
  }
  // A finished flow stays visible until the next start_login replaces it; null means none has been
  // installed yet.
  json::value flow = slot_.flow ? json::value(flow_row(*slot_.flow)) : json::value(nullptr);
  return json::object{{"accounts", std::move(rows)}, {"flow", std::move(flow)}};
}

}  // namespace qv::signin
