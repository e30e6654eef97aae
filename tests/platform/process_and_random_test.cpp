#include <pthread.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>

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

// The state letter of a process's first thread, from /proc/<pid>/stat.
char first_thread_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

void* wait_for_pipe_end(void* fd) {
  char byte = 0;
  while (::read(*static_cast<int*>(fd), &byte, 1) > 0) {
  }
  ::_exit(0);
}

TEST(ProcessIsAlive, AProcessWhoseFirstThreadEndedLivesUntilItsLastThreadEnds) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(ends), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ends[1]);
    static int read_end = ends[0];
    pthread_t thread;
    if (pthread_create(&thread, nullptr, wait_for_pipe_end, &read_end) != 0) ::_exit(3);
    // Only this thread ends, with no unwinding: pthread_exit would unwind through
    // the test framework's handlers in this forked copy and abort it.
    ::syscall(SYS_exit, 0);
  }
  ::close(ends[0]);
  // The first thread is shown as a zombie while the other still runs the process.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (first_thread_state(child) != 'Z' && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(first_thread_state(child), 'Z');
  EXPECT_TRUE(process_is_alive(static_cast<std::uint32_t>(child)));
  ::close(ends[1]);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < until) {
    ended = !process_is_alive(static_cast<std::uint32_t>(child));
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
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

TEST(ProcessArguments, StartWithTheProgramAndKeepEveryArgument) {
  const auto arguments = process_arguments();
  ASSERT_FALSE(arguments.empty());
  EXPECT_FALSE(arguments.front().empty());
}

TEST(CurrentExecutable, IsAnAbsolutePath) {
  auto exe = current_executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
}

}  // namespace
}  // namespace qv::platform
