#pragma once

// Where each subsystem gives the dispatchers the arms of its operations, once at
// start-up. A new operation is one add_arm line in operation_arms.cpp.

#include "operations/registry.hpp"

namespace qv::app {

// `line_mode`: a line-mode run, whose client configurations may name local test services.
void add_operation_arms(operations::Registries& registries, bool line_mode);

}  // namespace qv::app
