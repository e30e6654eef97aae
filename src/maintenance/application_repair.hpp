#pragma once

// The quick repair: the caches the program can rebuild are deleted (the registry
// price cache, the capability cache, the provider model catalogs while no gateway
// uses them, an idle update's folder), the retention limits older versions left in
// the settings are neutralised, the trace store is reset from the settings, and one
// metadata refresh fills the caches again. Credentials, account stores, client
// files, traces and backups are never touched.
//
// Deleting is done only after every target was walked without following a link,
// within a bound on entries and depth, so a link planted in a cache can never lead
// the removal outside the data folder, and a tree too large to check is left whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "core/subsystems.hpp"
#include "core/vorna.hpp"
#include "net/awaitable.hpp"
#include "traces/trace_store.hpp"

namespace qv::maintenance {

// At most this many entries of one target are looked at, and this many levels below it.
inline constexpr std::uint64_t kRepairScanEntryLimit = 20'000;
inline constexpr unsigned kRepairScanDepthLimit = 32;

// The total size of the regular files under `path` (a file: its own size); nothing
// when the path does not exist; a message for a link or special file (naming it),
// for a tree beyond the limits, or for a failure to read it. `entries` counts every
// entry looked at across the whole walk of one target.
std::expected<std::optional<std::uint64_t>, std::string> scan_repair_cache(const std::filesystem::path& path,
                                                                           unsigned depth, std::uint64_t& entries);

// Scans `path`, looks at it once more, then removes it: (true, bytes counted) when
// removed, (false, 0) when it did not exist.
std::expected<std::pair<bool, std::uint64_t>, std::string> remove_repair_cache(const std::filesystem::path& path);

// What the repair needs from the operations around it: the settings backup writer,
// and the trace store that is open now (null when none), asked for under the core lock.
struct RepairServices {
  std::function<std::expected<std::filesystem::path, std::string>(const core::Vorna&, std::string_view kind,
                                                                  std::string_view extension,
                                                                  std::string_view content)>
      write_backup;
  std::function<traces::TraceStoreHandle()> trace_store;
};

// The caller holds neither the metadata refresh lock nor the core lock. Gives the
// repair report, or the message of the first failure.
net::Awaitable<std::expected<boost::json::object, std::string>> repair_application(core::MetadataHandle service,
                                                                                   core::CoreHandle core,
                                                                                   core::Subsystems& above,
                                                                                   RepairServices services);

}  // namespace qv::maintenance
