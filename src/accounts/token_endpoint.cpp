/*
 * Talks to the OAuth token endpoint and passes on the use of a rate-limit reset credit. A token
 * request is form-encoded, posted, read under a size cap and then turned into either the JSON
 * answer or a message for the user, so callers never handle raw status codes. The reset credit
 * takes another road: its argument is checked here and the call itself goes through the sign-in
 * routines held in the stores.
 */
#include "accounts/token_endpoint.hpp"

#include <array>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "accounts/messages.hpp"
#include "accounts/subscription_stores.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"

namespace qv::accounts {
namespace json = boost::json;

namespace {

constexpr std::string_view kTokenPath = "/api/accounts/oauth/token";
constexpr std::string_view kConsumeMethod = "account/rateLimitResetCredit/consume";
constexpr std::size_t kIdempotencyKeyLength = 36;

// Codes that put the sign-in prefix before the message. The comparison is exact, including case.
constexpr std::array<std::string_view, 5> kSignInAgainCodes{"invalid_grant", "invalid_client",
                                                            "invalid_refresh_token", "refresh_token_expired",
                                                            "token_expired"};

// Accepts both shapes of an error body: {"error":"invalid_grant"} and
// {"error":{"code":"token_expired"}}. Otherwise the code is empty, and failure_message falls back
// to the status.
std::string error_code_of(const json::value& body) {
  const json::value* error = core::member(body, "error");
  if (auto text = core::as_string(error)) return std::string(*text);
  if (auto code = core::as_string(core::member(error, "code"))) return std::string(*code);
  return {};
}

// A known code wins over the status: 400 with "invalid_grant" gives the sign-in prefix plus the
// code, while 503 without a code gives the general text around "503".
std::string failure_message(int status, const std::string& code) {
  for (std::string_view known : kSignInAgainCodes) {
    if (code == known) return std::string(msg::kSignInAgainPrefix) + code;
  }
  if (code == "access_denied") return msg::kAccessDenied;
  if (code == "invalid_scope") return msg::kInvalidScope;
  return std::string(msg::kAuthFailedBefore) + std::to_string(status) + msg::kAuthFailedAfter;
}

// Checks length and alphabet only: 36 characters, each a hex digit in either case or a hyphen.
bool is_idempotency_key(std::string_view key) {
  if (key.size() != kIdempotencyKeyLength) return false;
  for (char c : key) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

}  // namespace

// Parsing comes before the status check, so a body that is not JSON fails even with status 200,
// and a gateway's HTML page with 502 gives the invalid-data message naming 502.
std::expected<json::value, std::string> token_answer_value(int status, std::string_view body) {
  auto parsed = core::parse_json(body);
  if (!parsed) {
    return std::unexpected(std::string(msg::kAuthInvalidDataBefore) + std::to_string(status) +
                           msg::kAuthInvalidDataAfter);
  }
  if (status >= 200 && status <= 299) return std::move(*parsed);
  return std::unexpected(failure_message(status, error_code_of(*parsed)));
}

// Handles successful answers as well as errors, in spite of its name: it collects the body and
// leaves the verdict to token_answer_value.
net::Awaitable<std::expected<json::value, std::string>> token_endpoint_error(net::HttpResponse& response) {
  std::string body;
  for (;;) {
    auto piece = co_await response.read_chunk();
    if (!piece) co_return std::unexpected(std::string(msg::kAuthAnswerBroken));
    // An empty piece marks the end of the body.
    if (piece->empty()) break;
    // Tested before appending, so the buffer never grows past kTokenAnswerCap; a body of exactly
    // that size is still accepted.
    if (body.size() + piece->size() > kTokenAnswerCap) {
      response.cancel();
      co_return std::unexpected(std::string(msg::kAuthAnswerTooLarge));
    }
    body += *piece;
  }
  co_return token_answer_value(response.status(), body);
}

// Everything outside the unreserved characters is percent-encoded, so a "+" or "&" inside a token
// cannot be misread: the pair scope and "a b" becomes "scope=a%20b".
std::string encode_form(const FormPairs& pairs) {
  std::string body;
  for (const auto& [name, value] : pairs) {
    if (!body.empty()) body += '&';
    body += boost::urls::encode(name, boost::urls::unreserved_chars);
    body += '=';
    body += boost::urls::encode(value, boost::urls::unreserved_chars);
  }
  return body;
}

// Takes both arguments by reference, so the caller must keep them alive until the awaited result
// arrives.
net::Awaitable<std::expected<json::value, std::string>> request_token_endpoint(SubscriptionStores& stores,
                                                                              const FormPairs& pairs) {
  net::HttpClient client(co_await boost::asio::this_coro::executor, stores.http);
  net::HttpRequest request;
  request.method = "POST";
  request.url = stores.auth_base + std::string(kTokenPath);
  // Only these headers: the form carries the refresh token, and nothing of the
  // request is ever logged.
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
  request.body = encode_form(pairs);
  auto response = co_await client.send(std::move(request));
  // Only transport failures end here, with a timeout told apart from the rest; an HTTP error
  // status still has a body to read.
  if (!response) {
    if (response.error().kind == net::HttpErrorKind::timed_out) {
      co_return std::unexpected(std::string(msg::kAuthTimedOut));
    }
    co_return std::unexpected(std::string(msg::kAuthUnreachable));
  }
  // Awaited here rather than handed back, because the client and the response live in this
  // coroutine's frame and must outlast the reading.
  co_return co_await token_endpoint_error(*response);
}

std::expected<void, std::string> check_reset_credit_request(const json::value& argument) {
  if (core::json_str(argument, "creditId").empty() || !is_idempotency_key(core::json_str(argument, "idempotencyKey"))) {
    return std::unexpected(std::string(msg::kResetCreditNotChosen));
  }
  return {};
}

net::Awaitable<std::expected<json::value, std::string>> consume_reset_credit(SubscriptionStores& stores,
                                                                            const json::value& argument) {
  // Checked again before anything is sent, so a caller that skipped the check cannot spend a
  // credit without a usable idempotency key.
  if (auto checked = check_reset_credit_request(argument); !checked) co_return std::unexpected(checked.error());
  json::object params{{"creditId", core::json_str(argument, "creditId")},
                      {"idempotencyKey", core::json_str(argument, "idempotencyKey")},
                      {"__vaskAccountKey", core::json_str(argument, "accountKey")}};
  const std::string account_id = core::json_str(argument, "accountId");
  const std::string method(kConsumeMethod);
  // The work is done by whichever routines the program has installed in `signins`; the default
  // ones report the platform as unavailable.
  co_return co_await stores.signins->consume_official_reset_credit(stores, account_id, method, std::move(params));
}

}  // namespace qv::accounts
