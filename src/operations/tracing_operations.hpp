#pragma once

// The tracing operations of the core dispatcher, added to its registry at start-up.

#include "operations/registry.hpp"

namespace qv::operations {

void add_tracing_arms(Registries& registries);

}  // namespace qv::operations
