#pragma once

// The per-platform quota readers that the sign-in folder and the program hand to
// the subscription accounts at start-up. The accounts folder reads the quotas of
// ChatGPT OAuth accounts itself; every other platform's usage interface sits
// beside that platform's sign-in, above this folder, and is registered here once,
// before the gateway or any operation runs. A platform without a reader has no
// readable quota: its accounts answer "not available" and keep no reading.
//
// Registering a reader for "claude", "grok", "cursor" or "copilot":
//
//   net::Awaitable<accounts::QuotaWindows> read_claude_quota(accounts::SubscriptionStores& stores,
//                                                            std::string account_id);
//   stores.quota_readers->add("claude", read_claude_quota);
//
// The reader gives every usage window it found, or the failure message; the
// framework keeps the window with the lowest remaining percentage, and a reader
// that found none leaves the account with "no confirmable quota". A failure is
// only returned: the account's quota error and usage details stay untouched.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "net/awaitable.hpp"

namespace qv::accounts {

struct SubscriptionStores;

// One usage window of an account's plan.
struct QuotaWindow {
  double remaining_percent = 0;  // 0 to 100
  std::uint64_t resets_at = 0;   // whole Unix seconds; 0 when the answer gives none
};

using QuotaWindows = std::expected<std::vector<QuotaWindow>, std::string>;

// Reads one account's windows. The coroutine must not capture anything that it
// does not own: it outlives the call that created it.
using QuotaWindowsReader = std::function<net::Awaitable<QuotaWindows>(SubscriptionStores&, std::string account_id)>;

// Reads one official ChatGPT account: its account row with `quota`,
// `quotaError`, `quotaDetails`, `accountKey` and `quotaCached` as the accounts
// view shows them, or the failure message.
using OfficialQuotaReader =
    std::function<net::Awaitable<std::expected<boost::json::object, std::string>>(SubscriptionStores&,
                                                                                  std::string account_id)>;

class QuotaReaders {
 public:
  // For "claude", "grok", "cursor" or "copilot"; a later registration replaces an earlier one.
  void add(std::string platform, QuotaWindowsReader reader);
  // For "chatgpt-official".
  void add_official(OfficialQuotaReader reader);

  std::optional<QuotaWindowsReader> windows_reader(std::string_view platform) const;
  std::optional<OfficialQuotaReader> official_reader() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, QuotaWindowsReader, std::less<>> readers_;  // guarded by mutex_
  OfficialQuotaReader official_;                                    // guarded by mutex_
};

}  // namespace qv::accounts
