/*
 * Takes either an object, for an official account, or a plain id string, and picks the sign-out by
 * the id's prefix; an id with no known prefix is looked up in the ChatGPT vault. The Cursor,
 * Claude and Copilot paths edit a copy of the account list, save it, and only then replace the
 * list in memory, so a failed save leaves memory as it was. The ChatGPT path first tries to revoke
 * the refresh token, then clears the vault entry whatever came of that. Disk work goes through
 * net::await_blocking, under the lock that guards the list it writes.
 */
#include "accounts/sign_out.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "accounts/messages.hpp"
#include "accounts/quota_bookkeeping.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/token_endpoint.hpp"
#include "core/json_access.hpp"
#include "core/url_helper.hpp"
#include "net/blocking_pool.hpp"

namespace qv::accounts {

namespace json = boost::json;

namespace {

constexpr std::string_view kDiscoveryPath = "/.well-known/openid-configuration";
constexpr std::string_view kGrokLoginFile = "auth.json";

using Result = std::expected<json::value, std::string>;

// The dash matters: "official-chatgpt-2" is official, but "official-chatgpt2" is not and would go
// on to the later prefix checks.
bool is_official_id(std::string_view id) {
  return id == "official-chatgpt" || id.starts_with("official-chatgpt-");
}

// The answer of the sign-outs that end only on this machine: revoked is false because no service
// confirmed anything, and the warning tells the user so.
json::value local_answer(std::string_view warning) {
  return json::object{{"revoked", false}, {"warning", warning}};
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holds for bytes above 127 where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Fills in the scheme's default port, so that an https address without a port and the same one
// with :443 count as one origin.
std::uint16_t effective_port(const boost::urls::url_view& url) {
  if (url.has_port()) return url.port_number();
  return lower(url.scheme()) == "https" ? 443 : 80;
}

// Copy, edit, save, then replace: the live list changes only after the save succeeded, so memory
// never claims a sign-out that the file lacks. The mutex is held through the save, so two edits
// cannot both start from the same old list and lose one change. An unknown id gives the missing
// text and writes nothing. It blocks on the mutex and on the save, so call it from the blocking
// pool.
template <typename Store, typename Edit, typename Save>
Result edit_local_store(std::mutex& mutex, std::vector<Store>& accounts, const std::string& id, const char* missing,
                        Edit edit, Save save, std::string_view warning) {
  std::lock_guard lock(mutex);
  std::vector<Store> copy = accounts;
  auto found = std::ranges::find_if(copy, [&id](const Store& account) { return account.id == id; });
  if (found == copy.end()) return std::unexpected(std::string(missing));
  edit(*found);
  if (auto saved = save(copy); !saved) return std::unexpected(saved.error());
  accounts = std::move(copy);
  return local_answer(warning);
}

// The revocation's outcome: nothing when the service confirmed with 200.
net::Awaitable<std::optional<std::string>> revoke_refresh_token(SubscriptionStores& stores, const Account& account) {
  net::HttpClient client(co_await boost::asio::this_coro::executor, stores.http);
  net::HttpRequest discovery;
  discovery.url = stores.auth_base + std::string(kDiscoveryPath);
  discovery.headers = {{"accept", "application/json"}};
  auto answer = co_await client.send(std::move(discovery));
  if (!answer) co_return std::string(msg::kAuthServiceUnreachable);
  // Despite its name, token_endpoint_error gives the parsed configuration on success and a message
  // otherwise.
  auto configuration = co_await token_endpoint_error(*answer);
  if (!configuration) co_return configuration.error();
  const std::string endpoint = core::json_str(*configuration, "revocation_endpoint");
  // The endpoint comes from the service's answer, so it is checked before the refresh token is put
  // into any request.
  if (auto checked = check_revocation_endpoint(endpoint, stores.auth_base); !checked) co_return checked.error();

  net::HttpRequest revocation;
  revocation.method = "POST";
  revocation.url = endpoint;
  revocation.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  revocation.body = encode_form(
      {{"token", account.refresh}, {"token_type_hint", "refresh_token"}, {"client_id", account.clientId}});
  auto revoked = co_await client.send(std::move(revocation));
  if (!revoked) co_return std::string(msg::kAuthServiceUnreachable);
  if (revoked->status() != 200) co_return std::string(msg::kRevocationUnconfirmed);
  co_return std::nullopt;
}

// Revokes first and clears afterwards, because the request needs the refresh token that the
// clearing removes. The outcome is only kept until the end: a failed revocation still leads to a
// local sign-out and changes nothing but the answer.
net::Awaitable<Result> sign_out_chatgpt(SubscriptionStores& stores, const std::string& id) {
  // Held across both requests, so that no refresh renews the token being revoked.
  core::CoreLock::Hold hold = co_await stores.vault_lock.lock();
  auto found = std::ranges::find_if(stores.vault.accounts, [&id](const Account& account) { return account.id == id; });
  if (found == stores.vault.accounts.end()) co_return std::unexpected(std::string(msg::kAccountMissing));
  // The revocation works on its own copy, so nothing across its suspensions depends on an iterator
  // into the vault's list.
  const Account copy = *found;
  const std::optional<std::string> outcome = co_await revoke_refresh_token(stores, copy);

  // A sign-in under way for this same account is stopped as well; one for another account keeps
  // running.
  if (stores.login_flow && stores.login_flow->account && stores.login_flow->account->id == id) {
    stores.login_flow->status = "cancelled";
    stores.login_flow->cancel->send();
  }
  // The entry stays in the vault with needsLogin set, so the account is still listed and can be
  // signed in again under its id.
  for (Account& account : stores.vault.accounts) {
    if (account.id != id) continue;
    account.access.clear();
    account.refresh.clear();
    account.idToken.clear();
    account.needsLogin = true;
  }
  // The worker gets its own copies of the path and the vault. The vault lock is still held while
  // they are written, so no other holder of that lock can change the vault between the copy and
  // the end of the save.
  const std::filesystem::path path = stores.vault_path;
  const Vault vault = stores.vault;
  auto saving = net::await_blocking<std::expected<void, std::string>>([path, vault] { return save_vault(path, vault); });
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error());
  // An empty outcome means that the service confirmed. Otherwise its text is dropped and the
  // client gets one general warning.
  if (!outcome) co_return json::value(json::object{{"revoked", true}, {"warning", ""}});
  co_return local_answer(msg::kSignOutUnconfirmedWarning);
}

net::Awaitable<Result> sign_out_grok(SubscriptionStores& stores, const std::string& id) {
  {
    // The mutex is released before the next co_await: a coroutine may resume on another thread,
    // and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(stores.grok.mutex);
    if (std::ranges::none_of(stores.grok.registrations, [&id](const Registration& r) { return r.id == id; })) {
      co_return std::unexpected(std::string(msg::kGrokMissing));
    }
  }
  // A running login is cancelled before the file goes, so that it does not write a new one after
  // the removal.
  co_await stores.signins->cancel_grok_login(stores);
  const std::filesystem::path home = stores.grok.folder / id;
  // The login file itself goes, never what a link points at: neither a home
  // replaced by a link nor a link in the login file's place is followed.
  auto removing = net::await_blocking<std::expected<void, std::string>>([home]() -> std::expected<void, std::string> {
    // O_NOFOLLOW makes the open fail when the last part of the path is a link, and the removal
    // below works relative to this descriptor, so swapping the path afterwards does not redirect
    // it.
    const int folder = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
      // No home means no login file, which is the wanted end state, so signing out twice succeeds.
      if (errno == ENOENT) return {};
      return std::unexpected(std::string(std::strerror(errno)));
    }
    const int unlinked = ::unlinkat(folder, std::string(kGrokLoginFile).c_str(), 0);
    // Saved before close, which may overwrite errno.
    const int unlink_error = errno;
    ::close(folder);
    if (unlinked != 0 && unlink_error != ENOENT) return std::unexpected(std::string(std::strerror(unlink_error)));
    return {};
  });
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(removed.error());
  co_return local_answer(msg::kGrokSignOutWarning);
}

}  // namespace

std::expected<void, std::string> check_revocation_endpoint(std::string_view endpoint, std::string_view auth_base) {
  auto target = core::parse_uri_strict(endpoint);
  if (!target) return std::unexpected(target.error().message());
  auto base = core::parse_uri_strict(auth_base);
  if (!base) return std::unexpected(base.error().message());
  // Scheme and host compare without regard to case, the port after defaults are filled in. The
  // same host on https with port 8443 is therefore refused against a base without a port, while
  // the path may differ freely.
  const bool same_origin = lower(target->scheme()) == lower(base->scheme()) &&
                           lower(target->encoded_host()) == lower(base->encoded_host()) &&
                           effective_port(*target) == effective_port(*base);
  if (!same_origin || target->has_userinfo() || target->has_query()) {
    return std::unexpected(std::string(msg::kRevocationEndpointInvalid));
  }
  return {};
}

net::Awaitable<Result> sign_out_subscription_account(SubscriptionStores& stores, json::value argument) {
  PlatformSignins& signins = *stores.signins;
  if (argument.is_object()) {
    const std::string id = core::json_str(argument, "accountId");
    const std::string key = core::json_str(argument, "accountKey");
    if (!is_official_id(id)) co_return std::unexpected(std::string(msg::kInvalidOfficialAccount));
    auto answer = co_await signins.sign_out_official(stores, id, key);
    // Only a successful sign-out replaces the account's recorded quota error with an empty text.
    if (answer) record_quota_error(*stores.routing, id, "");
    co_return answer;
  }
  if (!argument.is_string()) co_return std::unexpected(std::string(msg::kInvalidSubscriptionAccount));
  const std::string id(argument.get_string());

  if (is_official_id(id)) co_return co_await signins.sign_out_official(stores, id, std::nullopt);
  if (id.starts_with("cursor-")) {
    auto save = [&](const std::vector<CursorAccount>& accounts) { return signins.save_cursor_accounts(stores, accounts); };
    // The lambda may capture by reference because this coroutine stays suspended, with its locals
    // alive, until the work is done.
    auto editing = net::await_blocking<Result>([&] {
      return edit_local_store(stores.cursor.mutex, stores.cursor.accounts, id, msg::kCursorMissing,
                              [](CursorAccount& account) {
                                account.token.clear();
                                account.signed_out = true;
                              },
                              save, msg::kCursorSignOutWarning);
    });
    co_return co_await std::move(editing);
  }
  if (id.starts_with("claude-subscription-")) {
    core::CoreLock::Hold hold = co_await stores.claude.lock.lock();
    std::vector<ClaudeAccount> copy = stores.claude.accounts;
    auto found = std::ranges::find_if(copy, [&id](const ClaudeAccount& account) { return account.id == id; });
    if (found == copy.end()) co_return std::unexpected(std::string(msg::kClaudeMissing));
    found->signed_out = true;
    // Taken from the entry before the list is moved. The flag is saved before the folder is
    // removed, so a failed save leaves the home in place; the removal's own result does not affect
    // the answer.
    const std::filesystem::path home = stores.claude.homes / found->directory;
    auto editing = net::await_blocking<std::expected<void, std::string>>([&]() -> std::expected<void, std::string> {
      if (auto saved = signins.save_claude_accounts(stores, copy); !saved) return std::unexpected(saved.error());
      // Only through the folder remover that refuses links: a home replaced by a
      // link must not take the link's target with it.
      (void)signins.remove_file_at(stores, home);
      return {};
    });
    auto edited = co_await std::move(editing);
    if (!edited) co_return std::unexpected(edited.error());
    stores.claude.accounts = std::move(copy);
    co_return local_answer(msg::kClaudeSignOutWarning);
  }
  if (id.starts_with("copilot-")) {
    // Held until the return, so the copy, the save and the replacement below act as one step for
    // other holders of this lock.
    core::CoreLock::Hold hold = co_await stores.copilot.lock.lock();
    std::vector<CopilotAccount> copy = stores.copilot.accounts;
    auto found = std::ranges::find_if(copy, [&id](const CopilotAccount& account) { return account.id == id; });
    if (found == copy.end()) co_return std::unexpected(std::string(msg::kCopilotMissing));
    found->github.clear();
    found->access.clear();
    found->expires = 0;
    found->needs_login = true;
    auto saving = net::await_blocking<std::expected<void, std::string>>(
        [&] { return signins.save_copilot_accounts(stores, copy); });
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(saved.error());
    stores.copilot.accounts = std::move(copy);
    co_return local_answer(msg::kCopilotSignOutWarning);
  }
  if (id.starts_with("grok-")) co_return co_await sign_out_grok(stores, id);
  co_return co_await sign_out_chatgpt(stores, id);
}

net::Awaitable<std::expected<json::value, std::string>> read_official_reset_credits(SubscriptionStores& stores,
                                                                                   std::string account_id) {
  PlatformSignins& signins = *stores.signins;
  // Fetches the limits through the official account's request call, then looks up its login, since
  // read_official_rate_limits needs both; the first failure ends the read with its own message.
  auto answer = co_await signins.consume_official_reset_credit(stores, account_id, "account/rateLimits/read",
                                                               json::object{});
  if (!answer) co_return std::unexpected(answer.error());
  auto login = co_await signins.find_official_account(stores, account_id);
  if (!login) co_return std::unexpected(login.error());
  co_return signins.read_official_rate_limits(stores, account_id, *login, *answer);
}

}  // namespace qv::accounts
