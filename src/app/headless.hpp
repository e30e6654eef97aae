#pragma once

// The start without windows: the program serves until SIGINT or SIGTERM.

#include <ostream>

#include "app/app.hpp"

namespace qv::app {

// Writes one status line to `err` (the data folder, whether and where the gateway
// runs, how to stop the program), then waits for the termination signal, which
// the caller blocked before any thread existed, and exits as an exit request
// would. Outside an isolated run (`isolated`: "--vorna-root") the one-second
// background loop runs meanwhile. Returns the exit code 0.
int run_headless(App& app, bool isolated, std::ostream& err);

}  // namespace qv::app
