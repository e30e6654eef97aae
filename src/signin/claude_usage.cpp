#include "signin/claude_usage.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <boost/asio/this_coro.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "net/http_client.hpp"
#include "signin/claude_accounts.hpp"
#include "signin/messages.hpp"
#include "traces/digests.hpp"

namespace qv::signin {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUsagePath = "/api/oauth/usage";
constexpr auto kUsageLimit = 8s;
constexpr std::size_t kUsageAnswerCap = 1'048'576;

// Unix seconds of a reset as the answer writes it: a count, a decimal text or an
// RFC 3339 date and time; 0 for anything else or a time before 1970.
std::uint64_t reset_seconds(const json::value* value) {
  if (auto count = core::as_unsigned(value)) return *count;
  auto text = core::as_string(value);
  if (!text || text->empty()) return 0;
  if (std::ranges::all_of(*text, [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t number = 0;
    for (char c : *text) {
      if (number > (UINT64_MAX - 9) / 10) return 0;
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return number;
  }
  auto ms = traces::parse_rfc3339_ms(*text);
  return ms && *ms > 0 ? static_cast<std::uint64_t>(*ms / 1000) : 0;
}

std::string usage_base(std::string base) {
  while (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base;
}

}  // namespace

std::vector<ClaudeUsageWindow> claude_usage_windows(const json::value& answer) {
  std::vector<ClaudeUsageWindow> windows;
  for (std::string_view name : {"five_hour", "seven_day"}) {
    const json::value& window = core::member_or_null(answer, name);
    const auto used = core::as_number(core::member(window, "utilization"));
    if (!used) continue;
    windows.push_back({100.0 - *used, reset_seconds(core::member(window, "resets_at"))});
  }
  return windows;
}

net::Awaitable<std::expected<std::vector<ClaudeUsageWindow>, std::string>> read_claude_usage(
    accounts::SubscriptionStores& stores, std::string account_id) {
  auto token = co_await refresh_claude_token(stores, account_id);
  if (!token) co_return std::unexpected(token.error());
  net::HttpClientOptions options = stores.claude.http;
  options.total_timeout = kUsageLimit;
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
  auto body = co_await net::read_whole_body(*answer, kUsageAnswerCap);
  if (!body) co_return std::unexpected(std::string(msg::kClaudeUsageNoAnswer));
  auto parsed = core::parse_json(*body);
  if (!parsed) co_return std::unexpected(std::string(msg::kClaudeUsageUnrecognised));
  co_return claude_usage_windows(*parsed);
}

}  // namespace qv::signin
