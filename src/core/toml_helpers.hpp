#pragma once

// The program's own layer over the TOML document: Codex configuration read as JSON
// values, the entry of one model provider, and top-level keys replaced with the
// user's formatting kept.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/toml_document.hpp"

namespace qv::core {

// Tables become objects (keys in ascending byte order), date-times {"datetime": text},
// non-finite floats null. Arrays of tables and absent items give nothing.
std::optional<boost::json::value> toml_to_json(const TomlItem* item);
// One member of a table: added to `out` unless its conversion gives nothing.
void toml_table_to_json(boost::json::object& out, std::string_view key, const TomlItem& item);
boost::json::value toml_value_to_json(const TomlValue& value);

// model_providers.<provider>.<key>, each level a table or an inline table.
const TomlItem* model_providers_table(const TomlDocument& document, std::string_view provider, std::string_view key);

// The new value, carrying the decor (spaces, trailing comment) of the plain value it
// replaces; anything else to replace leaves the new value's own layout.
TomlValue insert_toml_item(TomlValue item, const TomlItem* old);

// Sets a top-level key; a new key goes after the last key of the root table.
std::expected<void, std::string> set_toml_value(TomlDocument& document, std::string_view key, TomlValue item);

}  // namespace qv::core
