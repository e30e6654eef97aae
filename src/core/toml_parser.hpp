#pragma once

// Reads TOML text into the layout of toml_layout.hpp: the parser keeps every byte
// around the values, and the indexer builds the logical view of tables and keys,
// enforcing TOML's rules on tables. A failure is one message naming its line.

#include <expected>
#include <string>
#include <string_view>

#include "core/toml_document.hpp"
#include "core/toml_layout.hpp"

namespace qv::core {

// A whole document into an empty layout, with its logical view.
std::expected<void, std::string> read_toml_layout(std::string_view text, TomlLayout& layout);
// Any single value written as in a file; an inline table follows the key rules as
// a document does.
std::expected<TomlValue, std::string> read_toml_value(std::string_view text);

}  // namespace qv::core
