#include "core/settings_verification.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/settings.hpp"
#include "core/vorna.hpp"

namespace qv::core {
namespace json = boost::json;

namespace {

// The previous edition kept the connections and the selection inside a
// "providers" block; such a document is read as the current layout would hold it.
void map_previous_layout(json::object& document) {
  if (document.contains("connections")) return;
  const json::value* providers = document.if_contains("providers");
  if (providers == nullptr || !providers->is_object()) return;
  const json::value* list = providers->get_object().if_contains("connections");
  if (list == nullptr || !list->is_array()) return;
  const json::value* selected = providers->get_object().if_contains("selected");
  json::value connections = *list;
  json::value chosen = selected != nullptr ? *selected : json::value(nullptr);
  document["connections"] = std::move(connections);
  document["selected"] = std::move(chosen);
}

// Both sides go through the same record, so that key order, number spelling and
// the alias of a key never count as a change.
bool same_settings(const json::value& on_disk, const Settings& in_memory) {
  if (!on_disk.is_object()) return false;
  json::object document = on_disk.get_object();
  map_previous_layout(document);
  auto read = deserialize_settings(json::value(std::move(document)));
  if (!read) return false;
  return json::value(serialize_settings(*read)) == json::value(serialize_settings(in_memory));
}

}  // namespace

std::expected<std::string, std::string> verify_settings_document(Vorna& core) {
  if (core.settings_load_error) return std::unexpected(*core.settings_load_error);
  auto content = read_regular_file(core.data_root / "settings.json", kCap16MiB);
  if (!content) return std::unexpected(content.error());
  if (!*content) return std::string();
  auto parsed = parse_json(**content);
  if (!parsed || !same_settings(*parsed, core.settings)) {
    return std::unexpected(std::string(msg::kSettingsDocumentChanged));
  }
  return std::move(**content);
}

}  // namespace qv::core
