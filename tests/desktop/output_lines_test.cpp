// How the window tests read what a running program writes: the page's reports
// arrive as lines on standard output while the test waits in short turns, and a
// busy machine may hold the reader between the two halves of one line.

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/run_program.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// cat writes back what it is given, so the test decides where a line breaks off.
TEST(ProgramOutputLines, ALineReadInPiecesAcrossTurnsComesBackWhole) {
  RunningProgram program("/bin/cat", {});
  program.write_input(R"(QV-PROBE {"name":"res)");
  // The turns end with only the first half there: each says that no line came.
  for (int turn = 0; turn < 5; ++turn) EXPECT_EQ(program.read_output_line(200ms), std::nullopt);
  program.write_input("ize\",\"value\":true}\nnext\n");
  EXPECT_EQ(program.read_output_line(30s), std::optional<std::string>(R"(QV-PROBE {"name":"resize","value":true})"));
  EXPECT_EQ(program.read_output_line(30s), std::optional<std::string>("next"));
}

TEST(ProgramOutputLines, LinesThatCameTogetherAreGivenOneByOneAndTheOutputKeepsThemAll) {
  RunningProgram program("/bin/cat", {});
  program.write_input("first\nsecond\n\nthird without end");
  EXPECT_EQ(program.read_output_line(30s), std::optional<std::string>("first"));
  EXPECT_EQ(program.read_output_line(30s), std::optional<std::string>("second"));
  EXPECT_EQ(program.read_output_line(30s), std::optional<std::string>(""));
  EXPECT_EQ(program.read_output_line(300ms), std::nullopt);
  ProgramResult ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(ended.out, "first\nsecond\n\nthird without end");
}

}  // namespace
}  // namespace qv::test
