#pragma once

// The application reset's shared records: the job that the running application
// prepares and the worker carries out, the identity stamps that let the worker
// notice any change made behind it, and the recovery record beside the data folder
// that marks a reset as pending until the worker has finished. Every routine
// answers with its value or one user-facing message.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace qv::maintenance {

namespace fs = std::filesystem;

inline constexpr std::string_view kResetBackupPrefix = "qelvask-reset-backup-";
inline constexpr std::string_view kResetExtraBackupPrefix = ".qelvask-reset-backup-";
inline constexpr std::string_view kResetRecoveryPrefix = ".qelvask-reset-";
inline constexpr std::string_view kResetJobName = "job.json";
inline constexpr std::string_view kResetWorkerLockName = "worker.lock";
inline constexpr std::string_view kResetPauseUsedName = "pause-used";
inline constexpr std::string_view kResetContinueName = "continue";
inline constexpr std::string_view kResetResultName = "application-reset-result.json";
inline constexpr std::string_view kDataMarkerName = ".qel-tarn-vorna";
inline constexpr std::string_view kDataMarkerContent = "isolated-tarn-vorna-v1\n";
inline constexpr std::string_view kDataLockName = "vorna.lock";

inline constexpr std::size_t kResetMaxMoves = 10'000;
inline constexpr std::size_t kResetMaxClientFiles = 4;
inline constexpr std::size_t kResetMaxRelaunchArgs = 100;
inline constexpr std::uint64_t kResetStampMaxBytes = 134'217'728;

// Who an entry is: two stamps are equal only when all three fields are.
struct Stamp {
  // The creation time as a count of 100 ns since 1601-01-01 UTC, in decimal; where
  // the file system keeps no creation time, "<device>:<inode>".
  std::string identity;
  bool directory = false;
  std::optional<std::string> sha256;  // a file's content digest; none for a folder
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

struct Move {
  fs::path source;
  fs::path destination;  // must not exist before the move
  Stamp stamp;           // the source's stamp when the move was planned
};

struct ClientFile {
  fs::path path;
  Stamp stamp;
};

struct Job {
  std::uint32_t version = 1;
  fs::path root;
  fs::path backup;
  std::uint32_t manager_pid = 0;
  bool isolated = false;
  Stamp root_identity;
  std::vector<Move> moves;
  std::vector<ClientFile> client_files;
  fs::path executable;
  std::vector<std::string> relaunch_args;
  bool relaunch = true;
  std::string stage = "prepared";
  std::uint32_t worker_pid = 0;
  bool test_pause = false;
  boost::json::value result;  // null until archiving has finished
  bool clear_browser_stores = false;
};

std::expected<Stamp, std::string> stamp_reset_path(const fs::path& path);
// The folder is absolute, reached without a link, and is a folder.
std::expected<void, std::string> check_reset_dir(const fs::path& folder);
// One owner-only folder (not its parents); refused when anything is already there.
std::expected<void, std::string> create_reset_dir(const fs::path& folder);

fs::path job_file_path(const fs::path& backup);
// job.json's text: pretty, in the record's declared key order (the worker reads
// it as a peer), the result kept with its keys sorted.
std::string serialize_reset_job(const Job& job);
std::expected<void, std::string> write_reset_job(const Job& job);
std::expected<Job, std::string> deserialize_reset_job(std::string_view text);
std::expected<void, std::string> validate_reset_job(const Job& job);

std::expected<fs::path, std::string> reset_recovery_path(const fs::path& root);
std::string recovery_record_json(const Job& job);
// The job path of a pending reset, nothing when none is pending, or why the start must stop.
std::expected<std::optional<fs::path>, std::string> load_reset_recovery(const fs::path& root);
// Deletes the recovery record only while it is exactly this job's.
std::expected<void, std::string> remove_reset_recovery(const Job& job);

// Moves one entry within its volume, never replacing an existing destination, and
// makes the move durable in both folders.
std::expected<void, std::string> move_reset_path(const fs::path& source, const fs::path& destination);
// Whether the entry itself exists (a link is not followed).
std::expected<bool, std::string> entry_exists_nofollow(const fs::path& path);

// `inner` equals `outer` or lies inside it, compared component by component.
bool reset_path_within(const fs::path& outer, const fs::path& inner);

}  // namespace qv::maintenance
