/*
 * Runs real shells and small programs through Child::spawn and run_child and checks what comes
 * back: piped text, exit codes, time-outs and failed starts. A ChildSpec is filled by hand or by
 * spec_of, which leaves the streams on null unless told otherwise. Process state is read from
 * /proc, so these tests need Linux.
 */
#include "platform/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

// End of file arrives on a pipe only when its last write end is closed, so this blocks while any
// process still holds one. A read error ends it the same way, with what came so far.
std::string read_all(UniqueFd& fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    const auto got = ::read(fd.get(), buffer, sizeof buffer);
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

ChildSpec spec_of(std::vector<std::string> argv, ChildStream input = ChildStream::null,
                  ChildStream output = ChildStream::null) {
  ChildSpec spec;
  spec.argv = std::move(argv);
  spec.input = input;
  spec.output = output;
  return spec;
}

// Gone, or a zombie waiting for a reaper that is not this test.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name may itself hold a ')', so the search runs from the right: in "12 (a) b) Z 1"
  // the last ')' is followed by a space and then the state letter, at close + 2.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ChildProcess, PipesCarryInputAndOutputWithTheEnvironmentChanged) {
  ::setenv("QV_CHILD_REMOVED", "present", 1);
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c",
               "read line; echo \"got:$line:${QV_CHILD_SET}:${QV_CHILD_REMOVED-unset}\"; echo oops >&2; exit 3"};
  spec.set_env = {{"QV_CHILD_SET", "value"}};
  // The shell's ${NAME-unset} falls back only when the variable does not exist; one merely emptied
  // would print nothing and fail the comparison.
  spec.remove_env = {"QV_CHILD_REMOVED"};
  spec.input = spec.output = spec.error = ChildStream::pipe;
  auto child = Child::spawn(spec);
  ::unsetenv("QV_CHILD_REMOVED");
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->write_all("hello\n"));
  child->input().reset();
  EXPECT_EQ(read_all(child->output()), "got:hello:value:unset\n");
  // Reading the output to its end first works because the error text is tiny: a child that filled
  // the error pipe would block before closing its output.
  EXPECT_EQ(read_all(child->error()), "oops\n");
  EXPECT_EQ(child->wait_for(10s), 3);
  EXPECT_TRUE(child->terminate());
}

TEST(ChildProcess, MissingProgramIsAMessageAndAClosedInputFailsTheWrite) {
  EXPECT_FALSE(Child::spawn(spec_of({"/nonexistent/qv-no-program"})));
  EXPECT_FALSE(Child::spawn(spec_of({})));

  auto child = Child::spawn(spec_of({"/bin/true"}, ChildStream::pipe));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait_for(10s).has_value());
  // The reader has exited, so the write must fail as a result; a SIGPIPE with its default action
  // would end the whole test run.
  EXPECT_FALSE(child->write_all("after the end\n"));
}

TEST(ChildProcess, TimedWaitGivesUpAndDroppingTheHandleEndsTheWholeGroup) {
  pid_t grandchild = 0;
  pid_t child_pid = 0;
  {
    // The shell ignores SIGTERM, so only the SIGKILL after the grace ends it.
    auto child = Child::spawn(
        spec_of({"/bin/sh", "-c", "trap '' TERM; sleep 30 & echo $!; wait"}, ChildStream::null, ChildStream::pipe));
    ASSERT_TRUE(child) << child.error();
    child_pid = child->pid();
    std::string line;
    // One byte at a time up to the newline: the shell and its sleep keep the pipe open, so
    // read_all would block here.
    char c = 0;
    while (::read(child->output().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    grandchild = std::stoi(line);
    EXPECT_FALSE(child->wait_for(50ms).has_value());
  }
  EXPECT_TRUE(process_ended(child_pid));
  // The sleep inherits the ignored SIGTERM. It is not this process's child, so its end is polled
  // for, up to 200 times 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && !process_ended(grandchild); ++i) ::usleep(10'000);
  EXPECT_TRUE(process_ended(grandchild));
}

TEST(ChildProcess, RunChildReportsExitCodeAndTimeout) {
  auto done = run_child({"sh", "-c", "exit 4"}, 10s);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->timed_out);
  EXPECT_EQ(done->exit_code, 4);
  auto slow = run_child({"sleep", "30"}, 50ms);
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
}

}  // namespace
}  // namespace qv::platform
