/*
 * Decodes the compressed built-in catalogue, parses it into a JSON array anew on each
 * client_catalog() call, and finds rows in an array the caller holds.
 */
#include "clients/client_catalog.hpp"

#include "clients/messages.hpp"
#include "core/embedded_text.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "resources/client_catalog.hpp"
#include "resources/client_catalog_plain.hpp"

namespace qv::clients {

namespace json = boost::json;

std::expected<std::string, std::string> client_catalog_text() {
  return core::embedded_text(resources::client_catalog);
}

std::string_view client_catalog_plain_text() { return resources::client_catalog_plain; }

std::expected<json::array, std::string> client_catalog() {
  auto text = client_catalog_text();
  if (!text) return std::unexpected(text.error());
  auto parsed = core::parse_json(*text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return std::unexpected(std::string(msg::kCatalogueNotArray));
  return std::move(parsed->get_array());
}

// The result points into `catalogue`, so it is valid only while that array lives unchanged. The
// first match wins. A row without a string id yields an empty optional, which equals no `id`, not
// even an empty one.
const json::object* find_catalog_row(const json::array& catalogue, std::string_view id) {
  for (const json::value& row : catalogue) {
    const json::object* object = core::as_object(&row);
    if (object != nullptr && core::as_string(core::member(row, "id")) == id) return object;
  }
  return nullptr;
}

}  // namespace qv::clients
