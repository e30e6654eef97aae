#pragma once

// The application reset as the interface asks for it, and the result the reset
// worker leaves in the emptied data folder for the restarted program: read as it
// is, and marked as seen only while it is still the result the user looked at.

#include "operations/registry.hpp"

namespace qv::operations {

void add_reset_arms(Registries& registries);

}  // namespace qv::operations
