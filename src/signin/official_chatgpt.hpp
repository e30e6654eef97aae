#pragma once

// The user's own official ChatGPT login: the auth.json of the user's Codex home,
// shown as the account "official-chatgpt" and never stored or renewed here. Its
// quota comes straight from the ChatGPT backend's usage endpoint with the
// login's own access token.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <boost/json/object.hpp>

#include "net/awaitable.hpp"
#include "net/http_client.hpp"

namespace qv::accounts {
struct SubscriptionStores;
}

namespace qv::signin {

// Longest usage answer read; a byte more counts as an unrecognisable answer.
inline constexpr std::size_t kUsageAnswerCap = 1024 * 1024;

// What the two operations need, gathered while the core lock is held.
struct OfficialAuthFile {
  std::filesystem::path auth_path;
  std::string usage_url;  // "{origin}/backend-api/wham/usage"
  std::filesystem::path data_root;
  net::HttpClientOptions http;
};

OfficialAuthFile load_official_chatgpt_account(const accounts::SubscriptionStores& stores);

// The login's row with the cached quota; reads files only.
std::expected<boost::json::object, std::string> official_chatgpt_login_summary(const OfficialAuthFile& file);

// The login's row with a fresh quota or a "quotaError".
net::Awaitable<std::expected<boost::json::object, std::string>> official_chatgpt_account(OfficialAuthFile file);

}  // namespace qv::signin
