#pragma once

// The connection test and the model-list operations: the core lock is held
// while their input is prepared and while a list is applied, never while the
// model service is asked.

#include <memory>

#include "catalog/model_fetch.hpp"
#include "operations/registry.hpp"

namespace qv::operations {

// `official` reads the Codex client's own catalogue when no connection is
// selected for Codex; without it that case is not available.
void add_model_list_arms(Registries& registries, std::shared_ptr<const catalog::OfficialCatalog> official = nullptr);

}  // namespace qv::operations
