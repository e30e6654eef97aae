/*
 * Takes exclusive lock files and checks that a second taker is refused, that unlocking or
 * destroying the holder frees the lock, and how the file's content and mode turn out.
 */
#include "platform/file_lock.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qv::platform {
namespace {

TEST(FileLock, SecondOpenIsRefusedWhileTheFirstHoldsIt) {
  test::TempDir dir;
  auto first = FileLock::try_lock_exclusive(dir / "vorna.lock");
  ASSERT_TRUE(first.has_value());

  // Both attempts come from one process. Classic fcntl record locks do not conflict within a
  // process, so this refusal needs a lock tied to the open file.
  auto second = FileLock::try_lock_exclusive(dir / "vorna.lock");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), EWOULDBLOCK);

  first->unlock();
  auto third = FileLock::try_lock_exclusive(dir / "vorna.lock");
  EXPECT_TRUE(third.has_value());
}

TEST(FileLock, LockGoesWithTheObject) {
  test::TempDir dir;
  { auto held = FileLock::try_lock_exclusive(dir / "a.lock"); ASSERT_TRUE(held.has_value()); }
  EXPECT_TRUE(FileLock::try_lock_exclusive(dir / "a.lock").has_value());
}

TEST(FileLock, WritesContentOwnerOnlyAndRefusesALink) {
  test::TempDir dir;
  auto lock = FileLock::try_lock_exclusive(dir / "vorna.lock");
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(lock->write_content("12345").has_value());
  // The shorter text must replace the longer one whole; without truncation the file would read
  // "42345".
  ASSERT_TRUE(lock->write_content("42").has_value());
  EXPECT_EQ(test::read_text(dir / "vorna.lock"), "42");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "vorna.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::filesystem::create_symlink(dir / "vorna.lock", dir / "link.lock");
  // The link's target is still locked here, so following the link would give EWOULDBLOCK; ELOOP
  // shows that the link itself was refused.
  auto through_link = FileLock::try_lock_exclusive(dir / "link.lock");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error(), ELOOP);
}

}  // namespace
}  // namespace qv::platform
