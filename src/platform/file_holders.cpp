/*
 * Supports rewriting a file that other programs may have open. open_regular_for_reading takes
 * identity, stamp, mode and owner from one descriptor, and create_beside gives that mode and owner
 * to a new file in the target's folder. The intended order is to write through fd(), flush,
 * compare stamp_of with the saved stamp, ask held_by_another_process, then publish. publish
 * neither syncs the content nor repeats those checks.
 */
#include "platform/file_holders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace qv::platform {
namespace {

std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileStamp stamp_from(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// Digits only, so "1234" passes while "self", "." and ".." do not. Descriptor names under a
// process's fd folder are numbers too and go through the same test.
bool is_process_id(const char* name) {
  if (*name == '\0') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// Closes a directory stream with its owner.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Whether one of the process's descriptors names the file. A process that cannot
// be looked into is not a holder we could ever see.
bool process_holds(int proc_fd, const char* pid, const FileIdentity& file) {
  const std::string fd_folder = std::string(pid) + "/fd";
  int folder = ::openat(proc_fd, fd_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  // On success the stream owns the descriptor and closedir closes it, so only a failed fdopendir
  // needs the separate close.
  DirHandle entries(::fdopendir(folder));
  if (!entries) {
    ::close(folder);
    return false;
  }
  while (const dirent* entry = ::readdir(entries.get())) {
    if (!is_process_id(entry->d_name)) continue;
    struct stat st {};
    // Each entry is a link to what the descriptor holds; stat follows it to that file.
    if (::fstatat(::dirfd(entries.get()), entry->d_name, &st, 0) != 0) continue;
    // Inode numbers repeat across file systems, so the device must match as well.
    if (static_cast<std::uint64_t>(st.st_dev) == file.device && static_cast<std::uint64_t>(st.st_ino) == file.inode) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<OpenedFile, int> open_regular_for_reading(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  // Reads should wait for the disk like any other; only the open had to stay clear of FIFOs.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno);
  OpenedFile opened;
  opened.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  opened.stamp = stamp_from(st);
  opened.mode = st.st_mode & 07777;
  opened.owner_uid = st.st_uid;
  opened.owner_gid = st.st_gid;
  opened.fd = std::move(fd);
  return opened;
}

std::expected<FileStamp, int> stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return stamp_from(st);
}

std::expected<std::size_t, int> read_at(int fd, std::uint64_t offset, std::span<char> buffer) {
  for (;;) {
    // pread leaves the descriptor's own offset alone, so reads at different places do not disturb
    // each other. It may return fewer bytes than asked for.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<bool, int> held_by_another_process(const FileIdentity& file) {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return std::unexpected(errno);
  // The stream takes over and closes this duplicate, while `proc` stays open as the base for the
  // openat calls in process_holds.
  const int listing_fd = ::dup(proc.get());
  if (listing_fd < 0) return std::unexpected(errno);
  DirHandle processes(::fdopendir(listing_fd));
  if (!processes) {
    const int code = errno;
    ::close(listing_fd);
    return std::unexpected(code);
  }
  char own_pid[16] = {};
  auto written = std::to_chars(own_pid, own_pid + sizeof own_pid - 1, ::getpid());
  *written.ptr = '\0';
  // readdir returns null both at the end and on failure, and only errno tells them apart.
  // process_holds can leave errno set from a process it passed over, so it is cleared again before
  // the next read.
  errno = 0;
  while (const dirent* entry = ::readdir(processes.get())) {
    if (!is_process_id(entry->d_name) || std::string_view(entry->d_name) == own_pid) continue;
    if (process_holds(proc.get(), entry->d_name, file)) return true;
    errno = 0;
  }
  if (errno != 0) return std::unexpected(errno);
  return false;
}

std::expected<ReplacementFile, int> ReplacementFile::create_beside(const fs::path& target, const OpenedFile& like,
                                                                   std::string_view name) {
  fs::path path = target.parent_path() / name;
  // Owner-only until the owner and mode of the original are applied below.
  auto fd = create_exclusive(path, 0600);
  if (!fd) return std::unexpected(fd.error());
  auto identity = identity_of(fd->get());
  if (!identity) {
    ::unlink(path.c_str());
    return std::unexpected(identity.error());
  }
  // From here on an early return removes the new file through the destructor; before this point it
  // has to be unlinked by hand.
  ReplacementFile file(std::move(*fd), std::move(path), target, *identity);
  // The owner first: changing it may clear set-id bits the mode then puts back.
  if (::fchown(file.fd(), like.owner_uid, like.owner_gid) != 0) return std::unexpected(errno);
  if (::fchmod(file.fd(), like.mode) != 0) return std::unexpected(errno);
  return file;
}

// The moved-from object is marked published so that its destructor leaves the file to the new
// owner.
ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      identity_(other.identity_),
      published_(std::exchange(other.published_, true)) {}

ReplacementFile::~ReplacementFile() {
  if (published_) return;
  fd_.reset();
  // The name is removed only if it still leads to the inode created here, so a file someone else
  // put there stays.
  remove_if_same_file(path_, identity_);
}

std::expected<void, int> ReplacementFile::flush() { return sync_fd(fd_.get()); }

std::expected<void, int> ReplacementFile::publish() {
  // When the rename fails, published_ stays false and the destructor still cleans up the new file.
  if (auto renamed = rename_replace(path_, target_); !renamed) return renamed;
  published_ = true;
  fd_.reset();
  // The replacement is in place; a folder sync that fails cannot undo it.
  (void)sync_folder(target_.parent_path());
  return {};
}

}  // namespace qv::platform
