#pragma once

#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace qv::platform {

// When the entry itself (a link is not followed) was last modified, as time since
// the epoch; errno when it cannot be looked at.
std::expected<std::chrono::nanoseconds, int> modified_time_no_follow(const std::filesystem::path& path);

// What names an entry for as long as it exists, looked at without following a
// link: its birth time where the file system keeps one (a rename does not change
// it, unlike the change time), and its device and inode numbers.
struct EntryOrigin {
  bool is_link = false;
  bool is_directory = false;
  bool is_regular = false;
  std::uint64_t size = 0;
  std::optional<std::chrono::nanoseconds> birth_time;  // since the Unix epoch
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
std::expected<EntryOrigin, int> entry_origin_no_follow(const std::filesystem::path& path);

}  // namespace qv::platform
