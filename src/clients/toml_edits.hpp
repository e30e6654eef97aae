#pragma once

// Key-path edits of clients' TOML files (Kimi Code, Grok Build) over the
// layout-keeping document: only the touched keys change, and a table that has to
// be created gets its own header.

#include <expected>
#include <string>

#include "core/toml_document.hpp"

namespace qv::clients {

// Replaces whatever stands at the path (a value, a table or nothing) with `item`,
// creating missing tables on the way and adding to an inline table where the path
// runs through one. Fails on an empty path, and when a key on the way holds
// something other than a table; the document is then not to be used.
std::expected<void, std::string> toml_set_path(core::TomlDocument& document, const core::TomlPath& path,
                                               core::TomlValue item);
// The item at the path through tables and inline tables, or nullptr.
const core::TomlItem* toml_get_path(const core::TomlItem& item, const core::TomlPath& path);

}  // namespace qv::clients
