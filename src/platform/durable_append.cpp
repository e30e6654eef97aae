#include "platform/durable_append.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace qv::platform {

std::expected<std::uint64_t, int> append_durable(const std::filesystem::path& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     0600));
  if (!fd.valid()) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  const auto before = static_cast<std::uint64_t>(st.st_size);
  auto written = write_all(fd.get(), data);
  if (written) written = sync_fd(fd.get());
  if (!written) {
    // Best effort: a torn line would make every later reader of the log stumble.
    (void)::ftruncate(fd.get(), static_cast<off_t>(before));
    return std::unexpected(written.error());
  }
  if (int code = fd.close(); code != 0) return std::unexpected(code);
  return before;
}

std::int64_t local_utc_offset_ms(std::int64_t unix_ms) {
  const time_t seconds = static_cast<time_t>(unix_ms / 1000);
  struct tm local {};
  if (::localtime_r(&seconds, &local) == nullptr) return 0;
  return static_cast<std::int64_t>(local.tm_gmtoff) * 1000;
}

}  // namespace qv::platform
