/*
 * Drives the official client as a local app server to sign in, to run calls for an account and to
 * renew a login, and keeps the stored accounts in step with the results. A sign-in spans two
 * threads: start_login publishes a waiting flow and hands the connection to a task, which waits
 * for the client's notice, stores the login and writes the outcome into the same slot. The slot's
 * id and status decide whether that outcome still counts. Code here that holds both mutexes takes
 * the store's before the slot's.
 */
#include "signin/official_signin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <boost/json/array.hpp>

#include "accounts/imported_accounts.hpp"
#include "accounts/messages.hpp"
#include "accounts/official_login.hpp"
#include "accounts/routing_state.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "signin/messages.hpp"
#include "signin/official_accounts.hpp"
#include "accounts/official_usage.hpp"

namespace qv::signin {

namespace json = boost::json;
using accounts::cached_official_usage;
using accounts::remove_official_usage;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLoginStartMethod = "account/login/start";
constexpr std::string_view kLoginCompletedMethod = "account/login/completed";
constexpr std::string_view kConsumeMethod = "account/rateLimitResetCredit/consume";
// Meant for this program alone: run_for_account checks it and takes it out before the client sees
// the parameters.
constexpr std::string_view kAccountKeyParam = "__vaskAccountKey";
constexpr std::string_view kStoredIdPrefix = "official-chatgpt-";

using Outcome = std::expected<json::value, std::string>;

// The read end and the handle (write end) of a one-shot cancel signal.
std::optional<std::pair<platform::UniqueFd, platform::UniqueFd>> make_cancel_signal() {
  int ends[2];
  // Close-on-exec keeps the write end out of programs started later; a copy held there would keep
  // the pipe open after the handle is dropped, and the wait would miss the cancel.
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  return std::pair{platform::UniqueFd(ends[0]), platform::UniqueFd(ends[1])};
}

bool is_own_or_imported(std::string_view account_id) {
  return account_id == accounts::kOwnOfficialId || accounts::is_imported_account(account_id);
}

json::value login_start_params() {
  return json::object{{"type", "chatgpt"}, {"useHostedLoginSuccessPage", true}, {"appBrand", "chatgpt"}};
}

// Only an address of the official sign-in origin is handed to the browser: the
// origin and then a path, so that nothing after it can name another host.
bool is_official_sign_in_address(std::string_view address, std::string_view origin) {
  if (origin.empty() || !address.starts_with(origin)) return false;
  // An address that goes on with ".other/" right after the origin is refused. The origin must come
  // without a trailing slash, or an address would need two slashes there to pass.
  return address.substr(origin.size()).starts_with('/');
}

// Waits for the completion notice of `login_id`: the signed-in document, or the message.
Outcome wait_for_login(AppServerConnection& connection, const std::string& login_id, int cancel,
                       std::chrono::milliseconds limit) {
  // Fixed once, so unrelated messages passing through the loop do not extend the wait.
  const auto deadline = Clock::now() + limit;
  while (true) {
    auto message = wait_app_server_message(connection, deadline, cancel);
    if (!message) {
      switch (message.error().end) {
        case AppServerWaitEnd::cancelled: return std::unexpected(std::string(msg::kOfficialLoginCancelled));
        case AppServerWaitEnd::timed_out: return std::unexpected(std::string(msg::kOfficialLoginTimedOut));
        case AppServerWaitEnd::failed: return std::unexpected(std::move(message.error().message));
      }
    }
    // A client left waiting for an answer would hold the sign-in until the limit.
    if (auto refused = refuse_server_request(connection, *message); !refused) return std::unexpected(refused.error());
    if (core::json_str(*message, "method") != kLoginCompletedMethod) continue;
    const json::value& params = core::member_or_null(*message, "params");
    if (core::json_str(params, "loginId") != login_id) continue;
    if (!core::is_true(core::member(params, "success"))) return std::unexpected(std::string(msg::kOfficialLoginUnfinished));
    return parse_official_auth(connection.home.path());
  }
}

// The outcome written into the flow view; the account id on success. The
// caller holds the store's mutex and the slot's.
std::expected<std::string, std::string> store_signed_in(accounts::SubscriptionStores& stores, const json::value& auth,
                                                        const std::string& login_id, const std::string& reauth_id) {
  accounts::OfficialPart& official = stores.official;
  const std::string account = accounts::official_chatgpt_account_id(auth);
  // The account id is the key for matching stored entries below and the token is what makes the
  // login usable, so neither may be empty.
  if (account.empty() || accounts::official_access_token(auth).empty())
    return std::unexpected(std::string(msg::kOfficialLoginMissingAccount));
  // When the user's own login is in use and holds this same ChatGPT account, its id is returned
  // and no second copy is stored. A repeated sign-in skips this, since it has to end on the entry
  // it was started for.
  if (reauth_id.empty() && official_account_in_use(official.data_root)) {
    auto own = read_official_home_auth(official.home);
    if (own && !own->is_null() && accounts::official_chatgpt_account_id(*own) == account)
      return std::string(accounts::kOwnOfficialId);
  }
  auto entries = official.entries;
  auto found = std::ranges::find_if(entries, [&account](const accounts::OfficialEntry& entry) {
    return accounts::official_chatgpt_account_id(entry.auth) == account;
  });
  // A known ChatGPT account keeps its id. A new one is named after the login: login id "abc" gives
  // "official-chatgpt-abc".
  const std::string id = found != entries.end() ? found->id : std::string(kStoredIdPrefix) + login_id;
  // Signing in again with a different account finds another entry or a new id, and either one
  // differs from reauth_id. The same happens when the entry was removed during the wait.
  if (!reauth_id.empty() && reauth_id != id) return std::unexpected(std::string(msg::kOfficialLoginOtherAccount));
  if (found != entries.end()) found->auth = auth;
  else entries.push_back(accounts::OfficialEntry{id, auth});
  if (!save_official_accounts(official, std::move(entries))) return std::unexpected(std::string(msg::kOfficialAccountNotSaved));
  return id;
}

}  // namespace

// Each kind of id has its own source: imported logins are looked up and checked at theirs, the own
// login is read from the home, and the rest come from the stored entries.
std::expected<json::value, std::string> find_official_login(accounts::SubscriptionStores& stores,
                                                            const std::string& account_id) {
  if (accounts::is_imported_account(account_id)) {
    auto record = accounts::find_imported_account(stores.data_root, account_id);
    if (!record) return std::unexpected(record.error());
    return accounts::check_import_source_login(*record, stores.data_root, stores.isolated);
  }
  if (account_id == accounts::kOwnOfficialId) return read_official_home_auth(stores.official.home);
  return find_stored_official_account(stores.official, account_id);
}

void complete_official_login(AppServerConnection connection, std::string login_id, accounts::SubscriptionStores& stores,
                             OfficialFlowSlot& slot, std::string reauth_id, platform::UniqueFd cancel,
                             std::chrono::milliseconds limit) {
  // No lock is held during the wait, so the flow can be shown, cancelled or replaced meanwhile.
  Outcome signed_in = wait_for_login(connection, login_id, cancel.get(), limit);
  // Stopped before any lock is taken: ending the client may take a grace period.
  stop_app_server(connection);

  std::string completed_account;
  {
    std::lock_guard store_lock(stores.official.mutex);
    std::lock_guard slot_lock(slot.mutex);
    // A cancelled or replaced flow drops the outcome here, before anything is stored. This also
    // keeps the task from closing the cancel handle of a newer login.
    if (core::json_str(slot.view, "id") != login_id || core::json_str(slot.view, "status") != "waiting") return;
    json::object& view = slot.view.as_object();
    auto stored = signed_in ? store_signed_in(stores, *signed_in, login_id, reauth_id)
                            : std::expected<std::string, std::string>(std::unexpected(signed_in.error()));
    if (stored) {
      view["status"] = "complete";
      view["accountId"] = *stored;
      completed_account = *stored;
    } else {
      view["status"] = "failed";
      view["error"] = stored.error();
    }
    // With the handle gone, a late cancel_login returns early and leaves the final status alone.
    slot.cancel.reset();
  }
  if (!completed_account.empty()) accounts::clear_sign_in_cooldown(*stores.routing, completed_account);
}

// Ends the current wait and joins the tasks, because they use this object's slot. The slot's mutex
// is released before joining: a finishing task locks it and could otherwise never end.
OfficialSignins::~OfficialSignins() {
  {
    std::lock_guard lock(slot_.mutex);
    slot_.cancel.reset();
  }
  std::lock_guard lock(tasks_mutex_);
  for (std::thread& task : tasks_) task.join();
}

std::optional<fs::path> OfficialSignins::find_cli(const accounts::SubscriptionStores& stores) const {
  return find_official_cli(source_, stores.data_root, stores.isolated);
}

std::expected<void, std::string> OfficialSignins::start_login(accounts::SubscriptionStores& stores,
                                                              const std::string& reauth_id) {
  if (reauth_id == accounts::kOwnOfficialId) return std::unexpected(std::string(msg::kOfficialOwnLoginManaged));
  const auto client = find_cli(stores);
  if (!client) return std::unexpected(std::string(msg::kOfficialCliMissingForSignIn));
  auto connection = start_app_server(stores.data_root, *client, std::nullopt);
  if (!connection) return std::unexpected(connection.error());
  auto started = app_server_call(*connection, kLoginStartMethod, login_start_params());
  if (!started) {
    stop_app_server(*connection);
    return std::unexpected(started.error());
  }
  const std::string login_id = core::json_str(*started, "loginId");
  const std::string auth_url = core::json_str(*started, "authUrl");
  auto signal = make_cancel_signal();
  // Checked before the flow is published, so a bad answer leaves an earlier flow untouched.
  if (login_id.empty() || !is_official_sign_in_address(auth_url, stores.auth_base) || !signal) {
    stop_app_server(*connection);
    return std::unexpected(std::string(msg::kOfficialAuthUrlUnrecognised));
  }
  {
    std::lock_guard store_lock(stores.official.mutex);
    std::lock_guard slot_lock(slot_.mutex);
    // The new id makes the earlier task's outcome void, and a fresh object drops the old accountId
    // or error.
    slot_.view = json::object{{"id", login_id}, {"platform", "chatgpt"}, {"authKind", "official"}, {"status", "waiting"}};
    slot_.auth_url = auth_url;
    // Dropping the previous handle ends the previous task's wait.
    slot_.cancel = std::move(signal->second);
  }
  std::lock_guard lock(tasks_mutex_);
  // stores is captured by reference and must outlive the task, which may run until the destructor
  // joins it. The connection and the receiver move in, so the task owns them.
  tasks_.emplace_back([this, &stores, connection = std::move(*connection), login_id, reauth_id,
                       receiver = std::move(signal->first)]() mutable {
    complete_official_login(std::move(connection), login_id, stores, slot_, reauth_id, std::move(receiver));
  });
  return {};
}

void OfficialSignins::cancel_login(accounts::SubscriptionStores& stores) {
  std::lock_guard store_lock(stores.official.mutex);
  std::lock_guard slot_lock(slot_.mutex);
  if (!slot_.cancel) return;
  // The status changes under the same lock that drops the handle, so the woken task no longer
  // finds "waiting" and cannot turn the cancel into a failure.
  if (slot_.view.is_object()) slot_.view.as_object()["status"] = "cancelled";
  slot_.cancel.reset();
}

std::expected<std::string, std::string> OfficialSignins::pending_address(accounts::SubscriptionStores& stores) {
  std::lock_guard store_lock(stores.official.mutex);
  std::lock_guard slot_lock(slot_.mutex);
  // auth_url keeps its value after the flow ends, so the status decides whether it may be handed
  // out.
  if (core::json_str(slot_.view, "status") == "waiting") return slot_.auth_url;
  return std::unexpected(std::string(accounts::msg::kOfficialNotStarted));
}

// Lists the own login first, then the stored ones, then the imports, and adds the cached quota at
// the end. A login file or import list that cannot be read is left out without an error.
json::object OfficialSignins::snapshot(accounts::SubscriptionStores& stores) {
  accounts::OfficialPart& official = stores.official;
  std::lock_guard store_lock(official.mutex);
  json::array rows;
  if (auto own = read_official_home_auth(official.home);
      own && !own->is_null() && official_account_in_use(official.data_root) &&
      !accounts::official_access_token(*own).empty()) {
    rows.emplace_back(accounts::official_account_summary(accounts::kOwnOfficialId, *own));
  }
  for (const accounts::OfficialEntry& entry : official.entries)
    rows.emplace_back(accounts::official_account_summary(entry.id, entry.auth));
  if (auto records = accounts::read_imported_accounts(stores.data_root)) {
    for (const accounts::ImportedRegistration& record : *records) {
      if (record.kind != "official") continue;
      const json::value identity(record.identity);
      // Compares with the rows gathered so far, earlier imports included, so one identity is not
      // listed again by an import.
      const bool shown = std::ranges::any_of(
          rows, [&identity](const json::value& row) { return core::member_or_null(row, "accountKey") == identity; });
      if (!shown) rows.emplace_back(accounts::imported_account_view(record, stores.data_root, stores.isolated));
    }
  }
  for (json::value& row : rows) cached_official_usage(official.data_root, row.as_object());
  json::value flow;
  {
    std::lock_guard slot_lock(slot_.mutex);
    flow = slot_.view;
  }
  return json::object{{"accounts", std::move(rows)}, {"flow", std::move(flow)}, {"installed", find_cli(stores).has_value()}};
}

std::expected<json::value, std::string> OfficialSignins::sign_out(accounts::SubscriptionStores& stores,
                                                                  const std::string& account_id,
                                                                  const std::optional<std::string>& account_key) {
  accounts::OfficialPart& official = stores.official;
  if (account_id == accounts::kOwnOfficialId) {
    const fs::path path = official.home / core::kCliAuthFileName;
    auto content = core::read_regular_file(path, core::kCap64MiB);
    if (!content) return std::unexpected(content.error());
    if (!*content) return std::unexpected(std::string(msg::kOfficialAlreadySignedOut));
    auto document = core::parse_json(**content);
    if (!document) return std::unexpected(std::string(msg::kOfficialOwnFileDamaged));
    // A sign-out confirmed for one login never clears another that replaced it.
    if (!document->is_object() || accounts::official_access_token(*document).empty() || !account_key ||
        account_key->empty() || *account_key != accounts::official_account_key(*document))
      return std::unexpected(std::string(msg::kOfficialSignOutChanged));
    // Takes out the ChatGPT login and leaves the other members of the file as they are; auth_mode
    // goes only when it names this kind of login.
    json::object& members = document->as_object();
    members.erase("tokens");
    members.erase("last_refresh");
    members.erase("account_id");
    if (core::json_str(members, "auth_mode") == "chatgpt") members.erase("auth_mode");
    // The bytes read above go along with the new text, tying the write to the content whose
    // account key was checked.
    if (auto written = core::replace_file_guarded(path, **content, core::write_json(members)); !written)
      return std::unexpected(written.error());
    remove_official_usage(official.data_root, account_id);
    // revoked is false because the login was only cleared locally; nothing here asks the server to
    // revoke it.
    return json::value(json::object{{"revoked", false}, {"localCredentialsCleared", true}});
  }
  {
    std::lock_guard lock(official.mutex);
    auto entries = official.entries;
    std::erase_if(entries, [&account_id](const accounts::OfficialEntry& entry) { return entry.id == account_id; });
    if (auto saved = save_official_accounts(official, std::move(entries)); !saved)
      return std::unexpected(saved.error());
  }
  remove_official_usage(official.data_root, account_id);
  return json::value(json::object{});
}

std::expected<json::value, std::string> OfficialSignins::run_for_account(accounts::SubscriptionStores& stores,
                                                                        const std::string& account_id,
                                                                        const std::string& method, json::value params) {
  auto login = find_official_login(stores, account_id);
  if (!login) return std::unexpected(login.error());
  // Using up a reset credit needs the key of the account the caller was shown; if the login behind
  // the id has changed since, the credit would come from another account.
  if (method == kConsumeMethod) {
    json::object* members = params.if_object();
    const auto shown_key = core::as_string(members ? members->if_contains(kAccountKeyParam) : nullptr);
    if (!shown_key || *shown_key != accounts::official_account_key(*login))
      return std::unexpected(std::string(msg::kOfficialCreditKeyStale));
    members->erase(kAccountKeyParam);
  }
  const auto client = find_cli(stores);
  if (!client) return std::unexpected(std::string(msg::kOfficialCliMissing));

  const bool borrowed = is_own_or_imported(account_id);
  // A copy, because the untouched login is compared with a second reading after the call.
  json::value handed = *login;
  if (borrowed) {
    // Another application renews these logins: the client must never get their
    // refresh token, and a document of unknown shape may hold one anywhere.
    json::object* document = handed.if_object();
    json::value* tokens_member = document != nullptr ? document->if_contains("tokens") : nullptr;
    json::object* tokens = tokens_member != nullptr ? tokens_member->if_object() : nullptr;
    if (tokens == nullptr) return std::unexpected(std::string(msg::kOfficialAuthUnrecognised));
    (*tokens)["refresh_token"] = "";
  }

  auto connection = start_app_server(stores.data_root, *client, handed);
  if (!connection) return std::unexpected(connection.error());
  // A failed call is not returned at once: the client may have renewed the login before it failed,
  // and that has to be saved first.
  auto result = app_server_call(*connection, method, params);
  std::optional<std::expected<json::value, std::string>> read_back;
  // Read before the client is stopped, while its home is still in use. Own and imported logins are
  // not read back, as their handed copy lacks the refresh token.
  if (!borrowed) read_back = parse_official_auth(connection->home.path());
  stop_app_server(*connection);

  if (!borrowed) {
    // What the client renewed during the call is kept, whether the call succeeded or not.
    if (!*read_back) return std::unexpected(read_back->error());
    if (auto updated = update_official_account_auth(stores.official, account_id, **read_back); !updated)
      return std::unexpected(updated.error());
  } else {
    // A login that changed during the call may be another account's, so the result is dropped and
    // the caller is told to retry.
    auto again = find_official_login(stores, account_id);
    if (!again) return std::unexpected(again.error());
    if (*again != *login) return std::unexpected(std::string(msg::kOfficialLoginChangedRetry));
  }
  return result;
}

// Hands over the login as given, refresh token included, so it suits stored accounts and not the
// own or imported ones that another application renews.
std::expected<json::value, std::string> OfficialSignins::refresh_login(accounts::SubscriptionStores& stores,
                                                                      const std::string& account_id,
                                                                      const json::value& login) {
  const auto client = find_cli(stores);
  if (!client) return std::unexpected(std::string(msg::kOfficialCliMissing));
  auto connection = start_app_server(stores.data_root, *client, login);
  if (!connection) return std::unexpected(connection.error());
  // The answer only tells whether the call worked; the renewed document is read from the client's
  // home.
  auto renewed = app_server_call(*connection, "account/read", json::object{{"refreshToken", true}});
  std::expected<json::value, std::string> document =
      renewed ? parse_official_auth(connection->home.path()) : std::unexpected(renewed.error());
  stop_app_server(*connection);
  if (!document) return std::unexpected(document.error());
  // Saved before it is returned, so a caller does not go on with a login the store failed to keep.
  if (auto updated = update_official_account_auth(stores.official, account_id, *document); !updated)
    return std::unexpected(updated.error());
  return document;
}

}  // namespace qv::signin
