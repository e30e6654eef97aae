#pragma once

// Each connection's model catalog is stored as one file in the data folder,
// bound to the connection's id by its name and to its address, key and adapter
// by what it holds, so that a catalog fetched with one key is never used after
// the key changed. Without a valid file, model ids imported from other tools
// stand in.

#include <expected>
#include <string>

#include <boost/json/array.hpp>

#include "catalog/catalog_identity.hpp"
#include "core/settings.hpp"
#include "core/vorna.hpp"

namespace qv::catalog {

inline constexpr int kModelCacheVersion = 3;

// The connection's stored catalog, resolved (possibly empty), or one message.
std::expected<boost::json::array, std::string> read_model_cache_file(const CatalogContext& context,
                                                                     const core::Provider& connection);

// Stores the entries as the connection's catalog (nothing when the context
// suppresses writes); for the connection selected for Codex also rewrites the
// Codex model catalog.
std::expected<void, std::string> write_model_cache_file(const CatalogContext& context,
                                                        const core::Provider& connection,
                                                        const boost::json::array& entries);

// read_model_cache_file with the context of the core state; never writes.
std::expected<boost::json::array, std::string> load_connection_model_cache(const core::Vorna& core,
                                                                           const core::Provider& connection,
                                                                           bool gateway_running);

}  // namespace qv::catalog
