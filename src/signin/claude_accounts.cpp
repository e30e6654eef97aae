/*
 * Finds the Claude Code program, prepares its environment, and keeps the account list and each
 * account's credential document on disk. `refresh_claude_token` ties most of it together: under
 * the accounts lock it looks up the account, reads the credentials from its home, and either
 * returns the stored access token or requests a new one, merges the answer into the document and
 * writes it back. File work reached from a coroutine goes through `net::await_blocking`. The
 * account list is saved to disk before the copy in memory changes, so a failed save leaves both as
 * they were.
 */
#include "signin/claude_accounts.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "accounts/messages.hpp"
#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/random_id.hpp"
#include "net/blocking_pool.hpp"
#include "net/http_client.hpp"
#include "platform/environment.hpp"
#include "platform/private_folders.hpp"
#include "signin/messages.hpp"

namespace qv::signin {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kStoreName = "claude-subscription-accounts.json";
constexpr std::string_view kOAuthMember = "claudeAiOauth";
// The raw file may be larger than its content when the credential store wraps it.
constexpr std::uint64_t kCredentialsReadCap = 4 * core::kMiB;
// Caps the body of the token answer; a longer one is reported as an invalid answer, not as an
// unreachable service.
constexpr std::size_t kRefreshAnswerCap = 1'048'576;
// The refresh holds the accounts lock: a silent service must not hold it long.
constexpr std::chrono::milliseconds kRefreshConnectLimit = 10s;

using Text = std::expected<std::string, std::string>;

// Variables that would point Claude Code at another service or key, or make it
// believe it runs inside another session.
constexpr std::string_view kRemovedVariables[] = {
    "CLAUDECODE",         "CLAUDE_CODE_ENTRYPOINT",  "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_API_KEY",  "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_MODEL",    "CLAUDE_CODE_SUBAGENT_MODEL",
};
// Both spellings are listed because environment names are case-sensitive on POSIX systems and
// programs differ in which one they read.
constexpr std::string_view kProxyVariables[] = {"HTTP_PROXY",  "HTTPS_PROXY", "ALL_PROXY",
                                                "http_proxy",  "https_proxy", "all_proxy"};

// The error-code overload does not throw: a missing or unreadable path simply counts as no regular
// file.
bool is_regular_file_followed(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::string needs_sign_in() { return std::string(msg::kClaudeNeedsSignIn); }

const json::value& oauth_of(const json::value& credentials) { return core::member_or_null(credentials, kOAuthMember); }

// A missing or unusable expiry becomes 0, which lies in the past, so the caller renews the token
// instead of relying on it.
std::uint64_t expires_at_of(const json::value& credentials) {
  return core::as_unsigned(core::member(oauth_of(credentials), "expiresAt")).value_or(0);
}

// The token answer applied to the credential document; every other member stays.
json::value renewed_credentials(json::value credentials, const json::value& answer, std::uint64_t now_ms) {
  // Anything that is not an object, here or at the OAuth member below, is replaced by an empty
  // object, since `as_object` throws on other kinds.
  if (!credentials.is_object()) credentials = json::object{};
  json::object& document = credentials.as_object();
  json::value& oauth = document[kOAuthMember];
  if (!oauth.is_object()) oauth = json::object{};
  json::object& members = oauth.as_object();
  members["accessToken"] = core::json_str(answer, "access_token");
  // An answer may leave out the refresh token. The stored one is then kept, because without it the
  // next renewal would demand a new sign-in.
  if (const std::string refresh = core::json_str(answer, "refresh_token"); !refresh.empty()) {
    members["refreshToken"] = refresh;
  }
  const auto lifetime_s = core::as_unsigned(core::member(answer, "expires_in"));
  // The answer counts in seconds, the document in Unix milliseconds: an `expires_in` of 28800 adds
  // 28,800,000 to `now_ms`. Without a usable lifetime 3,600,000 is added, one hour.
  members["expiresAt"] = now_ms + (lifetime_s ? *lifetime_s * 1000 : kClaudeDefaultLifetimeMs);
  return credentials;
}

// The refused refresh: the account stays listed, but signed out. The caller
// holds the accounts lock.
net::Awaitable<Text> mark_signed_out(accounts::ClaudePart& claude, const std::string& account_id) {
  // The change is made on a copy that replaces the list only after the save succeeded, so memory
  // never shows a state that the disk refused.
  std::vector<accounts::ClaudeAccount> copy = claude.accounts;
  for (accounts::ClaudeAccount& account : copy) {
    if (account.id == account_id) account.signed_out = true;
  }
  const fs::path homes = claude.homes;
  auto saving = net::await_blocking<std::expected<void, std::string>>(
      [homes, copy] { return save_claude_accounts(homes, copy); });
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error());
  claude.accounts = std::move(copy);
  // Even a successful save ends in an error, since the caller asked for a token and there is none
  // to give.
  co_return std::unexpected(std::string(msg::kClaudeRefreshRefused));
}

}  // namespace

std::optional<fs::path> find_claude_executable(const accounts::ClaudePart& claude) {
  // With isolation on, the search ends here whatever the outcome: a missing test command yields
  // nothing and never falls through to a real installation.
  if (claude.isolated) {
    if (claude.test_command && is_regular_file_followed(*claude.test_command)) return claude.test_command;
    return std::nullopt;
  }
  std::vector<fs::path> candidates;
  if (auto path = platform::env_var("PATH")) {
    std::string_view rest = *path;
    while (true) {
      // Without a further colon `find` gives `npos`, and `substr` then takes the whole rest as the
      // last entry. For "/a::/b" the candidates are /a/claude and /b/claude; the empty entry in
      // the middle is skipped.
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) candidates.push_back(fs::path(entry) / "claude");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (const fs::path home = platform::home_dir(); !home.empty()) {
    candidates.push_back(home / ".local/bin/claude");
    candidates.push_back(home / ".local/bin/claude.exe");
  }
  candidates.emplace_back("/opt/homebrew/bin/claude");
  candidates.emplace_back("/usr/local/bin/claude");
  for (const fs::path& candidate : candidates) {
    if (is_regular_file_followed(candidate)) return candidate;
  }
  return std::nullopt;
}

platform::ChildSpec claude_child_env(const accounts::ClaudePart& claude, const fs::path& executable,
                                     std::string_view directory) {
  const fs::path home = claude.homes / directory;
  platform::ChildSpec spec;
  spec.argv = {executable.string()};
  spec.working_directory = home.string();
  spec.set_env = {{"CLAUDE_CONFIG_DIR", home.string()}, {"CLAUDE_SECURESTORAGE_CONFIG_DIR", home.string()}};
  for (std::string_view name : kRemovedVariables) spec.remove_env.emplace_back(name);
  if (claude.isolated) {
    for (std::string_view name : kProxyVariables) spec.remove_env.emplace_back(name);
  }
  return spec;
}

std::string random_flow_id() { return core::random_hex_id(); }

std::expected<json::value, std::string> read_claude_credentials(const fs::path& homes, std::string_view directory) {
  // Two limits apply: the raw file may have 4 MiB, while the content returned by the reader is
  // held to `kClaudeCredentialsCap` below. Exceeding either gives the same message.
  auto content = core::read_regular_file(homes / directory / kClaudeCredentialsFile, kCredentialsReadCap);
  if (!content) {
    if (content.error() == core::msg::kFileTooLarge) return std::unexpected(std::string(msg::kClaudeCredentialsTooLarge));
    return std::unexpected(content.error());
  }
  // A successful read without content means there is no login to use, so it is answered with the
  // sign-in message and not as a read failure.
  if (!*content) return std::unexpected(needs_sign_in());
  if ((*content)->size() > kClaudeCredentialsCap) return std::unexpected(std::string(msg::kClaudeCredentialsTooLarge));
  auto parsed = core::parse_json(**content);
  if (!parsed) return std::unexpected(std::string(msg::kClaudeCredentialsInvalid));
  return std::move(*parsed);
}

std::string claude_accounts_text(const std::vector<accounts::ClaudeAccount>& accounts) {
  // Each string goes through the JSON writer, which adds the quotes and escapes; only the fixed
  // member names are written by hand, to keep their order.
  auto text = [](const std::string& value) { return core::write_json(json::value(json::string(value))); };
  std::string out = "[";
  for (const accounts::ClaudeAccount& account : accounts) {
    // The text starts as "[", so a size above 1 means that an account has been written and a comma
    // is due. An empty list gives "[]".
    if (out.size() > 1) out += ',';
    out += R"({"id":)" + text(account.id) + R"(,"label":)" + text(account.label) + R"(,"email":)" +
           text(account.email) + R"(,"directory":)" + text(account.directory) + R"(,"signed_out":)" +
           (account.signed_out ? "true" : "false") + "}";
  }
  return out + "]";
}

std::expected<void, std::string> save_claude_accounts(const fs::path& homes,
                                                      const std::vector<accounts::ClaudeAccount>& accounts) {
  return core::write_file_guarded(homes.parent_path() / kStoreName, claude_accounts_text(accounts));
}

void remove_file_at(const fs::path& base, std::string_view name) {
  (void)platform::remove_tree_no_follow(base / name);
}

net::Awaitable<std::expected<std::string, std::string>> refresh_claude_token(accounts::SubscriptionStores& stores,
                                                                             std::string account_id) {
  accounts::ClaudePart& claude = stores.claude;
  // Held to the end, across the request: refreshes of one platform run one at a
  // time, and a completion, sign-out or rename waits for the renewed token.
  core::CoreLock::Hold hold = co_await claude.lock.lock();
  // The lookup comes after the lock, because the account may have gone or been signed out while
  // this call waited its turn.
  auto found = std::ranges::find(claude.accounts, account_id, &accounts::ClaudeAccount::id);
  if (found == claude.accounts.end()) co_return std::unexpected(std::string(accounts::msg::kClaudeMissing));
  if (found->signed_out) co_return std::unexpected(needs_sign_in());
  const fs::path homes = claude.homes;
  const std::string directory = found->directory;

  auto reading = net::await_blocking<std::expected<json::value, std::string>>(
      [homes, directory] { return read_claude_credentials(homes, directory); });
  auto credentials = co_await std::move(reading);
  if (!credentials) co_return std::unexpected(credentials.error());

  // With the margin of 60,000 ms, a token expiring exactly 60,000 ms from now is still used, and
  // one expiring after 59,999 ms is renewed. A call that waited for another call's renewal
  // normally ends here with the fresh token.
  if (expires_at_of(*credentials) >= core::now_unix_ms() + kClaudeExpiryMarginMs) {
    std::string access = core::json_str(oauth_of(*credentials), "accessToken");
    if (access.empty()) co_return std::unexpected(needs_sign_in());
    co_return access;
  }
  const std::string refresh = core::json_str(oauth_of(*credentials), "refreshToken");
  if (refresh.empty()) co_return std::unexpected(needs_sign_in());

  net::HttpClientOptions options = claude.http;
  // A zero limit counts as unset; a configured one is kept.
  if (options.connect_timeout.count() == 0) options.connect_timeout = kRefreshConnectLimit;
  net::HttpClient client(co_await boost::asio::this_coro::executor, options);
  net::HttpRequest request;
  request.method = "POST";
  request.url = claude.token_endpoint;
  request.headers = {{"content-type", "application/json"}, {"accept", "application/json"}};
  request.body = core::write_json(json::object{{"grant_type", "refresh_token"},
                                               {"refresh_token", refresh},
                                               {"client_id", kClaudeOAuthClientId}});
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::unexpected(std::string(msg::kClaudeRefreshUnreachable));
  const int status = answer->status();
  // Only these two statuses sign the account out. Other failures return an error and leave it
  // signed in, so that a later call can try again.
  if (status == 400 || status == 401) co_return co_await mark_signed_out(claude, account_id);
  if (status < 200 || status > 299) co_return std::unexpected(std::string(msg::kClaudeRefreshRefused));
  auto body = co_await net::read_whole_body(*answer, kRefreshAnswerCap);
  if (!body) {
    if (body.error().kind == net::HttpErrorKind::too_large) {
      co_return std::unexpected(std::string(msg::kClaudeRefreshAnswerInvalid));
    }
    co_return std::unexpected(std::string(msg::kClaudeRefreshUnreachable));
  }
  auto parsed = core::parse_json(*body);
  if (!parsed) co_return std::unexpected(std::string(msg::kClaudeRefreshAnswerInvalid));
  // Checked before anything is merged, so an answer without a token cannot overwrite the stored
  // credentials.
  if (core::json_str(*parsed, "access_token").empty()) co_return std::unexpected(std::string(msg::kClaudeNoNewToken));

  // The clock is read again here, because the request may have taken a while and the lifetime is
  // counted from the answer.
  json::value renewed = renewed_credentials(std::move(*credentials), *parsed, core::now_unix_ms());
  const fs::path file = homes / directory / kClaudeCredentialsFile;
  auto writing = net::await_blocking<std::expected<void, std::string>>(
      [file, text = core::write_json(renewed)] { return core::write_file_guarded(file, text); });
  // The new token is handed out only after it has been written; a failed write returns the error
  // instead.
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error());
  co_return core::json_str(oauth_of(renewed), "accessToken");
}

}  // namespace qv::signin
