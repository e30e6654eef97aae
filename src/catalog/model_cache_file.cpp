/*
 * Reads and writes the stored model list of a connection. A read takes the list from the
 * connection's own cache file, or builds one from imported model ids when there is no file or it
 * belongs to another identity or adapter. Either list is resolved against the capability cache and
 * then passes through the same finishing steps. A write stores the list and, for the selected
 * Codex connection, also renews the model catalogue file.
 */
#include "catalog/model_cache_file.hpp"

#include <boost/json/object.hpp>

#include "catalog/capability_resolution.hpp"
#include "catalog/codex_model_catalog.hpp"
#include "catalog/messages.hpp"
#include "catalog/model_cache_reader.hpp"
#include "catalog/registry_index.hpp"
#include "catalog/retired_models.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"

namespace qv::catalog {

namespace json = boost::json;

namespace {

// A missing key or a value that is not a string counts as a mismatch, so a malformed header field
// makes the file foreign instead of raising an error.
bool has_text(const json::object& object, std::string_view key, std::string_view expected) {
  const json::value* value = object.if_contains(key);
  return value && value->is_string() && value->get_string() == expected;
}

// Codex fields and retired marks, the last steps of every read.
std::expected<json::array, std::string> finish_entries(const CatalogContext& context,
                                                       const core::Provider& connection, json::array entries) {
  // The fields are applied to the list in place, so this must come before the list is moved into
  // the next call.
  apply_codex_model_fields(context.codex_home, connection.codex_api_format, entries);
  auto marked = load_retired_models(context.data_folder, connection, json::value(std::move(entries)));
  if (!marked) return std::unexpected(marked.error());
  if (!marked->is_array()) return json::array{};
  return std::move(marked->get_array());
}

// Gives an empty list, not an error, when no ids were imported for this connection. Ids that are
// not strings are skipped, and the order of the others is kept.
json::array imported_entries(const CatalogContext& context, const core::Provider& connection,
                             const json::value& cache_document) {
  json::array entries;
  if (!context.imported_model_ids.is_object()) return entries;
  const json::value* ids = context.imported_model_ids.get_object().if_contains(connection.id);
  if (ids == nullptr || !ids->is_array()) return entries;
  // Only "responses" is renamed; another format, for example "chat", goes into the entry
  // unchanged.
  const std::string protocol = connection.codex_api_format == "responses" ? std::string("openai-responses")
                                                                          : connection.codex_api_format;
  // Built once for the whole list, since each id is looked up in it.
  const RegistryIndex index = build_registry_index(cache_document);
  for (const json::value& id : ids->get_array()) {
    if (!id.is_string()) continue;
    // The protocol comes from the connection's settings and not from the model's own listing,
    // hence protocolsDeclared is false.
    json::object entry{{"id", id},
                       {"vendor", msg::kImportedVendor},
                       {"catalogEndpoints", json::array{}},
                       {"protocols", json::array{json::string(protocol)}},
                       {"protocolsDeclared", false}};
    entries.push_back(
        resolve_model_capabilities(std::move(entry), cache_document, registry_capability(index, id.get_string())));
  }
  return entries;
}

}  // namespace

// A file that cannot be read or parsed is an error and does not fall back to the imported ids;
// only an absent or foreign file does.
std::expected<json::array, std::string> read_model_cache_file(const CatalogContext& context,
                                                              const core::Provider& connection) {
  // Loaded first because both sources of entries are resolved against it; a failure here ends the
  // read before the model file is opened.
  auto cache_document = load_model_capabilities_cache(context.data_folder);
  if (!cache_document) return std::unexpected(cache_document.error());
  // The guarded writer never writes more than this; a larger file is not read.
  auto read = core::read_regular_file(model_cache_file_name(context.data_folder, connection.id), core::kCap64MiB);
  if (!read) return std::unexpected(read.error());
  if (read->has_value()) {
    auto parsed = core::parse_json(**read);
    if (!parsed) return std::unexpected(std::string(msg::kModelCacheCorrupt));
    const json::object* file = parsed->if_object();
    // Both must match, so a list saved under the same file name for another identity or adapter is
    // not shown for this connection.
    const bool ours = file && has_text(*file, "connectionId", catalog_identity(connection)) &&
                      has_text(*file, "adapter", connection.adapter);
    if (ours) {
      json::value* entries = parsed->get_object().if_contains("entries");
      // Ownership is already established here, so a missing list means a damaged file and is
      // reported rather than replaced by imported ids.
      if (entries == nullptr || !entries->is_array()) return std::unexpected(std::string(msg::kModelCacheInvalid));
      json::array list = std::move(entries->get_array());
      // An element that is not an object cannot be resolved and is left out.
      json::array objects;
      for (json::value& item : list) {
        if (item.is_object()) objects.push_back(std::move(item));
      }
      resolve_catalog_entries(objects, *cache_document);
      return finish_entries(context, connection, std::move(objects));
    }
  }
  return finish_entries(context, connection, imported_entries(context, connection, *cache_document));
}

// With writes suppressed it reports success and touches neither file.
std::expected<void, std::string> write_model_cache_file(const CatalogContext& context,
                                                        const core::Provider& connection,
                                                        const json::array& entries) {
  if (context.writes_suppressed) return {};
  // The identity and adapter must be formed as the read forms them, or the next read would treat
  // this file as foreign.
  json::object file{{"version", kModelCacheVersion},
                    {"connectionId", catalog_identity(connection)},
                    {"baseUrl", connection.base_url},
                    {"adapter", connection.adapter},
                    {"entries", entries}};
  // The cache goes first; if the catalogue write after it fails, the caller gets an error although
  // the new cache is already in place.
  auto written = write_model_cache_text(context.data_folder, connection.id, core::write_json(file));
  if (!written) return std::unexpected(written.error());
  // Without the check for an empty id, a connection without one would match an empty selection.
  if (!connection.id.empty() && connection.id == context.selected_codex_connection) {
    return write_model_catalog_file(context, connection, entries, context.tracing);
  }
  return {};
}

std::expected<json::array, std::string> load_connection_model_cache(const core::Vorna& core,
                                                                   const core::Provider& connection,
                                                                   bool gateway_running) {
  return read_model_cache_file(catalog_context(core, gateway_running), connection);
}

}  // namespace qv::catalog
