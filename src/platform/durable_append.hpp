#pragma once

// Appending one record to a log whose every line must be whole: the line is
// flushed to disk before the call returns, and a write that fails part way is
// cut back off, so the file never ends in half a line.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace qv::platform {

// Opens `path` for appending (created owner-only when absent, never through a
// final link, regular files only), writes `data` whole and syncs it. On a failed
// write or sync the file is truncated back to its length before the call.
// Returns that previous length.
std::expected<std::uint64_t, int> append_durable(const std::filesystem::path& path, std::string_view data);

// Minutes east of UTC that local time had at the given Unix millisecond, in ms.
std::int64_t local_utc_offset_ms(std::int64_t unix_ms);

}  // namespace qv::platform
