/*
 * Derives the stable names that tie stored catalog data to a connection, and collects the core
 * state that catalog operations need. The identity and the cache file name are digests, so neither
 * shows the text it was made from.
 */
#include "catalog/catalog_identity.hpp"

#include <array>

#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "platform/text.hpp"

namespace qv::catalog {

std::string normalized_catalog_base(std::string_view base_url) {
  std::string_view base = platform::trim_space(base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  // The longer suffixes come first because the loop stops at its first match. With "/v1" ahead,
  // "host/anthropic/v1" would become "host/anthropic" instead of "host".
  static constexpr std::array<std::string_view, 3> kVersionSuffixes{"/anthropic/v1", "/gemini/v1beta", "/v1"};
  for (std::string_view suffix : kVersionSuffixes) {
    if (base.ends_with(suffix)) {
      base.remove_suffix(suffix.size());
      break;
    }
  }
  return std::string(base);
}

std::string catalog_identity(std::string_view base_url, std::string_view bearer_token) {
  std::string text = normalized_catalog_base(base_url);
  // The NUL keeps the two parts apart: without it, base "ab" with key "c" would hash like base "a"
  // with key "bc".
  text.push_back('\0');
  text.append(platform::trim_space(bearer_token));
  return core::sha256_hex(text);
}

std::string catalog_identity(const core::Provider& connection) {
  return catalog_identity(connection.base_url, connection.bearer_token);
}

std::string model_cache_file_leaf(std::string_view connection_id) {
  return "provider-" + core::sha256_hex(connection_id).substr(0, 24) + "-models.json";
}

std::filesystem::path model_cache_file_name(const std::filesystem::path& folder, std::string_view connection_id) {
  return folder / model_cache_file_leaf(connection_id);
}

CatalogContext catalog_context(const core::Vorna& core, bool gateway_running) {
  // writes_suppressed is not set here and keeps its default of false.
  CatalogContext context;
  context.data_folder = core.data_root;
  context.codex_home = core::codex_home(core);
  if (const auto* imported = core.settings.kept.if_contains("importedProviderModels")) {
    context.imported_model_ids = *imported;
  }
  if (auto selected = core::as_string(core::member(core.settings.selected, "codex"))) {
    context.selected_codex_connection = std::string(*selected);
  }
  context.tracing = gateway_running;
  return context;
}

}  // namespace qv::catalog
