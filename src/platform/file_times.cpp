#include "platform/file_times.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace qv::platform {

std::expected<std::chrono::nanoseconds, int> modified_time_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

}  // namespace qv::platform
