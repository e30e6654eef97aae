#pragma once

// Folders that show another place's content in their own: a bind mount of part of
// a file system, the Linux form of a junction. A file system mounted whole (its
// own root, or for btrfs the subvolume it names) is an ordinary part of the tree
// and does not count: separate partitions for /home or /tmp are common.

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

namespace qv::platform {

// The mount points of one mountinfo table (the kernel's format) whose mounted
// root is a folder inside its file system.
std::vector<std::filesystem::path> redirecting_mount_points(std::string_view mountinfo);

// Whether `folder` is such a mount point in this process's mount table; an errno
// when the table cannot be read.
std::expected<bool, int> is_redirecting_mount(const std::filesystem::path& folder,
                                              const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

}  // namespace qv::platform
