#pragma once

// The table the window library hands to the program. Both sides are built
// together and the library travels inside the program's file, so C++ types cross
// as they are.

#include "desktop/window_host.hpp"

namespace qv::desktop {

struct WindowModule {
  bool (*open_display)();
  std::expected<std::unique_ptr<WindowHost>, std::string> (*open_host)(std::vector<CustomScheme> schemes,
                                                                       HostEvents events,
                                                                       std::filesystem::path default_data_directory);
  std::unique_ptr<IdleClock> (*open_idle_clock)();
};

// The library's one exported symbol: a function answering its table.
inline constexpr const char* kWindowModuleEntry = "qel_vask_window_module";
using WindowModuleEntry = const WindowModule* (*)();

}  // namespace qv::desktop
