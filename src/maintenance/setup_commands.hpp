#pragma once

// The setup program's questions to the program it installs. The setup runs the
// program's own executable with one installer switch and reads the answer from
// the exit code, one line on standard error and, for the folder check, an error
// file; it decides nothing about the product's files by itself.

#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "core/command_line.hpp"
#include "platform/installation_host.hpp"

namespace qv::maintenance {

struct SetupCommandOutcome {
  bool handled = false;
  int exit_code = 0;
};

// Runs the first installer switch present with a value, in the fixed switch
// order, then the setup updater; not handled when there is none. Exit code 0 on
// success, 1 on refusal (its message as one line on `err`; the updater reports
// only through its result file).
SetupCommandOutcome handle_setup_command(const core::CommandLine& command_line,
                                         const platform::InstallationHost& host, std::ostream& err);

// May the setup install into the folder of `exe`: an empty folder, or one that
// holds only this product's own program and uninstaller.
std::expected<void, std::string> check_setup_target(const platform::InstallationHost& host, std::string_view exe);

}  // namespace qv::maintenance
