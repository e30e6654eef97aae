#pragma once

// The configuration import as the page drives it: the preview of every known
// source, the import of the items and clients the user ticked, the file dialog
// that picks one more source, and the line mode's read of the previous edition's
// interface preferences.

#include "operations/registry.hpp"

namespace qv::operations {

// `line_mode`: the process answers line requests, whose client detection may
// use the isolated test home.
void add_import_arms(Registries& registries, bool line_mode);

}  // namespace qv::operations
