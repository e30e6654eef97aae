#pragma once

// Reads and writes of the program's own files. A read never follows a final link
// and never opens anything but a regular file; a write replaces the target
// atomically through an exclusively created "vorna-tmp" temporary and refuses
// when the target changed behind it. Every routine answers with its value or one
// user-facing message.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::core {

namespace fs = std::filesystem;

// Read caps used across the program.
inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kCap8MiB = 8 * kMiB;
inline constexpr std::uint64_t kCap16MiB = 16 * kMiB;
inline constexpr std::uint64_t kCap32MiB = 32 * kMiB;
inline constexpr std::uint64_t kCap64MiB = 64 * kMiB;
// Guarded writes compare the target before and after; larger targets are refused.
inline constexpr std::uint64_t kGuardedTargetCap = kCap64MiB;

using FileRead = std::expected<std::optional<std::string>, std::string>;
using Done = std::expected<void, std::string>;

// A whole regular file of at most `max_bytes`; absent gives nullopt.
FileRead read_regular_file(const fs::path& path, std::uint64_t max_bytes);
// Raw read of the credential store's own files (no decrypt hook), at most 64 MiB.
FileRead read_store_file(const fs::path& path);

// A file outside the private roots keeps its permission bits; a new file is 0600.
Done write_file_guarded(const fs::path& path, std::string_view content);
// As write_file_guarded, but only while the file holds `expected` (absent counts as empty).
Done replace_file_guarded(const fs::path& path, std::string_view expected, std::string_view content);
// A file's content known by its size and SHA-256, for a caller that would otherwise
// keep a large file's whole text only to check it before replacing it.
struct ContentDigest {
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const ContentDigest&, const ContentDigest&) = default;
};
ContentDigest content_digest(std::string_view bytes);
// As replace_file_guarded, with the expected content known by its digest.
// `modified`, when given, is the file's modification time as written: for a file
// whose content tells of an earlier moment than the one it is written at.
Done replace_file_guarded(const fs::path& path, const ContentDigest& expected, std::string_view content,
                          std::optional<std::chrono::system_clock::time_point> modified = std::nullopt);
// As write_file_guarded for a file that must not exist: the temporary is published
// without replacing, so a file that appears meanwhile is kept and `taken` answered.
Done create_file_guarded(const fs::path& path, std::string_view content, std::string_view taken);
// A file that must not exist yet, owner-only from the start.
Done create_private_file(const fs::path& path, std::string_view content);

// Owner-only access: the entry must belong to this user; files get 0600, folders 0700.
Done restrict_to_current_user(const fs::path& path, bool is_directory);

// Component-wise path relations on the lexically normal forms (root itself included).
bool path_is_within(const fs::path& root, const fs::path& path);
bool same_path(const fs::path& a, const fs::path& b);

// Data folders whose credential store keeps private files. Never emptied while the process runs.
void register_private_root(const fs::path& root);
// True for a path under a registered root, except under its "codex", "claude" and
// "client-home" folders (an isolated run's stand-ins for the clients' own homes).
std::expected<bool, std::string> private_root_of(const fs::path& path);
Done check_private_path(const fs::path& root, const fs::path& path);

// True when `path` is already absolute and canonical: no link on the way.
std::expected<bool, std::string> is_canonical_path(const fs::path& path);

// The temporary a guarded write of `path` goes through: the extension becomes "vorna-tmp".
fs::path guarded_temp_path(const fs::path& path);

}  // namespace qv::core
