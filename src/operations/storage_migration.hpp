#pragma once

// The relocation of the bulk data (the trace folder, the log folder and
// "legacy-data-backup") out of the per-user data folder into "QelTrace" beside the
// installed program. Every file is copied through an exclusive temporary that is
// published by a hard link, so nothing at the destination is ever replaced; every
// copy is proven equal to its source by hashing all of its bytes; only then do the
// settings and the open trace store switch to the new places, and only source
// files that are still provably equal to their copies are deleted. Until the
// switch nothing of the program's state changes and no temporary outlives a run.
//
// A destination path that reaches its own source (a link, a second name of the
// same file, a bind mount) would make "equal" mean "the same file" and the clean-up
// delete the only copy, so files are opened without following links, only regular
// files are accepted, and a destination that is the source file or folder itself
// is refused. Every routine runs with the core lock held, on the pool for
// blocking work.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/subsystems.hpp"
#include "core/vorna.hpp"
#include "operations/registry.hpp"

namespace qv::operations {

class Shell;

inline constexpr std::string_view kStorageProgressEvent = "qelvask-storage-migration-progress";
inline constexpr std::string_view kMigrationResultFile = "storage-migration-result.json";
inline constexpr std::string_view kInstallDataFolder = "QelTrace";
inline constexpr std::string_view kLegacyDataFolder = "legacy-data-backup";
inline constexpr std::size_t kMigrationReadSize = 64 * 1024;
inline constexpr std::chrono::milliseconds kProgressEventInterval{100};

// One folder to move; `key` is "traceRoot", "logRoot" or empty for a legacy folder.
struct StorageRoot {
  std::string key;
  std::filesystem::path source;
  std::filesystem::path destination;
};

// The counters of one run; every file copied is read eight times, hence the total.
struct MigrationCounters {
  std::uint64_t processed_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t completed_files = 0;
  std::uint64_t total_files = 0;
};

// Where a run's progress snapshots go.
class MigrationProgressSink {
 public:
  virtual ~MigrationProgressSink() = default;
  virtual void deliver(const boost::json::object& snapshot) = 0;
};

// Sends a snapshot to the windows unless one went out less than 100 ms ago; the
// final "complete" snapshot always goes. Gives whether it was sent.
bool emit_storage_migration_progress(std::chrono::steady_clock::time_point& last_sent, Shell& shell,
                                     const boost::json::object& snapshot, std::chrono::steady_clock::time_point now);

// Keeps a snapshot when its percent differs from the last one kept, and the final
// one: a line-mode answer then holds at most about a hundred snapshots however
// much data moved.
void record_migration_progress(boost::json::array& list, const boost::json::object& snapshot);

// The main window's sink; `started` is when the run's task started.
class EventProgressSink final : public MigrationProgressSink {
 public:
  EventProgressSink(Shell& shell, std::chrono::steady_clock::time_point started) : shell_(shell), last_sent_(started) {}
  void deliver(const boost::json::object& snapshot) override;

 private:
  Shell& shell_;
  std::chrono::steady_clock::time_point last_sent_;
};

// The line mode's sink, filling a list the caller owns.
class ListProgressSink final : public MigrationProgressSink {
 public:
  explicit ListProgressSink(boost::json::array& list) : list_(list) {}
  void deliver(const boost::json::object& snapshot) override { record_migration_progress(list_, snapshot); }

 private:
  boost::json::array& list_;
};

// A "merging" snapshot of the counters.
boost::json::object migration_snapshot(const MigrationCounters& counters);
// Adds `bytes` to the processed bytes and hands a "merging" snapshot to the sink.
void emit_migration_progress(MigrationCounters& counters, std::uint64_t bytes, MigrationProgressSink& sink);

// The folder beside the registered per-user installation that receives the data;
// none for a run with its own data folder and for any program that is not that
// installation.
std::optional<std::filesystem::path> default_install_data_root(std::span<const std::string> process_args);

// The folders to move to `destination_root`: traces, logs, the data folder's legacy
// folder and that of the earlier destination, in that order.
std::vector<StorageRoot> storage_roots_from_settings(const core::Vorna& core,
                                                     const std::filesystem::path& destination_root);

// Null, or {"destination"} when something is to be moved there.
OperationResult inspect_storage_migration(core::Vorna& core,
                                          const std::optional<std::filesystem::path>& destination_root);

// The relocation to `destination_root` (none: this program has no such place). The
// answer is the state snapshot, with "storageMigrationResult" when files moved.
OperationResult migrate_data_storage(core::Vorna& core, core::Subsystems& above,
                                     const std::optional<std::filesystem::path>& destination_root,
                                     MigrationProgressSink& sink);

// Appends the files below `folder` (depth first, in listing order); a link or any
// entry that is neither a file nor a folder refuses the folder.
std::expected<void, std::string> collect_data_files(const std::filesystem::path& folder,
                                                    std::vector<std::filesystem::path>& files);

bool is_trace_index_file(const std::filesystem::path& path);

// The index with every session path under `root_source` moved under
// `root_destination`, written again in the pretty form.
std::expected<std::string, std::string> rewrite_index_paths(std::string_view index,
                                                            const std::filesystem::path& root_source,
                                                            const std::filesystem::path& root_destination);

// The temporary a copy goes through: the destination's extension becomes
// "storage-<pid>.tmp" (index.json -> index.storage-4242.tmp).
std::filesystem::path migration_temp_path(const std::filesystem::path& destination, std::uint32_t pid);

// Removes the folders below `folder`, and `folder` itself, that are left empty.
void prune_empty_dirs(const std::filesystem::path& folder);

// Runs once the copy pass begins, with the core lock held; lets a test look at the
// program from outside at exactly that moment. Empty: nothing runs.
void set_copy_pass_hook_for_test(std::function<void()> hook);

}  // namespace qv::operations
