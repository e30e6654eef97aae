#pragma once

// File-system primitives with the guarantees the core's guarded file routines
// rely on: no final symbolic link is ever followed, nothing but regular files is
// ever opened for reading (a FIFO or device would block or mislead), and errors
// come back as errno values for the caller to put into words.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace qv::platform {

namespace fs = std::filesystem;

enum class EntryKind { absent, regular, directory, link, other };

struct EntryInfo {
  EntryKind kind = EntryKind::absent;
  std::uint64_t size = 0;
  unsigned owner_uid = 0;
  unsigned mode = 0;  // permission bits only
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// lstat(2): a missing entry (or a missing folder on the way) is kind `absent`.
std::expected<EntryInfo, int> entry_info(const fs::path& path);

struct ReadError {
  enum class Kind { os, link, not_regular, too_large } kind = Kind::os;
  int code = 0;  // errno, for Kind::os
};

// Reads a whole regular file of at most `max_bytes`. An absent file gives nullopt.
std::expected<std::optional<std::string>, ReadError> read_regular(const fs::path& path,
                                                                  std::uint64_t max_bytes);

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Creates a file that must not exist yet (a link in its place counts as existing).
// `mode` is filtered by the process umask.
std::expected<UniqueFd, int> create_exclusive(const fs::path& path, unsigned mode);
// Opens a file that must exist already for writing, without following a link.
std::expected<UniqueFd, int> open_existing_for_write(const fs::path& path);
std::expected<FileIdentity, int> identity_of(int fd);
std::expected<void, int> write_all(int fd, std::string_view data);
// write_all for a file of megabytes that is synced next: its pages go to the disk a
// piece at a time while it is written, so that its sync does not put one long
// write in front of every other file's sync (the trace index runs to tens of
// megabytes, and the sessions' syncs would wait behind it). The sync still makes
// it durable; this only paces the writing out.
std::expected<void, int> write_all_paced(int fd, std::string_view data);
std::expected<void, int> sync_fd(int fd);
// Sets the file's modification time (its access time is left as it is).
std::expected<void, int> set_modified_time(int fd, std::chrono::system_clock::time_point modified);
// Makes a create, rename or unlink inside `folder` durable.
std::expected<void, int> sync_folder(const fs::path& folder);

std::expected<void, int> rename_replace(const fs::path& from, const fs::path& to);
// Fails with EEXIST when `to` exists.
std::expected<void, int> rename_no_replace(const fs::path& from, const fs::path& to);

// Removes `path` only while it is still the file identified by `expected`, so a
// clean-up never deletes a file somebody else put in its place.
void remove_if_same_file(const fs::path& path, const FileIdentity& expected);
// The same, telling why the file is still there: ESTALE when another file now
// holds the name, the unlink error otherwise. An absent name counts as removed.
std::expected<void, int> remove_same_file(const fs::path& path, const FileIdentity& expected);

// link(2): gives `from` the second name `to`; EEXIST when `to` exists, so a file
// published this way never replaces anything.
std::expected<void, int> link_no_replace(const fs::path& from, const fs::path& to);

// realpath(3).
std::expected<fs::path, int> real_path(const fs::path& path);

// Sets permission bits on an entry that is not a link, through a descriptor, so a
// link swapped in after the check is never followed.
std::expected<void, int> set_mode_no_follow(const fs::path& path, bool is_directory, unsigned mode);

unsigned current_uid();

// The process-wide file creation mask the program runs with: owner-only.
void use_private_umask();

// strerror text of an errno value.
std::string os_error_message(int code);

}  // namespace qv::platform

namespace qv::platform {
// Creates or truncates a file (never through a final link), writes it whole and flushes it.
std::expected<void, int> write_file_truncate(const fs::path& path, std::string_view data);
}  // namespace qv::platform

namespace qv::platform {
// A file address with every byte outside the unreserved set escaped, so that no
// path can break the syntax of a request that carries it (a D-Bus argument list).
std::string file_uri(const fs::path& path);
}  // namespace qv::platform
