#pragma once

// The layout-keeping edits behind TomlDocument::set, ensure_table and remove. An
// edit changes the sections in place, then the document is printed and read
// again: the logical view is rebuilt, and an edit that would leave text that does
// not read back is undone, leaving the document as it was.

#include <expected>
#include <string>

#include "core/toml_document.hpp"

namespace qv::core {

std::expected<void, std::string> set_keeping_layout(TomlDocument& document, const TomlPath& path, TomlValue value);
std::expected<void, std::string> ensure_table_keeping_layout(TomlDocument& document, const TomlPath& path);
bool remove_keeping_layout(TomlDocument& document, const TomlPath& path);
bool remove_table_keeping_comments(TomlDocument& document, const TomlPath& path);

}  // namespace qv::core
