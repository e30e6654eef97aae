#pragma once

// Folders that hold secrets for a short while: where they may live, how they are
// made private from their first moment, and how they are removed without ever
// following a link out of them.

#include <expected>
#include <filesystem>

namespace qv::platform {

// The user's temporary folder for private work folders: $XDG_RUNTIME_DIR (a
// per-user 0700 folder) when set, else $TMPDIR, else /tmp. Only absolute values count.
std::filesystem::path system_temp_dir();

// Creates one folder, owner-only (0700) from the start; EEXIST when anything is
// already there, a link included. Like mkdtemp(3), but under a name of our choosing.
std::expected<void, int> make_private_dir(const std::filesystem::path& path);

// Removes a folder and everything in it. Links inside are removed as links, never
// followed; a link given as `path` itself is refused with ELOOP (nothing removed).
std::expected<void, int> remove_tree_no_follow(const std::filesystem::path& path);

}  // namespace qv::platform
