#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/random.hpp"

namespace qv::platform {
namespace {

TEST(ProcessIsAlive, CurrentProcessIsAliveAndAReapedChildIsNot) {
  EXPECT_TRUE(process_is_alive(current_pid()));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(process_is_alive(static_cast<std::uint32_t>(child)));
}

TEST(ProcessIsAlive, IdsThatNameNoSingleProcessAreNotAlive) {
  EXPECT_FALSE(process_is_alive(0));
  EXPECT_FALSE(process_is_alive(0xFFFFFFFFu));
}

TEST(ProcessIsAlive, ProcessOfAnotherUserCountsAsAlive) {
  // pid 1 exists on every system; when we may not signal it, EPERM still means alive.
  EXPECT_TRUE(process_is_alive(1));
}

TEST(FillRandom, FillsTheWholeBufferWithFreshBytes) {
  std::array<std::byte, 64> a{};
  std::array<std::byte, 64> b{};
  fill_random(a);
  fill_random(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<std::byte, 64>{}));
}

TEST(CurrentExecutable, IsAnAbsolutePath) {
  auto exe = current_executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
}

}  // namespace
}  // namespace qv::platform
