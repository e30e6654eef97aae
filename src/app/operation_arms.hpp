#pragma once

// Where each subsystem gives the dispatchers the arms of its operations, once at
// start-up. A new operation is one add_arm line in operation_arms.cpp.

#include "core/command_line.hpp"
#include "maintenance/update_source.hpp"
#include "operations/registry.hpp"

namespace qv::app {

// `line_mode`: the process runs with "--rpc" or "--smoke".
// `updates`: where this process takes its updates from.
void add_operation_arms(operations::Registries& registries, bool line_mode, maintenance::UpdateSource updates,
                        const core::CommandLine& command_line);

}  // namespace qv::app
