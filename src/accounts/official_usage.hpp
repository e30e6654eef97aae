#pragma once

// Usage readings of official ChatGPT accounts: the ChatGPT backend's usage answer
// turned into quota details, and the official usage cache
// (official-chatgpt-usage-cache.json), which keeps the last reading of each
// account so that a connected account shows a recent quota without asking again.
// Cache operations touch a file and never fail towards their caller: a reading
// that cannot be kept only means it is not shown later. Call them off the
// network threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::accounts {

inline constexpr std::string_view kOfficialUsageCacheName = "official-chatgpt-usage-cache.json";

struct LowestWindow {
  double remaining_percent = 0;
  std::uint64_t resets_at = 0;
};

struct ChatgptUsage {
  boost::json::object details;  // {"source": "chatgpt-wham", "httpStatus": 200, ...}
  // The main limit's lowest window, only when every main window was complete.
  std::optional<LowestWindow> lowest;
};

ChatgptUsage parse_chatgpt_usage(const boost::json::value& answer);

std::filesystem::path official_usage_cache_path(const std::filesystem::path& data_root);
// {"version": 1, "accounts": {...}}; empty when the file is missing, a link or foreign.
boost::json::object read_official_usage_cache(const std::filesystem::path& data_root);

// Keeps the row's "quotaDetails" under its "id" and "accountKey"; an older
// reading never replaces a newer one of the same login.
void store_official_usage(const std::filesystem::path& data_root, const boost::json::object& row);
void remove_official_usage(const std::filesystem::path& data_root, std::string_view account_id);
// Adds the cached reading of a connected row whose login is unchanged, keeping
// only the windows that may still be shown at `now`.
void cached_official_usage(const std::filesystem::path& data_root, boost::json::object& row, std::uint64_t now);
void cached_official_usage(const std::filesystem::path& data_root, boost::json::object& row);

bool window_still_open(std::uint64_t now, std::uint64_t checked_at, const boost::json::value& window);

}  // namespace qv::accounts
