#pragma once

// The model-list operations: the core lock is held while the fetch is prepared
// and while its result is applied, never while the model service is asked.

#include "operations/registry.hpp"

namespace qv::operations {

void add_model_list_arms(Registries& registries);

}  // namespace qv::operations
