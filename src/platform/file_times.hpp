#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

namespace qv::platform {

// When the entry itself (a link is not followed) was last modified, as time since
// the epoch; errno when it cannot be looked at.
std::expected<std::chrono::nanoseconds, int> modified_time_no_follow(const std::filesystem::path& path);

}  // namespace qv::platform
