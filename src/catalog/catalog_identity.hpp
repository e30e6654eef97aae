#pragma once

// What binds a stored catalog to a connection without revealing its key: the
// catalog identity (a digest of the normalised base address and the key), the
// name of a connection's model cache file, and the catalog context, the snapshot
// of the core state that every catalog operation works with.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/settings.hpp"
#include "core/vorna.hpp"

namespace qv::catalog {

// The base address as the identity sees it: trimmed, every trailing "/" removed,
// then one trailing "/anthropic/v1", "/gemini/v1beta" or "/v1" (exact case) removed.
std::string normalized_catalog_base(std::string_view base_url);

// 64 lowercase hexadecimal digits: SHA-256 of the normalised base, a NUL byte and
// the trimmed key. Addresses that differ only by trailing slashes or a version
// suffix share one identity.
std::string catalog_identity(std::string_view base_url, std::string_view bearer_token);
std::string catalog_identity(const core::Provider& connection);

// "provider-" + 24 hexadecimal digits of the id's digest + "-models.json".
std::string model_cache_file_leaf(std::string_view connection_id);
// That file's path directly in `folder`.
std::filesystem::path model_cache_file_name(const std::filesystem::path& folder, std::string_view connection_id);

struct CatalogContext {
  std::filesystem::path data_folder;
  std::filesystem::path codex_home;
  boost::json::value imported_model_ids;  // the settings' importedProviderModels; null when absent
  std::string selected_codex_connection;  // selected.codex; empty when absent or not text
  bool tracing = false;                   // the gateway is running
  bool writes_suppressed = false;         // set for the unlocked step of a model fetch
};

// Built with the core lock held. The gateway's running record lives above the
// core, so the caller says whether it exists.
CatalogContext catalog_context(const core::Vorna& core, bool gateway_running);

}  // namespace qv::catalog
