#pragma once

// Replacing an installed program file: the new bytes are written beside the
// target under a temporary name and moved into place in one rename, so the
// target path never holds a half-written program.

#include <expected>
#include <filesystem>

#include "platform/unique_fd.hpp"

namespace qv::platform {

// True when any execute bit is set in `mode` (permission bits as EntryInfo gives them).
bool has_execute_bit(unsigned mode);

// Copies the regular file `from` (never through a final link) to `to`, which must
// not exist, giving the copy exactly the permission bits `mode`. On failure
// nothing is left at `to` or at the temporary name. Errors are errno values.
std::expected<void, int> copy_executable_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                                                    unsigned mode);
// The same from a descriptor already open on the source, read from its start:
// the bytes copied are the bytes that were checked through it.
std::expected<void, int> copy_executable_into_place(int from_fd, const std::filesystem::path& to, unsigned mode);

// Opens a program file for checking and running: read-only, never through a final
// link (ELOOP), and only a regular file (EINVAL otherwise).
std::expected<UniqueFd, int> open_program_file(const std::filesystem::path& path);

}  // namespace qv::platform
