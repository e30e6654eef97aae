/*
 * Reads the remaining quota of subscription accounts and records it in the shared routing state. A
 * refresh lists the platform's connected accounts, starts one reading for each at the same time
 * and waits for them all. Each reading is dispatched by platform to the ChatGPT usage request, the
 * official reader or a registered window reader, and a success ends in a quota snapshot.
 * Background refreshes run the same path detached, after a check of the routing strategy and of
 * the time since the last refresh. Times and snapshots are shared between tasks, so they are
 * touched under the state mutex.
 */
#include "accounts/platform_quotas.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "accounts/account_kind.hpp"
#include "accounts/accounts_view.hpp"
#include "accounts/credentials.hpp"
#include "accounts/messages.hpp"
#include "accounts/official_usage.hpp"
#include "accounts/quota_bookkeeping.hpp"
#include "accounts/routing_state.hpp"
#include "accounts/subscription_stores.hpp"
#include "accounts/token_endpoint.hpp"
#include "core/clock.hpp"
#include "core/json_access.hpp"
#include "net/http_client.hpp"
#include "traces/digests.hpp"

namespace qv::accounts {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Only policies with these strategies cause background refreshes.
constexpr std::string_view kQuotaDrivenStrategies[] = {"most-remaining", "reset-soon"};
constexpr std::string_view kWindowPlatforms[] = {"copilot", "claude", "cursor", "grok"};

bool is_window_platform(std::string_view platform) {
  return std::ranges::find(kWindowPlatforms, platform) != std::end(kWindowPlatforms);
}

// Placeholder details with no windows: the status is null before the request and the HTTP status
// once an answer has arrived.
json::object pending_details(json::value status) {
  return json::object{{"source", "chatgpt-wham"}, {"httpStatus", std::move(status)}, {"windows", json::array{}}};
}

// A failed ChatGPT reading drops the snapshot and shows the message, but keeps
// the details so that the view still shows the answer's HTTP status.
QuotaResult record_chatgpt_failure(RoutingShared& shared, const std::string& account_id, std::string text) {
  // One lock covers both changes, so no other holder of the mutex sees the old snapshot beside the
  // new error.
  std::lock_guard lock(shared.state_mutex);
  shared.state.snapshots.erase(account_id);
  shared.state.quotaErrors[account_id] = text;
  return std::unexpected(std::move(text));
}

net::Awaitable<QuotaResult> read_chatgpt_quota(SubscriptionStores& stores, const std::string& account_id) {
  RoutingShared& shared = *stores.routing;
  // Replaces the details of an earlier reading at once, so that a failure before the answer does
  // not leave old windows on show.
  cache_usage_details(shared, account_id, pending_details(nullptr));

  auto token = co_await subscription_access_token(stores, account_id);
  if (!token) co_return record_chatgpt_failure(shared, account_id, token.error());
  std::optional<std::string> chatgpt_account;
  {
    // The block releases the vault lock before the network request, which would otherwise hold up
    // other users of the vault for as long as it takes. The id is copied out because references
    // into the vault are not good after the release.
    core::CoreLock::Hold hold = co_await stores.vault_lock.lock();
    for (const Account& account : stores.vault.accounts) {
      if (account.id == account_id) chatgpt_account = account.chatgptAccountId;
    }
  }
  // No value means that the account is no longer in the vault. An empty id is a valid find and
  // only leaves out the account header further down.
  if (!chatgpt_account) co_return record_chatgpt_failure(shared, account_id, msg::kAccountMissing);

  net::HttpClientOptions options = stores.http;
  options.total_timeout = kUsageRequestLimit;
  options.connect_timeout = kUsageRequestLimit;
  // A redirect is not followed, so the bearer token goes to no other address. It arrives here as a
  // 3xx status and is treated as a failure.
  options.follow_redirects = false;
  net::HttpClient client(co_await asio::this_coro::executor, options);
  net::HttpRequest request;
  const std::string base = stores.test_endpoint ? stores.auth_base : std::string("https://chatgpt.com");
  request.url = base + "/backend-api/wham/usage";
  request.headers = {{"Authorization", "Bearer " + *token}, {"user-agent", std::string(kUsageUserAgent)}};
  if (!chatgpt_account->empty()) request.headers.emplace_back("ChatGPT-Account-Id", *chatgpt_account);
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return record_chatgpt_failure(shared, account_id, msg::kChatgptUsageNoAnswer);

  const int status = answer->status();
  // Stored before the status is judged, so that a refusal such as 429 remains visible in the
  // details.
  cache_usage_details(shared, account_id, pending_details(status));
  if (status < 200 || status > 299) {
    co_return record_chatgpt_failure(
        shared, account_id, fmt::format("{}{}{}", msg::kChatgptUsageStatusHead, status, msg::kChatgptUsageStatusTail));
  }
  // The value is the parsed body that the usage parser needs, and the error is the text to show.
  auto body = co_await token_endpoint_error(*answer);
  if (!body) co_return record_chatgpt_failure(shared, account_id, body.error());
  ChatgptUsage usage = parse_chatgpt_usage(*body);
  cache_usage_details(shared, account_id, std::move(usage.details));
  // The details just cached stay in place: the view can show the readable windows although no
  // snapshot could be made.
  if (!usage.lowest) co_return record_chatgpt_failure(shared, account_id, msg::kChatgptUsageIncomplete);
  record_quota_snapshot(shared, account_id, usage.lowest->remaining_percent, usage.lowest->resets_at);
  co_return QuotaResult{};
}

// Records what an official account's row says; a row that carries a quota error
// is still a finished reading.
net::Awaitable<QuotaResult> read_official_quota(SubscriptionStores& stores, const std::string& account_id) {
  // The official reader hands back a whole account row. This function splits it into a snapshot or
  // an error, plus the details.
  RoutingShared& shared = *stores.routing;
  std::optional<OfficialQuotaReader> reader = stores.quota_readers->official_reader();
  // Starting with an error lets a missing reader take the same path as a failed reading.
  std::expected<json::object, std::string> row = std::unexpected(std::string(msg::kQuotaReaderUnavailable));
  if (reader) {
    // `reader` is a copy held in this coroutine's frame, so the callable outlives the reading it
    // started, even if another reader is registered meanwhile.
    auto reading = (*reader)(stores, account_id);
    row = co_await std::move(reading);
  }
  if (!row) {
    record_quota_error(shared, account_id, row.error());
    co_return std::unexpected(row.error());
  }
  const json::value* quota = row->if_contains("quota");
  if (auto remaining = core::as_number(core::member(quota, "remainingPercent"))) {
    // A missing reset time is recorded as 0, and the remaining percentage still counts.
    const std::uint64_t resets_at = core::as_unsigned(core::member(quota, "resetsAt")).value_or(0);
    record_quota_snapshot(shared, account_id, *remaining, resets_at);
  } else {
    record_quota_error(shared, account_id, std::string(core::as_string(row->if_contains("quotaError")).value_or("")));
  }
  if (const json::object* details = core::as_object(row->if_contains("quotaDetails"))) {
    // The copy gains the login key and whether the reading came from the cache, two facts that the
    // row keeps outside `quotaDetails`.
    json::object copy = *details;
    const json::value* key = row->if_contains("accountKey");
    copy["accountKey"] = key != nullptr ? *key : json::value(nullptr);
    copy["cached"] = core::is_true(row->if_contains("quotaCached"));
    cache_usage_details(shared, account_id, std::move(copy));
  }
  co_return QuotaResult{};
}

// Failures here are only returned, whereas the two ChatGPT paths also record them in the routing
// state.
net::Awaitable<QuotaResult> read_window_quota(SubscriptionStores& stores, const std::string& platform,
                                              const std::string& account_id) {
  std::optional<QuotaWindowsReader> reader = stores.quota_readers->windows_reader(platform);
  if (!reader) co_return std::unexpected(std::string(msg::kQuotaReaderUnavailable));
  auto reading = (*reader)(stores, account_id);
  QuotaWindows windows = co_await std::move(reading);
  if (!windows) co_return std::unexpected(windows.error());
  std::optional<QuotaWindow> lowest = lowest_window(*windows);
  if (!lowest) co_return std::unexpected(std::string(msg::kQuotaNoWindow));
  // The tightest window stands for the whole account, since it is the first to run out.
  record_quota_snapshot(*stores.routing, account_id, lowest->remaining_percent, lowest->resets_at);
  co_return QuotaResult{};
}

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One reading of a platform refresh; it always reports its end, so that the
// refresh never waits for a reading that broke off.
net::Awaitable<void> read_into(SubscriptionStores& stores, std::string platform, std::string account_id,
                               std::shared_ptr<std::vector<QuotaResult>> results, std::size_t index,
                               std::shared_ptr<DoneChannel> done) {
  try {
    (*results)[index] = co_await read_account_quota(stores, std::move(platform), std::move(account_id));
  } catch (const std::exception&) {
    (*results)[index] = std::unexpected(std::string(msg::kQuotaReaderUnavailable));
  }
  // Reached after success and after a caught exception alike. The channel has room for one message
  // from each reading, so this send does not need to wait.
  done->try_send(boost::system::error_code{});
}

// Owning the shared_ptr keeps the stores alive until the refresh ends, since the functions below
// it take them by plain reference.
net::Awaitable<void> run_quota_refresh(std::shared_ptr<SubscriptionStores> stores, std::string platform) {
  try {
    (void)co_await refresh_platform_quotas(*stores, std::move(platform));
  } catch (const std::exception&) {
    // A background refresh has no one to report to.
  }
}

}  // namespace

void QuotaReaders::add(std::string platform, QuotaWindowsReader reader) {
  std::lock_guard lock(mutex_);
  // A second registration for the same platform replaces the first.
  readers_[std::move(platform)] = std::move(reader);
}

void QuotaReaders::add_official(OfficialQuotaReader reader) {
  std::lock_guard lock(mutex_);
  official_ = std::move(reader);
}

std::optional<QuotaWindowsReader> QuotaReaders::windows_reader(std::string_view platform) const {
  std::lock_guard lock(mutex_);
  auto found = readers_.find(platform);
  // An empty callable counts as no reader, so the caller never invokes one. The copy returned is
  // called after the mutex is released.
  if (found == readers_.end() || !found->second) return std::nullopt;
  return found->second;
}

std::optional<OfficialQuotaReader> QuotaReaders::official_reader() const {
  std::lock_guard lock(mutex_);
  if (!official_) return std::nullopt;
  return official_;
}

net::Awaitable<QuotaResult> refresh_platform_quotas(SubscriptionStores& stores, std::string platform) {
  {
    std::lock_guard lock(stores.routing->state_mutex);
    // Stamped before any work or check, so the refresh interval runs from the start of an attempt,
    // and a failed attempt also delays the next background one.
    stores.routing->state.lastQuotaRefresh[platform] = core::now_unix_secs();
  }
  if (std::ranges::find(kRoutingPlatforms, platform) == std::end(kRoutingPlatforms)) {
    co_return std::unexpected(std::string(msg::kQuotaPlatformUnsupported));
  }
  const json::object view = co_await subscription_accounts_snapshot(stores);
  std::vector<std::string> ids;
  if (const json::array* rows = core::as_array(view.if_contains("accounts"))) {
    for (const json::value& row : *rows) {
      const std::string id = core::json_str(row, "id");
      // Platform is derived from the account id, not read from the row, and signed-out accounts
      // are left out.
      if (account_platform(id) == platform && core::json_str(row, "status") == "connected") ids.push_back(id);
    }
  }
  if (ids.empty()) co_return std::unexpected(std::string(msg::kQuotaNoConnectedAccount));

  auto executor = co_await asio::this_coro::executor;
  // Sized up front and never resized, so concurrent readings can each write to their own slot
  // without a lock.
  auto results = std::make_shared<std::vector<QuotaResult>>(ids.size());
  auto done = std::make_shared<DoneChannel>(executor, ids.size());
  for (std::size_t index = 0; index < ids.size(); ++index) {
    // The readings borrow `stores` by reference. That holds only because this coroutine waits for
    // all of them before it returns.
    asio::co_spawn(executor, read_into(stores, platform, ids[index], results, index, done), asio::detached);
  }
  // Counts endings, whatever their order: with three accounts it resumes after the third message,
  // and only then are the results complete.
  for (std::size_t finished = 0; finished < ids.size(); ++finished) {
    co_await done->async_receive(asio::use_awaitable);
  }
  // The first failure in account order is returned, not the first in time. Snapshots from the
  // successful readings remain recorded.
  for (const QuotaResult& result : *results) {
    if (!result) co_return result;
  }
  co_return QuotaResult{};
}

// Chooses the reading by platform. The arguments are taken by value, so they live in this frame
// while the inner coroutines use them by reference.
net::Awaitable<QuotaResult> read_account_quota(SubscriptionStores& stores, std::string platform,
                                               std::string account_id) {
  if (platform == "chatgpt-official") co_return co_await read_official_quota(stores, account_id);
  if (platform == "chatgpt") co_return co_await read_chatgpt_quota(stores, account_id);
  if (is_window_platform(platform)) co_return co_await read_window_quota(stores, platform, account_id);
  co_return std::unexpected(std::string(msg::kQuotaReaderUnavailable));
}

bool start_background_quota_refresh(const std::shared_ptr<SubscriptionStores>& stores, const std::string& platform,
                                    const asio::any_io_executor& executor, std::uint64_t now) {
  // This platform is not refreshed in the background, whatever its strategy. "chatgpt-official" is
  // a different name and goes on to the checks below.
  if (platform == "chatgpt") return false;
  const Policy policy = stores->routing->policy_for(platform);
  if (std::ranges::find(kQuotaDrivenStrategies, policy.strategy) == std::end(kQuotaDrivenStrategies)) return false;
  {
    // Check and stamp share one lock, so of two callers at the same moment only one starts a
    // refresh.
    std::lock_guard lock(stores->routing->state_mutex);
    auto& last = stores->routing->state.lastQuotaRefresh;
    auto found = last.find(platform);
    // Adding to the old time avoids an unsigned subtraction that would wrap if `now` were earlier
    // than the stamp. Once exactly the interval has passed, a refresh may start.
    if (found != last.end() && now < found->second + kQuotaRefreshIntervalSecs) return false;
    last[platform] = now;
  }
  spawn_quota_refresh(stores, platform, executor);
  return true;
}

void spawn_quota_refresh(std::shared_ptr<SubscriptionStores> stores, std::string platform,
                         const asio::any_io_executor& executor) {
  // Detached: the caller gets no result, and what the refresh learns is seen only through the
  // routing state.
  asio::co_spawn(executor, run_quota_refresh(std::move(stores), std::move(platform)), asio::detached);
}

std::optional<QuotaWindow> lowest_window(const std::vector<QuotaWindow>& windows) {
  std::optional<QuotaWindow> lowest;
  for (const QuotaWindow& window : windows) {
    // The strict comparison keeps the earlier window on a tie: for 40, 15 and 15 the second is
    // returned. An empty list gives no value.
    if (!lowest || window.remaining_percent < lowest->remaining_percent) lowest = window;
  }
  return lowest;
}

// Accepts whole seconds as a number or digit string, or an RFC 3339 time. Anything else, including
// negative and fractional numbers, gives 0.
std::uint64_t timestamp_seconds(const json::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64()) return value.get_int64() >= 0 ? static_cast<std::uint64_t>(value.get_int64()) : 0;
  if (!value.is_string()) return 0;
  const std::string_view text = value.get_string();
  // Nineteen digits are at most 9999999999999999999, which still fits in 64 unsigned bits, so
  // stoull cannot throw here. Longer strings go on to the date parser.
  if (!text.empty() && text.size() <= 19 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::stoull(std::string(text));
  }
  const std::optional<std::int64_t> ms = traces::parse_rfc3339_ms(text);
  // Times before the first full second of 1970 become 0. Otherwise milliseconds are cut off, so
  // 1999 gives 1.
  if (!ms || *ms < 1000) return 0;
  return static_cast<std::uint64_t>(*ms / 1000);
}

}  // namespace qv::accounts
