/*
 * Reads a path's modification time, or its type, size, birth time and device and inode numbers, in
 * one system call each and without following a final link.
 */
#include "platform/file_times.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace qv::platform {

std::expected<std::chrono::nanoseconds, int> modified_time_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

std::expected<EntryOrigin, int> entry_origin_no_follow(const std::filesystem::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return std::unexpected(errno);
  }
  EntryOrigin origin;
  origin.is_link = S_ISLNK(st.stx_mode);
  origin.is_directory = S_ISDIR(st.stx_mode);
  origin.is_regular = S_ISREG(st.stx_mode);
  origin.size = st.stx_size;
  // The kernel sets this bit only when it supplied a birth time; otherwise the field stays empty
  // instead of reading as the epoch.
  if ((st.stx_mask & STATX_BTIME) != 0) {
    origin.birth_time = std::chrono::seconds(st.stx_btime.tv_sec) + std::chrono::nanoseconds(st.stx_btime.tv_nsec);
  }
  // Joins the two halves into one device number of the kind stat gives in st_dev.
  origin.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  origin.inode = st.stx_ino;
  return origin;
}

}  // namespace qv::platform
