#pragma once

// The store of the ChatGPT accounts that the program signs in through its own
// OAuth flow: subscription-accounts.json in the data folder. The file is a
// credential document with a fixed field list, written in the declared key order
// (not the sorted order of the program's dynamic JSON) so that an unchanged store
// saves to identical bytes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::accounts {

// One ChatGPT OAuth account; times are whole Unix seconds.
struct Account {
  std::string id;
  std::string label;
  std::string subject;
  std::string email;
  std::string clientId;
  std::string access;
  std::string refresh;
  std::string idToken;
  std::vector<std::string> scopes;
  std::uint64_t expires = 0;
  std::uint64_t earliestRefreshAt = 0;
  bool needsLogin = false;
  std::string chatgptAccountId;

  bool operator==(const Account&) const = default;
};

struct LoginFailure {
  std::string id;
  std::string error;
  std::uint64_t at = 0;

  bool operator==(const LoginFailure&) const = default;
};

struct Vault {
  std::string hostId;
  std::vector<Account> accounts;
  std::optional<LoginFailure> lastLoginFailure;

  bool operator==(const Vault&) const = default;
};

inline constexpr std::string_view kVaultFileName = "subscription-accounts.json";

// "urn:uuid:" and a version-4 UUID in lowercase 8-4-4-4-12 form.
std::string new_host_id();
// The store of a data folder that has none yet: a fresh host identity, nothing else.
Vault new_vault();

// The detail of a failure is for diagnostics; the user sees the store's message.
std::expected<Vault, std::string> parse_vault(std::string_view content);
// Compact JSON in the declared key order; every account field is written out.
std::string serialize_vault(const Vault& vault);
// Replaces the store through the guarded write; the message is that write's.
std::expected<void, std::string> save_vault(const std::filesystem::path& path, const Vault& vault);

}  // namespace qv::accounts
