#pragma once

// Cursor accounts: Cursor subscription logins kept in cursor-accounts.json, each
// with its access token (a JSON Web Token) and the token's expiry. There is no
// refresh: a login lives until its expiry and is then signed in again. Here live
// the store, the token hand-out, the one Connect unary call to the Cursor API and
// the reading of its answers, the account's model list and its usage.
//
// Every Cursor answer is read under an 8 MiB cap that stops at the first byte
// over it, so a runaway answer never sits whole in memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "accounts/platform_records.hpp"
#include "accounts/quota_readers.hpp"
#include "accounts/subscription_stores.hpp"
#include "net/awaitable.hpp"
#include "net/http_client.hpp"

namespace qv::signin {

inline constexpr std::string_view kCursorAccountPrefix = "cursor-";
// Where the agent service of the account is to be reached.
inline constexpr std::string_view kCursorServerConfig = "aiserver.v1.ServerConfigService/GetServerConfig";
inline constexpr std::size_t kCursorAnswerCap = 8'388'608;
// Longest wait for a connection to the Cursor services.
inline constexpr std::chrono::seconds kCursorConnectLimit{10};
// A token whose expiry cannot be read is trusted this long after the sign-in.
inline constexpr std::uint64_t kCursorFallbackLifetimeMs = 2'592'000'000;

// What every Cursor call needs, copied out of the platform state.
struct CursorConfig {
  std::string api_base;  // the Cursor API's origin, without a trailing "/"
  net::HttpClientOptions http;
  bool isolated = false;
};

CursorConfig cursor_config(const accounts::CursorPart& cursor);

// 43 Base64url characters from 32 random bytes.
std::string random_pkce_verifier();

// The store's exact text: a compact array, each account's members in their fixed
// order (id, label, email, token, expires, signed_out); "[]" when empty.
std::string cursor_accounts_text(const std::vector<accounts::CursorAccount>& accounts);
// Writes the store through the guarded writer; blocks on the file.
std::expected<void, std::string> save_cursor_accounts(const std::filesystem::path& store_path,
                                                      const std::vector<accounts::CursorAccount>& accounts);

// The account's token while `now_ms` lies before its expiry.
std::expected<std::string, std::string> cursor_access_token(accounts::CursorPart& cursor, const std::string& account_id,
                                                            std::uint64_t now_ms);

// The token's expiry in Unix milliseconds: its unverified "exp" claim × 1000, or
// `now_ms` + 30 days when that cannot be read. Only a guess of when to sign in again.
std::uint64_t cursor_token_expiry(std::string_view token, std::uint64_t now_ms);

// Reads an answer whose head has arrived: a 2xx status and a JSON body of at most 8 MiB.
net::Awaitable<std::expected<boost::json::value, std::string>> read_cursor_response(net::HttpResponse& answer);

// POSTs `body` to <API base>/<method path> as the bearer of `token`.
net::Awaitable<std::expected<boost::json::value, std::string>> cursor_unary_call(CursorConfig config,
                                                                                 std::string method_path,
                                                                                 std::string token,
                                                                                 boost::json::value body);

// The AvailableModels answer of the account.
net::Awaitable<std::expected<boost::json::value, std::string>> cursor_available_models(
    accounts::SubscriptionStores& stores, std::string account_id);

// The gateway's model entries for the elements of an AvailableModels "models"
// array, in answer order; hidden, chat-only, Cmd-K-only and non-agent models left out.
boost::json::array cursor_model_list(const boost::json::array& models);
// {"object": "list", "data": entries} for a whole AvailableModels answer, or
// "Cursor 模型目录无效" when it has no "models" array.
std::expected<boost::json::object, std::string> cursor_model_list_answer(const boost::json::value& answer);

// One window from `planUsage`.`totalPercentUsed`, reset at `billingCycleEnd` (milliseconds).
std::vector<accounts::QuotaWindow> cursor_usage_windows(const boost::json::value& answer);
net::Awaitable<accounts::QuotaWindows> read_cursor_quota(accounts::SubscriptionStores& stores, std::string account_id);
void register_cursor_quota_reader(accounts::SubscriptionStores& stores);

}  // namespace qv::signin
