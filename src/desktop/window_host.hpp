#pragma once

// The desktop host as the program reaches it. The window libraries (GTK 3,
// WebKitGTK 4.1, the indicator and X11, about 60 MB resident once mapped) live in
// a library of their own that the program carries inside its file and loads the
// first time a run asks for the display: line mode, and a run without a display,
// never map them.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/host.hpp"

namespace qv::desktop {

// A host whose loop runs on the thread that opened it.
class WindowHost : public Host {
 public:
  // Runs the loop until `quit`; answers the code given to it. Work posted after the
  // loop ended is dropped.
  virtual int run() = 0;
};

// How long the user has left keyboard and mouse alone; unknown without an X
// display or its screen-saver extension.
class IdleClock {
 public:
  virtual ~IdleClock() = default;
  // One caller thread at a time.
  virtual std::optional<std::chrono::milliseconds> idle() = 0;
};

// Loads the window libraries once, then opens the display for this thread; a
// message when either fails. A host opened later on the same thread uses it.
std::expected<void, std::string> open_window_display();

// Opens the display on this thread, which then owns every window.
std::expected<std::unique_ptr<WindowHost>, std::string> open_window_host(std::vector<CustomScheme> schemes,
                                                                         HostEvents events,
                                                                         std::filesystem::path default_data_directory);

// The X server's idle time, through a display connection of its own; a clock that
// always answers unknown when the window libraries cannot be loaded.
std::unique_ptr<IdleClock> open_idle_clock();

}  // namespace qv::desktop
