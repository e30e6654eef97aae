#pragma once

// The model roles Claude Code uses, and the variables of the program's own
// environment that would override Claude Code's settings.

#include "operations/registry.hpp"

namespace qv::operations {

OperationResult get_claude_models(const core::Vorna& core);
// Stores the roles on the Claude route's connection (or in the settings without
// one), saves, and points Claude Code at them; a failed save keeps the old roles.
OperationResult update_claude_models(core::Vorna& core, const boost::json::value& request);
OperationResult get_claude_environment_overrides();

void add_claude_code_arms(Registries& registries);

}  // namespace qv::operations
