/*
 * Holds the pieces that Copilot sign-in and usage reading share: the account store's text, the
 * HTTP calls to GitHub, and the checks on what comes back. A caller first takes a CopilotConfig
 * from the platform state, and the requests work from that copy. Form posts and the token exchange
 * both finish in read_copilot_response, which turns an HTTP answer into parsed JSON or an error
 * text. The usage reader does its own status and body handling so that its errors speak of usage.
 */
#include "signin/copilot_accounts.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "accounts/platform_quotas.hpp"
#include "accounts/token_endpoint.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/url_helper.hpp"
#include "signin/messages.hpp"

namespace qv::signin {

namespace json = boost::json;

namespace {

using Answer = std::expected<json::value, std::string>;

constexpr std::string_view kTokenPath = "/copilot_internal/v2/token";
constexpr std::string_view kUsagePath = "/copilot_internal/user";

// Serialising through the JSON writer adds the surrounding quotes and escapes the content, so a
// label holding a quote or a backslash cannot break the hand-built store text.
std::string quoted(const std::string& value) { return core::write_json(json::value(json::string(value))); }

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

}  // namespace

CopilotConfig copilot_config(const accounts::CopilotPart& copilot) {
  CopilotConfig config{copilot.github_api_base, copilot.github_web_base, copilot.copilot_api_base, copilot.http,
                       copilot.test_endpoint};
  // A zero connect timeout counts as not set and gets the Copilot limit; another value is kept.
  if (config.http.connect_timeout.count() == 0) config.http.connect_timeout = kCopilotConnectLimit;
  // These requests carry tokens in their headers or forms. With redirects off, a 3xx reaches the
  // status checks as an ordinary answer and is refused there, instead of the request going on to
  // another address.
  config.http.follow_redirects = false;
  return config;
}

// The API version must stay last: fetch_copilot_token removes it with pop_back, and a header added
// after it would be dropped in its place.
net::HttpHeaders copilot_editor_headers() {
  return {{"editor-version", "vscode/1.140.0"},
          {"editor-plugin-version", "copilot-chat/0.68.0"},
          {"copilot-integration-id", "vscode-chat"},
          {"user-agent", "GitHubCopilotChat/0.68.0"},
          {"x-github-api-version", "2026-01-09"}};
}

std::string copilot_accounts_text(const std::vector<accounts::CopilotAccount>& accounts) {
  std::string out = "[";
  for (const accounts::CopilotAccount& a : accounts) {
    // The text starts as "[", so a length above 1 means that an account has already been written
    // and a comma is due.
    if (out.size() > 1) out += ',';
    out += R"({"id":)" + quoted(a.id) + R"(,"label":)" + quoted(a.label) + R"(,"subject":)" + quoted(a.subject) +
           R"(,"login":)" + quoted(a.login) + R"(,"github":)" + quoted(a.github) + R"(,"access":)" +
           quoted(a.access) + R"(,"expires":)" + std::to_string(a.expires) + R"(,"api":)" + quoted(a.api) +
           R"(,"needs_login":)" + (a.needs_login ? "true" : "false") + "}";
  }
  return out + "]";
}

std::expected<void, std::string> save_copilot_accounts(const std::filesystem::path& data_root,
                                                       const std::vector<accounts::CopilotAccount>& accounts) {
  return core::write_file_guarded(data_root / kCopilotStoreName, copilot_accounts_text(accounts));
}

// The status is checked before the body is read, so callers see GitHub's own `error` member only
// when it comes with a 2xx. For other statuses the message carries just the number.
net::Awaitable<Answer> read_copilot_response(net::HttpResponse& answer) {
  const int status = answer.status();
  if (status < 200 || status > 299) {
    co_return std::unexpected(std::string(msg::kCopilotStatusHead) + std::to_string(status) + msg::kCopilotStatusTail);
  }
  auto body = co_await net::read_whole_body(answer, kCopilotAnswerCap);
  if (!body) {
    // Only the size limit gets its own message; other read failures are reported as a broken
    // answer.
    co_return fail(body.error().kind == net::HttpErrorKind::too_large ? msg::kCopilotAnswerTooLarge
                                                                      : msg::kCopilotAnswerBroken);
  }
  auto parsed = core::parse_json(*body);
  if (!parsed) co_return fail(msg::kCopilotAnswerInvalid);
  co_return std::move(*parsed);
}

net::Awaitable<Answer> github_form_post(CopilotConfig config, std::string path,
                                        std::vector<std::pair<std::string, std::string>> pairs) {
  net::HttpClient client(co_await boost::asio::this_coro::executor, config.http);
  net::HttpRequest request;
  request.method = "POST";
  // The path is appended as it is, so it must begin with "/".
  request.url = config.github_web_base + path;
  request.headers = {{"accept", "application/json"}, {"content-type", "application/x-www-form-urlencoded"}};
  request.body = accounts::encode_form(pairs);
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return fail(msg::kGithubFormUnreachable);
  co_return co_await read_copilot_response(*answer);
}

net::Awaitable<Answer> fetch_copilot_token(CopilotConfig config, std::string github_token) {
  net::HttpClient client(co_await boost::asio::this_coro::executor, config.http);
  net::HttpRequest request;
  request.url = config.github_api_base + std::string(kTokenPath);
  request.headers = copilot_editor_headers();
  request.headers.pop_back();  // the token service takes no API version
  request.headers.emplace_back("authorization", "token " + github_token);
  request.headers.emplace_back("accept", "application/json");
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return fail(msg::kCopilotTokenUnreachable);
  co_return co_await read_copilot_response(*answer);
}

// Decides where an account's Copilot requests will go. The configured default passes through the
// same checks as an address named by the answer, so a default outside the allowed hosts fails too.
std::expected<std::string, std::string> check_copilot_endpoint(const CopilotConfig& config,
                                                               const json::value& token_answer) {
  const auto named = core::as_string(core::at_path(token_answer, {"endpoints", "api"}));
  std::string address = named ? std::string(*named) : config.copilot_api_base;
  if (!boost::urls::parse_absolute_uri(address)) return fail(msg::kCopilotEndpointInvalid);
  auto url = core::parse_http_url(address);
  if (config.isolated) {
    if (!url || url->scheme != "http" || url->host != "127.0.0.1") return fail(msg::kIsolatedEndpointInvalid);
  } else {
    // The dot put before the domain makes the suffix match whole labels:
    // "api.individual.githubcopilot.com" passes, "notgithubcopilot.com" does not.
    const bool allowed = url && url->scheme == "https" &&
                         (url->host == kCopilotDefaultHost || url->host.ends_with("." + std::string(kCopilotServiceDomain)));
    if (!allowed) return fail(msg::kCopilotEndpointForeign);
  }
  // Both branches above have returned when the address did not parse, so `url` holds a value here.
  // What remains must be a plain base, because a query or fragment would swallow a path appended
  // to it.
  if (url->has_user_info || url->has_query || url->has_fragment) return fail(msg::kCopilotEndpointInvalid);
  while (address.ends_with('/')) address.pop_back();
  return address;
}

std::vector<accounts::QuotaWindow> copilot_usage_windows(const json::value& answer) {
  // The reset date may come under either name, and the later of the two counts. It then competes
  // with the window's own `quota_reset_at` below, where again the later one wins: 1000 against a
  // plan reset of 2000 gives 2000.
  const std::uint64_t plan_reset =
      std::max(accounts::timestamp_seconds(core::member_or_null(answer, "quota_reset_date_utc")),
               accounts::timestamp_seconds(core::member_or_null(answer, "quota_reset_date")));
  const json::value* premium = core::at_path(answer, {"quota_snapshots", "premium_interactions"});
  const auto remaining = core::as_number(core::member(premium, "percent_remaining"));
  // An answer without the percentage is not an error: the account simply shows no window.
  if (!remaining) return {};
  const std::uint64_t reset =
      std::max(accounts::timestamp_seconds(core::value_or_null(core::member(premium, "quota_reset_at"))), plan_reset);
  return {{*remaining, reset}};
}

net::Awaitable<accounts::QuotaWindows> read_copilot_quota(accounts::SubscriptionStores& stores,
                                                          std::string account_id) {
  std::string github;
  {
    // The lock covers only the lookup. The GitHub token is copied out so that other users of the
    // accounts need not wait for the network request that follows.
    core::CoreLock::Hold hold = co_await stores.copilot.lock.lock();
    auto found = std::ranges::find(stores.copilot.accounts, account_id, &accounts::CopilotAccount::id);
    if (found == stores.copilot.accounts.end() || found->needs_login) co_return fail(msg::kCopilotUsageSignInFirst);
    github = found->github;
  }
  CopilotConfig config = copilot_config(stores.copilot);
  // Changes this call's copy only; the limit in the platform state stays as it was.
  config.http.total_timeout = accounts::kUsageRequestLimit;
  net::HttpClient client(co_await boost::asio::this_coro::executor, config.http);
  net::HttpRequest request;
  request.url = config.github_api_base + std::string(kUsagePath);
  // This request is authorised with the GitHub token, not the short-lived Copilot token, so it
  // needs no exchange first and does not depend on `expires`.
  request.headers = {{"authorization", "token " + github}, {"accept", "application/json"}};
  for (auto& header : copilot_editor_headers()) request.headers.push_back(std::move(header));
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return fail(msg::kCopilotUsageNoAnswer);
  const int status = answer->status();
  if (status < 200 || status > 299) {
    co_return std::unexpected(std::string(msg::kCopilotUsageStatusHead) + std::to_string(status) +
                              msg::kCopilotUsageStatusTail);
  }
  auto body = co_await net::read_whole_body(*answer, kCopilotAnswerCap);
  if (!body) co_return fail(msg::kCopilotUsageNoAnswer);
  auto parsed = core::parse_json(*body);
  if (!parsed) co_return fail(msg::kCopilotUsageUnrecognised);
  co_return copilot_usage_windows(*parsed);
}

// The name is the key under which the quota readers hold this function.
void register_copilot_quota_reader(accounts::SubscriptionStores& stores) {
  stores.quota_readers->add("copilot", read_copilot_quota);
}

}  // namespace qv::signin
