#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qv::test {

struct ProgramResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program without a shell, with empty standard input, the current
// environment plus `env` (an empty value unsets), and collects its output.
ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {});

}  // namespace qv::test
