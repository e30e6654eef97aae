#pragma once

// The main window's confirmed exit: the gateway is stopped by force, then the
// application is asked to end; a stop that fails keeps the program running.

#include "operations/registry.hpp"

namespace qv::operations {

void add_exit_arms(Registries& registries);

}  // namespace qv::operations
