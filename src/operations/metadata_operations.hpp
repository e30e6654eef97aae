#pragma once

// The metadata operations: a refresh handed to the metadata service without the
// core lock, so that other operations go on while the registry downloads, and the
// record of the last refresh.

#include "operations/registry.hpp"

namespace qv::operations {

void add_metadata_arms(Registries& registries);

}  // namespace qv::operations
