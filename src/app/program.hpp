#pragma once

// The program's start-up sequence: one-shot modes first, then the verification
// guards, the data folder choice, the opening of the core and its subsystems, and
// the mode that runs them.

#include <istream>
#include <ostream>

#include "core/command_line.hpp"

namespace qv::app {

// Returns the exit code: 0 done, 1 a one-shot mode that reports failure that way,
// 2 every other failure, 101 the shell's generated context could not be built.
// The line-request mode reads `in` and answers on `out`.
int run_program(const core::CommandLine& command_line, std::istream& in, std::ostream& out, std::ostream& err);
int run_program(const core::CommandLine& command_line, std::ostream& err);

inline constexpr int kExitShellContextFailed = 101;

}  // namespace qv::app
