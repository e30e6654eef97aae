/*
 * Turns a subscription account id into an in-memory core::Provider, or into an error text when the
 * account or its login cannot be had. The id's prefix picks the store, and build() fills the
 * provider from the account found there. Stores guarded by a std::mutex go through from_list(),
 * which never suspends; those with a CoreLock are awaited and searched in the coroutine itself. An
 * id that matches no prefix is looked up in the Vault.
 */
#include "accounts/account_connection.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include "accounts/credentials.hpp"
#include "accounts/imported_accounts.hpp"
#include "accounts/messages.hpp"
#include "accounts/official_login.hpp"
#include "accounts/subscription_stores.hpp"
#include "core/json_access.hpp"
#include "net/blocking_pool.hpp"

namespace qv::accounts {

namespace {

using ConnectionAnswer = std::expected<core::Provider, std::string>;

// Filled by position in subscription_connection(), and the first five members are all strings, so
// a swapped pair still compiles. Change the order here and there together.
struct KindFields {
  std::string label;
  std::string account_label;
  std::string base;
  std::string adapter;
  std::string api_format;
  // Only the official kind passes false, which leaves out both the preset and the Claude model
  // map.
  bool family_map = true;
};

// The provider id is derived from the account id: "grok-7" gives "subscription-grok-7", while
// subscription_account_id keeps "grok-7".
core::Provider build(const std::string& id, KindFields fields) {
  core::Provider provider;
  provider.id = "subscription-" + id;
  provider.codex_provider_id = "qel_vask";
  provider.subscription_account_id = id;
  provider.display_name = std::move(fields.label);
  provider.account_label = std::move(fields.account_label);
  provider.base_url = std::move(fields.base);
  provider.adapter = std::move(fields.adapter);
  provider.codex_api_format = std::move(fields.api_format);
  if (fields.family_map) {
    provider.provider_preset = "auto";
    provider.claude_models = claude_family_map();
  }
  return provider;
}

template <typename Record, typename Fields>
ConnectionAnswer from_list(std::mutex& mutex, const std::vector<Record>& list, const std::string& id,
                           const char* missing, Fields fields) {
  // Held until the result is built, since fields() reads the record inside the list. Nothing here
  // may suspend: a std::mutex must be unlocked by the thread that locked it.
  std::lock_guard lock(mutex);
  auto found = std::ranges::find(list, id, &Record::id);
  if (found == list.end()) return std::unexpected(std::string(missing));
  return build(id, fields(*found));
}

}  // namespace

net::Awaitable<ConnectionAnswer> subscription_connection(SubscriptionStores& stores, std::string id) {
  if (id.starts_with(kApiImportPrefix)) {
    auto waiting = net::await_blocking<std::expected<ImportedRegistration, std::string>>(
        [&stores, id] { return find_imported_account(stores.data_root, id); });
    auto record = co_await std::move(waiting);
    if (!record) co_return std::unexpected(record.error());
    co_return imported_subscription_connection(*record, stores.api_base);
  }
  if (is_official_account_id(id)) {
    auto base = co_await subscription_upstream_base(stores, id);
    if (!base) co_return std::unexpected(base.error());
    auto login = co_await official_login_document(stores, id);
    if (!login) co_return std::unexpected(login.error());
    // Parentheses, because braces could pick Boost.JSON's initializer-list constructor and wrap
    // the summary in an array.
    const boost::json::value summary(official_account_summary(id, *login));
    co_return build(id, {core::json_str(summary, "label"), core::json_str(summary, "email"), *base, "responses",
                         "responses", false});
  }
  if (id.starts_with("cursor-")) {
    co_return from_list(stores.cursor.mutex, stores.cursor.accounts, id, msg::kCursorMissing,
                        [&](const CursorAccount& a) -> KindFields {
                          return {a.label, a.email, stores.cursor.api_base, "chat-completions", "chat-completions"};
                        });
  }
  if (id.starts_with("claude-subscription-")) {
    // The hold lasts until co_return has built the provider, as found points into the guarded
    // list.
    core::CoreLock::Hold hold = co_await stores.claude.lock.lock();
    auto found = std::ranges::find(stores.claude.accounts, id, &ClaudeAccount::id);
    if (found == stores.claude.accounts.end()) co_return std::unexpected(std::string(msg::kClaudeMissing));
    co_return build(id, {found->label, found->email, stores.claude.anthropic_api_base, "anthropic-messages",
                         "responses"});
  }
  if (id.starts_with("copilot-")) {
    core::CoreLock::Hold hold = co_await stores.copilot.lock.lock();
    auto found = std::ranges::find(stores.copilot.accounts, id, &CopilotAccount::id);
    if (found == stores.copilot.accounts.end()) co_return std::unexpected(std::string(msg::kCopilotMissing));
    // The base belongs to the account here, not to the store. copilot_access_token() replaces it
    // with each new token, so a provider built earlier keeps the older one.
    co_return build(id, {found->label, found->login, found->api, "auto", "chat"});
  }
  if (id.starts_with("grok-")) {
    co_return from_list(stores.grok.mutex, stores.grok.registrations, id, msg::kGrokMissing,
                        [&](const Registration& r) -> KindFields {
                          return {r.label, r.email, stores.grok.base, "responses", "responses"};
                        });
  }
  core::CoreLock::Hold hold = co_await stores.vault_lock.lock();
  auto found = std::ranges::find(stores.vault.accounts, id, &Account::id);
  if (found == stores.vault.accounts.end()) co_return std::unexpected(std::string(msg::kAccountMissing));
  co_return build(id, {found->label, found->email, stores.api_base, "responses", "responses"});
}

}  // namespace qv::accounts
