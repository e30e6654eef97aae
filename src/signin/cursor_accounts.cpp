/*
 * Hands out stored Cursor tokens, serializes the account list and makes the authenticated JSON
 * calls. For the model list and usage, an account id first goes through cursor_access_token, which
 * copies a live token out under the accounts lock; cursor_unary_call then posts with that copy,
 * and read_cursor_response turns a bad status, an oversized body or broken JSON into a message.
 * Sign-in uses the same config, expiry rule, response reader and store writer. Failures come back
 * as the error side of std::expected, so callers test each step before the next.
 */
#include "signin/cursor_accounts.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "accounts/imported_accounts.hpp"
#include "accounts/messages.hpp"
#include "accounts/platform_quotas.hpp"
#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/random_id.hpp"
#include "protocol/cursor_client.hpp"
#include "signin/messages.hpp"

namespace qv::signin {

namespace json = boost::json;

namespace {

using Answer = std::expected<json::value, std::string>;

constexpr std::string_view kAvailableModels = "aiserver.v1.AiService/AvailableModels";
constexpr std::string_view kCurrentPeriodUsage = "aiserver.v1.DashboardService/GetCurrentPeriodUsage";

// The JSON writer supplies both the quotes and the escapes, so a quote or backslash inside a label
// cannot break the hand-built store text.
std::string quoted(const std::string& value) { return core::write_json(json::value(json::string(value))); }

std::string status_message(int status) {
  return std::string(msg::kCursorStatusHead) + std::to_string(status) + msg::kCursorStatusTail;
}

// A missing or non-boolean member does not count as false, so a model that says nothing about
// supportsAgent stays in the list.
bool is_false(const json::value* value) { return value != nullptr && value->is_bool() && !value->get_bool(); }

}  // namespace

CursorConfig cursor_config(const accounts::CursorPart& cursor) {
  CursorConfig config{cursor.api_base, cursor.http, cursor.test_endpoint};
  // A zero timeout counts as unset and becomes the 10-second limit; any other value is kept. With
  // redirects off, a 302 reaches the caller as a status outside 200 to 299 instead of being
  // followed.
  if (config.http.connect_timeout.count() == 0) config.http.connect_timeout = kCursorConnectLimit;
  config.http.follow_redirects = false;
  return config;
}

std::string random_pkce_verifier() { return core::random_token(32); }

std::string cursor_accounts_text(const std::vector<accounts::CursorAccount>& accounts) {
  std::string out = "[";
  for (const accounts::CursorAccount& account : accounts) {
    // Only the opening bracket is there before the first account, so a length above 1 means an
    // element precedes this one and needs a comma.
    if (out.size() > 1) out += ',';
    out += R"({"id":)" + quoted(account.id) + R"(,"label":)" + quoted(account.label) + R"(,"email":)" +
           quoted(account.email) + R"(,"token":)" + quoted(account.token) + R"(,"expires":)" +
           std::to_string(account.expires) + R"(,"signed_out":)" + (account.signed_out ? "true" : "false") + "}";
  }
  return out + "]";
}

std::expected<void, std::string> save_cursor_accounts(const std::filesystem::path& store_path,
                                                      const std::vector<accounts::CursorAccount>& accounts) {
  return core::write_file_guarded(store_path, cursor_accounts_text(accounts));
}

std::expected<std::string, std::string> cursor_access_token(accounts::CursorPart& cursor, const std::string& account_id,
                                                            std::uint64_t now_ms) {
  // The lock covers lookup, expiry check and the copy of the token, and ends on return. Callers
  // can therefore suspend on a network call without holding it.
  std::lock_guard lock(cursor.mutex);
  auto found = std::ranges::find(cursor.accounts, account_id, &accounts::CursorAccount::id);
  if (found == cursor.accounts.end()) return std::unexpected(std::string(accounts::msg::kCursorMissing));
  // Expired from the expiry millisecond on.
  if (found->signed_out || now_ms >= found->expires) return std::unexpected(std::string(msg::kCursorSignInExpired));
  return found->token;
}

std::uint64_t cursor_token_expiry(std::string_view token, std::uint64_t now_ms) {
  const auto exp = core::as_unsigned(core::member(accounts::jwt_claims(token), "exp"));
  if (!exp) return now_ms + kCursorFallbackLifetimeMs;
  // Largest number of seconds that still fits in 64 bits after the multiplication by 1000. An exp
  // of 1700000000 gives 1700000000000; one above the limit saturates to the maximum instead of
  // wrapping round to an early expiry.
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max() / 1000;
  return *exp > kLargest ? std::numeric_limits<std::uint64_t>::max() : *exp * 1000;
}

// Takes the response by reference, so the caller must keep it alive until this coroutine ends. The
// status is checked first, so the body of an error answer is not read here.
net::Awaitable<Answer> read_cursor_response(net::HttpResponse& answer) {
  const int status = answer.status();
  if (status < 200 || status > 299) co_return std::unexpected(status_message(status));
  auto body = co_await net::read_whole_body(answer, kCursorAnswerCap);
  if (!body) {
    if (body.error().kind == net::HttpErrorKind::too_large) {
      co_return std::unexpected(std::string(msg::kCursorAnswerTooLarge));
    }
    co_return std::unexpected(std::string(msg::kCursorAnswerBroken));
  }
  auto parsed = core::parse_json(*body);
  if (!parsed) co_return std::unexpected(std::string(msg::kCursorAnswerInvalid));
  co_return std::move(*parsed);
}

// The parameters are taken by value because callers build the awaitable from temporaries and await
// it in a later statement; references would dangle by then.
net::Awaitable<Answer> cursor_unary_call(CursorConfig config, std::string method_path, std::string token,
                                         json::value body) {
  net::HttpClient client(co_await boost::asio::this_coro::executor, config.http);
  net::HttpRequest request;
  request.method = "POST";
  request.url = config.api_base + "/" + method_path;
  request.headers = {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
  for (auto& header : protocol::cursor_client_headers()) request.headers.push_back(std::move(header));
  request.body = core::write_json(body);
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::unexpected(std::string(msg::kCursorUnreachable));
  // Awaited here rather than handed back, so that the client and the response in this frame
  // outlive the reading of the body.
  co_return co_await read_cursor_response(*answer);
}

net::Awaitable<Answer> cursor_available_models(accounts::SubscriptionStores& stores, std::string account_id) {
  auto token = cursor_access_token(stores.cursor, account_id, core::now_unix_ms());
  if (!token) co_return std::unexpected(token.error());
  auto call = cursor_unary_call(cursor_config(stores.cursor), std::string(kAvailableModels), *token,
                                json::object{{"useModelParameters", true}, {"doNotUseMarkdown", true}});
  co_return co_await std::move(call);
}

json::array cursor_model_list(const json::array& models) {
  json::array entries;
  for (const json::value& model : models) {
    // The three exclusion flags must be true to drop a model, while supportsAgent must be
    // explicitly false; absent flags therefore keep it.
    if (core::is_true(core::member(model, "isHidden")) || core::is_true(core::member(model, "isChatOnly")) ||
        core::is_true(core::member(model, "onlySupportsCmdK")) || is_false(core::member(model, "supportsAgent"))) {
      continue;
    }
    const auto name = core::as_string(core::member(model, "name"));
    if (!name) continue;
    const auto display = core::as_string(core::member(model, "clientDisplayName"));
    // The model named "default" is listed under the id "auto". Without a clientDisplayName the
    // unmapped name is shown, so that entry would read "default" to the user.
    entries.push_back(json::object{{"id", *name == "default" ? std::string_view("auto") : *name},
                                   {"object", "model"},
                                   {"owned_by", "cursor"},
                                   {"display_name", display ? *display : *name}});
  }
  return entries;
}

std::expected<json::object, std::string> cursor_model_list_answer(const json::value& answer) {
  const json::array* models = core::as_array(core::member(answer, "models"));
  if (models == nullptr) return std::unexpected(std::string(msg::kCursorModelCatalogInvalid));
  return json::object{{"object", "list"}, {"data", cursor_model_list(*models)}};
}

std::vector<accounts::QuotaWindow> cursor_usage_windows(const json::value& answer) {
  const json::value& plan = core::member_or_null(answer, "planUsage");
  const auto used = core::as_number(core::member(plan, "totalPercentUsed"));
  // No usable percentage gives an empty window list, which is a success and not an error.
  if (!used) return {};
  const std::uint64_t reset_ms = accounts::timestamp_seconds(core::member_or_null(answer, "billingCycleEnd"));
  // Turns the used share into the remaining one and milliseconds into seconds: 37.5 used with a
  // cycle end of 1700000000000 gives 62.5 and 1700000000.
  return {{100.0 - *used, reset_ms / 1000}};
}

net::Awaitable<accounts::QuotaWindows> read_cursor_quota(accounts::SubscriptionStores& stores, std::string account_id) {
  auto token = cursor_access_token(stores.cursor, account_id, core::now_unix_ms());
  if (!token) co_return std::unexpected(token.error());
  CursorConfig config = cursor_config(stores.cursor);
  // Set on this call's own copy of the config, so the usage limit does not affect other Cursor
  // calls.
  config.http.total_timeout = accounts::kUsageRequestLimit;
  auto call = cursor_unary_call(std::move(config), std::string(kCurrentPeriodUsage), *token, json::object{});
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(answer.error());
  co_return cursor_usage_windows(*answer);
}

void register_cursor_quota_reader(accounts::SubscriptionStores& stores) {
  stores.quota_readers->add("cursor", read_cursor_quota);
}

}  // namespace qv::signin
