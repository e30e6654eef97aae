/*
 * Feeds a sample mountinfo table, as text and as a file, to the functions that pick out mount
 * points showing a folder from elsewhere.
 */
#include "platform/mount_points.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// The fourth field is the folder inside the file system, the fifth where it appears. /srv/users
// shows its subvolume /@home whole and is not reported; /srv/alice shows /@home/alice, a folder
// below it, and is. \040 is an octal-escaped space.
constexpr std::string_view kTable =
    "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "30 27 0:27 / /tmp rw,relatime - tmpfs tmpfs rw\n"
    "31 27 254:1 / /home rw,relatime shared:1 - ext4 /dev/vdb rw\n"
    "40 31 254:1 /alice/real-codex /home/bob/.config rw - ext4 /dev/vdb rw\n"
    "41 27 0:40 /@home /srv/users rw - btrfs /dev/vdc rw,subvol=/@home\n"
    "42 27 0:40 /@home/alice /srv/alice rw - btrfs /dev/vdc rw,subvol=/@home\n"
    "43 27 254:0 /data/with\\040space /mnt/with\\040space rw - ext4 /dev/vda rw\n"
    "not a mount line\n";

TEST(MountPoints, OnlyFoldersShowingAnotherPlaceRedirect) {
  EXPECT_EQ(redirecting_mount_points(kTable),
            (std::vector<fs::path>{"/home/bob/.config", "/srv/alice", "/mnt/with space"}));
  EXPECT_TRUE(redirecting_mount_points("").empty());
}

TEST(MountPoints, TheTableOfAFile) {
  test::TempDir dir;
  test::write_text(dir / "mountinfo", kTable);
  // The trailing slash must not matter.
  EXPECT_EQ(is_redirecting_mount("/home/bob/.config/", dir / "mountinfo"), true);
  EXPECT_EQ(is_redirecting_mount("/home/bob", dir / "mountinfo"), false);
  EXPECT_EQ(is_redirecting_mount("/home", dir / "mountinfo"), false) << "a partition mounted whole";
  // An unreadable table is an error, not a "no".
  EXPECT_EQ(is_redirecting_mount("/", dir / "absent"), std::unexpected(ENOENT));
  EXPECT_TRUE(is_redirecting_mount("/").has_value()) << "the process's own table reads";
}

}  // namespace
}  // namespace qv::platform
