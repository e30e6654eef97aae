#include "platform/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace qv::platform {

std::expected<void, int> append_to_file(const std::filesystem::path& path, std::string_view data) {
  // O_NONBLOCK keeps a FIFO put in the file's place from blocking the open.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     0600));
  if (!fd.valid()) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  if (auto written = write_all(fd.get(), data); !written) return written;
  if (int code = fd.close(); code != 0) return std::unexpected(code);
  return {};
}

}  // namespace qv::platform
