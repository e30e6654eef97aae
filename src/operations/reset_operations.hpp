#pragma once

// The application reset as the interface asks for it, and the result the reset
// worker leaves in the emptied data folder for the restarted program: read as it
// is, and marked as seen only while it is still the result the user looked at.

#include "maintenance/reset_preparation.hpp"
#include "operations/registry.hpp"

namespace qv::operations {

// `process` names who hands the reset over and what the worker runs: the running
// program itself, unless a test hands it to a stand-in.
void add_reset_arms(Registries& registries,
                    maintenance::ResetProcessSource process = maintenance::ResetProcess::current);

}  // namespace qv::operations
