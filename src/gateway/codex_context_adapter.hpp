#pragma once

// The continuation store's window on the Codex client's own history, read
// through the trace store's Codex checkpoint reader.

#include "gateway/continuation_store.hpp"

namespace qv::gateway {

// The rebuilder that reads the Codex client's own state databases and rollouts.
CodexContextRebuilder codex_context_rebuilder();

}  // namespace qv::gateway
