/*
 * Scans one folder, without descending into subfolders, and keeps the latest candidate seen so
 * far; an entry that fails a check is passed over.
 */
#include "core/setup_update_result.hpp"

#include <string>
#include <system_error>

#include "core/utf8.hpp"

namespace qv::core {

namespace fs = std::filesystem;

std::optional<std::pair<fs::file_time_type, fs::path>> find_setup_update_result(const fs::path& updates) {
  std::error_code ec;
  fs::directory_iterator entries(updates, ec);
  if (ec) return std::nullopt;
  std::optional<std::pair<fs::file_time_type, fs::path>> newest;
  // An error while advancing ends the scan, and what was found before it is still returned.
  for (fs::directory_iterator end; !ec && entries != end; entries.increment(ec)) {
    const std::string name = entries->path().filename().string();
    if (!is_valid_utf8(name) || !name.starts_with("qel-setup-update-") || !name.ends_with(".result.json")) continue;
    std::error_code entry_ec;
    // Does not follow links, so a link with a matching name is skipped.
    const auto status = entries->symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(status)) continue;
    const auto time = fs::last_write_time(entries->path(), entry_ec);
    if (entry_ec) continue;
    // On equal times the first one met stays.
    if (!newest || time > newest->first) newest = std::pair(time, entries->path());
  }
  return newest;
}

}  // namespace qv::core
