#pragma once

// Model lists describe their models in many dialects. One raw model object is
// turned into the fields of a catalog entry: the provider's own price, the
// capabilities it states, and a few descriptive fields. What cannot be read is
// left out, never guessed.

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "catalog/protocol_choice.hpp"

namespace qv::catalog {

// Adds or replaces "providerPrice", "providerCapabilities", "providerFeatures"
// and the descriptive fields in `entry` (whose "id" names the model). Never fails.
void normalize_provider_model(boost::json::object& entry, const boost::json::value& raw);

// The "providerPrice" of the model in the connection's cache file, when the file
// was written for the connection's current address, key and adapter. Never fails.
std::optional<boost::json::value> provider_model_price(const std::filesystem::path& data_folder,
                                                       const CatalogConnection& connection, std::string_view model);

}  // namespace qv::catalog
