#pragma once

// Claude accounts: subscription logins made with Claude Code, each kept in a home
// folder of its own under claude-subscription-homes, so that the user's own Claude
// Code configuration is never touched. Here live the account store, locating
// Claude Code and preparing its environment, the credential file that Claude Code
// writes into a home, the token refresh and the removal of homes.
//
// The store and credential routines block on files: call them off the network
// threads. `refresh_claude_token` is the one coroutine; it holds the accounts lock
// across its token request, so the request has its own time limits.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "accounts/platform_records.hpp"
#include "accounts/subscription_stores.hpp"
#include "net/awaitable.hpp"
#include "platform/child_process.hpp"

namespace qv::signin {

inline constexpr std::string_view kClaudeAccountIdPrefix = "claude-subscription-";
inline constexpr std::string_view kClaudeHomePrefix = "claude-";
inline constexpr std::string_view kClaudeCredentialsFile = ".credentials.json";
// The public client id of Claude Code's OAuth application.
inline constexpr std::string_view kClaudeOAuthClientId = "0c4f528d-f09d-97b8-19fb-9632c2273c0c";
// A stored access token is used without a request while it stays valid this long.
inline constexpr std::uint64_t kClaudeExpiryMarginMs = 60'000;
inline constexpr std::uint64_t kClaudeDefaultLifetimeMs = 3'600'000;
inline constexpr std::size_t kClaudeCredentialsCap = 1'048'576;

// Claude Code on this machine. In isolated verification only the test command
// counts; otherwise "claude" in each PATH folder, then ~/.local/bin, then the
// fixed install places. The first existing regular file wins (links followed).
std::optional<std::filesystem::path> find_claude_executable(const accounts::ClaudePart& claude);

// Claude Code prepared to run in the account home `directory`: that home as its
// working folder and configuration folder, none of the variables that would send
// it elsewhere or make it act as a nested session, and, in isolated verification,
// no proxy. The caller adds the arguments, further variables and the streams.
platform::ChildSpec claude_child_env(const accounts::ClaudePart& claude, const std::filesystem::path& executable,
                                     std::string_view directory);

// 36 lowercase hexadecimal digits from 18 random bytes.
std::string random_flow_id();

// The home's .credentials.json as JSON; any JSON value is accepted.
std::expected<boost::json::value, std::string> read_claude_credentials(const std::filesystem::path& homes,
                                                                       std::string_view directory);

// The store's exact text: a compact array with each account's members in their
// fixed order (id, label, email, directory, signed_out).
std::string claude_accounts_text(const std::vector<accounts::ClaudeAccount>& accounts);
// Writes claude-subscription-accounts.json beside the homes folder.
std::expected<void, std::string> save_claude_accounts(const std::filesystem::path& homes,
                                                      const std::vector<accounts::ClaudeAccount>& accounts);

// Removes the folder `name` inside `base` with everything in it. A folder that
// has been replaced by a link, or is not a folder, is left alone, and no link
// inside it is followed; every failure is ignored.
void remove_file_at(const std::filesystem::path& base, std::string_view name);

// A valid access token of the account, renewed at the token endpoint first when
// it expires within a minute. A refusal (400 or 401) marks the account signed out.
net::Awaitable<std::expected<std::string, std::string>> refresh_claude_token(accounts::SubscriptionStores& stores,
                                                                             std::string account_id);

}  // namespace qv::signin
