/*
 * Starts programs from /usr/bin with start_detached and watches them through their pids, /proc and
 * exit codes. Programs that end by themselves are followed with wait_exit; a long sleep is killed
 * by its test, since it is meant to outlive whoever started it. The last tests swap or link
 * program files to pin down which file gets opened and run.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/detached_start.hpp"
#include "platform/executable_file.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

DetachedStart command(std::vector<std::string> argv, int exec_fd = -1, fs::path working_directory = {}) {
  return DetachedStart{std::move(argv), exec_fd, std::move(working_directory)};
}

// Links are resolved so that the path names the file the kernel really runs; canonical throws, and
// so fails the test, when the program is missing.
fs::path system_program(const char* name) { return fs::canonical(fs::path("/usr/bin") / name); }

// Polls up to 3000 times 10 ms, about 30 seconds. An empty result means no exit code came in that
// time, which stays distinct from the -1 of a killed program.
std::optional<int> wait_exit(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    if (auto code = started_program_exit_code(pid)) return code;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// With the error_code overload a vanished process or closed descriptor gives an empty string, so
// the comparison fails instead of throwing.
std::string fd_target(pid_t pid, int fd) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error).string();
}

TEST(ProcessEnded, AZombieAndAPidRunningAnotherProgramHaveEnded) {
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  // _exit leaves out the exit handlers and buffered output copied from the test process by fork.
  if (zombie == 0) ::_exit(0);
  // Not reaped yet: the kernel still knows the pid, but the program is gone.
  bool ended = false;
  for (int i = 0; i < 3000 && !ended; ++i) {
    ended = !process_is_alive(static_cast<std::uint32_t>(zombie));
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
  int status = 0;
  // Reaped only after the loop: an earlier waitpid would free the pid, and the zombie case would
  // no longer be tested.
  ASSERT_EQ(::waitpid(zombie, &status, 0), zombie);

  auto sleeper = start_detached(command({system_program("sleep").string(), "30"}));
  ASSERT_TRUE(sleeper.has_value());
  const auto pid = static_cast<std::uint32_t>(*sleeper);
  EXPECT_TRUE(process_is_alive(pid));
  EXPECT_TRUE(process_is_alive(pid, system_program("sleep")));
  auto self = current_executable();
  ASSERT_TRUE(self.has_value());
  // The pid is alive but runs sleep, not this test binary, so a remembered pid that now belongs to
  // another program counts as ended.
  EXPECT_FALSE(process_is_alive(pid, *self));
  ::kill(*sleeper, SIGKILL);
  EXPECT_EQ(wait_exit(*sleeper), -1);
}

TEST(StartDetached, RunsInItsOwnSessionOnNullStreamsAndOutlivesTheStartersGroup) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  // The starter moves into a process group of its own first; otherwise its kill(0, ...) would also
  // hit the test runner.
  if (starter == 0) {
    ::setpgid(0, 0);
    auto started = start_detached(command({system_program("sleep").string(), "30"}));
    // A failed start travels through the pipe as -1, which the parent's check for a positive pid
    // catches.
    const pid_t pid = started ? *started : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    ::kill(0, SIGKILL);  // the starter's whole group ends, as when its terminal closes
    ::_exit(1);
  }
  ::close(report[1]);
  pid_t pid = -1;
  ASSERT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(report[0]);
  int status = 0;
  // Once the starter is reaped its group has already been killed, so a sleep found alive below has
  // survived that kill.
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_GT(pid, 0);

  EXPECT_TRUE(process_is_alive(static_cast<std::uint32_t>(pid), system_program("sleep")));
  // Only a session leader has a session id equal to its own pid.
  EXPECT_EQ(::getsid(pid), pid);
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(fd_target(pid, fd), "/dev/null") << fd;
  ::kill(pid, SIGKILL);
}

TEST(StartDetached, RunsTheFileOpenOnTheDescriptorNotWhatThePathNamesNow) {
  test::TempDir dir;
  const auto program = dir / "program";
  fs::copy_file(system_program("false"), program);
  auto opened = open_program_file(program);
  ASSERT_TRUE(opened.has_value());
  // Swapped after it was opened (and, in use, hashed).
  fs::copy_file(system_program("true"), dir / "swap");
  // The rename changes what the path names, while the open descriptor still refers to the copy of
  // false. The exit code tells which ran: 1 through the descriptor, 0 through the path.
  fs::rename(dir / "swap", program);

  auto started = start_detached(command({program.string()}, opened->get(), dir.path()));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(wait_exit(*started), 1);
  auto by_path = start_detached(command({program.string()}));
  ASSERT_TRUE(by_path.has_value());
  EXPECT_EQ(wait_exit(*by_path), 0);

  // A program that cannot be run is reported to the caller as an errno, not as a pid that ends at
  // once.
  EXPECT_EQ(start_detached(command({(dir / "missing").string()})).error(), ENOENT);
}

TEST(OpenProgramFile, RefusesALinkAndAFolder) {
  test::TempDir dir;
  fs::copy_file(system_program("true"), dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(open_program_file(dir / "real").has_value());
  EXPECT_EQ(open_program_file(dir / "link").error(), ELOOP);
  EXPECT_EQ(open_program_file(dir.path()).error(), EINVAL);
}

}  // namespace
}  // namespace qv::platform
