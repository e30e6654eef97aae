/*
 * Chooses a temporary folder, creates owner-only folders, and deletes folder trees. Deletion opens
 * the top folder without following a link, empties it through descriptors level by level, and only
 * then removes the folder itself by its path.
 */
#include "platform/private_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/environment.hpp"
#include "platform/unique_fd.hpp"

namespace qv::platform {
namespace {

// Empties the folder open as `folder_fd`, depth first, relative to that descriptor
// so that a folder renamed or swapped for a link meanwhile is never walked into.
int empty_folder(int folder_fd) {
  // closedir closes the descriptor its listing was built on, so the listing gets a duplicate and
  // `folder_fd` stays open for the calls below and for the caller.
  int dup_fd = ::dup(folder_fd);
  if (dup_fd < 0) return errno;
  DIR* listing = ::fdopendir(dup_fd);
  if (listing == nullptr) {
    // Saved first, since close may overwrite errno.
    int code = errno;
    ::close(dup_fd);
    return code;
  }
  // One failure does not stop the work: the remaining entries are still removed, and the first
  // error is what the caller gets.
  int first_error = 0;
  while (true) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    struct dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0 && first_error == 0) first_error = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished meanwhile is already gone, which is the result wanted.
      if (errno != ENOENT && first_error == 0) first_error = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // If the folder was swapped for a link after fstatat, O_NOFOLLOW makes this open fail and
      // the error is recorded.
      UniqueFd child(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      int code = child.valid() ? empty_folder(child.get()) : errno;
      if (code == 0 && ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) != 0) code = errno;
      if (code != 0 && code != ENOENT && first_error == 0) first_error = code;
    } else if (::unlinkat(folder_fd, name.c_str(), 0) != 0 && errno != ENOENT && first_error == 0) {
      first_error = errno;
    }
  }
  ::closedir(listing);
  return first_error;
}

}  // namespace

std::filesystem::path system_temp_dir() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    // An empty or relative value falls through to the next choice.
    if (auto value = env_var(name); value && !value->empty() && (*value)[0] == '/') return *value;
  }
  return "/tmp";
}

std::expected<void, int> make_private_dir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(errno);
  // The umask can only have narrowed 0700; make sure it is exactly that.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> remove_tree_no_follow(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  // After an error the top folder stays, with whatever could not be removed.
  if (int code = empty_folder(fd.get()); code != 0) return std::unexpected(code);
  fd.reset();
  if (::rmdir(path.c_str()) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace qv::platform
