/*
 * Answers what an upstream call needs for an account: a token, the base URL and the platform's
 * headers. kind_of() sorts the id, and the public routines switch on the kind, handling some
 * themselves and passing others to stores.signins. The token comes first;
 * subscription_request_headers() then takes it and, for official accounts, checks that the login
 * still carries it. Vault and Copilot renewals hold their lock across the network request and
 * write new tokens to disk before they replace those in memory.
 */
#include "accounts/credentials.hpp"

#include <functional>

#include <boost/json/object.hpp>

#include "accounts/imported_accounts.hpp"
#include "accounts/messages.hpp"
#include "accounts/official_login.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/token_endpoint.hpp"
#include "core/clock.hpp"
#include "core/json_access.hpp"
#include "net/blocking_pool.hpp"
#include "platform/text.hpp"
#include "protocol/cursor_client.hpp"

namespace qv::accounts {
namespace json = boost::json;

namespace {

using TokenAnswer = std::expected<std::string, std::string>;
using HeaderAnswer = std::expected<net::HttpHeaders, std::string>;

// The margins are in seconds: a token with no more than this left is renewed ahead of time, so
// that it does not run out during the request it is meant for.
constexpr std::uint64_t kVaultMargin = 60;
constexpr std::uint64_t kCopilotMargin = 120;
constexpr std::uint64_t kOfficialMargin = 120;
// Used when the Copilot answer gives no usable expires_at.
constexpr std::uint64_t kCopilotDefaultLifetime = 1200;
// Upper bound for the expires_in a token answer may state; a larger value is refused, not cut
// down.
constexpr std::uint64_t kMaxTokenLifetime = 86400;
constexpr std::string_view kChatgptBackend = "https://chatgpt.com/backend-api";

enum class Kind { imported_api, official, cursor, claude, copilot, grok, vault };

// The imported API login is told apart only where the token is handed out; every
// other routine treats it like a `Vault` account.
Kind kind_of(std::string_view id, bool imported_first) {
  // With imported_first false, an imported API id is not singled out and takes the path of the
  // Vault kind, which gives it the same base URL and no extra headers.
  if (imported_first && id.starts_with(kApiImportPrefix)) return Kind::imported_api;
  if (is_official_account_id(id)) return Kind::official;
  if (id.starts_with("cursor-")) return Kind::cursor;
  if (id.starts_with("claude-subscription-")) return Kind::claude;
  if (id.starts_with("copilot-")) return Kind::copilot;
  if (id.starts_with("grok-")) return Kind::grok;
  return Kind::vault;
}

using SaveAnswer = std::expected<void, std::string>;
using LoginAnswer = std::expected<json::value, std::string>;

// The token of an account that needs no refresh, or the wait the server asked for.
TokenAnswer vault_token(const Account& account, std::uint64_t now) {
  // Compares with the real expiry, without the margin: a token inside the margin is still handed
  // out when the server has asked to wait with the refresh.
  if (now < account.expires) return account.access;
  return std::unexpected(std::string(msg::kAccountExpiredWait));
}

// Renews only when the token is close to expiry and the server's earliest refresh time has come.
// With now at 1000, an expiry of 1061 needs none and 1060 does. An expiry of 1030 with
// earliestRefreshAt at 1200 does not renew: the token is used until 1030, and after that
// vault_token() reports the wait until 1200.
bool needs_vault_refresh(const Account& account, std::uint64_t now) {
  return !(account.expires > now + kVaultMargin || account.earliestRefreshAt > now);
}

// Takes id by reference, so the caller's string must outlive the await;
// subscription_access_token_at() keeps it in its own frame.
net::Awaitable<TokenAnswer> vault_access_token(SubscriptionStores& stores, const std::string& id, std::uint64_t now) {
  // Held across the request and the save. A second caller for the same account waits here and then
  // finds the renewed token, instead of sending the same refresh token again.
  core::CoreLock::Hold hold = co_await stores.vault_lock.lock();
  auto found = std::ranges::find(stores.vault.accounts, id, &Account::id);
  if (found == stores.vault.accounts.end()) co_return std::unexpected(std::string(msg::kAccountMissing));
  if (found->needsLogin || found->refresh.empty()) co_return std::unexpected(std::string(msg::kAccountNeedsLogin));
  if (!needs_vault_refresh(*found, now)) co_return vault_token(*found, now);

  const FormPairs form{{"grant_type", "refresh_token"},
                       {"client_id", found->clientId},
                       {"refresh_token", found->refresh},
                       {"resource", std::string(kPublicApiResource)}};
  auto answer = co_await request_token_endpoint(stores, form);
  // Nothing else changes the Vault while its lock is held, but look the account
  // up again rather than rely on an iterator kept across the request.
  found = std::ranges::find(stores.vault.accounts, id, &Account::id);
  if (found == stores.vault.accounts.end()) co_return std::unexpected(std::string(msg::kAccountMissing));
  if (!answer) {
    // Only an answer with this prefix means that the login is spent. Other errors, such as a
    // failed connection, leave the account as it is, and the next call tries again.
    if (!answer.error().starts_with(msg::kSignInAgainPrefix)) co_return std::unexpected(answer.error());
    // The refusal stands in memory even when the file cannot take it, so that
    // later requests fail at once instead of asking the server again.
    found->needsLogin = true;
    // Built before the co_await: g++ 12 destroys a temporary of the awaited
    // expression twice.
    auto saving = net::await_blocking<SaveAnswer>(
        [&stores, marked = stores.vault] { return save_vault(stores.vault_path, marked); });
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(saved.error());
    co_return std::unexpected(answer.error());
  }
  // Without this member parse_token_response() leaves the stored idToken alone, so a refresh does
  // not replace it.
  if (answer->is_object()) answer->get_object().erase("id_token");
  Account refreshed = *found;
  if (auto applied = parse_token_response(refreshed, *answer, now); !applied) {
    co_return std::unexpected(applied.error());
  }
  // The change is made on a copy and saved first. If the save fails, the Vault in memory still
  // agrees with the file.
  Vault next = stores.vault;
  // found points into stores.vault, so its position is used to reach the same account in the copy.
  next.accounts[static_cast<std::size_t>(found - stores.vault.accounts.begin())] = refreshed;
  auto saving = net::await_blocking<SaveAnswer>([&stores, next] { return save_vault(stores.vault_path, next); });
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error());
  stores.vault = std::move(next);
  // The accepted lifetime is at least one second, so the expiry lies after now and this returns
  // the new token.
  co_return vault_token(refreshed, now);
}

net::Awaitable<TokenAnswer> copilot_access_token(SubscriptionStores& stores, const std::string& id,
                                                 std::uint64_t now) {
  CopilotPart& part = stores.copilot;
  core::CoreLock::Hold hold = co_await part.lock.lock();
  auto found = std::ranges::find(part.accounts, id, &CopilotAccount::id);
  if (found == part.accounts.end()) co_return std::unexpected(std::string(msg::kCopilotMissing));
  if (found->needs_login || found->github.empty()) co_return std::unexpected(std::string(msg::kCopilotNeedsLogin));
  // With now at 1000, an expiry of 1121 returns the stored token, while 1120 fetches a new one.
  if (found->expires > now + kCopilotMargin) co_return found->access;

  // A copy, so that the awaited call does not depend on an iterator into the list.
  const CopilotAccount current = *found;
  auto answer = co_await stores.signins->fetch_copilot_token(stores, current);
  if (!answer) co_return std::unexpected(answer.error());
  const std::string token = core::json_str(*answer, "token");
  if (token.empty()) co_return std::unexpected(std::string(msg::kCopilotNoToken));
  const std::uint64_t expires =
      core::as_unsigned(core::member(*answer, "expires_at")).value_or(now + kCopilotDefaultLifetime);
  // Checked before anything is stored, because the result becomes the account's base URL, which
  // later requests and connections use.
  auto api = stores.signins->check_copilot_endpoint(stores, *answer);
  if (!api) co_return std::unexpected(api.error());

  std::vector<CopilotAccount> next = part.accounts;
  // Used without a test for end(): the id was found above, and next is a copy of the same list.
  // This holds as long as whoever changes the list takes this lock.
  auto slot = std::ranges::find(next, id, &CopilotAccount::id);
  slot->access = token;
  slot->expires = expires;
  slot->api = *api;
  auto saving = net::await_blocking<SaveAnswer>(
      [&stores, next] { return stores.signins->save_copilot_accounts(stores, next); });
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error());
  part.accounts = std::move(next);
  co_return token;
}

// Reads the exp claim from the token itself. A token without a usable one yields 0, which
// official_token() treats as expired.
std::uint64_t access_token_expiry(const std::string& token) {
  return core::as_unsigned(core::member(jwt_claims(token), "exp")).value_or(0);
}

net::Awaitable<TokenAnswer> official_token(SubscriptionStores& stores, const std::string& id, std::uint64_t now) {
  // Serialises the check and the renewal: whoever waited here reads the login document afterwards
  // and so sees a renewal that has just been made.
  core::CoreLock::Hold hold = co_await stores.official.refresh_lock.lock();
  auto login = co_await official_login_document(stores, id);
  if (!login) co_return std::unexpected(login.error());
  std::string token = official_access_token(*login);
  // The user's own and imported logins are renewed by the application that keeps them.
  if (id == kOwnOfficialId || is_imported_account(id)) {
    // These logins are returned whatever their expiry; the one thing checked is that a token is
    // present.
    if (token.empty()) co_return std::unexpected(std::string(msg::kOfficialSignInAgain));
    co_return token;
  }
  if (access_token_expiry(token) > now + kOfficialMargin) co_return token;
  auto renewed = co_await stores.signins->refresh_official_login(stores, id, *login);
  if (!renewed) co_return std::unexpected(renewed.error());
  // Read from the renewed document, since login still holds the token from before.
  token = official_access_token(*renewed);
  if (token.empty()) co_return std::unexpected(std::string(msg::kOfficialSignInAgain));
  co_return token;
}

// Looks up the import record and its source login on each call and keeps no token in memory, so a
// change made at the source takes effect with the next request. Both steps run on the blocking
// pool, with id copied into the lambda.
net::Awaitable<TokenAnswer> imported_api_token(SubscriptionStores& stores, const std::string& id) {
  auto reading = net::await_blocking<TokenAnswer>([&stores, id]() -> TokenAnswer {
    auto record = find_imported_account(stores.data_root, id);
    if (!record) return std::unexpected(record.error());
    auto login = check_import_source_login(*record, stores.data_root, stores.isolated);
    if (!login) return std::unexpected(login.error());
    return core::json_str(*login, "access");
  });
  co_return co_await std::move(reading);
}

HeaderAnswer official_headers(const json::value& login) {
  net::HttpHeaders headers;
  std::string account = official_chatgpt_account_id(login);
  // Without an account id the header is left out altogether, not sent empty.
  if (!account.empty()) headers.emplace_back("ChatGPT-Account-Id", std::move(account));
  return headers;
}

}  // namespace

// The one place that knows where an official login is kept: an imported one is read from its
// source on the blocking pool, any other comes from the sign-in service. Token, header and
// connection building all go through here.
net::Awaitable<std::expected<json::value, std::string>> official_login_document(SubscriptionStores& stores,
                                                                               const std::string& id) {
  if (is_imported_account(id)) {
    auto reading = net::await_blocking<LoginAnswer>([&stores, id]() -> LoginAnswer {
      auto record = find_imported_account(stores.data_root, id);
      if (!record) return std::unexpected(record.error());
      return check_import_source_login(*record, stores.data_root, stores.isolated);
    });
    co_return co_await std::move(reading);
  }
  co_return co_await stores.signins->find_official_account(stores, id);
}

net::Awaitable<TokenAnswer> subscription_access_token(SubscriptionStores& stores, std::string account_id) {
  // The clock is read once, so expiry checks and new expiry times within the call rest on the same
  // moment.
  co_return co_await subscription_access_token_at(stores, std::move(account_id), core::now_unix_secs());
}

net::Awaitable<TokenAnswer> subscription_access_token_at(SubscriptionStores& stores, std::string id,
                                                         std::uint64_t now) {
  // The switch has no default label, which lets a compiler warn when a new Kind is not handled.
  // The Vault case leaves the switch for the return below it.
  switch (kind_of(id, true)) {
    case Kind::imported_api:
      co_return co_await imported_api_token(stores, id);
    case Kind::official:
      co_return co_await official_token(stores, id, now);
    case Kind::cursor:
      co_return co_await stores.signins->cursor_access_token(stores, id);
    case Kind::claude:
      co_return co_await stores.signins->refresh_claude_token(stores, id);
    case Kind::copilot:
      co_return co_await copilot_access_token(stores, id, now);
    case Kind::grok:
      co_return co_await stores.signins->refresh_grok_login(stores, id);
    case Kind::vault:
      break;
  }
  co_return co_await vault_access_token(stores, id, now);
}

// Checks the whole answer before it writes the first field, so on an error the account is
// unchanged. The order of the checks decides which message the user sees: scopes, then lifetime,
// then credentials.
std::expected<void, std::string> parse_token_response(Account& account, const json::value& answer,
                                                      std::uint64_t now) {
  std::vector<std::string> scopes;
  if (auto scope = core::as_string(core::member(answer, "scope"))) {
    std::string_view rest = *scope;
    // Splits the scopes at any run of white space. For "a  b " the first round stores "a" and
    // leaves "  b ", the second stores "b" and leaves " ", and the third trims that to nothing and
    // stores no empty name.
    while (!rest.empty()) {
      rest = platform::trim_space_start(rest);
      std::size_t end = 0;
      while (end < rest.size() && !platform::is_ascii_space(rest[end])) ++end;
      if (end > 0) scopes.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
  }
  const auto has = [&scopes](std::string_view name) { return std::ranges::find(scopes, name) != scopes.end(); };
  // Both scopes are required. A missing scope member leaves the list empty and so fails here too.
  if (!has("chatgpt.tokens.use.direct") || !has("resource.invoke")) {
    return std::unexpected(std::string(msg::kNoPlanScope));
  }
  const json::value* lifetime_value = core::member(answer, "expires_in");
  // Boost.JSON holds 3600.0 as a double, which is refused here; the lifetime has to be written as
  // a whole number.
  const auto lifetime = lifetime_value != nullptr && !lifetime_value->is_double()
                            ? core::as_unsigned(lifetime_value)
                            : std::optional<std::uint64_t>{};
  // Accepts 1 to 86400 seconds, both included. The upper bound also keeps the sum of now and the
  // lifetime far from overflowing.
  if (!lifetime || *lifetime < 1 || *lifetime > kMaxTokenLifetime) {
    return std::unexpected(std::string(msg::kNoTokenLifetime));
  }
  const std::string access = core::json_str(answer, "access_token");
  const std::string refresh = core::json_str(answer, "refresh_token");
  // A new refresh token is required as well, because it replaces the old one and an account
  // without it could not be renewed again.
  if (access.empty() || refresh.empty() || !platform::iequals_ascii(core::json_str(answer, "token_type"), "bearer")) {
    return std::unexpected(std::string(msg::kIncompleteCredentials));
  }
  account.access = access;
  account.refresh = refresh;
  account.scopes = std::move(scopes);
  account.expires = now + *lifetime;
  // 0 stands for no wait: needs_vault_refresh() never finds it later than now.
  account.earliestRefreshAt = core::as_unsigned(core::member(answer, "earliest_refresh_at")).value_or(0);
  account.needsLogin = false;
  if (std::string id_token = core::json_str(answer, "id_token"); !id_token.empty()) account.idToken = id_token;
  return {};
}

net::Awaitable<TokenAnswer> subscription_upstream_base(SubscriptionStores& stores, std::string id) {
  switch (kind_of(id, false)) {
    case Kind::official:
      // With test_endpoint set, official requests go to a path below auth_base instead of the
      // public ChatGPT backend.
      co_return stores.test_endpoint ? stores.auth_base + "/backend-api" : std::string(kChatgptBackend);
    case Kind::cursor:
      co_return stores.cursor.api_base;
    case Kind::claude:
      co_return stores.claude.anthropic_api_base;
    case Kind::copilot: {
      // The lock is needed because copilot_access_token() may replace the list and the address in
      // it; the address is copied out before the hold ends.
      core::CoreLock::Hold hold = co_await stores.copilot.lock.lock();
      auto found = std::ranges::find(stores.copilot.accounts, id, &CopilotAccount::id);
      if (found == stores.copilot.accounts.end()) co_return std::unexpected(std::string(msg::kCopilotMissing));
      co_return found->api;
    }
    case Kind::grok:
      co_return stores.grok.base;
    case Kind::imported_api:
    case Kind::vault:
      break;
  }
  co_return stores.api_base;
}

// Headers that go with the platform and not with a certain token. Only the official kind has to
// read a login for them, which can fail; Cursor, Claude and Copilot headers are built without
// looking at the account.
net::Awaitable<HeaderAnswer> subscription_platform_headers(SubscriptionStores& stores, std::string id) {
  switch (kind_of(id, false)) {
    case Kind::official: {
      auto login = co_await official_login_document(stores, id);
      if (!login) co_return std::unexpected(login.error());
      co_return official_headers(*login);
    }
    case Kind::cursor:
      co_return protocol::cursor_client_headers();
    case Kind::claude:
      co_return net::HttpHeaders{{"anthropic-version", "2023-06-01"},
                                 {"anthropic-beta", "claude-code-20250219,oauth-2025-04-20"}};
    case Kind::copilot:
      co_return net::HttpHeaders{{"editor-version", "vscode/1.140.0"},
                                 {"editor-plugin-version", "copilot-chat/0.68.0"},
                                 {"copilot-integration-id", "vscode-chat"},
                                 {"user-agent", "GitHubCopilotChat/0.68.0"},
                                 {"x-github-api-version", "2026-01-09"}};
    case Kind::grok:
      co_return co_await stores.signins->grok_client_headers(stores);
    case Kind::imported_api:
    case Kind::vault:
      break;
  }
  co_return net::HttpHeaders{};
}

net::Awaitable<HeaderAnswer> subscription_request_headers(SubscriptionStores& stores, std::string id,
                                                          std::string token) {
  // For the other kinds the headers do not depend on the token, so it is not looked at.
  if (kind_of(id, false) != Kind::official) co_return co_await subscription_platform_headers(stores, std::move(id));
  auto login = co_await official_login_document(stores, id);
  if (!login) co_return std::unexpected(login.error());
  // The login may have changed since the token was fetched. Comparing the two keeps the account id
  // of one login from being sent with the token of another; the request fails instead, and that
  // includes a renewal in between.
  if (official_access_token(*login) != token) co_return std::unexpected(std::string(msg::kOfficialLoginChanged));
  co_return official_headers(*login);
}

}  // namespace qv::accounts
