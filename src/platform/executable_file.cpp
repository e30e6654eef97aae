/*
 * Checks program files and copies them into place through a temporary in the destination folder.
 * The path overload opens its source with open_program_file and passes the descriptor to the other
 * overload, which clears an old temporary, creates a new one, copies, sets the mode, syncs, closes
 * and renames. The folder sync comes last and its result is ignored, since the rename has already
 * happened.
 */
#include "platform/executable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace qv::platform {

bool has_execute_bit(unsigned mode) { return (mode & 0111U) != 0; }

namespace {

std::expected<void, int> copy_bytes(int source, int target) {
  std::array<char, 64 * 1024> block{};
  for (;;) {
    const ssize_t got = ::read(source, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) return {};
    if (auto written = write_all(target, std::string_view(block.data(), static_cast<std::size_t>(got))); !written) {
      return written;
    }
  }
}

}  // namespace

std::expected<UniqueFd, int> open_program_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  return fd;
}

std::expected<void, int> copy_executable_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                                                    unsigned mode) {
  auto source = open_program_file(from);
  if (!source) return std::unexpected(source.error());
  return copy_executable_into_place(source->get(), to, mode);
}

std::expected<void, int> copy_executable_into_place(int from_fd, const std::filesystem::path& to, unsigned mode) {
  // The caller may have read through this descriptor already, so the copy starts by rewinding it.
  if (::lseek(from_fd, 0, SEEK_SET) < 0) return std::unexpected(errno);

  const auto temp = to.parent_path() / (to.filename().string() + ".update-tmp");
  // A temporary left by an interrupted earlier attempt is ours to replace; anything
  // but a regular file there is not.
  if (auto left = entry_info(temp); !left) {
    return std::unexpected(left.error());
  } else if (left->kind == EntryKind::regular) {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  } else if (left->kind != EntryKind::absent) {
    return std::unexpected(EEXIST);
  }

  auto target = create_exclusive(temp, 0700);
  if (!target) return std::unexpected(target.error());
  // The code is passed by value, so the errno of the failed step survives the close and unlink
  // done here.
  auto abandon = [&](int code) -> std::expected<void, int> {
    target->reset();
    ::unlink(temp.c_str());
    return std::unexpected(code);
  };
  if (auto copied = copy_bytes(from_fd, target->get()); !copied) return abandon(copied.error());
  // The mode is set after the writing, since a write may clear set-id bits, and through fchmod,
  // which the umask does not reduce.
  if (::fchmod(target->get(), static_cast<mode_t>(mode & 07777)) != 0) return abandon(errno);
  if (auto synced = sync_fd(target->get()); !synced) return abandon(synced.error());
  // Closed before the rename, because Linux refuses to execute a file that is still open for
  // writing (ETXTBSY).
  if (int code = target->close(); code != 0) return abandon(code);
  if (auto moved = rename_no_replace(temp, to); !moved) return abandon(moved.error());
  (void)sync_folder(to.parent_path());
  return {};
}

}  // namespace qv::platform
