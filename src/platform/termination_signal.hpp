#pragma once

// A headless instance runs until the user or the system asks it to end. The
// signals are blocked and taken synchronously so that the exit runs on the main
// thread through the same path as an exit request, never inside a handler.

namespace qv::platform {

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit it.
// Call before any other thread exists.
void block_termination_signals();

// Waits until SIGINT or SIGTERM arrives (one that came earlier is taken at once); gives its number.
int wait_for_termination_signal();

// True when a graphical session is available (an X11 or Wayland display is named).
bool has_graphical_display();

}  // namespace qv::platform
