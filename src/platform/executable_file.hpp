#pragma once

// Replacing an installed program file: the new bytes are written beside the
// target under a temporary name and moved into place in one rename, so the
// target path never holds a half-written program.

#include <expected>
#include <filesystem>

namespace qv::platform {

// True when any execute bit is set in `mode` (permission bits as EntryInfo gives them).
bool has_execute_bit(unsigned mode);

// Copies the regular file `from` (never through a final link) to `to`, which must
// not exist, giving the copy exactly the permission bits `mode`. On failure
// nothing is left at `to` or at the temporary name. Errors are errno values.
std::expected<void, int> copy_executable_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                                                    unsigned mode);

}  // namespace qv::platform
