#pragma once

// The windowed run: the desktop shell over GTK and WebKitGTK, its setup as tasks
// while the window loop runs, and the exit sequence that ends it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>

#include "app/app.hpp"
#include "core/command_line.hpp"
#include "signin/native_auth_server.hpp"

namespace qv::app {

// The exit code of a start whose windows could not be built or set up.
inline constexpr int kShellFailure = 101;

// What start-up measured: its first instant and how long opening the core took.
struct StartupClock {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::int64_t backend_open_ms = 0;
};

// Runs the windows until the exit sequence ends them; answers the exit code.
// `activation` raises each time a second start asks this instance to show itself.
int run_desktop(App& app, const core::CommandLine& command_line,
                std::shared_ptr<const signin::ActivationSignal> activation, std::ostream& err,
                const StartupClock& clock = {});

}  // namespace qv::app
