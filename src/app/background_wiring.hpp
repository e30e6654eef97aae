#pragma once

// What the one-second background loop is given in every run that has one: the
// core and its dispatcher, the system clock and the automatic update steps.

#include "app/app.hpp"
#include "shell/background_loop.hpp"

namespace qv::app {

// Without windows: no events, no idle time (the install window stays closed) and
// no exit request of its own.
shell::LoopParts background_loop_parts(App& app);

}  // namespace qv::app
