#pragma once

// Grok accounts: subscription logins made with the official Grok Build client,
// each in a home folder of its own inside grok-accounts, where Grok Build keeps
// the login itself (its auth.json). The program keeps only a small registration
// per account and lets Grok Build renew an expiring login in a leased temporary
// home, so that the account's own file is replaced only by a verified renewal.
// Here live the registration store, the reading of Grok Build's login file,
// locating Grok Build, the environment of its child processes, the renewal and
// the client identity headers that upstream requests carry.
//
// The plain routines block on files and child processes: call them off the
// network threads. The coroutines hand that work to the blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "accounts/platform_records.hpp"
#include "accounts/subscription_stores.hpp"
#include "net/awaitable.hpp"
#include "net/http_client.hpp"
#include "platform/child_process.hpp"

namespace qv::signin {

inline constexpr std::string_view kGrokIdPrefix = "grok-";
inline constexpr std::string_view kGrokLoginFile = "auth.json";
inline constexpr std::uint64_t kGrokLoginCap = 1'048'576;
// A key is used without renewal while its expiry lies more than this far ahead.
inline constexpr std::uint64_t kGrokRenewalMarginSecs = 300;
inline constexpr std::chrono::milliseconds kGrokRenewalLimit{30'000};
inline constexpr std::chrono::milliseconds kGrokVersionLimit{5'000};
// With a test command, QEL_VASK_CLI_TEST_TIMEOUT_MS may shorten or lengthen the
// renewal's limit within these bounds.
inline constexpr std::int64_t kGrokTestLimitMinMs = 50;
inline constexpr std::int64_t kGrokTestLimitMaxMs = 30'000;

// Grok Build on this machine: the test command when one is set (and it is a
// regular file), else ~/.grok/bin/grok, else the first "grok" on PATH whose
// resolved path lies inside a ".grok" folder; a "grok" elsewhere does not count.
std::optional<std::filesystem::path> find_grok_binary(const accounts::GrokPart& grok);

// Grok Build prepared to run with `home` as its home, in the Grok folder, with
// empty input and without the variables that would hand it another login. With
// a test command the proxy variables are removed too. The caller adds the
// arguments and the output streams.
platform::ChildSpec grok_child_env(const accounts::GrokPart& grok, const std::filesystem::path& executable,
                                   const std::filesystem::path& home);
platform::ChildSpec grok_child_env(const std::filesystem::path& grok_folder, bool has_test_command,
                                   const std::filesystem::path& executable, const std::filesystem::path& home);

// The login entry of a login document: the first member value, in ascending
// order of the member names, that is an object with a non-empty text "key".
std::optional<boost::json::object> grok_login_entry(const boost::json::value& document);

// The login entry of the account `id`'s home auth.json, or why it cannot be used.
std::expected<boost::json::object, std::string> read_grok_auth(const std::filesystem::path& grok_folder,
                                                               std::string_view id);

// accounts.json's exact text: a compact array with each registration's members
// in their fixed order (id, label, email).
std::string grok_registrations_text(const std::vector<accounts::Registration>& registrations);
std::expected<void, std::string> save_grok_registrations(const std::filesystem::path& grok_folder,
                                                         const std::vector<accounts::Registration>& registrations);

// The renewal's limit: 30 s, or with a test command QEL_VASK_CLI_TEST_TIMEOUT_MS
// when it is an integer from 50 to 30,000.
std::chrono::milliseconds grok_renewal_limit(bool has_test_command);

// What a renewal works with, copied out of the Grok part so that the blocking
// work touches no shared state.
struct GrokRenewal {
  std::filesystem::path grok_folder;
  std::string id;
  std::optional<std::filesystem::path> executable;  // none when Grok Build is not found
  std::optional<std::filesystem::path> test_command;
  std::chrono::milliseconds limit = kGrokRenewalLimit;
};

// The account's key, renewed through "grok models" first when it expires within
// kGrokRenewalMarginSecs of `now_secs`. The account's auth.json changes only after
// Grok Build exited with 0 and returned a usable login of the same e-mail, and
// only while the file still holds what was copied.
std::expected<std::string, std::string> renew_grok_login(const GrokRenewal& renewal, std::uint64_t now_secs);

// The same under the Grok part's refresh lock, which it holds to the end, so
// renewals run one at a time.
net::Awaitable<std::expected<std::string, std::string>> refresh_grok_login(accounts::SubscriptionStores& stores,
                                                                           std::string account_id);

// The first run of ASCII digits and "." in `output` that is shorter than 30 bytes
// and holds exactly three non-empty dot-separated groups of digits.
std::optional<std::string> grok_version_from_output(std::string_view output);

// The five identity headers of Grok Build, given its version; the user agent
// names the system and processor this program really runs on.
net::HttpHeaders grok_headers_for_version(const std::string& version);

// The identity headers, with the version read once per process through
// "grok version" (5 s) under the Grok part's version lock.
net::Awaitable<std::expected<net::HttpHeaders, std::string>> grok_client_headers(accounts::SubscriptionStores& stores);

}  // namespace qv::signin
