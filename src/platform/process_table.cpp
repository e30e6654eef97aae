/*
 * Lists the programs running now by walking the numbered folders of the process table. Each
 * process folder is opened once and its name read relative to that descriptor, from the executable
 * link first and from the command name if that gives nothing. Processes that yield neither are
 * left out, and a program running several times appears several times.
 */
#include "platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace qv::platform {

namespace {

// Process folders are named by pid, digits only; this passes over entries such as "self" or
// "meminfo".
bool is_process_entry(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The kernel marks an executable that was replaced or removed after it started.
constexpr std::string_view kDeletedMark = " (deleted)";

std::string executable_name(int process_dir) {
  std::array<char, 4096> target{};
  ssize_t length = ::readlinkat(process_dir, "exe", target.data(), target.size());
  // readlinkat does not report truncation, so a result that fills the buffer may be cut short and
  // is treated as unreadable.
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return {};
  std::string_view path(target.data(), static_cast<std::size_t>(length));
  // The mark goes before the path is cut: "/usr/bin/tool (deleted)" gives "tool".
  if (path.ends_with(kDeletedMark)) path.remove_suffix(kDeletedMark.size());
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string command_name(int process_dir) {
  UniqueFd file(::openat(process_dir, "comm", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) return {};
  // The kernel keeps at most 16 bytes of a command name.
  std::array<char, 64> buffer{};
  ssize_t length = ::read(file.get(), buffer.data(), buffer.size());
  if (length <= 0) return {};
  std::string_view name(buffer.data(), static_cast<std::size_t>(length));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

std::expected<std::vector<std::string>, int> running_program_names(const std::filesystem::path& proc_root) {
  UniqueFd root(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::unexpected(errno);
  // fdopendir takes the descriptor; closedir releases it.
  int listing_fd = ::dup(root.get());
  if (listing_fd < 0) return std::unexpected(errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    // Kept before close can change errno.
    int error = errno;
    ::close(listing_fd);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_process_entry(entry->d_name)) continue;
    // The open descriptor stays tied to this process: if it ends and its pid is reused, reads
    // through the descriptor fail instead of naming the newcomer.
    UniqueFd process_dir(::openat(root.get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!process_dir.valid()) continue;  // ended since the listing
    std::string name = executable_name(process_dir.get());
    if (name.empty()) name = command_name(process_dir.get());
    if (!name.empty()) names.push_back(std::move(name));
  }
  ::closedir(listing);
  return names;
}

}  // namespace qv::platform
