/*
 * Holds a flock for as long as the returned object keeps its descriptor. Both ways of taking it
 * fail at once when another open has the lock and retry only after a signal; they differ in
 * whether the file may be created and whether its type is checked.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"

namespace qv::platform {

std::expected<FileLock, int> FileLock::try_lock_exclusive(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(errno);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return FileLock(std::move(fd));
}

std::expected<FileLock, int> FileLock::try_lock_existing(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return FileLock(std::move(fd));
}

std::expected<void, int> FileLock::write_content(std::string_view content) {
  if (!fd_.valid()) return std::unexpected(EBADF);
  if (::ftruncate(fd_.get(), 0) != 0) return std::unexpected(errno);
  // ftruncate does not move the offset; without the rewind a second write would start at the old
  // end and leave zero bytes before it.
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return std::unexpected(errno);
  if (auto written = write_all(fd_.get(), content); !written) return written;
  return sync_fd(fd_.get());
}

// May be called repeatedly: once the descriptor is gone, later calls, including the destructor's,
// do nothing.
void FileLock::unlock() {
  if (!fd_.valid()) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

}  // namespace qv::platform
