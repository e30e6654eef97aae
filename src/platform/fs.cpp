/*
 * Wraps the file system calls the platform code builds on, returning errno values or a ReadError
 * instead of throwing on a failed call. Reading looks at the entry, opens it and checks the
 * descriptor again. Writing is split into creating, writing, syncing and renaming, so that callers
 * can order these steps themselves. Identities made of device and inode numbers tie a later
 * removal to the file that was seen earlier.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/messages.hpp"

namespace qv::platform {

// Reports the close error, which reset() drops. The member is cleared before the result is known,
// because Linux frees the number even when close fails and a second close could hit a descriptor
// opened since. Closing twice returns 0.
int UniqueFd::close() {
  if (fd_ < 0) return 0;
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace {

EntryKind kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::link;
  if (S_ISREG(mode)) return EntryKind::regular;
  if (S_ISDIR(mode)) return EntryKind::directory;
  return EntryKind::other;
}

EntryInfo info_of(const struct stat& st) {
  EntryInfo info;
  info.kind = kind_of(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.owner_uid = st.st_uid;
  info.mode = st.st_mode & 07777;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  return info;
}

}  // namespace

// A missing entry is a success that carries a default EntryInfo; other failures, such as a folder
// that may not be searched, come back as errors.
std::expected<EntryInfo, int> entry_info(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return EntryInfo{};
    return std::unexpected(errno);
  }
  return info_of(st);
}

// An absent file gives an empty optional, while an empty file gives an empty string. The size cap
// is checked on the entry, on the open descriptor and again while reading, since the file can
// change at each stage.
std::expected<std::optional<std::string>, ReadError> read_regular(const fs::path& path,
                                                                  std::uint64_t max_bytes) {
  using Kind = ReadError::Kind;
  // Look before opening: opening a FIFO or a device can block or have side effects.
  auto before = entry_info(path);
  if (!before) return std::unexpected(ReadError{Kind::os, before.error()});
  switch (before->kind) {
    case EntryKind::absent: return std::optional<std::string>{};
    case EntryKind::link: return std::unexpected(ReadError{Kind::link, 0});
    case EntryKind::regular: break;
    default: return std::unexpected(ReadError{Kind::not_regular, 0});
  }
  if (before->size > max_bytes) return std::unexpected(ReadError{Kind::too_large, 0});

  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the look.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    int code = errno;
    if (code == ENOENT) return std::optional<std::string>{};
    if (code == ELOOP) return std::unexpected(ReadError{Kind::link, 0});
    return std::unexpected(ReadError{Kind::os, code});
  }
  // The entry may have been swapped between the look and the open.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadError{Kind::os, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{Kind::not_regular, 0});
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(ReadError{Kind::too_large, 0});
  }

  std::string content;
  content.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      // The file may have grown since fstat. A small read tells its end from more
      // content without first growing (and clearing) the buffer by its whole size.
      char probe[4096];
      const ssize_t got = ::read(fd.get(), probe, sizeof probe);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ReadError{Kind::os, errno});
      }
      if (got == 0) break;
      if (used + static_cast<std::size_t>(got) > max_bytes) return std::unexpected(ReadError{Kind::too_large, 0});
      content.append(probe, static_cast<std::size_t>(got));
      // With a cap of 10000 and 4000 bytes read, the buffer becomes 4000 + min(4096, 6001) = 8096.
      // At exactly 10000 it becomes 10001, and only a byte landing in that last place makes the
      // check after the loop fail.
      used += static_cast<std::size_t>(got);
      // Read on, one byte past the cap at most.
      content.resize(used + std::min<std::uint64_t>(std::max<std::size_t>(used, 4096), max_bytes + 1 - used));
      continue;
    }
    ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{Kind::os, errno});
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) return std::unexpected(ReadError{Kind::too_large, 0});
  // Cuts off the unused tail, which is there when the file shrank after fstat or the buffer was
  // grown past its end.
  content.resize(used);
  return std::optional<std::string>(std::move(content));
}

// O_EXCL makes an existing name fail with EEXIST, even a dangling link. The mode is still reduced
// by the umask, so callers needing exact bits set them with fchmod afterwards.
std::expected<UniqueFd, int> create_exclusive(const fs::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

// Neither creates nor truncates: a missing file is ENOENT, and existing content stays until it is
// overwritten.
std::expected<UniqueFd, int> open_existing_for_write(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

std::expected<FileIdentity, int> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// One write may take only part of the data, so the rest is offered again. On an error, the part
// already written stays in the file.
std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Starts writeback as it goes so that the final sync has little left to do. For 2.5 MiB, the first
// piece is only started; after the second, the first is waited for; after the last half piece, the
// second is. Thus about two pieces are pending at a time, and the last is left to the caller's
// sync.
std::expected<void, int> write_all_paced(int fd, std::string_view data) {
  constexpr std::size_t kPiece = 1024 * 1024;
  if (data.size() <= 2 * kPiece) return write_all(fd, data);
  off_t at = ::lseek(fd, 0, SEEK_CUR);
  // Without a position, as on a pipe, there is no range to name in the hints, so the data is
  // written plainly.
  if (at < 0) return write_all(fd, data);
  off_t previous = -1;
  while (!data.empty()) {
    const std::string_view piece = data.substr(0, kPiece);
    if (auto written = write_all(fd, piece); !written) return written;
    // Only hints: a file system that cannot take them still gets the caller's
    // sync, which is what makes the file durable and reports a failed write.
    (void)::sync_file_range(fd, at, static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
    if (previous >= 0) {
      (void)::sync_file_range(fd, previous, static_cast<off_t>(kPiece),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
    // Only the last piece can be short and the loop ends with it, so the piece waited for is a
    // full kPiece long.
    previous = at;
    at += static_cast<off_t>(piece.size());
    data.remove_prefix(piece.size());
  }
  return {};
}

std::expected<void, int> sync_fd(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> set_modified_time(int fd, std::chrono::system_clock::time_point modified) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch());
  // Floor, not truncation, keeps the nanoseconds in the 0 to 999,999,999 that futimens accepts:
  // 1.5 s before the epoch becomes -2 s plus 500,000,000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds.count());
  times[1].tv_nsec = static_cast<long>((since - seconds).count());
  if (::futimens(fd, times) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> sync_folder(const fs::path& folder) {
  // The parent path of a bare file name is empty, which means the current folder.
  const fs::path& target = folder.empty() ? fs::path(".") : folder;
  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  return sync_fd(fd.get());
}

std::expected<void, int> rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two codes mean the flag or the call is not supported; others, such as EEXIST, are real
  // answers and end here.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
  // File systems without RENAME_NOREPLACE: link fails on an existing target.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  ::unlink(from.c_str());
  return {};
}

// Quiet cleanup for paths with no way to report: a missing, replaced or unreadable entry is left
// alone.
void remove_if_same_file(const fs::path& path, const FileIdentity& expected) {
  auto info = entry_info(path);
  if (!info || info->kind != EntryKind::regular) return;
  if (FileIdentity{info->device, info->inode} != expected) return;
  ::unlink(path.c_str());
}

// The reporting counterpart of remove_if_same_file. An entry that is already gone counts as
// success, also when it vanishes just before the unlink, while a different file under the name
// gives ESTALE and stays.
std::expected<void, int> remove_same_file(const fs::path& path, const FileIdentity& expected) {
  auto info = entry_info(path);
  if (!info) return std::unexpected(info.error());
  if (info->kind == EntryKind::absent) return {};
  if (info->kind != EntryKind::regular || FileIdentity{info->device, info->inode} != expected) {
    return std::unexpected(ESTALE);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  return {};
}

std::expected<void, int> link_no_replace(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<fs::path, int> real_path(const fs::path& path) {
  // Given a null buffer, realpath allocates the result, which has to be freed once it is copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  fs::path result(resolved);
  ::free(resolved);
  return result;
}

std::expected<void, int> set_mode_no_follow(const fs::path& path, bool is_directory, unsigned mode) {
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Makes the open fail with ENOTDIR when the entry is not a folder.
  if (is_directory) flags |= O_DIRECTORY;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // Skipping a needless fchmod leaves the change time untouched.
  if ((st.st_mode & 07777) == mode) return {};
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(errno);
  return {};
}

unsigned current_uid() { return ::geteuid(); }

// Applies to the whole process: files created later lose their group and other bits, so a
// requested 0666 becomes 0600.
void use_private_umask() { ::umask(077); }

std::string os_error_message(int code) {
  char buffer[256] = {};
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return text ? std::string(text) : std::string(msg::kUnknownOsError);
}

}  // namespace qv::platform

namespace qv::platform {

// Rewrites in place, so an existing file keeps its inode and mode, and 0600 counts only for a new
// one. The old content goes at the open; after an error the file may hold just part of the data.
std::expected<void, int> write_file_truncate(const fs::path& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(errno);
  if (auto written = write_all(fd.get(), data); !written) return written;
  if (auto synced = sync_fd(fd.get()); !synced) return synced;
  // Some file systems report a failed write only at close, so its result counts too.
  if (int code = fd.close(); code != 0) return std::unexpected(code);
  return {};
}

}  // namespace qv::platform

namespace qv::platform {

std::string file_uri(const fs::path& path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string address = "file://";
  // Unsigned, so that bytes from 0x80 up give a digit index of 8 to 15 in the shift below and not
  // a negative one.
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      address += static_cast<char>(c);
    } else {
      address += '%';
      address += kDigits[c >> 4];
      address += kDigits[c & 0xF];
    }
  }
  return address;
}

}  // namespace qv::platform
