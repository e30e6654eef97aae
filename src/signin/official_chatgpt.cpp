/*
 * Builds the account row of the user's own ChatGPT login from its auth file and puts a quota on
 * it. The summary takes the quota from the usage cache, while the coroutine sends one request to
 * the usage endpoint and then settles the outcome against that cache. The coroutine reads the file
 * before and after the request and drops the result when the bytes differ. Its file work goes
 * through the blocking pool, so the disk does not hold up the executor.
 */
#include "signin/official_chatgpt.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "accounts/imported_accounts.hpp"
#include "accounts/official_login.hpp"
#include "accounts/subscription_stores.hpp"
#include "core/clock.hpp"
#include "core/cli_auth_folders.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "net/blocking_pool.hpp"
#include "platform/text.hpp"
#include "signin/messages.hpp"
#include "accounts/official_usage.hpp"

namespace qv::signin {

namespace json = boost::json;
using accounts::cached_official_usage;
using accounts::ChatgptUsage;
using accounts::parse_chatgpt_usage;
using accounts::remove_official_usage;
using accounts::store_official_usage;
using namespace std::chrono_literals;

namespace {

// Set as both the connect and the total timeout, so a slow connect uses up part of the same eight
// seconds.
constexpr auto kUsageLimit = 8s;

using FileBytes = std::optional<std::string>;

struct LoginRead {
  FileBytes bytes;     // none when the file does not exist
  json::value document;
};

std::expected<FileBytes, std::string> read_login_bytes(const OfficialAuthFile& file) {
  auto content = core::read_regular_file(file.auth_path, core::kCap64MiB);
  if (!content) return std::unexpected(content.error());
  return std::move(*content);
}

// A missing file is not an error: the document stays an empty object, which carries no access
// token, so official_chatgpt_account answers with the sign-in message. A file that is there but
// does not parse is an error.
std::expected<LoginRead, std::string> read_login(const OfficialAuthFile& file) {
  auto bytes = read_login_bytes(file);
  if (!bytes) return std::unexpected(bytes.error());
  LoginRead read{std::move(*bytes), json::object{}};
  if (read.bytes) {
    auto parsed = core::parse_json(*read.bytes);
    if (!parsed) return std::unexpected(std::string(msg::kOwnLoginUnreadable));
    read.document = std::move(*parsed);
  }
  return read;
}

// The stored-account row, except that the label falls back to the e-mail claim
// whenever the claim is a text, an empty one included.
json::object own_login_row(const json::value& document) {
  json::object row = accounts::official_account_summary(accounts::kOwnOfficialId, document);
  const json::value claims =
      accounts::jwt_claims(core::json_str(core::member_or_null(document, "tokens"), "id_token"));
  const auto name = core::as_string(core::member(claims, "name"));
  const auto email = core::as_string(core::member(claims, "email"));
  if ((!name || platform::is_blank(*name)) && email) row["label"] = *email;
  return row;
}

// Stands in until the body is parsed: a 503 leaves httpStatus 503 and no windows in the row.
json::object first_details(std::uint64_t checked_at, int status) {
  return json::object{{"source", "chatgpt-wham"}, {"checkedAt", checked_at}, {"httpStatus", status}, {"windows", json::array{}}};
}

struct UsageReading {
  std::optional<std::string> error;  // the row's "quotaError"
};

// Asks the usage endpoint and fills the row's "quotaDetails" and "quota".
net::Awaitable<UsageReading> read_usage(const OfficialAuthFile& file, const json::value& document, json::object& row) {
  net::HttpClient client(co_await boost::asio::this_coro::executor, file.http);
  net::HttpRequest request;
  request.url = file.usage_url;
  request.headers = {{"Authorization", "Bearer " + accounts::official_access_token(document)},
                     {"user-agent", std::string(kUsageUserAgent)}};
  if (std::string account = accounts::official_chatgpt_account_id(document); !account.empty())
    request.headers.emplace_back("ChatGPT-Account-Id", std::move(account));
  // Taken before the request goes out, so a slow answer does not make the quota look newer than it
  // is.
  const std::uint64_t asked_at = core::now_unix_secs();
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return UsageReading{msg::kOwnUsageNoAnswer};
  const int status = answer->status();
  // Set before the status checks because settle picks its cache action from this httpStatus, also
  // when the read failed.
  row["quotaDetails"] = first_details(asked_at, status);
  if (status == 401) co_return UsageReading{msg::kOwnUsageUnauthorised};
  if (status < 200 || status > 299)
    co_return UsageReading{fmt::format("{}{}{}", msg::kOwnUsageStatusHead, status, msg::kOwnUsageStatusTail)};
  auto body = co_await net::read_whole_body(*answer, kUsageAnswerCap);
  if (!body) co_return UsageReading{msg::kOwnUsageUnrecognised};
  auto parsed = core::parse_json(*body);
  if (!parsed) co_return UsageReading{msg::kOwnUsageUnrecognised};
  ChatgptUsage usage = parse_chatgpt_usage(*parsed);
  usage.details["checkedAt"] = asked_at;
  // These details replace the first ones whole, so the httpStatus that settle sees is then the one
  // parse_chatgpt_usage supplies.
  row["quotaDetails"] = std::move(usage.details);
  if (!usage.lowest) co_return UsageReading{msg::kOwnUsageIncomplete};
  row["quota"] = json::object{{"remainingPercent", usage.lowest->remaining_percent},
                              {"resetsAt", usage.lowest->resets_at},
                              {"checkedAt", asked_at}};
  co_return UsageReading{};
}

}  // namespace

// Copies what the request needs into one value, so the coroutine does not reach into the stores
// while it is suspended.
OfficialAuthFile load_official_chatgpt_account(const accounts::SubscriptionStores& stores) {
  net::HttpClientOptions http;
  http.connect_timeout = kUsageLimit;
  http.total_timeout = kUsageLimit;
  // Keeps the access token from being sent on to a redirect target; a 302 ends as a status error
  // in read_usage.
  http.follow_redirects = false;
  // A verification run talks to its local test service only.
  http.bypass_proxies = stores.official.test_endpoint;
  return OfficialAuthFile{stores.official.home / core::kCliAuthFileName, stores.official.usage_url,
                          stores.official.data_root, http};
}

std::expected<json::object, std::string> official_chatgpt_login_summary(const OfficialAuthFile& file) {
  auto read = read_login(file);
  if (!read) return std::unexpected(read.error());
  json::object row = own_login_row(read->document);
  cached_official_usage(file.data_root, row);
  return row;
}

// Takes the file by value so that the coroutine frame owns it: the blocking lambdas and read_usage
// refer to it across suspensions.
net::Awaitable<std::expected<json::object, std::string>> official_chatgpt_account(OfficialAuthFile file) {
  using Answer = std::expected<json::object, std::string>;
  // Each piece of work is named before it is awaited: a temporary inside a
  // co_await expression is not safe on this compiler.
  auto loading = net::await_blocking<std::expected<LoginRead, std::string>>([&file] { return read_login(file); });
  auto read = co_await std::move(loading);
  if (!read) co_return std::unexpected(read.error());
  json::object row = own_login_row(read->document);
  // Covers a missing file too. The cached quota goes, since no login is left for it to describe.
  if (accounts::official_access_token(read->document).empty()) {
    auto removing = net::await_blocking<bool>([&file] {
      remove_official_usage(file.data_root, accounts::kOwnOfficialId);
      return true;
    });
    co_await std::move(removing);
    row["quotaError"] = msg::kOwnLoginSignInFirst;
    co_return row;
  }

  const UsageReading reading = co_await read_usage(file, read->document, row);

  // Runs on the blocking pool while the coroutine waits, so its references to file and row stay
  // valid.
  auto settle = [&file, &row, before = read->bytes]() -> Answer {
    auto again = read_login_bytes(file);
    if (!again) return std::unexpected(again.error());
    // The quota may belong to the login that replaced this one.
    if (*again != before) return std::unexpected(std::string(msg::kOwnLoginChanged));
    // A 200 is stored, a 401 or 403 drops the cached quota, and the rest, such as a 500 or no
    // answer, falls back on the cache.
    const auto status = core::as_unsigned(core::member(row.if_contains("quotaDetails"), "httpStatus"));
    if (status && *status == 200) store_official_usage(file.data_root, row);
    else if (status && (*status == 401 || *status == 403)) remove_official_usage(file.data_root, accounts::kOwnOfficialId);
    else cached_official_usage(file.data_root, row);
    return row;
  };
  auto settling = net::await_blocking<Answer>(settle);
  auto settled = co_await std::move(settling);
  if (!settled) co_return settled;
  // Added after settle, so the message is not part of the row given to the cache.
  if (reading.error) (*settled)["quotaError"] = *reading.error;
  co_return settled;
}

}  // namespace qv::signin
