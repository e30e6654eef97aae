#pragma once

// What the one-second background loop is given in every run that has one: the
// core and its dispatcher, the system clock and the automatic update steps, whose
// hand-over is installed as the command line of this process asks.

#include <memory>

#include "app/app.hpp"
#include "core/command_line.hpp"
#include "platform/installation_host.hpp"
#include "shell/background_loop.hpp"

namespace qv::app {

// Without windows: no events, no idle time (the install window stays closed) and
// no exit request of its own.
shell::LoopParts background_loop_parts(App& app, const core::CommandLine& command_line);
// The same with the installation host that the install asks about this program.
shell::LoopParts background_loop_parts(App& app, const core::CommandLine& command_line,
                                       std::shared_ptr<const platform::InstallationHost> host);

}  // namespace qv::app
