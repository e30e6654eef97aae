#pragma once

// The isolated verification run's operations on the road of a model request: how
// the run was started, a real request through the running gateway from inside the
// program, a scripted client exchange asked of the local test service, and an
// outside edit of the Codex configuration that the running gateway manages.

#include "core/command_line.hpp"
#include "operations/registry.hpp"

namespace qv::operations {

// `command_line` is the process's own: the verification switches are read from it.
void add_smoke_request_arms(Registries& registries, const core::CommandLine& command_line);

}  // namespace qv::operations
