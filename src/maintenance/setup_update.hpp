#pragma once

// "--install-setup-update": a copy of the installed program, started from the
// updates folder, waits for the program to end, checks the downloaded setup,
// keeps a verified backup of the installed program, runs the setup silently,
// checks what it installed and starts the new version through the start-up
// challenge. Its only report is a small result file beside itself, which the
// next start picks up.

#include <filesystem>

#include "core/command_line.hpp"
#include "platform/installation_host.hpp"

namespace qv::maintenance {

// The updater's result file: its own path with the extension "result.json".
std::filesystem::path setup_update_result_path(const std::filesystem::path& own_executable);

// Exit code 0 when the new version was installed and confirmed its start, 1 otherwise.
int run_setup_update(const core::CommandLine& command_line, const platform::InstallationHost& host);

}  // namespace qv::maintenance
