/*
 * Takes tracing's edits back out of a Codex configuration by comparing three parsed texts field by
 * field: the one from before, the managed one and the current one. Fields are grouped into
 * top-level keys, the base address of a custom provider, and the keys of two known provider
 * tables. A field is restored only when tracing changed it, and a third value in such a field ends
 * the whole call with an error. Restoring works on the parsed current text in memory, so an error
 * part way through leaves nothing half done for the caller.
 */
#include "clients/codex_managed_fields.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "clients/codex_config.hpp"
#include "clients/messages.hpp"
#include "core/toml_helpers.hpp"

namespace qv::clients {
namespace json = boost::json;
using core::TomlDocument;

namespace {

// In official mode the other five top-level keys are not compared at all, so they stay as the
// current text has them.
constexpr std::array<std::string_view, 2> kOfficialTopKeys = {"openai_base_url", "chatgpt_base_url"};
constexpr std::array<std::string_view, 7> kTopKeys = {"model",          "model_provider",       "openai_base_url",
                                                      "chatgpt_base_url", "model_context_window", "model_catalog_json",
                                                      "web_search"};
constexpr std::array<std::string_view, 2> kCheckedProviders = {kOpenaiProviderId, kVaskProviderId};

using Json = std::optional<json::value>;

// Three values of one field; a missing field equals only a missing field.
struct Field {
  // With before absent and managed "A", a current "A" can be restored, an absent current is
  // already back, and a current "B" is a conflict because both tests below are true.
  Json before, managed, current;
  bool changed_by_tracing() const { return before != managed; }
  bool changed_elsewhere() const { return current != managed && current != before; }
};

// An empty `provider` means a top-level key. Values are compared as JSON, not as TOML text.
Field field(const TomlDocument& before, const TomlDocument& managed, const TomlDocument& current,
            std::optional<std::string_view> provider, std::string_view key) {
  return {codex_value_json(before, provider, key), codex_value_json(managed, provider, key),
          codex_value_json(current, provider, key)};
}

// Points into `before`, which must therefore outlive the result. Null stands for a field that was
// absent, be it the key or its whole provider table.
const core::TomlItem* before_item(const TomlDocument& before, std::optional<std::string_view> provider,
                                  std::string_view key) {
  if (!provider) return before.root().get(key);
  const core::TomlItem* entry = codex_provider_entry(before, *provider);
  return entry ? entry->get(key) : nullptr;
}

// The custom provider the client used on its own before tracing, if any.
std::optional<std::string> own_custom_provider(const TomlDocument& before) {
  const core::TomlItem* item = before.root().get("model_provider");
  // A model_provider that is not a string counts as no custom provider instead of failing the
  // undo.
  if (!item || !item->is_value() || item->value()->kind() != core::TomlValueKind::string) return std::nullopt;
  const std::string& id = item->value()->as_string();
  if (id == kOpenaiProviderId || id == kVaskProviderId) return std::nullopt;
  return id;
}

// Provider entries go first, since removing them is what can leave the parent table empty. A table
// that already existed before tracing stays, even when it is empty.
void tidy_created_providers(TomlDocument& current, const TomlDocument& before) {
  const bool before_has_providers = before.root().get("model_providers") != nullptr;
  for (std::string_view id : kCheckedProviders) {
    if (codex_provider_entry(before, id)) continue;
    const core::TomlItem* entry = codex_provider_entry(current, id);
    if (entry && entry->members().empty()) current.remove({"model_providers", std::string(id)});
  }
  const core::TomlItem* providers = current.root().get("model_providers");
  if (!before_has_providers && providers && providers->is_table_like() && providers->members().empty()) {
    current.remove({"model_providers"});
  }
}

}  // namespace

std::expected<std::string, std::string> check_managed_codex_fields(std::string_view current_text,
                                                                   std::string_view before_text,
                                                                   std::string_view managed_text, bool official) {
  auto current = parse_codex_toml(current_text);
  if (!current) return std::unexpected(current.error());
  auto managed = parse_codex_toml(managed_text);
  if (!managed) return std::unexpected(managed.error());
  auto before = parse_codex_toml(before_text);
  if (!before) return std::unexpected(before.error());

  std::vector<std::string_view> top_keys;
  if (official) {
    top_keys.assign(kOfficialTopKeys.begin(), kOfficialTopKeys.end());
  } else {
    top_keys.assign(kTopKeys.begin(), kTopKeys.end());
  }
  // Conflicts in top-level keys are looked for before the first value is set.
  for (std::string_view key : top_keys) {
    Field values = field(*before, *managed, *current, std::nullopt, key);
    if (values.changed_by_tracing() && values.changed_elsewhere()) {
      return std::unexpected(std::string(msg::kManagedFieldsChanged));
    }
  }

  if (official) {
    if (auto custom = own_custom_provider(*before)) {
      // The custom provider lies outside kCheckedProviders, so its base_url needs this separate
      // comparison and restore.
      Field base = field(*before, *managed, *current, *custom, "base_url");
      if (base.changed_by_tracing()) {
        if (base.changed_elsewhere()) return std::unexpected(std::string(msg::kManagedServiceChanged));
        if (const core::TomlItem* item = before_item(*before, *custom, "base_url")) {
          if (auto set = set_codex_config_value(*current, *custom, "base_url", item); !set) {
            return std::unexpected(set.error());
          }
        }
      }
    }
  }

  // Both modes go through these provider fields. They are collected first so that each one is
  // checked for a conflict before the first of them is restored.
  std::vector<std::pair<std::string_view, std::string_view>> provider_fields;
  for (std::string_view id : kCheckedProviders) {
    for (std::string_view key : kManagedProviderKeys) {
      if (field(*before, *managed, *current, id, key).changed_by_tracing()) provider_fields.emplace_back(id, key);
    }
  }
  for (auto [id, key] : provider_fields) {
    if (field(*before, *managed, *current, id, key).changed_elsewhere()) {
      return std::unexpected(std::string(msg::kManagedServiceChanged));
    }
  }

  for (std::string_view key : top_keys) {
    // A key tracing left alone is skipped, which keeps whatever the user has set there since.
    if (!field(*before, *managed, *current, std::nullopt, key).changed_by_tracing()) continue;
    if (auto set = set_codex_config_value(*current, std::nullopt, key, before_item(*before, std::nullopt, key)); !set) {
      return std::unexpected(set.error());
    }
  }
  for (auto [id, key] : provider_fields) {
    const core::TomlItem* item = before_item(*before, id, key);
    // Neither the old nor the current text has the field here, so there is nothing to restore.
    if (!item && !codex_provider_entry(*current, id)) continue;
    if (auto set = set_codex_config_value(*current, id, key, item); !set) return std::unexpected(set.error());
  }
  // Must follow the restores above, because they are what can empty a provider table.
  tidy_created_providers(*current, *before);

  // With no edits since tracing, the old text is returned byte for byte instead of a reprinted
  // document, so its layout survives exactly.
  if (current_text == managed_text) return std::string(before_text);
  return current->print();
}

}  // namespace qv::clients
