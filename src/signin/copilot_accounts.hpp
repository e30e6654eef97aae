#pragma once

// GitHub Copilot accounts: GitHub logins with a Copilot plan, kept in
// copilot-accounts.json with the GitHub token of the device flow, the current
// short-lived Copilot token and the Copilot API address that GitHub assigned to
// the account. Here live the store, the GitHub form requests and the reading of
// GitHub and Copilot answers, the Copilot token exchange, the check of the
// returned API address, the editor identification headers and the usage reader.
//
// Every GitHub and Copilot answer is read under a 1 MiB cap that stops at the
// first byte over it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "accounts/platform_records.hpp"
#include "accounts/quota_readers.hpp"
#include "accounts/subscription_stores.hpp"
#include "net/awaitable.hpp"
#include "net/http_client.hpp"

namespace qv::signin {

inline constexpr std::string_view kCopilotAccountPrefix = "copilot-";
inline constexpr std::string_view kCopilotStoreName = "copilot-accounts.json";
inline constexpr std::size_t kCopilotAnswerCap = 1'048'576;
inline constexpr std::chrono::seconds kCopilotConnectLimit{10};
// The Copilot API's own host, and the domain under which GitHub assigns
// per-plan Copilot hosts ("api.individual.githubcopilot.com", ...).
inline constexpr std::string_view kCopilotDefaultHost = "api.githubcopilot.com";
inline constexpr std::string_view kCopilotServiceDomain = "githubcopilot.com";
// The device flow's public client id.
inline constexpr std::string_view kGithubDeviceClientId = "Mo2.d858p47t28roko29";

// What every GitHub and Copilot call needs, copied out of the platform state.
struct CopilotConfig {
  std::string github_api_base;
  std::string github_web_base;
  std::string copilot_api_base;  // used when a token answer names none
  net::HttpClientOptions http;
  bool isolated = false;
};

CopilotConfig copilot_config(const accounts::CopilotPart& copilot);

// editor-version, editor-plugin-version, copilot-integration-id, user-agent and
// x-github-api-version, in that order.
net::HttpHeaders copilot_editor_headers();

// The store's exact text: a compact array, each account's members in their fixed
// order; "[]" when empty.
std::string copilot_accounts_text(const std::vector<accounts::CopilotAccount>& accounts);
// Writes copilot-accounts.json in the data root through the guarded writer; blocks.
std::expected<void, std::string> save_copilot_accounts(const std::filesystem::path& data_root,
                                                       const std::vector<accounts::CopilotAccount>& accounts);

// Reads an answer whose head has arrived: a 2xx status and a JSON body of at most 1 MiB.
net::Awaitable<std::expected<boost::json::value, std::string>> read_copilot_response(net::HttpResponse& answer);

// POSTs the pairs as a form to <GitHub website>/<path> and reads the JSON answer.
net::Awaitable<std::expected<boost::json::value, std::string>> github_form_post(
    CopilotConfig config, std::string path, std::vector<std::pair<std::string, std::string>> pairs);

// Exchanges a GitHub token for a Copilot token answer.
net::Awaitable<std::expected<boost::json::value, std::string>> fetch_copilot_token(CopilotConfig config,
                                                                                   std::string github_token);

// The account's API base from a token answer ("endpoints"."api", else the
// default): https on the Copilot host or a host of its domain, in isolated
// verification http on 127.0.0.1; trailing "/" removed.
std::expected<std::string, std::string> check_copilot_endpoint(const CopilotConfig& config,
                                                               const boost::json::value& token_answer);

// The "premium_interactions" window of a /copilot_internal/user answer, when it
// gives a remaining percentage.
std::vector<accounts::QuotaWindow> copilot_usage_windows(const boost::json::value& answer);
net::Awaitable<accounts::QuotaWindows> read_copilot_quota(accounts::SubscriptionStores& stores,
                                                          std::string account_id);
void register_copilot_quota_reader(accounts::SubscriptionStores& stores);

}  // namespace qv::signin
