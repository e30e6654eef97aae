/*
 * Sets and looks up items by key path in a client's TOML document.
 */
#include "clients/toml_edits.hpp"

namespace qv::clients {

std::expected<void, std::string> toml_set_path(core::TomlDocument& document, const core::TomlPath& path,
                                               core::TomlValue item) {
  return document.set(path, std::move(item));
}

// An empty path gives `item` itself; a missing key or a plain value on the way gives nullptr.
const core::TomlItem* toml_get_path(const core::TomlItem& item, const core::TomlPath& path) {
  const core::TomlItem* current = &item;
  for (const auto& key : path) {
    if (!current->is_table_like()) return nullptr;
    current = current->get(key);
    if (!current) return nullptr;
  }
  return current;
}

}  // namespace qv::clients
