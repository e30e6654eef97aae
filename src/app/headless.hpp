#pragma once

// The start without windows: the program serves until SIGINT or SIGTERM.

#include <ostream>

#include "app/app.hpp"
#include "core/command_line.hpp"

namespace qv::app {

// Writes one status line to `err` (the data folder, whether and where the gateway
// runs, how to stop the program), then waits for the termination signal, which
// the caller blocked before any thread existed, and exits as an exit request
// would. Outside an isolated run ("--vorna-root") the one-second background loop
// runs meanwhile; an update it installs is handed over as `command_line` asks.
// Returns the exit code 0.
int run_headless(App& app, const core::CommandLine& command_line, std::ostream& err);

}  // namespace qv::app
