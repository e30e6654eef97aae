/*
 * Converts parsed TOML items and values into boost::json values, and offers small helpers to look
 * up and replace settings. toml_to_json sends the members of a table through toml_table_to_json,
 * which calls back into it, and hands other items to toml_value_to_json, which recurses through
 * arrays and inline tables. An empty optional coming back up this path means the member is left
 * out, whereas a JSON null is a real result. For edits, insert_toml_item gives a new value the old
 * decor and set_toml_value stores a value through TomlDocument::set.
 */
#include "core/toml_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/json/array.hpp>

namespace qv::core {

namespace json = boost::json;

namespace {

// JSON objects here keep insertion order; converted tables promise ascending keys.
json::value sorted_keys(json::value value) {
  if (value.is_array()) {
    for (auto& element : value.get_array()) element = sorted_keys(std::move(element));
    return value;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, json::value>> members;
  for (auto& member : value.get_object()) members.emplace_back(member.key(), sorted_keys(std::move(member.value())));
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object out;
  for (auto& [key, member] : members) out[key] = std::move(member);
  return out;
}

}  // namespace

json::value toml_value_to_json(const TomlValue& value) {
  switch (value.kind()) {
    case TomlValueKind::string: return json::value(value.as_string());
    case TomlValueKind::integer: return json::value(value.as_integer());
    case TomlValueKind::floating:
      // JSON has no spelling for infinity or NaN, so both become null and the key stays present.
      if (!std::isfinite(value.as_float())) return nullptr;
      return json::value(value.as_float());
    case TomlValueKind::boolean: return json::value(value.as_bool());
    case TomlValueKind::offset_datetime:
    case TomlValueKind::local_datetime:
    case TomlValueKind::local_date:
    case TomlValueKind::local_time: return json::object{{"datetime", value.datetime_text()}};
    case TomlValueKind::array: {
      json::array out;
      for (const auto& element : value.elements()) out.push_back(toml_value_to_json(element));
      return out;
    }
    case TomlValueKind::inline_table: {
      // Dotted keys inside an inline table build nested objects.
      json::object out;
      for (const auto& entry : value.entries()) {
        // For a.b.c = 1 the walk steps from out into the objects for a and b, and c is stored in
        // the last one. Keys sharing a prefix, such as a.b and a.c, land in the same object.
        json::object* target = &out;
        for (std::size_t i = 0; i + 1 < entry.key.names.size(); ++i) {
          json::value& next = (*target)[entry.key.names[i]];
          // operator[] inserts a null for a missing key, so a first visit makes it an object
          // before get_object is called.
          if (!next.is_object()) next = json::object{};
          target = &next.get_object();
        }
        (*target)[entry.key.names.back()] = toml_value_to_json(entry.value);
      }
      // Sorting waits until all entries are placed, because a later dotted key can still add
      // members to an earlier object.
      return sorted_keys(std::move(out));
    }
  }
  return nullptr;
}

void toml_table_to_json(json::object& out, std::string_view key, const TomlItem& item) {
  if (auto converted = toml_to_json(&item)) out[key] = std::move(*converted);
}

std::optional<json::value> toml_to_json(const TomlItem* item) {
  if (!item || item->kind() == TomlItem::Kind::array_of_tables) return std::nullopt;
  if (item->is_table_like()) {
    // boost::json keeps insertion order; sorted insertion gives ascending keys.
    std::vector<const std::pair<std::string, std::unique_ptr<TomlItem>>*> members;
    for (const auto& member : item->members()) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    json::object out;
    for (const auto* member : members) toml_table_to_json(out, member->first, *member->second);
    return out;
  }
  return toml_value_to_json(*item->value());
}

const TomlItem* model_providers_table(const TomlDocument& document, std::string_view provider, std::string_view key) {
  const TomlItem* providers = document.root().get("model_providers");
  if (!providers || !providers->is_table_like()) return nullptr;
  const TomlItem* entry = providers->get(provider);
  if (!entry || !entry->is_table_like()) return nullptr;
  return entry->get(key);
}

TomlValue insert_toml_item(TomlValue item, const TomlItem* old) {
  if (old && old->is_value()) item.decor() = old->value()->decor();
  return item;
}

std::expected<void, std::string> set_toml_value(TomlDocument& document, std::string_view key, TomlValue item) {
  return document.set({std::string(key)}, std::move(item));
}

}  // namespace qv::core
