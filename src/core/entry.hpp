#pragma once

#include <ostream>

#include "core/command_line.hpp"

namespace qv::core {

// The program's start-up sequence: one-shot modes first, then the verification
// guards, the data folder choice and the instance itself. Returns the exit code:
// 0 done, 1 a one-shot mode that reports failure that way, 2 every other failure.
int run_program(const CommandLine& command_line, std::ostream& err);

// The sign-in URL capture used as a command-line client's browser opener.
int capture_subscription_url(const std::string& url);

}  // namespace qv::core
