/*
 * Checks the choice of the temporary folder, the creation and removal of private folders, and
 * locking a file that must already exist. The common rule is that a symbolic link is not followed:
 * it is refused when given as the path itself and removed as a mere link when found inside a tree.
 */
#include "platform/private_folders.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/file_lock.hpp"
#include "support/temp_dir.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

TEST(SystemTempDir, PrefersTheRuntimeFolderThenTmpdirThenTmp) {
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1");
    ScopedEnv tmpdir("TMPDIR", "/var/tmp");
    EXPECT_EQ(system_temp_dir(), fs::path("/run/user/1"));
  }
  {
    // A relative path would depend on the working directory, so it is passed over for the next
    // variable.
    ScopedEnv runtime("XDG_RUNTIME_DIR", "relative");
    ScopedEnv tmpdir("TMPDIR", "/var/tmp");
    EXPECT_EQ(system_temp_dir(), fs::path("/var/tmp"));
  }
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  // An empty TMPDIR counts as not set, which leaves /tmp.
  ScopedEnv tmpdir("TMPDIR", "");
  EXPECT_EQ(system_temp_dir(), fs::path("/tmp"));
}

TEST(MakePrivateDir, CreatesOwnerOnlyAndNeverReusesAnEntry) {
  TempDir dir;
  ASSERT_TRUE(make_private_dir(dir / "work").has_value());
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder could not pass for one.
  ASSERT_EQ(::lstat((dir / "work").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = make_private_dir(dir / "work");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), EEXIST);
  fs::create_directory_symlink(dir / "work", dir / "link");
  EXPECT_FALSE(make_private_dir(dir / "link").has_value());
}

TEST(RemoveTreeNoFollow, RemovesLinksAsLinksAndRefusesALinkAsTheTree) {
  TempDir dir;
  fs::create_directories(dir / "outside/keep");
  write_text(dir / "outside/keep/file", "kept");
  fs::create_directories(dir / "tree/a/b");
  write_text(dir / "tree/a/b/file", "x");
  // A removal that went through this link would delete outside/keep/file, which is checked at the
  // end.
  fs::create_directory_symlink(dir / "outside", dir / "tree/a/to-outside");
  fs::create_symlink(dir / "outside/keep/file", dir / "tree/file-link");

  fs::create_directory_symlink(dir / "tree", dir / "tree-link");
  EXPECT_FALSE(remove_tree_no_follow(dir / "tree-link").has_value());
  EXPECT_TRUE(fs::exists(dir / "tree/a/b/file"));

  ASSERT_TRUE(remove_tree_no_follow(dir / "tree").has_value());
  // symlink_status does not follow links, so even a dangling link left under this name would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_TRUE(fs::exists(dir / "outside/keep/file"));
}

TEST(FileLockExisting, LocksOnlyAnExistingRegularFileAndSeesOtherHolders) {
  TempDir dir;
  auto missing = FileLock::try_lock_existing(dir / "lease");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
  // Unlike try_lock_exclusive, a failed attempt must not create the file.
  EXPECT_FALSE(fs::exists(dir / "lease"));

  write_text(dir / "lease", "");
  auto first = FileLock::try_lock_existing(dir / "lease");
  ASSERT_TRUE(first.has_value());
  auto second = FileLock::try_lock_existing(dir / "lease");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), EWOULDBLOCK);
  first->unlock();
  // The temporary lock is released at the end of this statement, so the refusal through the link
  // below cannot come from a lock still held.
  EXPECT_TRUE(FileLock::try_lock_existing(dir / "lease").has_value());

  fs::create_symlink(dir / "lease", dir / "lease-link");
  EXPECT_FALSE(FileLock::try_lock_existing(dir / "lease-link").has_value());
  fs::create_directory(dir / "folder");
  // A folder can be opened for reading too, so a successful open alone does not prove a regular
  // file.
  EXPECT_FALSE(FileLock::try_lock_existing(dir / "folder").has_value());
}

}  // namespace
}  // namespace qv::platform
