/*
 * Reads how much of a Grok account's credits is left and turns the answer into quota windows. The
 * reader gets the account's key, then the client headers, sends one GET and passes the parsed body
 * to the window builder; a step that fails ends the read with an error text. Registration under
 * "grok" links the reader to the shared quota readers.
 */
#include "signin/grok_usage.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "accounts/platform_quotas.hpp"
#include "accounts/subscription_stores.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "net/http_client.hpp"
#include "signin/grok_accounts.hpp"
#include "signin/messages.hpp"

namespace qv::signin {

namespace json = boost::json;

namespace {

constexpr std::string_view kBillingPath = "/billing?format=credits";
constexpr std::size_t kUsageAnswerCap = 1'048'576;

}  // namespace

std::vector<accounts::QuotaWindow> grok_usage_windows(const json::value& answer) {
  const json::value& config = core::member_or_null(answer, "config");
  const auto used = core::as_number(core::member(config, "creditUsagePercent"));
  // Without a numeric share the list is empty, which the reader passes on as a success, not an
  // error.
  if (!used) return {};
  const json::value& period = core::member_or_null(config, "currentPeriod");
  const std::uint64_t resets_at =
      std::max(accounts::timestamp_seconds(core::member_or_null(period, "end")),
               accounts::timestamp_seconds(core::member_or_null(config, "billingPeriodEnd")));
  // With 37.5 percent used, the window holds 62.5 remaining.
  return {accounts::QuotaWindow{100.0 - *used, resets_at}};
}

// `stores` is held by reference across every suspension, so it must outlive the coroutine.
net::Awaitable<accounts::QuotaWindows> read_grok_quota(accounts::SubscriptionStores& stores, std::string account_id) {
  auto key = co_await refresh_grok_login(stores, account_id);
  if (!key) co_return std::unexpected(key.error());
  auto headers = co_await grok_client_headers(stores);
  if (!headers) co_return std::unexpected(headers.error());
  // Works on a copy, so the usage time limit does not change the shared options.
  net::HttpClientOptions options = stores.http;
  options.total_timeout = accounts::kUsageRequestLimit;
  net::HttpClient client(co_await boost::asio::this_coro::executor, options);
  net::HttpRequest request;
  request.url = stores.grok.base + std::string(kBillingPath);
  request.headers = std::move(*headers);
  request.headers.emplace_back("authorization", "Bearer " + *key);
  request.headers.emplace_back("accept", "application/json");
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::unexpected(std::string(msg::kGrokUsageNoAnswer));
  const int status = answer->status();
  // Redirects count as failures too: a 302 ends here with its code in the message.
  if (status < 200 || status > 299) {
    co_return std::unexpected(std::string(msg::kGrokUsageStatusHead) + std::to_string(status) +
                              msg::kGrokUsageStatusTail);
  }
  auto body = co_await net::read_whole_body(*answer, kUsageAnswerCap);
  if (!body) co_return std::unexpected(std::string(msg::kGrokUsageNoAnswer));
  auto parsed = core::parse_json(*body);
  if (!parsed) co_return std::unexpected(std::string(msg::kGrokUsageUnrecognised));
  co_return grok_usage_windows(*parsed);
}

void register_grok_quota_reader(accounts::SubscriptionStores& stores) {
  // `quota_readers` must already be set, as it is dereferenced unchecked.
  stores.quota_readers->add("grok", read_grok_quota);
}

}  // namespace qv::signin
