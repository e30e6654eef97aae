#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace qv::platform {

// An exclusive, non-blocking lock on a lock file. flock(2) locks belong to the open
// file description, so a second open of the same file, in this process or another,
// is refused while this one holds it, and no unrelated close can drop it (unlike
// fcntl record locks).
class FileLock {
 public:
  // Opens (creating owner-only when missing, never through a link) and locks.
  // EWOULDBLOCK means another open holds the lock.
  static std::expected<FileLock, int> try_lock_exclusive(const std::filesystem::path& path);
  // The same on a file that must already exist as a regular file (ENOENT, ELOOP or
  // EINVAL otherwise); nothing is created.
  static std::expected<FileLock, int> try_lock_existing(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() { unlock(); }

  // Replaces the file's content while the lock is held (for example the owner's process id).
  std::expected<void, int> write_content(std::string_view content);
  void unlock();
  bool held() const { return fd_.valid(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace qv::platform
