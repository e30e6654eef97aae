#pragma once

// The update operations: reading the update state, the manual and automatic
// checks, declining, and starting a download. The check and the download run on
// the update handle alone; the interface's paths copy the handle under the core
// lock and let the lock go before the network exchange starts.

#include "maintenance/update_source.hpp"
#include "operations/registry.hpp"

namespace qv::operations {

void add_update_arms(Registries& registries, maintenance::UpdateSource source);

}  // namespace qv::operations
