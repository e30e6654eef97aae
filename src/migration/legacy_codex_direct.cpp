#include "migration/legacy_codex_direct.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <boost/json.hpp>

#include "clients/codex_config.hpp"
#include "clients/route_records.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "core/toml_helpers.hpp"
#include "core/vorna.hpp"
#include "migration/legacy_messages.hpp"

namespace qv::migration {

namespace {

namespace json = boost::json;
using core::TomlDocument;
using core::TomlPath;

constexpr std::array<std::string_view, 8> kTopKeys = {
    "model_provider", "model", "openai_base_url", "chatgpt_base_url", "model_context_window",
    "model_auto_compact_token_limit", "service_tier", "model_catalog_json"};
constexpr std::array<std::string_view, 4> kFeatureKeys = {"js_repl", "image_gen", "image_generation",
                                                          "imagegenext"};
constexpr std::array<std::string_view, 11> kProviderKeys = {
    "auth",         "http_headers",         "env_http_headers",         "name",    "base_url",
    "wire_api",     "requires_openai_auth", "supports_websockets",      "experimental_bearer_token",
    "env_key",      "env_key_instructions"};
constexpr std::array<std::string_view, 2> kRootRoutes = {"openai_base_url", "chatgpt_base_url"};

constexpr std::size_t kMaxRestoreFields = 32;
constexpr std::size_t kMaxDirectProviders = 128;
constexpr std::size_t kMaxProviderIdBytes = 256;
constexpr std::size_t kMaxOwnedStringBytes = 32768;
constexpr std::int64_t kOwnedIntegerLimit = std::int64_t{1} << 53;
constexpr std::string_view kDefaultOfficialModel = "gpt-5.5";

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool listed(std::string_view name, const auto& list) { return std::ranges::find(list, name) != list.end(); }

std::string text_of(const TomlDocument& document) { return document.print(); }

bool is_owned_value(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
    case json::kind::bool_: return true;
    case json::kind::string: return value.get_string().size() <= kMaxOwnedStringBytes;
    case json::kind::int64: {
      const std::int64_t number = value.get_int64();
      return number > -kOwnedIntegerLimit && number < kOwnedIntegerLimit;
    }
    case json::kind::uint64: return value.get_uint64() < static_cast<std::uint64_t>(kOwnedIntegerLimit);
    default: return false;
  }
}

// "features.<key>" and "model_providers.qel_vask.<key>" as key paths; a top-level key alone.
std::optional<TomlPath> owned_restore_path(std::string_view field_path) {
  if (field_path.starts_with("features.")) {
    const std::string_view key = field_path.substr(9);
    if (listed(key, kFeatureKeys)) return TomlPath{"features", std::string(key)};
    return std::nullopt;
  }
  const std::string provider_prefix = "model_providers." + std::string(clients::kVaskProviderId) + ".";
  if (field_path.starts_with(provider_prefix)) {
    const std::string_view key = field_path.substr(provider_prefix.size());
    if (listed(key, kProviderKeys)) {
      return TomlPath{"model_providers", std::string(clients::kVaskProviderId), std::string(key)};
    }
    return std::nullopt;
  }
  if (listed(field_path, kTopKeys) && !listed(field_path, kRootRoutes)) return TomlPath{std::string(field_path)};
  return std::nullopt;
}

std::optional<json::value> json_at(const TomlDocument& document, const TomlPath& path) {
  return core::toml_to_json(document.get(path));
}

std::string string_at(const TomlDocument& document, const TomlPath& path) {
  auto value = json_at(document, path);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Sets or removes the owned key at `path` (1 key: top level, 2: a feature, 3: a
// provider's key) to `item`, copied whole with its layout.
core::Done put_item(TomlDocument& document, const TomlPath& path, const core::TomlItem* item) {
  if (path.size() == 3) return clients::set_codex_config_value(document, path[1], path[2], item);
  if (path.size() == 1) return clients::set_codex_config_value(document, std::nullopt, path[0], item);
  if (item == nullptr) {
    document.remove(path);
    return {};
  }
  if (item->is_value()) return document.set(path, *item->value());
  auto value = core::TomlValue::from_json(core::toml_to_json(item).value_or(nullptr));
  if (!value) return {};
  return document.set(path, std::move(*value));
}

// `to`'s key becomes `from`'s, or goes when `from` lacks it.
core::Done copy_key(TomlDocument& to, const TomlDocument& from, const TomlPath& path) {
  return put_item(to, path, from.get(path));
}

core::Done apply_owned_field(TomlDocument& document, const TomlPath& path, const json::value& value) {
  std::optional<core::TomlValue> item;
  switch (value.kind()) {
    case json::kind::null: break;
    case json::kind::bool_: item = core::TomlValue::boolean(value.get_bool()); break;
    case json::kind::string: item = core::TomlValue::string(value.get_string()); break;
    case json::kind::int64: item = core::TomlValue::integer(value.get_int64()); break;
    case json::kind::uint64:
      if (value.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return fail(msg::kConfigNumberInvalid);
      item = core::TomlValue::integer(static_cast<std::int64_t>(value.get_uint64()));
      break;
    case json::kind::double_: return fail(msg::kConfigNumberInvalid);
    default: return fail(msg::kConfigFieldValueInvalid);
  }
  if (!item) {
    document.remove(path);
    return {};
  }
  if (path.size() == 3) return clients::set_codex_provider_field(document, path[1], path[2], std::move(*item));
  if (path.size() == 1) return core::set_toml_value(document, path[0], std::move(*item));
  return document.set(path, std::move(*item));
}

TomlPath provider_path(std::string_view id, std::string_view key) {
  return {"model_providers", std::string(id), std::string(key)};
}

// The record and its bytes, or nothing when the file does not exist.
std::expected<std::optional<std::string>, std::string> read_data_file(const core::Vorna& core, std::string_view name) {
  return core::read_regular_file(core.data_root / std::string(name), kLegacyLedgerCap + 1);
}

// The restore record kept for removal once the whole-file record is carried over.
using KeptRestore = std::optional<std::string>;

std::expected<KeptRestore, std::string> convert_restore_record(const core::Vorna& core) {
  auto ledger = validate_legacy_codex_ledger(core, kRestoreRecord, {1});
  if (!ledger) return std::unexpected(ledger.error());
  if (!*ledger) return KeptRestore{};
  const std::string& bytes = (*ledger)->bytes;
  const json::object* fields = core::as_object(core::member((*ledger)->json, "fields"));
  if (fields == nullptr || fields->size() > kMaxRestoreFields) return fail(msg::kRestoreFieldsInvalid);
  std::map<std::string, std::pair<json::value, json::value>> sorted;
  for (const auto& [name, entry] : *fields) {
    const json::value* before = core::member(entry, "before");
    const json::value* written = core::member(entry, "written");
    if (!owned_restore_path(name) || before == nullptr || written == nullptr || !is_owned_value(*before) ||
        !is_owned_value(*written)) {
      return fail(msg::kRestoreFieldUnowned);
    }
    sorted.emplace(std::string(name), std::make_pair(*before, *written));
  }

  const std::string digest = core::sha256_hex(bytes);
  auto direct = read_data_file(core, clients::kCodexDirectFile);
  if (!direct) return std::unexpected(direct.error());
  if (*direct) {
    auto parsed = core::parse_json(**direct);
    if (!parsed) return fail(msg::kDirectLedgerCorrupt);
    if (core::as_string(core::member(*parsed, "publicSourceSha256")) != std::string_view(digest)) {
      return fail(msg::kDirectLedgersBoth);
    }
    if (auto archived = archive_legacy_ledger(core.data_root, kRestoreRecord, bytes); !archived) {
      return std::unexpected(archived.error());
    }
    if (auto removed = remove_legacy_ledger(core.data_root, kRestoreRecord, bytes); !removed) {
      return std::unexpected(removed.error());
    }
    return KeptRestore{};
  }
  auto state = read_data_file(core, kConfigStateRecord);
  if (!state) return std::unexpected(state.error());
  if (*state) {
    auto parsed = core::parse_json(**state);
    if (!parsed) return fail(msg::kConfigStateCorrupt);
    if (core::as_string(core::member(*parsed, "publicSourceSha256")) != std::string_view(digest)) {
      return fail(msg::kDirectLedgersBoth);
    }
    return KeptRestore{bytes};
  }

  const fs::path config_path = core::codex_config_path(core);
  auto text = core::read_regular_file(config_path, core::kGuardedTargetCap);
  if (!text) return std::unexpected(text.error());
  if (!*text) {
    // Nothing is left to restore into: the record goes, as a whole-file record
    // or a client ledger does when its file was deleted.
    if (auto archived = archive_legacy_ledger(core.data_root, kRestoreRecord, bytes); !archived) {
      return std::unexpected(archived.error());
    }
    if (auto removed = remove_legacy_ledger(core.data_root, kRestoreRecord, bytes); !removed) {
      return std::unexpected(removed.error());
    }
    return KeptRestore{};
  }
  auto current = clients::parse_codex_toml(**text);
  if (!current) return std::unexpected(current.error());
  TomlDocument baseline = *current;
  TomlDocument written = *current;
  json::array owned_paths;
  for (const auto& [name, values] : sorted) {
    const TomlPath path = *owned_restore_path(name);
    if (auto applied = apply_owned_field(baseline, path, values.first); !applied) {
      return std::unexpected(applied.error());
    }
    if (auto applied = apply_owned_field(written, path, values.second); !applied) {
      return std::unexpected(applied.error());
    }
    owned_paths.emplace_back(name);
  }

  for (std::string_view route : kRootRoutes) {
    if (core::is_local_gateway_url(string_at(*current, {std::string(route)}))) return fail(msg::kUnownedRootRoute);
  }
  const std::string owned_vask_url = "model_providers." + std::string(clients::kVaskProviderId) + ".base_url";
  if (const core::TomlItem* providers = current->root().get("model_providers");
      providers != nullptr && providers->is_table_like()) {
    for (const auto& [id, provider] : providers->members()) {
      if (!provider->is_table_like()) continue;
      auto base = core::toml_to_json(provider->get("base_url"));
      if (!base || !base->is_string() || !core::is_local_gateway_url(base->get_string())) continue;
      if (id == clients::kVaskProviderId && sorted.contains(owned_vask_url)) continue;
      return fail(msg::kUnownedProviderRoute);
    }
  }

  const json::object state_record{{"version", 1},
                                  {"configPath", config_path.string()},
                                  {"originalExisted", true},
                                  {"originalContent", text_of(baseline)},
                                  {"writtenContent", text_of(written)},
                                  {"baselineWasManaged", false},
                                  {"ownedFieldPaths", std::move(owned_paths)},
                                  {"publicSourceSha256", digest}};
  if (auto stored = core::write_file_guarded(core.data_root / std::string(kConfigStateRecord),
                                             core::write_json(state_record));
      !stored) {
    return std::unexpected(stored.error());
  }
  return KeptRestore{bytes};
}

Done finish_kept_restore(const core::Vorna& core, const KeptRestore& kept) {
  if (!kept) return {};
  if (auto archived = archive_legacy_ledger(core.data_root, kRestoreRecord, *kept); !archived) return archived;
  return remove_legacy_ledger(core.data_root, kRestoreRecord, *kept);
}

std::expected<std::vector<std::string>, std::string> provider_ids(const TomlDocument& written,
                                                                  const json::array& direct_providers) {
  std::vector<std::string> ids;
  if (clients::codex_provider_entry(written, clients::kVaskProviderId) != nullptr) {
    ids.emplace_back(clients::kVaskProviderId);
  }
  for (const json::value& provider : direct_providers) {
    if (auto id = core::as_string(core::member(provider, "providerId"))) ids.emplace_back(*id);
  }
  const std::string selected = string_at(written, {"model_provider"});
  if (json_at(written, {"model_provider"}) && json_at(written, {"model_provider"})->is_string() &&
      selected != clients::kOpenaiProviderId) {
    ids.push_back(selected);
  }
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const auto& id : ids) {
    if (id.empty() || id.size() > kMaxProviderIdBytes) return fail(msg::kProviderIdInvalid);
  }
  return ids;
}

std::string provider_message(std::string_view id, std::string_view tail) {
  return std::string(msg::kCodexPrefix) + std::string(id) + std::string(tail);
}

// The provider's own service for the baseline, when the old edition routed it directly.
Done restore_provider_route(TomlDocument& baseline, const TomlDocument& current, const TomlDocument& written,
                            std::string_view id, const json::array& direct_providers) {
  const std::string cur = string_at(current, provider_path(id, "base_url"));
  const std::string base = string_at(baseline, provider_path(id, "base_url"));
  const bool cur_local = core::is_local_gateway_url(cur);
  if (cur_local) {
    if (auto running = refuse_running_legacy_gateway(cur); !running) return running;
    if (json_at(current, provider_path(id, "base_url")) != json_at(written, provider_path(id, "base_url"))) {
      return fail(provider_message(id, msg::kProviderRouteChangedTail));
    }
  }
  if (core::is_local_gateway_url(base) || (cur_local && !is_direct_url(base))) {
    std::vector<const json::value*> matches;
    for (const json::value& provider : direct_providers) {
      const auto provider_id = core::as_string(core::member(provider, "providerId"));
      const auto url = core::as_string(core::member(provider, "baseUrl"));
      if (provider_id == id && url && is_direct_url(*url)) matches.push_back(&provider);
    }
    if (std::ranges::any_of(matches, [&](const json::value* other) { return *other != *matches.front(); })) {
      return fail(provider_message(id, msg::kProviderDirectAmbiguousTail));
    }
    if (!matches.empty()) {
      const json::value& direct = *matches.front();
      std::string url = core::json_str(direct, "baseUrl");
      while (url.ends_with('/')) url.pop_back();
      const auto name = core::as_string(core::member(direct, "providerName"));
      const std::pair<std::string_view, core::TomlValue> entries[] = {
          {"base_url", core::TomlValue::string(url)},
          {"name", core::TomlValue::string(name ? *name : id)},
          {"wire_api", core::TomlValue::string("responses")},
          {"experimental_bearer_token", core::TomlValue::string(core::json_str(direct, "bearerToken"))},
          {"requires_openai_auth", core::TomlValue::boolean(false)},
          {"supports_websockets", core::TomlValue::boolean(false)},
      };
      for (const auto& [key, value] : entries) {
        if (auto set = clients::set_codex_provider_field(baseline, id, key, value); !set) return set;
      }
    } else {
      if (!is_direct_url(cur)) return fail(provider_message(id, msg::kProviderNoDirectTail));
      for (std::string_view key : kProviderKeys) {
        if (auto copied = copy_key(baseline, current, provider_path(id, key)); !copied) return copied;
      }
    }
  }
  return {};
}

Done carry_whole_file_record(const core::Vorna& core, const KeptRestore& kept) {
  auto ledger = validate_legacy_codex_ledger(core, kConfigStateRecord, {1});
  if (!ledger) return std::unexpected(ledger.error());
  if (!*ledger) return {};
  const json::value& record = (*ledger)->json;
  const std::string& bytes = (*ledger)->bytes;

  const json::value* original_existed = core::member(record, "originalExisted");
  const json::value* baseline_managed = core::member(record, "baselineWasManaged");
  const auto written_content = core::as_string(core::member(record, "writtenContent"));
  const auto original_content = core::as_string(core::member(record, "originalContent"));
  if (original_existed == nullptr || !original_existed->is_bool() || baseline_managed == nullptr ||
      !baseline_managed->is_bool() || !written_content || (original_existed->get_bool() && !original_content)) {
    return fail(msg::kConfigStateInvalid);
  }

  const fs::path config_path = core::codex_config_path(core);
  auto text = core::read_regular_file(config_path, core::kGuardedTargetCap);
  if (!text) return std::unexpected(text.error());
  if (!*text) {
    if (auto archived = archive_legacy_ledger(core.data_root, kConfigStateRecord, bytes); !archived) return archived;
    return remove_legacy_ledger(core.data_root, kConfigStateRecord, bytes);
  }

  auto baseline = clients::parse_codex_toml(original_content.value_or(""));
  if (!baseline) return std::unexpected(baseline.error());
  auto written = clients::parse_codex_toml(*written_content);
  if (!written) return std::unexpected(written.error());
  auto current = clients::parse_codex_toml(**text);
  if (!current) return std::unexpected(current.error());
  std::optional<TomlDocument> shared;
  if (auto shared_text = core::as_string(core::member(record, "sharedProviderOriginalContent"))) {
    auto parsed = clients::parse_codex_toml(*shared_text);
    if (!parsed) return std::unexpected(parsed.error());
    shared = std::move(*parsed);
  }

  static const json::array kNone;
  const json::array* listed_providers = core::as_array(core::member(record, "directProviders"));
  const json::array& direct_providers = listed_providers ? *listed_providers : kNone;
  if (direct_providers.size() > kMaxDirectProviders) return fail(msg::kDirectProvidersTooMany);
  auto ids = provider_ids(*written, direct_providers);
  if (!ids) return std::unexpected(ids.error());

  if (baseline_managed->get_bool()) {
    // The old baseline was itself a managed text: what the user has now is the truth.
    const bool promoted = core::is_true(core::member(record, "officialSelectionPromoted"));
    for (std::string_view key : {"model_context_window", "model_auto_compact_token_limit", "service_tier"}) {
      if (promoted && key != "service_tier") continue;
      if (auto copied = copy_key(*baseline, *current, {std::string(key)}); !copied) return copied;
    }
    for (std::string_view key : kFeatureKeys) {
      if (auto copied = copy_key(*baseline, *current, {"features", std::string(key)}); !copied) return copied;
    }
    std::string official(kDefaultOfficialModel);
    if (auto model = core::as_string(core::member(core.settings.codex_models, "official")); model && !model->empty()) {
      official = std::string(*model);
    }
    if (auto set = core::set_toml_value(*baseline, "model_provider", core::TomlValue::string(clients::kOpenaiProviderId));
        !set) {
      return set;
    }
    if (auto set = core::set_toml_value(*baseline, "model", core::TomlValue::string(official)); !set) return set;
    baseline->remove({"model_catalog_json"});
  }

  for (std::string_view route : kRootRoutes) {
    const TomlPath path{std::string(route)};
    if (core::is_local_gateway_url(string_at(*baseline, path))) baseline->remove(path);
    const std::string now = string_at(*current, path);
    if (!core::is_local_gateway_url(now)) continue;
    if (auto running = refuse_running_legacy_gateway(now); !running) return running;
    if (json_at(*current, path) != json_at(*written, path)) return fail(msg::kRootRouteChanged);
    if (auto copied = copy_key(*current, *baseline, path); !copied) return copied;
  }

  for (const std::string& id : *ids) {
    if (shared && id == clients::kVaskProviderId) {
      for (std::string_view key : kProviderKeys) {
        if (auto copied = copy_key(*baseline, *shared, provider_path(id, key)); !copied) return copied;
      }
    }
    const bool cur_local = core::is_local_gateway_url(string_at(*current, provider_path(id, "base_url")));
    if (auto restored = restore_provider_route(*baseline, *current, *written, id, direct_providers); !restored) {
      return restored;
    }
    if (cur_local) {
      for (std::string_view key : kProviderKeys) {
        const TomlPath path = provider_path(id, key);
        if (json_at(*current, path) != json_at(*written, path)) continue;
        if (auto copied = copy_key(*current, *baseline, path); !copied) return copied;
      }
    }
  }

  // A value the user changed after the old edition wrote it belongs in the baseline.
  std::vector<TomlPath> owned;
  for (std::string_view key : kTopKeys) owned.push_back({std::string(key)});
  for (std::string_view key : kFeatureKeys) owned.push_back({"features", std::string(key)});
  for (const std::string& id : *ids) {
    for (std::string_view key : kProviderKeys) owned.push_back(provider_path(id, key));
  }
  for (const TomlPath& path : owned) {
    const auto now = json_at(*current, path);
    if (now == json_at(*written, path) || now == json_at(*baseline, path)) continue;
    if (auto copied = copy_key(*baseline, *current, path); !copied) return copied;
  }

  const std::string digest = core::sha256_hex(bytes);
  auto existing = read_data_file(core, clients::kCodexDirectFile);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    auto parsed = core::parse_json(**existing);
    if (!parsed) return fail(msg::kNewDirectLedgerCorrupt);
    if (core::as_string(core::member(*parsed, "legacySourceSha256")) != std::string_view(digest)) {
      return fail(msg::kDirectLedgersBoth);
    }
  }

  if (auto archived = archive_legacy_ledger(core.data_root, kConfigStateRecord, bytes); !archived) return archived;
  std::string selected(clients::kOpenaiProviderId);
  if (auto named = json_at(*current, {"model_provider"}); named && named->is_string()) {
    selected = std::string(named->get_string());
  }
  json::array id_list;
  for (const auto& id : *ids) id_list.emplace_back(id);
  const std::string managed = text_of(*current);
  const json::object direct_ledger{{"before", text_of(*baseline)},
                                   {"legacySourceSha256", digest},
                                   {"managed", managed},
                                   {"providerId", selected},
                                   {"providerIds", std::move(id_list)},
                                   {"publicSourceSha256", core::member_or_null(record, "publicSourceSha256")}};
  if (auto stored = core::write_file_guarded(core.data_root / std::string(clients::kCodexDirectFile),
                                             core::write_json(direct_ledger));
      !stored) {
    return stored;
  }
  if (managed != **text) {
    if (codex_text_holds_key(managed)) {
      if (auto owner_only = core::restrict_to_current_user(config_path, false); !owner_only) return owner_only;
    }
    if (auto replaced = core::replace_file_guarded(config_path, **text, managed); !replaced) return replaced;
  }
  if (auto removed = remove_legacy_ledger(core.data_root, kConfigStateRecord, bytes); !removed) return removed;
  return finish_kept_restore(core, kept);
}

}  // namespace

Done migrate_legacy_codex_ledgers(const core::Vorna& core) {
  auto kept = convert_restore_record(core);
  if (!kept) return std::unexpected(kept.error());
  return carry_whole_file_record(core, *kept);
}

}  // namespace qv::migration
