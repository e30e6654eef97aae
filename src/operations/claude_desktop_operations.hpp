#pragma once

// The page's view and switch of Claude Desktop's synchronisation: the status, and
// switching it on (the profile is written at once) or off (the program's change
// is undone at once). A failed synchronisation is kept as the settings' warning
// and shown in the status; it does not fail the switch.

#include "operations/registry.hpp"

namespace qv::operations {

OperationResult get_claude_desktop_sync(const core::Vorna& core);
OperationResult update_claude_desktop_sync(core::Vorna& core, const boost::json::value& enable);

void add_claude_desktop_arms(Registries& registries);

}  // namespace qv::operations
