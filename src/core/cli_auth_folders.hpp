#pragma once

// Private work folders for outside command-line clients that sign in with a home
// folder of their own. Each lives in the user's temporary folder, is bound to one
// data folder by an owner file, is owned by whoever holds the lock on its lease
// file, and is listed in the data folder's ledger until it is removed, so that a
// folder left by a crash is found again and never deleted while a client uses it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_lock.hpp"

namespace qv::core {

inline constexpr std::string_view kCliWorkPrefix = "qelvask-cli-";
inline constexpr std::string_view kCliLeaseName = ".qelvask-cli-lease";
inline constexpr std::string_view kCliOwnerName = ".qelvask-cli-owner";
inline constexpr std::string_view kCliAuthFileName = "auth.json";
inline constexpr std::string_view kCliLedgerName = "native-cli-work.json";
inline constexpr std::size_t kCliLedgerStartLimit = 64;

class CliWorkFolder;
void release_cli_work_folder(CliWorkFolder& guard);

// The guard of one work folder: holds the lease lock while it lives and releases
// the folder (removing it when no one else holds the lease) when dropped.
class CliWorkFolder {
 public:
  CliWorkFolder(platform::FileLock lease, std::filesystem::path work_dir, std::filesystem::path data_root)
      : lease_(std::move(lease)), work_dir_(std::move(work_dir)), data_root_(std::move(data_root)) {}
  CliWorkFolder(CliWorkFolder&& other) noexcept
      : lease_(std::move(other.lease_)),
        work_dir_(std::move(other.work_dir_)),
        data_root_(std::move(other.data_root_)),
        remove_on_release_(other.remove_on_release_),
        released_(std::exchange(other.released_, true)) {}
  CliWorkFolder& operator=(CliWorkFolder&&) = delete;
  CliWorkFolder(const CliWorkFolder&) = delete;
  CliWorkFolder& operator=(const CliWorkFolder&) = delete;
  ~CliWorkFolder() { release_cli_work_folder(*this); }

  const std::filesystem::path& path() const { return work_dir_; }
  const std::filesystem::path& data_root() const { return data_root_; }
  // Keeps folder and ledger entry for the next start; release then only drops the lock.
  void keep_on_release() { remove_on_release_ = false; }
  // Once the client using the folder was seen ending, release may remove it again.
  void remove_on_release() { remove_on_release_ = true; }

 private:
  friend void release_cli_work_folder(CliWorkFolder& guard);
  platform::FileLock lease_;
  std::filesystem::path work_dir_;
  std::filesystem::path data_root_;
  bool remove_on_release_ = true;
  bool released_ = false;
};

std::expected<CliWorkFolder, std::string> create_cli_work_dir(const std::filesystem::path& data_root);
// Writes auth.json into the work folder as a new owner-only file.
std::expected<void, std::string> write_cli_auth_file(const std::filesystem::path& work_dir, std::string_view content);

// Outcome of validating a listed work folder: `lease` holds its lock (the folder is
// abandoned and may be removed while it is held), or is empty when another holder
// has the lease (in use).
struct CliReclaim {
  std::optional<platform::FileLock> lease;
  bool locked() const { return lease.has_value(); }
};
std::expected<CliReclaim, std::string> reclaim_cli_work_dir(const std::filesystem::path& work_dir,
                                                            const std::filesystem::path& data_root);

// Start-up check of the ledger: forgets folders that are gone and validates the rest.
std::expected<void, std::string> prune_cli_work_ledger(const std::filesystem::path& data_root);

}  // namespace qv::core
