/*
 * Checks who else holds a file open, which files may be opened at all, and how a file is replaced
 * through a temporary one beside it. FileHeldByChild supplies the other process for the length of
 * a scope, and held asks the question before, during and after. A ReplacementFile is created,
 * written, flushed and published in that order; dropped before publishing, it removes its
 * temporary.
 */
#include "platform/file_holders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/file_holder.hpp"
#include "support/temp_dir.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// Opened afresh each time: a child forked while this process holds the file
// would inherit the descriptor and hold it too.
std::expected<bool, int> held(const fs::path& file) {
  // This process has the file open while it asks, so the answer must leave its own descriptors
  // out.
  auto opened = open_regular_for_reading(file);
  if (!opened) return std::unexpected(opened.error());
  return held_by_another_process(opened->identity);
}

TEST(FileHolders, SeesAnotherProcessHoldingTheFileButNotThisOne) {
  test::TempDir dir;
  test::write_text(dir / "session.jsonl", "{}\n");
  test::write_text(dir / "other.jsonl", "{}\n");
  EXPECT_EQ(held(dir / "session.jsonl"), false);
  {
    test::FileHeldByChild child(dir / "other.jsonl");
    EXPECT_EQ(held(dir / "session.jsonl"), false);
    EXPECT_EQ(held(dir / "other.jsonl"), true);
  }
  {
    test::FileHeldByChild child(dir / "session.jsonl");
    EXPECT_EQ(held(dir / "session.jsonl"), true);
  }
  EXPECT_EQ(held(dir / "session.jsonl"), false);
}

TEST(FileHolders, OpensOnlyARegularFileItself) {
  test::TempDir dir;
  test::write_text(dir / "target", "x");
  fs::create_symlink(dir / "target", dir / "link");
  // A plain read-only open of a fifo blocks until a writer comes; there is none here, so the
  // EINVAL below also shows that the call does not wait.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(open_regular_for_reading(dir / "link").error(), ELOOP);
  EXPECT_EQ(open_regular_for_reading(dir / "fifo").error(), EINVAL);
  EXPECT_EQ(open_regular_for_reading(dir / "missing").error(), ENOENT);
}

TEST(FileHolders, ReplacementTakesTheTargetsModeAndLeavesNothingUnlessPublished) {
  test::TempDir dir;
  const fs::path target = dir / "session.jsonl";
  test::write_text(target, "old\n");
  // chmod is not subject to the umask, so the target has exactly 0640 whatever environment the
  // test runs in.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  auto opened = open_regular_for_reading(target);
  ASSERT_TRUE(opened);
  {
    auto dropped = ReplacementFile::create_beside(target, *opened, "rewrite-1.tmp");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(test::mode_of(dir / "rewrite-1.tmp"), 0640u);
    // The first temporary still exists, and a taken name is refused, not reused or truncated.
    EXPECT_EQ(ReplacementFile::create_beside(target, *opened, "rewrite-1.tmp").error(), EEXIST);
  }
  EXPECT_FALSE(fs::exists(dir / "rewrite-1.tmp"));

  auto replacement = ReplacementFile::create_beside(target, *opened, "rewrite-2.tmp");
  ASSERT_TRUE(replacement);
  ASSERT_TRUE(write_all(replacement->fd(), "new\n"));
  ASSERT_TRUE(replacement->flush());
  ASSERT_TRUE(replacement->publish());
  EXPECT_EQ(test::read_text(target), "new\n");
  EXPECT_EQ(test::mode_of(target), 0640u);
  EXPECT_FALSE(fs::exists(dir / "rewrite-2.tmp"));
}

}  // namespace
}  // namespace qv::platform
