/*
 * Turns the usage answer into a list of quota windows plus the tightest main window, and keeps the
 * last reading of each account in a JSON file. Storing and removing follow the same path: take the
 * process-wide mutex, read the whole document, change one entry, write it all back. Reading for
 * display goes the other way and attaches a stored entry to a row only if the login key matches
 * and at least one window is still open. The plain read function takes no lock itself, because the
 * functions that change or show the cache call it while holding the mutex.
 */
#include "accounts/official_usage.hpp"

#include <sys/stat.h>

#include <cmath>
#include <mutex>

#include <boost/json/array.hpp>

#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"

namespace qv::accounts {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// How long a window without a reset time stays showable, counted from the moment of its reading.
constexpr std::uint64_t kOpenWithoutResetSecs = 300;
// Only these keys reach the cache file. Others, such as `ordinaryUsageAllowed`, are dropped when a
// reading is stored.
constexpr std::string_view kStoredDetailKeys[] = {"source",   "checkedAt", "httpStatus",
                                                  "planType", "windows",   "availableResetCredits"};

// Every read-modify-write of the cache file, across all tasks of the process.
std::mutex& cache_mutex() {
  // The mutex is not recursive, so a function that holds it must not call another one that locks
  // it.
  static std::mutex mutex;
  return mutex;
}

std::optional<double> valid_percent(const json::value* value) {
  auto number = core::as_number(value);
  // Out-of-range numbers are rejected, not clamped: 101 gives no value, while 0 and 100 are both
  // accepted.
  if (!number || !std::isfinite(*number) || *number < 0 || *number > 100) return std::nullopt;
  return number;
}

json::value bool_or_null(const json::value* value) {
  return value != nullptr && value->is_bool() ? json::value(value->get_bool()) : json::value(nullptr);
}

json::value unsigned_or_null(const json::value* value) {
  auto number = core::as_unsigned(value);
  return number ? json::value(*number) : json::value(nullptr);
}

// Gathers the results of several parse_usage_window calls. `lowest` and `incomplete` are changed
// only by the main limit.
struct Collected {
  json::array windows;
  std::optional<LowestWindow> lowest;
  bool incomplete = false;
};

// Appends one entry for each window object found under `limit`. An absent window is skipped and
// does not count as incomplete, but a window with bad numbers is still listed, with nulls in their
// place.
void parse_usage_window(Collected& collected, const json::value* limit, const json::value& limit_id,
                        const json::value& model_slug, bool main_limit) {
  for (std::string_view name : {"primary_window", "secondary_window"}) {
    const json::object* window = core::as_object(core::member(limit, name));
    if (window == nullptr) continue;
    const auto used = valid_percent(window->if_contains("used_percent"));
    const auto resets = core::as_unsigned(window->if_contains("reset_at"));
    collected.windows.emplace_back(json::object{
        {"limitId", limit_id},
        {"normalModelSlug", model_slug},
        {"window", name},
        {"usedPercent", used ? json::value(*used) : json::value(nullptr)},
        {"remainingPercent", used ? json::value(100 - *used) : json::value(nullptr)},
        {"resetsAt", resets ? json::value(*resets) : json::value(nullptr)},
        {"windowSeconds", unsigned_or_null(window->if_contains("limit_window_seconds"))},
        {"allowed", bool_or_null(core::member(limit, "allowed"))},
        {"limitReached", bool_or_null(core::member(limit, "limit_reached"))},
    });
    // Additional limits are listed for display but have no say in the lowest window.
    if (!main_limit) continue;
    // One unreadable main window could be the tightest, so a minimum over the others cannot be
    // relied on.
    if (!used || !resets) {
      collected.incomplete = true;
      continue;
    }
    // With 70 and 95 percent used, 30 and then 5 remain, so the second window is taken. On a tie
    // the first one stays.
    const double remaining = 100 - *used;
    if (!collected.lowest || remaining < collected.lowest->remaining_percent)
      collected.lowest = LowestWindow{remaining, *resets};
  }
}

// lstat examines the path itself, where stat would follow the link and describe its target. A
// missing file gives false.
bool is_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

json::object empty_cache() { return json::object{{"version", 1}, {"accounts", json::object{}}}; }

// The write result is dropped on purpose: a failed write costs only the cached reading.
void write_cache(const fs::path& data_root, const json::object& document) {
  (void)core::write_file_guarded(official_usage_cache_path(data_root), core::write_json(document));
}

}  // namespace

ChatgptUsage parse_chatgpt_usage(const json::value& answer) {
  Collected collected;
  parse_usage_window(collected, core::member(answer, "rate_limit"), "codex", nullptr, true);
  if (const json::array* additional = core::as_array(core::member(answer, "additional_rate_limits"))) {
    for (const json::value& limit : *additional) {
      const auto name = core::as_string(core::member(limit, "limit_name"));
      const auto slug = core::as_string(core::member(limit, "normal_model_slug"));
      parse_usage_window(collected, core::member(limit, "rate_limit"), json::value(name.value_or("")),
                         slug ? json::value(*slug) : json::value(nullptr), false);
    }
  }
  const auto plan = core::as_string(core::member(answer, "plan_type"));
  ChatgptUsage usage;
  usage.details = json::object{
      {"source", "chatgpt-wham"},
      {"httpStatus", 200},
      {"planType", plan ? json::value(*plan) : json::value(nullptr)},
      {"ordinaryUsageAllowed", bool_or_null(core::member(core::member(answer, "rate_limit"), "allowed"))},
      {"availableResetCredits",
       unsigned_or_null(core::member(core::member(answer, "rate_limit_reset_credits"), "available_count"))},
      {"windows", std::move(collected.windows)},
  };
  // `lowest` stays empty if a main window was incomplete or if there was none at all, and the
  // caller has to handle both. The details are filled either way.
  if (!collected.incomplete) usage.lowest = collected.lowest;
  return usage;
}

fs::path official_usage_cache_path(const fs::path& data_root) { return data_root / kOfficialUsageCacheName; }

json::object read_official_usage_cache(const fs::path& data_root) {
  const fs::path path = official_usage_cache_path(data_root);
  if (is_link(path)) return empty_cache();
  auto content = core::read_regular_file(path, core::kCap64MiB);
  if (!content || !*content) return empty_cache();
  auto parsed = core::parse_json(**content);
  if (!parsed || !parsed->is_object()) return empty_cache();
  const auto version = core::as_unsigned(core::member(*parsed, "version"));
  // Past this check `accounts` is known to be an object, which the callers rely on when they call
  // as_object() on it directly.
  if (!version || *version != 1 || !core::as_object(core::member(*parsed, "accounts"))) return empty_cache();
  return std::move(parsed->get_object());
}

void store_official_usage(const fs::path& data_root, const json::object& row) {
  std::lock_guard lock(cache_mutex());
  if (is_link(official_usage_cache_path(data_root))) return;
  const std::string id = core::json_str(row, "id");
  const std::string key = core::json_str(row, "accountKey");
  // The hash of two NULs is the key official_account_key gives when account id, `sub` and `email`
  // are all empty. Such a key identifies nobody, and unrelated logins would share it.
  if (id.empty() || key.empty() || key == core::sha256_hex(std::string(2, '\0'))) return;
  const json::value* details = row.if_contains("quotaDetails");
  json::object document = read_official_usage_cache(data_root);
  json::object& accounts = document["accounts"].as_object();
  if (const json::value* existing = accounts.if_contains(id)) {
    const auto stored_checked = core::as_unsigned(core::member(core::member(existing, "quotaDetails"), "checkedAt"));
    const std::uint64_t new_checked = core::as_unsigned(core::member(details, "checkedAt")).value_or(0);
    // Only a strictly newer stored reading of the same login blocks the write. With 200 stored, a
    // reading from 150 is ignored and one from 200 replaces it. A different key replaces the entry
    // whatever its time.
    if (core::json_str(*existing, "accountKey") == key && stored_checked && *stored_checked > new_checked) return;
  }
  json::object kept;
  for (std::string_view name : kStoredDetailKeys) {
    if (const json::value* value = core::member(details, name)) kept[name] = *value;
  }
  accounts[id] = json::object{{"accountKey", key}, {"quotaDetails", std::move(kept)}};
  write_cache(data_root, document);
}

void remove_official_usage(const fs::path& data_root, std::string_view account_id) {
  std::lock_guard lock(cache_mutex());
  json::object document = read_official_usage_cache(data_root);
  // Nothing was erased, so the file is left untouched.
  if (document["accounts"].as_object().erase(account_id) == 0) return;
  write_cache(data_root, document);
}

bool window_still_open(std::uint64_t now, std::uint64_t checked_at, const json::value& window) {
  if (!valid_percent(core::member(window, "remainingPercent"))) return false;
  // A known reset time decides alone, however old the reading is. At the exact second of the reset
  // the window is already closed.
  if (auto resets = core::as_unsigned(core::member(window, "resetsAt"))) return now < *resets;
  // The comparison keeps the unsigned subtraction from wrapping if the clock went back. Checked at
  // 1000, a window is open at 1299 (age 299) and closed at 1300.
  const std::uint64_t age = now > checked_at ? now - checked_at : 0;
  return age < kOpenWithoutResetSecs;
}

void cached_official_usage(const fs::path& data_root, json::object& row, std::uint64_t now) {
  if (core::json_str(row, "status") != "connected") return;
  std::lock_guard lock(cache_mutex());
  const json::object document = read_official_usage_cache(data_root);
  const json::value* entry = core::member(document.at("accounts"), core::json_str(row, "id"));
  const std::string key = core::json_str(row, "accountKey");
  // A changed key means that another login now sits under the same id, and its quota must not be
  // shown here.
  if (entry == nullptr || key.empty() || core::json_str(*entry, "accountKey") != key) return;
  const json::object* stored = core::as_object(core::member(entry, "quotaDetails"));
  if (stored == nullptr) return;
  json::object details = *stored;
  const std::uint64_t checked = core::as_unsigned(details.if_contains("checkedAt")).value_or(0);
  const json::array* windows = core::as_array(details.if_contains("windows"));
  // A reading without a time, or with one in the future, cannot be aged, so the row stays as it
  // was.
  if (checked < 1 || checked > now || windows == nullptr || windows->empty()) return;
  json::array open;
  for (const json::value& window : *windows) {
    if (window_still_open(now, checked, window)) open.push_back(window);
  }
  // With no open window the row gets neither details nor the `quotaCached` mark.
  if (open.empty()) return;
  details["windows"] = std::move(open);
  row["quotaDetails"] = std::move(details);
  row["quotaCached"] = true;
}

void cached_official_usage(const fs::path& data_root, json::object& row) {
  cached_official_usage(data_root, row, core::now_unix_secs());
}

}  // namespace qv::accounts
