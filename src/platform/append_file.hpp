#pragma once

// Appending to a log file the program owns: never through a final symbolic link,
// never into anything but a regular file, created owner-only when absent.

#include <expected>
#include <filesystem>
#include <string_view>

namespace qv::platform {

// Opens `path` for appending (creating it with mode 0600 when absent), writes
// `data` whole and closes it. A link or a non-regular entry in its place fails
// with ELOOP or EINVAL.
std::expected<void, int> append_to_file(const std::filesystem::path& path, std::string_view data);

}  // namespace qv::platform
