/*
 * Reads what is left of a Claude account's plan. The reader gets a current bearer token from
 * refresh_claude_token, sends one GET with it and turns the JSON answer into quota windows. A
 * failed step returns its error text instead of windows, and registration puts the reader under
 * "claude" in the stores' quota readers.
 */
#include "signin/claude_usage.hpp"

#include <boost/asio/this_coro.hpp>

#include "accounts/platform_quotas.hpp"
#include "accounts/subscription_stores.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "net/http_client.hpp"
#include "signin/claude_accounts.hpp"
#include "signin/messages.hpp"

namespace qv::signin {

namespace json = boost::json;

namespace {

constexpr std::string_view kUsagePath = "/api/oauth/usage";
constexpr std::size_t kUsageAnswerCap = 1'048'576;

// The usage path starts at the host's root, so the version suffix has to go first. The loop also
// strips a doubled suffix: "/v1/v1" leaves nothing behind, while "/v1/" does not match and stays.
std::string usage_base(std::string base) {
  while (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base;
}

}  // namespace

std::vector<accounts::QuotaWindow> claude_usage_windows(const json::value& answer) {
  std::vector<accounts::QuotaWindow> windows;
  for (std::string_view name : {"five_hour", "seven_day"}) {
    const json::value& window = core::member_or_null(answer, name);
    const auto used = core::as_number(core::member(window, "utilization"));
    if (!used) continue;
    // The answer gives the used share but a window holds the remaining one: a utilization of 37.5
    // is stored as 62.5. The value is not clamped, so 104 would give -4.
    windows.push_back({100.0 - *used, accounts::timestamp_seconds(core::member_or_null(window, "resets_at"))});
  }
  return windows;
}

net::Awaitable<accounts::QuotaWindows> read_claude_quota(accounts::SubscriptionStores& stores, std::string account_id) {
  auto token = co_await refresh_claude_token(stores, account_id);
  if (!token) co_return std::unexpected(token.error());
  net::HttpClientOptions options = stores.claude.http;
  options.total_timeout = accounts::kUsageRequestLimit;
  net::HttpClient client(co_await boost::asio::this_coro::executor, options);
  net::HttpRequest request;
  request.url = usage_base(stores.claude.anthropic_api_base) + std::string(kUsagePath);
  request.headers = {{"authorization", "Bearer " + *token},
                     {"anthropic-beta", "oauth-2025-04-20"},
                     {"accept", "application/json"}};
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::unexpected(std::string(msg::kClaudeUsageNoAnswer));
  const int status = answer->status();
  if (status < 200 || status > 299) {
    co_return std::unexpected(std::string(msg::kClaudeUsageStatusHead) + std::to_string(status) +
                              msg::kClaudeUsageStatusTail);
  }
  // A body that breaks off and one over the cap end in the same message as a request without an
  // answer.
  auto body = co_await net::read_whole_body(*answer, kUsageAnswerCap);
  if (!body) co_return std::unexpected(std::string(msg::kClaudeUsageNoAnswer));
  auto parsed = core::parse_json(*body);
  if (!parsed) co_return std::unexpected(std::string(msg::kClaudeUsageUnrecognised));
  co_return claude_usage_windows(*parsed);
}

void register_claude_quota_reader(accounts::SubscriptionStores& stores) {
  stores.quota_readers->add("claude", read_claude_quota);
}

}  // namespace qv::signin
