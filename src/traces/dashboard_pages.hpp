#pragma once

// The dashboard's view of one conversation: its records from every session log
// that belongs to it, sorted, numbered and answered a window at a time, as small
// summaries or as full records. The summaries of each log are kept in a bounded
// cache keyed by the log's path; an entry holds only for the exact log length,
// modification time and price rules it was built under, and an append that the
// store makes itself extends the entry instead of dropping it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "traces/pricing.hpp"
#include "traces/trace_store.hpp"

namespace qv::traces {

inline constexpr std::size_t kPageCacheEntries = 8;
inline constexpr std::uint64_t kPageCacheBytes = 8 * 1024 * 1024;
// A page of full records stops before the record that would bring it past this,
// unless that record is the first.
inline constexpr std::uint64_t kSessionPageBytes = 24 * 1024 * 1024;

using LogTime = std::optional<std::filesystem::file_time_type>;

struct PageRecord {
  boost::json::object summary;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // the line feed included
};

struct DashboardPageEntry {
  std::uint64_t last_used_ms = 0;
  std::string price_digest;
  // Shared with requests that still read it; never changed once stored.
  std::shared_ptr<const std::vector<PageRecord>> records;
  std::uint64_t length = 0;
  std::uint64_t bytes = 0;
  LogTime modified;
};

struct DashboardPageCache {
  std::mutex mutex;
  std::map<std::string, DashboardPageEntry> entries;  // by log path; guarded by mutex
};

// What the dashboard's lists show of a record (the "summaryOnly" projection).
boost::json::object trace_record_summary(const boost::json::object& record);

// The digest of the reference price rules an entry is valid under.
std::string price_digest(const PriceRules& rules);

// The log's current length and modification time; an I/O message when unreadable.
std::expected<std::pair<std::uint64_t, LogTime>, std::string> log_file_info(const std::filesystem::path& path);

// Reads the log from its start up to `expected_length`, one summary per record line.
std::expected<DashboardPageEntry, std::string> load_page_entry(const std::filesystem::path& path, std::istream& log,
                                                               std::uint64_t expected_length, LogTime modified,
                                                               const std::string& digest, const PriceRules& rules);

// The length and modification time of a log as the store saw it.
struct SessionStamp {
  std::uint64_t length = 0;
  LogTime modified;
};

// The summaries of one log: the cached entry when it was built for the stamp (or,
// without one, the log's current state) and the current price rules, else built
// and stored. A log shorter than its stamp was cut or replaced meanwhile.
std::expected<std::shared_ptr<const std::vector<PageRecord>>, std::string> cached_page_records(
    const std::filesystem::path& path, const std::optional<SessionStamp>& stamp, const std::string& digest,
    const PriceRules& rules, DashboardPageCache& cache);

// Stores `entry` under the bounds; cache mutex held by the caller.
void trim_dashboard_page_cache(DashboardPageCache& cache, const std::string& path, DashboardPageEntry entry);

// The page of the conversation of session `id` as compact JSON text, or a message.
// `lock` holds the store; it is let go once the snapshot is taken.
std::expected<std::string, std::string> build_session_page(std::string_view id, std::string_view query,
                                                           TraceStore& store, std::unique_lock<std::mutex>& lock);

// Store mutex held: the store appended `lines` (each with its line feed) to the
// log at `path`, which held `length_before` bytes modified at `modified_before`.
// The cached entry follows without reading the log, or is dropped.
void extend_page_entry_after_append(TraceStore& store, const std::filesystem::path& path,
                                    std::uint64_t length_before, LogTime modified_before,
                                    const std::vector<std::string>& lines);

}  // namespace qv::traces
