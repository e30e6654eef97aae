#pragma once

// The application reset as the core dispatcher performs it: only in an isolated
// line-mode verification run, where it prepares the job and starts the worker
// without the window's steps (launch at login, browsing data, exit).

#include "operations/registry.hpp"

namespace qv::operations {

void add_reset_arms(Registries& registries);

}  // namespace qv::operations
