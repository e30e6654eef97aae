#pragma once

// The quick repair as the interface and the line mode ask for it. The main window
// first clears the web view's cache, then both run the maintenance repair with no
// core lock of their own held; the core dispatcher never repairs, since the repair
// takes the metadata refresh lock before the core lock that a core arm would hold.

#include "operations/registry.hpp"

namespace qv::operations {

void add_repair_arms(Registries& registries);

}  // namespace qv::operations
