/*
 * Starts, cancels and ends subscription sign-ins, and reads an official account's login and reset
 * credits. Most handlers receive a stores handle and the argument through an adapter; the others
 * take the whole call, because they need the shell, the core lock or the settings first. The line
 * and window tables share one set of handlers, and the window table then gets the sign-in start a
 * second time, in the version that also opens a browser. A sign-out splits on the account: an
 * imported one is only a settings change under the core lock, another one goes through the stores.
 */
#include "operations/signin_operations.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "accounts/imported_accounts.hpp"
#include "accounts/messages.hpp"
#include "accounts/quota_bookkeeping.hpp"
#include "accounts/sign_out.hpp"
#include "accounts/signin_control.hpp"
#include "accounts/subscription_stores.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/settings.hpp"
#include "core/settings_verification.hpp"
#include "net/blocking_pool.hpp"
#include "operations/shell.hpp"
#include "operations/stores_handle.hpp"
#include "signin/official_chatgpt.hpp"

namespace qv::operations {
namespace json = boost::json;

namespace {

// Turns the flow's view into the JSON answer. begin_in_window awaits it directly, so a flow starts
// the same way from every table.
net::Awaitable<OperationResult> begin(StoresHandle stores, const json::value& argument) {
  auto view = co_await accounts::start_subscription_login(stores, core::json_str(argument, "platform"),
                                                          core::json_str(argument, "accountId"));
  if (!view) co_return std::unexpected(view.error());
  co_return json::value(std::move(*view));
}

// Ignores its argument and has no failing path of its own: whatever the cancellation returns
// becomes the answer.
net::Awaitable<OperationResult> cancel(StoresHandle stores, const json::value&) {
  co_return json::value(co_await accounts::cancel_subscription_sign_in(std::move(stores)));
}

net::Awaitable<OperationResult> sign_out(StoresHandle stores, const json::value& argument) {
  co_return co_await accounts::sign_out_subscription_account(*stores, argument);
}

net::Awaitable<OperationResult> reset_credits(StoresHandle stores, const json::value& argument) {
  // An argument that is no string becomes an empty id instead of an error here, so
  // read_official_reset_credits has to deal with it.
  std::string account_id = argument.is_string() ? std::string(argument.get_string()) : std::string();
  co_return co_await accounts::read_official_reset_credits(*stores, std::move(account_id));
}

// The main window's sign-in: once the flow waits, the user's browser gets the
// address the user must open. A flow without an address yet (a device code, a
// client still starting) or a browser that cannot be reached leaves the answer
// as it is: the page shows the flow's state either way.
net::Awaitable<OperationResult> begin_in_window(OwnCall& call) {
  auto stores = co_await clone_stores(call);
  if (!stores) co_return std::unexpected(stores.error());
  // The handle is copied, not moved, into begin, because it is used again below to ask for the
  // address.
  OperationResult begun = co_await begin(*stores, call.first);
  if (!begun || call.shell == nullptr) co_return begun;
  auto address = co_await accounts::pending_login_status(**stores);
  if (address) (void)call.shell->open_external(*address);
  co_return begun;
}

// The type is tested first, so a null, number or object is never read as text and takes the
// ordinary sign-out path.
bool names_imported_account(const json::value& argument) {
  return argument.is_string() && accounts::is_imported_account(argument.get_string());
}

// Drops the imported account's record from the settings; its login stays in the
// tool it was imported from, so nothing is revoked there.
OperationResult unlink_imported_account(core::Vorna& core, const std::string& account_id) {
  if (auto verified = core::verify_settings_document(core); !verified) return std::unexpected(verified.error());
  // A full copy from before the edit. If saving fails it is put back, so that memory does not keep
  // an unlink that was reported as failed.
  const json::object kept = core.settings.kept;
  if (json::value* records = core.settings.kept.if_contains("importedSubscriptionAccounts");
      records != nullptr && records->is_array()) {
    json::array& list = records->get_array();
    // remove_if moves the records to keep to the front and erase cuts off the rest. Every record
    // with the id goes, duplicates included: ids a, b, a with account a leave b. A record without
    // a readable id stays.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const json::value& record) {
                                auto id = core::as_string(core::member(record, "id"));
                                return id && *id == account_id;
                              }),
               list.end());
  }
  // Saves even when no record matched, so unlinking an id that is already gone gives the same
  // answer as the first time.
  if (auto saved = core::save_settings(core); !saved) {
    core.settings.kept = kept;
    return std::unexpected(saved.error());
  }
  return json::value(json::object{{"revoked", false}, {"unlinked", true}});
}

// The caller holds the core lock.
net::Awaitable<OperationResult> sign_out_imported(core::Vorna& core, std::string account_id) {
  // The lambda holds references. They stay good because this coroutine is suspended until the work
  // ends: account_id lives in its frame, and the caller's lock keeps core from changing hands.
  auto unlinking = net::await_blocking<OperationResult>(
      [&core, &account_id] { return unlink_imported_account(core, account_id); });
  OperationResult unlinked = co_await std::move(unlinking);
  // Touched only once the unlink has been saved, and skipped when the core has no subscription
  // stores.
  if (unlinked && core.subscription_stores) {
    accounts::record_quota_error(*core.subscription_stores->routing, account_id, std::string());
  }
  co_return unlinked;
}

net::Awaitable<OperationResult> sign_out_core(CoreCall& call) {
  // Tested before stores_of, so an imported account can be unlinked even when no stores are to be
  // had.
  if (names_imported_account(call.first)) {
    std::string account_id(call.first.get_string());
    co_return co_await sign_out_imported(call.core, std::move(account_id));
  }
  auto stores = stores_of(call.core, call.name);
  if (!stores) co_return std::unexpected(stores.error());
  co_return co_await sign_out(std::move(*stores), call.first);
}

// An imported account's sign-out changes settings.json, so it takes the core
// lock for its whole run, as its core arm would; every other sign-out talks to
// the account's service on the cloned handle.
net::Awaitable<OperationResult> sign_out_native(OwnCall& call) {
  if (names_imported_account(call.first)) {
    // The hold lasts to the end of this branch, and so across the awaited save; the core reference
    // may not be used beyond it.
    core::CoreLock::Hold hold = co_await call.core->lock();
    core::Vorna& core = call.core->state_while_held(hold);
    // Asked only after the lock was obtained, since a reset may have begun while this call waited
    // for it.
    if (core.resetting) co_return std::unexpected(std::string(core::msg::kResetInProgress));
    std::string account_id(call.first.get_string());
    co_return co_await sign_out_imported(core, std::move(account_id));
  }
  auto stores = co_await clone_stores(call);
  if (!stores) co_return std::unexpected(stores.error());
  co_return co_await sign_out(std::move(*stores), call.first);
}

// The login file's place is taken under the core lock; the file and the usage
// service are read after it was released.
net::Awaitable<OperationResult> own_official_login_native(OwnCall& call) {
  // A default-constructed expected holds a value, not an error; both branches below overwrite it
  // before it is read.
  std::expected<signin::OfficialAuthFile, std::string> file;
  {
    core::CoreLock::Hold hold = co_await call.core->lock();
    auto stores = stores_of(call.core->state_while_held(hold), call.name);
    if (stores) file = signin::load_official_chatgpt_account(**stores);
    else file = std::unexpected(stores.error());
  }
  if (!file) co_return std::unexpected(file.error());
  const json::value* refresh = core::member(call.first, "refresh");
  std::expected<json::object, std::string> row;
  // Only an explicit false takes the summary of the login file, on the blocking pool. A missing,
  // true or non-boolean refresh takes the full account reading.
  if (refresh != nullptr && refresh->is_bool() && !refresh->get_bool()) {
    auto summary = net::await_blocking<std::expected<json::object, std::string>>(
        [file = *file] { return signin::official_chatgpt_login_summary(file); });
    row = co_await std::move(summary);
  } else {
    auto reading = signin::official_chatgpt_account(std::move(*file));
    row = co_await std::move(reading);
  }
  if (!row) co_return std::unexpected(row.error());
  co_return json::value(std::move(*row));
}

// Answers only when the stores carry a test endpoint. Where begin_in_window tolerates a missing
// address, it is an error here, because the address is the whole answer.
net::Awaitable<OperationResult> test_authorization_url(StoresHandle stores, const json::value&) {
  if (!stores->test_endpoint) co_return std::unexpected(std::string(accounts::msg::kTestUrlRefused));
  auto address = co_await accounts::pending_login_status(*stores);
  if (!address) co_return std::unexpected(address.error());
  co_return json::value(std::move(*address));
}

}  // namespace

void add_signin_arms(Registries& registries) {
  auto add_native = [](auto& own) {
    own.add_arm("beginSubscriptionSignIn", native_stores_arm(begin));
    own.add_arm("cancelSubscriptionSignIn", native_stores_arm(cancel));
    own.add_arm("signOutSubscriptionAccount", sign_out_native);
    own.add_arm("getOfficialChatgptResetCredits", native_stores_arm(reset_credits));
    own.add_arm("getOfficialChatgptAccount", own_official_login_native);
  };
  add_native(registries.line);
  add_native(registries.window);
  // The name is already in the window table through add_native, so the order of these two
  // registrations has to stay.
  registries.window.add_arm("beginSubscriptionSignIn", begin_in_window);
  registries.core.add_arm("beginSubscriptionSignIn", core_stores_arm(begin));
  registries.core.add_arm("cancelSubscriptionSignIn", core_stores_arm(cancel));
  registries.core.add_arm("signOutSubscriptionAccount", sign_out_core);
  registries.core.add_arm("subscriptionTestAuthorizationUrl", core_stores_arm(test_authorization_url));
}

}  // namespace qv::operations
