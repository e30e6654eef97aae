#pragma once

// The isolated verification run's hands and eyes on the windows: the main window's
// test size, its visibility and close request, every window's theme, interface
// notices, the exit request, the tray menu (opened as a click on the tray icon
// would, driven by small scripts in its page and read back through its report
// file) and the trace dashboard's window and report. The main-window dispatcher
// lets them run only in verification runs; they reach the windows only through
// the shell.

#include "operations/registry.hpp"

namespace qv::operations {

void add_smoke_window_arms(Registries& registries);

}  // namespace qv::operations
