#include "platform/process_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// A process table in a temporary folder, laid out as the kernel's.
class FakeProcessTable : public ::testing::Test {
 protected:
  void process(const std::string& pid, const std::string& exe_target, const std::string& comm) const {
    const fs::path folder = dir_ / pid;
    fs::create_directories(folder);
    if (!exe_target.empty()) fs::create_symlink(exe_target, folder / "exe");
    if (!comm.empty()) std::ofstream(folder / "comm") << comm;
  }
  std::vector<std::string> names() const {
    auto listed = running_program_names(dir_.path());
    EXPECT_TRUE(listed.has_value());
    std::vector<std::string> sorted = listed.value_or(std::vector<std::string>{});
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  test::TempDir dir_;
};

TEST_F(FakeProcessTable, ExecutableNameElseCommandName) {
  process("101", "/opt/OpenAI/Codex", "Codex Helper\n");
  process("102", "", "chatgpt\n");               // another user's process: no readable link
  process("103", "/usr/bin/bash (deleted)", "bash\n");
  process("104", "", "");                          // ended while the table was read
  process("self", "/usr/bin/qel-vask", "qel-vask\n");  // not a process entry
  std::ofstream(dir_ / "105") << "";               // a file with a number for a name
  EXPECT_EQ(names(), (std::vector<std::string>{"Codex", "bash", "chatgpt"}));
}

TEST_F(FakeProcessTable, MissingTableIsAnError) {
  auto listed = running_program_names(dir_ / "absent");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), ENOENT);
}

TEST(ProcessTable, TheRealTableHoldsThisProgram) {
  auto listed = running_program_names();
  ASSERT_TRUE(listed.has_value());
  auto own = current_executable();
  ASSERT_TRUE(own.has_value());
  EXPECT_NE(std::find(listed->begin(), listed->end(), own->filename().string()), listed->end());
}

}  // namespace
}  // namespace qv::platform
