/*
 * Repairs the data folder: it deletes caches, sets two retention settings to zero, updates the
 * trace store's limits and then has the metadata fetched again. repair_application holds the
 * refresh lock throughout, but the core lock only while repair_under_core_lock runs on the
 * blocking pool. That part checks first: the settings file must equal the last known text, and
 * scan_repair_cache must get through each target before anything is written. Deletions then go
 * through Removals, whose remove_repair_cache walks a target again right before deleting it.
 */
#include "maintenance/application_repair.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/json/array.hpp>

#include "catalog/metadata_refresh.hpp"
#include "catalog/model_cache_reader.hpp"
#include "catalog/registry_index.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/running_gateway.hpp"
#include "core/settings.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/update_download.hpp"
#include "net/blocking_pool.hpp"
#include "traces/statistics.hpp"

namespace qv::maintenance {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

using Report = std::expected<json::object, std::string>;

std::string system_text(const std::error_code& ec) { return core::io_error_text(ec.value()); }

// Compares before adding, so the sum itself cannot wrap. With a five below the maximum, b = 5
// still gives the exact maximum, and b = 6 is capped there.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A missing value or one that is no number is not zero here, so such a setting counts as one to be
// changed. The kind is tested first because to_number throws on anything but a number.
bool is_number_zero(const json::value* value) {
  return value != nullptr && value->is_number() && value->to_number<double>() == 0.0;
}

// Not the opposite of is_number_zero: a missing value, a string or a negative number satisfies
// neither.
bool is_number_above_zero(const json::value* value) {
  return value != nullptr && value->is_number() && value->to_number<double>() > 0.0;
}

// The data folder's provider model catalogs, by name.
std::expected<std::vector<fs::path>, std::string> provider_catalogs(const fs::path& data_root) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator entries(data_root, ec);
  if (ec) return std::unexpected(system_text(ec));
  for (fs::directory_iterator end; entries != end; entries.increment(ec)) {
    if (ec) return std::unexpected(system_text(ec));
    if (catalog::is_model_cache_leaf(entries->path().filename().string())) found.push_back(entries->path());
  }
  // A failed increment turns the iterator into the end iterator and stops the loop before the
  // check inside it runs. This check keeps a partial listing from passing as a full one.
  if (ec) return std::unexpected(system_text(ec));
  // Directory order is unspecified; sorting makes scans and removals run in a fixed order.
  std::ranges::sort(found);
  return found;
}

// Adds up several removals for the report. A target that does not exist is a success that adds
// nothing, and a failure leaves the counts of earlier removals as they were.
struct Removals {
  std::uint64_t paths = 0;
  std::uint64_t bytes = 0;

  std::expected<void, std::string> remove(const fs::path& target) {
    auto removed = remove_repair_cache(target);
    if (!removed) return std::unexpected(removed.error());
    if (removed->first) {
      ++paths;
      bytes = saturating_add(bytes, removed->second);
    }
    return {};
  }
};

// The update's folder goes only while no update is being fetched, kept for
// installing or installed; the update state's lock keeps a download from starting
// meanwhile.
std::expected<void, std::string> remove_idle_update_folder(const core::UpdateHandle& updates, Removals& removals) {
  std::lock_guard lock(*updates.mutex);
  const core::UpdateState& update = *updates.state;
  const json::value* status = update.state.if_contains("status");
  const json::value* download = update.state.if_contains("downloadPath");
  const bool busy_status =
      status != nullptr && status->is_string() &&
      (status->get_string() == "downloading" || status->get_string() == "installing" || status->get_string() == "ready");
  // A status that is missing or no string does not count as busy, so the path of a kept download
  // is a sign of its own.
  const bool holds_download = download != nullptr && download->is_string() && !download->get_string().empty();
  // One sign is enough to keep the folder, and keeping it is a success with nothing counted.
  if (update.installing || busy_status || holds_download) return {};
  return removals.remove(updates.data_root / kDownloadFolder);
}

// Everything of the repair that runs under the core lock: checks, the settings,
// the removals and the trace store. Nothing is changed before every target was
// walked successfully.
Report repair_under_core_lock(core::Vorna& core, const RepairServices& services) {
  // Settings that failed to load do not reflect the file, and saving them below would overwrite
  // it.
  if (core.settings_load_error) return std::unexpected(*core.settings_load_error);
  const fs::path settings_file = core.data_root / "settings.json";
  auto on_disk = core::read_regular_file(settings_file, core::kGuardedTargetCap);
  if (!on_disk) return std::unexpected(on_disk.error());
  std::optional<std::string> last_known;
  {
    std::lock_guard lock(core.settings_baseline_mutex);
    last_known = core.settings_baseline;
  }
  // The file must still hold the text the program last knew. Otherwise the save below would wipe
  // out a change made to it from elsewhere.
  if (*on_disk != last_known) return std::unexpected(std::string(msg::kRepairSettingsChanged));

  std::vector<fs::path> targets{core.data_root / "pricing-cache", core.data_root / catalog::kCapabilitiesCacheFile};
  auto catalogs = provider_catalogs(core.data_root);
  if (!catalogs) return std::unexpected(catalogs.error());
  // Asked once, so that the choice of targets and the report agree. While the gateway runs, the
  // provider catalogs are kept and only counted.
  const bool gateway_running = core::gateway_running(core);
  std::uint64_t preserved_catalogs = 0;
  if (gateway_running) {
    preserved_catalogs = catalogs->size();
  } else {
    targets.insert(targets.end(), catalogs->begin(), catalogs->end());
  }

  // The update folder is walked with the rest but stays out of targets, because its removal
  // depends on the update state and happens under that state's lock.
  std::vector<fs::path> scanned = targets;
  scanned.push_back(core.updates.data_root / kDownloadFolder);
  for (const fs::path& target : scanned) {
    // Starts at zero for each target, so the entry limit applies per target and not to all of them
    // together.
    std::uint64_t entries = 0;
    if (auto walked = scan_repair_cache(target, 0, entries); !walked) return std::unexpected(walked.error());
  }

  const json::object& kept = core.settings.kept;
  // legacy_found means an old limit was really set, while settings_changed also covers missing
  // fields. With both fields absent the first is false and the second true; with both at 0, both
  // are false; with 50 and 0, both are true.
  const bool legacy_found =
      is_number_above_zero(kept.if_contains("maxSessions")) || is_number_above_zero(kept.if_contains("maxStorageMB"));
  const bool settings_changed =
      !is_number_zero(kept.if_contains("maxSessions")) || !is_number_zero(kept.if_contains("maxStorageMB"));

  core::Settings repaired = core.settings;
  repaired.kept["maxSessions"] = 0;
  repaired.kept["maxStorageMB"] = 0;
  // A trial run whose text is thrown away: settings that cannot be rendered stop the repair before
  // a backup or a save is made.
  if (auto rendered = core::render_settings_document(repaired); !rendered) return std::unexpected(rendered.error());

  json::value backup_path = nullptr;
  // Backs up the text just found equal to the file. With nothing to change or no known text there
  // is no backup, and the report shows null.
  if (settings_changed && last_known) {
    auto backup = services.write_backup(core, "settings-backup", "json", *last_known);
    if (!backup) return std::unexpected(backup.error());
    backup_path = backup->string();
  }
  // save_settings works on core.settings, so the new values go in first and the old ones are put
  // back when saving fails. From the save on, later failures undo nothing.
  core::Settings previous = std::exchange(core.settings, std::move(repaired));
  if (auto saved = core::save_settings(core); !saved) {
    core.settings = std::move(previous);
    return std::unexpected(saved.error());
  }

  Removals removals;
  if (auto updates = remove_idle_update_folder(core.updates, removals); !updates) {
    return std::unexpected(updates.error());
  }
  // Both revisions rise before the first metadata cache is deleted, so a removal that fails
  // halfway still leaves them changed.
  ++core.metadata_revision;
  ++core.model_cache_repair_revision;
  for (const fs::path& target : targets) {
    if (auto removed = removals.remove(target); !removed) return std::unexpected(removed.error());
  }

  const std::uint64_t size_limit = traces::detail_limit_from_gib(core.settings.trace_warning_gb);
  // The function may be empty and the handle it returns may be null; either way the store is
  // skipped and the repair goes on.
  if (traces::TraceStoreHandle store = services.trace_store ? services.trace_store() : nullptr) {
    std::lock_guard lock(store->mutex);
    traces::reload_reference_price_table(*store);
    store->detail_limit_bytes = size_limit;
    store->auto_cleanup = core.settings.trace_auto_cleanup;
  }

  json::object helper{{"state", gateway_running ? "verified" : "not-running"}};
  if (gateway_running) {
    helper["maxSessions"] = 0;
    helper["maxStorageBytes"] = size_limit;
  }
  json::object retention{{"legacyLimitsFound", legacy_found},
                         {"persistedSettingsChanged", settings_changed},
                         {"settings", json::object{{"maxSessions", 0}, {"maxStorageMB", 0}}},
                         {"helper", std::move(helper)}};
  return json::object{{"removedCachePaths", removals.paths},
                      {"removedBytes", removals.bytes},
                      {"chromiumCacheCleared", false},
                      {"settingsBackupPath", std::move(backup_path)},
                      {"preservedModelCatalogs", preserved_catalogs},
                      {"traceRetention", std::move(retention)}};
}

}  // namespace

// Adds up the file sizes below path without following links. nullopt means nothing is there, which
// differs from 0 for an empty file or folder. A folder with files of 10 and 20 bytes and an empty
// subfolder gives 30 and raises entries by 4.
std::expected<std::optional<std::uint64_t>, std::string> scan_repair_cache(const fs::path& path, unsigned depth,
                                                                           std::uint64_t& entries) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // Comes before the error check because a missing path can set ec as well, and absence is no
  // failure here.
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) return std::unexpected(system_text(ec));

  ++entries;
  // The target itself has depth 0 and is entry 1, and both limits are inclusive: a walk of exactly
  // kRepairScanEntryLimit entries still passes. The depth limit also bounds the recursion.
  if (depth > kRepairScanDepthLimit || entries > kRepairScanEntryLimit) {
    return std::unexpected(std::string(msg::kRepairCacheTooLarge));
  }
  if (fs::is_regular_file(status)) {
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return std::unexpected(system_text(ec));
    return static_cast<std::uint64_t>(size);
  }
  // Links, sockets, devices and the like fail the whole walk instead of being skipped.
  if (!fs::is_directory(status)) return std::unexpected(std::string(msg::kRepairCacheHasLink) + path.string());

  std::uint64_t total = 0;
  fs::directory_iterator listing(path, ec);
  if (ec) return std::unexpected(system_text(ec));
  for (fs::directory_iterator end; listing != end; listing.increment(ec)) {
    if (ec) return std::unexpected(system_text(ec));
    auto inner = scan_repair_cache(listing->path(), depth + 1, entries);
    if (!inner) return inner;
    // An entry that vanished between the listing and its own look adds nothing.
    if (*inner) total = saturating_add(total, **inner);
  }
  if (ec) return std::unexpected(system_text(ec));
  return total;
}

// The flag tells whether something was there to delete, and the size is the one measured by the
// walk. An existing empty folder gives true and 0, a missing path false and 0.
std::expected<std::pair<bool, std::uint64_t>, std::string> remove_repair_cache(const fs::path& path) {
  std::uint64_t entries = 0;
  auto scanned = scan_repair_cache(path, 0, entries);
  if (!scanned) return std::unexpected(scanned.error());
  if (!*scanned) return std::pair<bool, std::uint64_t>{false, 0};

  // Looked at again: a folder swapped for a link since the walk is never followed.
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // A target that vanished after the walk ends in an error, not in the "nothing there" result
  // above.
  if (ec) return std::unexpected(system_text(ec));
  if (fs::is_directory(status)) {
    fs::remove_all(path, ec);
  } else if (fs::is_regular_file(status)) {
    fs::remove(path, ec);
  } else {
    return std::unexpected(std::string(msg::kRepairCacheChanged));
  }
  if (ec) return std::unexpected(system_text(ec));
  return std::pair<bool, std::uint64_t>{true, **scanned};
}

// above is a reference, so it must outlive the whole coroutine, including the refresh at the end;
// the other arguments are kept in the frame.
net::Awaitable<std::expected<json::object, std::string>> repair_application(core::MetadataHandle service,
                                                                            core::CoreHandle core,
                                                                            core::Subsystems& above,
                                                                            RepairServices services) {
  // Held to the end: no refresh writes a cache while it is deleted, and the one
  // refresh below is the first to fill them again.
  core::CoreLock::Hold serial = co_await service.refresh_lock->lock();
  json::object report;
  {
    // Held across the wait for the pool thread, then released at the end of this block so that the
    // refresh does not run with the core locked.
    core::CoreLock::Hold hold = co_await core->lock();
    core::Vorna& state = core->state_while_held(hold);
    // The captured references stay valid because this coroutine is suspended, with its frame
    // intact, until the blocking work is done.
    auto work = net::await_blocking<Report>([&state, &services] { return repair_under_core_lock(state, services); });
    Report repaired = co_await std::move(work);
    if (!repaired) co_return std::unexpected(std::move(repaired.error()));
    report = std::move(*repaired);
  }

  // Without a configuration nothing can be fetched. The repair still counts as done, and the
  // report says why the refresh was left out.
  if (!service.config) {
    report["metadataRefresh"] = json::object{{"status", "skipped"}, {"reason", msg::kRepairMetadataSkipped}};
    co_return report;
  }
  json::value request = json::object{{"topics", json::array{"models", "capabilities", "pricing"}}, {"reason", "repair"}};
  auto refreshing = catalog::refresh_metadata(service, core, above, std::move(request));
  auto refreshed = co_await std::move(refreshing);
  // A failed refresh does not fail the repair, as the settings and removals are already final; its
  // error goes into the report.
  if (refreshed) {
    report["metadataRefresh"] = std::move(*refreshed);
  } else {
    report["metadataRefresh"] = json::object{{"status", "error"}, {"errors", json::array{json::value(refreshed.error())}}};
  }
  co_return report;
}

}  // namespace qv::maintenance
