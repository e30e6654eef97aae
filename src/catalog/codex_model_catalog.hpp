#pragma once

// The Codex client reads its models, with their windows, reasoning levels and
// tool settings, from a catalog file in its own format. For the connection
// selected for Codex that file lists exactly the connection's models, with
// values that fit them; the Codex client's own model cache is consulted where
// it knows a model, and never written.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "catalog/catalog_identity.hpp"
#include "core/settings.hpp"

namespace qv::catalog {

inline constexpr std::string_view kCodexModelCatalogFile = "mje-wnnz-model-catalog.json";
inline constexpr std::string_view kCodexModelCacheFile = "models_cache.json";
// The instructions of a model the Codex client has no record of.
inline constexpr std::string_view kDefaultBaseInstructions =
    "You are a coding agent. Follow the user instructions, use the provided tools carefully, and report the "
    "completed result clearly.";
// The DeepSeek API, whose reasoning models take the full effort scale.
inline constexpr std::string_view kDeepSeekApiHost = "api.deepseek.com";

// The Codex client's own models_cache.json ("models" records keyed by "slug").
// Missing, unreadable or not JSON: an empty cache.
struct CodexModelCache {
  boost::json::value document;
  const boost::json::object* record(const boost::json::value& id) const;
};
CodexModelCache read_codex_model_cache(const std::filesystem::path& codex_home);
// The same, but a read refusal (a link, not a regular file) is a message.
std::expected<CodexModelCache, std::string> read_codex_model_cache_strict(const std::filesystem::path& codex_home);

// The context window Codex is told for the entry.
std::uint64_t codex_context_window(const boost::json::object& entry, const boost::json::object* record);

// {"values", "sources", "restrictions"} of the six settings Codex takes per model.
boost::json::object codex_compatibility(const boost::json::object& entry, const boost::json::object* record,
                                        std::string_view protocol);

// Sets codexContextWindow, codexCompatibility and codexContextWindowSource on
// every object entry; writes nothing.
void apply_codex_model_fields(const std::filesystem::path& codex_home, std::string_view protocol_setting,
                              boost::json::array& entries);

// The Codex model object of one entry at `position`; nullopt when it is not offered.
std::optional<boost::json::object> codex_catalog_entry(const boost::json::object& entry, std::size_t position,
                                                       bool tracing, const core::Provider& connection,
                                                       const CodexModelCache& cache);

// Writes the Codex home's model catalog file for the connection's entries.
std::expected<void, std::string> write_model_catalog_file(const CatalogContext& context,
                                                          const core::Provider& connection,
                                                          const boost::json::array& entries, bool tracing);

// write_model_catalog_file with the catalog context of the core state.
std::expected<void, std::string> write_client_model_catalog(const core::Vorna& core, const core::Provider& connection,
                                                            const boost::json::array& entries, bool tracing);

}  // namespace qv::catalog
