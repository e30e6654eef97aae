#pragma once

// Tolvan's provider list (tolvan/providers.json in the configuration folder): a
// provider may hold up to three addresses of different protocols and several
// keys, and each key that may be used at an address becomes its own item.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "migration/import_endpoint.hpp"

namespace qv::migration {

// Keys of one provider, its own key included.
inline constexpr std::size_t kTolvanKeyLimit = 100;

// The message becomes the store's error.
std::expected<std::vector<ImportItem>, std::string> read_tolvan_providers(const std::filesystem::path& path);

}  // namespace qv::migration
