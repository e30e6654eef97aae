#pragma once

// The service-switching operations: reading the Codex and Claude clients'
// switching entries of settings.json and changing one of them, which a running
// gateway takes over at once.

#include "operations/registry.hpp"

namespace qv::operations {

void add_switching_arms(Registries& registries);

}  // namespace qv::operations
