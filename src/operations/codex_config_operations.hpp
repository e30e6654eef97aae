#pragma once

// Codex's own configuration as its settings page reads and changes it: the model
// and context window Codex uses, the Codex enhancements, whether stopping tracing
// would cut Codex off its connection, and the repair of a config.toml that Codex
// cannot read (kept as a backup first).

#include "operations/registry.hpp"

namespace qv::operations {

void add_codex_config_arms(Registries& registries);

}  // namespace qv::operations
