/*
 * Carries the account calls of the subscription side to the sign-in code of the platform
 * concerned. One object owns the five platforms' sign-in objects, so a start, a later question for
 * the address and a cancel meet in the same flow state. Work of the official client that blocks is
 * packed into a job for the blocking pool and awaited, while the other platforms are awaited or
 * answered in place. The reset credit and sign-out calls first take the official operation lock
 * and keep it until their job has ended. Platform names without a branch here go to the base
 * class.
 */
#include "signin/platform_signins.hpp"

#include "accounts/subscription_stores.hpp"
#include "core/clock.hpp"
#include "net/blocking_pool.hpp"
#include "signin/claude_accounts.hpp"
#include "signin/claude_signin.hpp"
#include "signin/grok_accounts.hpp"
#include "signin/grok_signin.hpp"
#include "signin/copilot_accounts.hpp"
#include "signin/copilot_signin.hpp"
#include "signin/cursor_accounts.hpp"
#include "signin/cursor_signin.hpp"
#include "signin/official_rate_limits.hpp"
#include "signin/official_signin.hpp"

namespace qv::signin {

namespace json = boost::json;

namespace {

using accounts::Answer;
using accounts::SubscriptionStores;

// Platforms whose routines are not built yet answer as the base does. Every
// official routine reads files or runs the official client: always on the
// blocking pool, never on a network thread. The work is named before it is
// awaited: a temporary inside a co_await expression is not safe on this compiler.
class PlatformRoutines final : public accounts::PlatformSignins {
 public:
  // Only the official sign-ins have to be told where their client is found; the other four members
  // are default-built.
  explicit PlatformRoutines(OfficialCliSource official_cli) : official_(std::move(official_cli)) {}

  // The job refers to this object and to `stores` without copying them, so both must stay alive
  // until the job has ended, not merely until this coroutine is suspended.
  net::Awaitable<json::object> official_accounts_snapshot(SubscriptionStores& stores) override {
    auto work = net::await_blocking<json::object>([this, &stores] { return official_.snapshot(stores); });
    co_return co_await std::move(work);
  }

  net::Awaitable<Answer<json::value>> find_official_account(SubscriptionStores& stores,
                                                            const std::string& account_id) override {
    // `account_id` is captured by value because the job runs on another thread, while the
    // parameter is only a reference to the caller's string.
    auto work = net::await_blocking<Answer<json::value>>(
        [&stores, account_id] { return find_official_login(stores, account_id); });
    co_return co_await std::move(work);
  }

  // The caller holds the official operation lock.
  net::Awaitable<Answer<json::value>> refresh_official_login(SubscriptionStores& stores, const std::string& account_id,
                                                             const json::value& login) override {
    // No lock is taken here, unlike in the two calls that follow. The id and the whole login
    // document are copied into the job, so the pool thread works on its own data.
    auto work = net::await_blocking<Answer<json::value>>(
        [this, &stores, account_id, login] { return official_.refresh_login(stores, account_id, login); });
    co_return co_await std::move(work);
  }

  net::Awaitable<Answer<json::value>> consume_official_reset_credit(SubscriptionStores& stores,
                                                                    const std::string& account_id,
                                                                    const std::string& method,
                                                                    json::value params) override {
    // Waiting for the lock suspends the coroutine and occupies no pool thread. The hold is a local
    // of the coroutine, so it lasts through the awaited job below; letting go earlier would break
    // the rule that run_for_account is called under this lock.
    core::CoreLock::Hold operation = co_await stores.official.refresh_lock.lock();
    // The lambda is not mutable, so its captured `params` is const and run_for_account, which
    // takes the value as its own, receives a copy.
    auto work = net::await_blocking<Answer<json::value>>([this, &stores, account_id, method, params] {
      return official_.run_for_account(stores, account_id, method, params);
    });
    co_return co_await std::move(work);
  }

  net::Awaitable<Answer<json::value>> sign_out_official(SubscriptionStores& stores, const std::string& account_id,
                                                        const std::optional<std::string>& account_key) override {
    // The same lock as for the reset credit, so a sign-out waits for a running credit call to
    // finish and the other way round. It is taken before the job starts because the store's mutex
    // may only be taken inside it.
    core::CoreLock::Hold operation = co_await stores.official.refresh_lock.lock();
    auto work = net::await_blocking<Answer<json::value>>(
        [this, &stores, account_id, account_key] { return official_.sign_out(stores, account_id, account_key); });
    co_return co_await std::move(work);
  }

  Answer<json::value> read_official_rate_limits(SubscriptionStores&, const std::string& account_id,
                                                const json::value& login, const json::value& answer) override {
    // Works on the login and the answer already in hand, so it is a plain call and not a pool job.
    // The `signin::` prefix is needed here and in the similar calls below: without it the name
    // would find this member and not the free function.
    return json::value(signin::read_official_rate_limits(account_id, login, answer));
  }

  net::Awaitable<json::object> claude_accounts_snapshot(SubscriptionStores& stores) override {
    co_return co_await claude_.snapshot(stores);
  }

  net::Awaitable<Answer<std::string>> refresh_claude_token(SubscriptionStores& stores,
                                                           const std::string& account_id) override {
    co_return co_await signin::refresh_claude_token(stores, account_id);
  }

  Answer<void> save_claude_accounts(SubscriptionStores& stores,
                                    const std::vector<accounts::ClaudeAccount>& list) override {
    // Only the Claude homes folder is passed on; the rest of the stores plays no part in the save.
    return signin::save_claude_accounts(stores.claude.homes, list);
  }

  // Only Claude account homes are removed through here.
  Answer<void> remove_file_at(SubscriptionStores&, const std::filesystem::path& folder) override {
    // The removal takes a parent folder and a name, so the path is split: "homes/a1" becomes
    // "homes" and "a1". The path must end in the name itself, since with a trailing slash
    // filename() is empty.
    signin::remove_file_at(folder.parent_path(), folder.filename().string());
    return {};
  }

  net::Awaitable<Answer<void>> start_platform_login(SubscriptionStores& stores, const std::string& platform,
                                                    const std::string& account_id) override {
    // Each branch leaves the coroutine, so one call starts one platform's sign-in. For the
    // official client an empty `account_id` means a new account and any other value an account to
    // sign in again.
    if (platform == "claude") co_return co_await claude_.start_login(stores, account_id);
    if (platform == "cursor") co_return co_await cursor_.start_login(stores, account_id);
    if (platform == "copilot") co_return co_await copilot_.start_login(stores, account_id);
    if (platform == "grok") co_return co_await grok_.start_login(stores, account_id);
    // The base version is called by its qualified name, which bypasses virtual dispatch; a plain
    // call would come back to this override and recurse.
    if (platform != "chatgpt-official") co_return co_await PlatformSignins::start_platform_login(stores, platform, account_id);
    // The job covers only the start of the sign-in. Waiting for the user to finish in the browser
    // is left to the completion task that start_login sets going, so the pool thread is not held
    // for that time.
    auto work = net::await_blocking<Answer<void>>(
        [this, &stores, account_id] { return official_.start_login(stores, account_id); });
    co_return co_await std::move(work);
  }

  // Cancels on all platforms, whichever of them has a sign-in waiting, because the caller names
  // none. The steps run one after another, and the base class comes last for platforms that have
  // no object here.
  net::Awaitable<void> cancel_platform_logins(SubscriptionStores& stores) override {
    // The returned bool has no meaning; it only gives the job a value to hand back.
    auto work = net::await_blocking<bool>([this, &stores] {
      official_.cancel_login(stores);
      return true;
    });
    co_await std::move(work);
    claude_.cancel_login();
    cursor_.cancel_login();
    copilot_.cancel_login();
    co_await cancel_grok_login(stores);
    co_await PlatformSignins::cancel_platform_logins(stores);
  }

  net::Awaitable<Answer<std::string>> pending_platform_address(SubscriptionStores& stores,
                                                               const std::string& platform) override {
    // These four answer in place, while the official address is fetched on the blocking pool
    // below, as its routine may block on files and on the store's mutex.
    if (platform == "claude") co_return claude_.pending_address();
    if (platform == "grok") co_return grok_.pending_address();
    if (platform == "cursor") co_return cursor_.pending_address();
    if (platform == "copilot") co_return copilot_.pending_address();
    if (platform != "chatgpt-official") co_return co_await PlatformSignins::pending_platform_address(stores, platform);
    auto work = net::await_blocking<Answer<std::string>>([this, &stores] { return official_.pending_address(stores); });
    co_return co_await std::move(work);
  }

  // Grok Build accounts.
  net::Awaitable<json::object> grok_accounts_snapshot(SubscriptionStores& stores) override {
    co_return co_await grok_.snapshot(stores);
  }
  net::Awaitable<Answer<std::string>> refresh_grok_login(SubscriptionStores& stores,
                                                         const std::string& account_id) override {
    co_return co_await signin::refresh_grok_login(stores, account_id);
  }
  net::Awaitable<Answer<net::HttpHeaders>> grok_client_headers(SubscriptionStores& stores) override {
    co_return co_await signin::grok_client_headers(stores);
  }
  net::Awaitable<void> cancel_grok_login(SubscriptionStores&) override { co_await grok_.cancel_login(); }
  Answer<void> save_grok_registrations(SubscriptionStores& stores,
                                       const std::vector<accounts::Registration>& list) override {
    return signin::save_grok_registrations(stores.grok.folder, list);
  }

  // Cursor accounts: tokens are never refreshed, only handed out until they expire.
  net::Awaitable<json::object> cursor_accounts_snapshot(SubscriptionStores& stores) override {
    co_return cursor_.snapshot(stores);
  }
  net::Awaitable<Answer<std::string>> cursor_access_token(SubscriptionStores& stores,
                                                          const std::string& account_id) override {
    // The time is read at the moment of the call, so a token's expiry is judged against now and
    // not against the time of an earlier snapshot.
    co_return signin::cursor_access_token(stores.cursor, account_id, core::now_unix_ms());
  }
  net::Awaitable<Answer<json::value>> cursor_available_models(SubscriptionStores& stores,
                                                              const std::string& account_id) override {
    co_return co_await signin::cursor_available_models(stores, account_id);
  }
  net::Awaitable<Answer<json::value>> cursor_server_config(SubscriptionStores& stores,
                                                           const std::string& token) override {
    // Takes the token itself and not an account id, so the caller must already hold one, such as
    // the answer of cursor_access_token. The request carries an empty object.
    auto call = signin::cursor_unary_call(cursor_config(stores.cursor), std::string(kCursorServerConfig), token,
                                          json::object{});
    co_return co_await std::move(call);
  }
  net::Awaitable<Answer<json::object>> cursor_model_list(SubscriptionStores& stores,
                                                         const std::string& account_id) override {
    // Asks for the same answer as cursor_available_models and reshapes it; a failure is passed on
    // with its error unchanged.
    auto answer = co_await signin::cursor_available_models(stores, account_id);
    if (!answer) co_return std::unexpected(answer.error());
    co_return signin::cursor_model_list_answer(*answer);
  }
  Answer<void> save_cursor_accounts(SubscriptionStores& stores,
                                    const std::vector<accounts::CursorAccount>& list) override {
    return signin::save_cursor_accounts(stores.cursor.store_path, list);
  }

  // GitHub Copilot accounts: the renewal of Copilot tokens runs in the accounts folder.
  net::Awaitable<json::object> copilot_accounts_snapshot(SubscriptionStores& stores) override {
    co_return co_await copilot_.snapshot(stores);
  }
  net::Awaitable<Answer<json::value>> fetch_copilot_token(SubscriptionStores& stores,
                                                          const accounts::CopilotAccount& account) override {
    auto exchange = signin::fetch_copilot_token(copilot_config(stores.copilot), account.github);
    co_return co_await std::move(exchange);
  }
  Answer<std::string> check_copilot_endpoint(SubscriptionStores& stores, const json::value& answer) override {
    // Uses the configuration built from the same store as the token exchange above, so both follow
    // the same settings.
    return signin::check_copilot_endpoint(copilot_config(stores.copilot), answer);
  }
  Answer<void> save_copilot_accounts(SubscriptionStores& stores,
                                     const std::vector<accounts::CopilotAccount>& list) override {
    return signin::save_copilot_accounts(stores.copilot.data_root, list);
  }

 private:
  // Members are destroyed in reverse order, so this one goes last, and its destructor waits for
  // the completion tasks. Those tasks work on the stores by reference, so the stores must outlive
  // this object.
  OfficialSignins official_;
  ClaudeSignins claude_;
  GrokSignins grok_;
  CursorSignins cursor_;
  CopilotSignins copilot_;
};

}  // namespace

std::shared_ptr<accounts::PlatformSignins> make_platform_signins(OfficialCliSource official_cli) {
  return std::make_shared<PlatformRoutines>(std::move(official_cli));
}

}  // namespace qv::signin
