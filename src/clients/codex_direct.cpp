/*
 * Moves Codex's config between a provider that Codex reaches by itself and its official setup, and
 * keeps a ledger so that the change can be undone. apply_codex_direct_config edits a copy of the
 * loaded document in memory. The ledger stores the text from before the first run (before), the
 * text last written (managed) and the provider ids touched. Later runs compare current, before and
 * managed to tell the program's own fields from changes by someone else. The ledger is written
 * before the config, and record_own_codex_edit keeps it in step with edits made outside a run.
 */
#include "clients/codex_direct.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include <boost/json/array.hpp>

#include "catalog/codex_model_catalog.hpp"
#include "catalog/model_cache_file.hpp"
#include "clients/client_route_lookup.hpp"
#include "clients/codex_config.hpp"
#include "clients/codex_inspection.hpp"
#include "clients/messages.hpp"
#include "clients/route_records.hpp"
#include "clients/toml_edits.hpp"
#include "core/client_routes.hpp"
#include "core/clock.hpp"
#include "core/codex_config.hpp"
#include "core/command_line.hpp"
#include "core/endpoint_address.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/toml_helpers.hpp"
#include "core/vorna.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace qv::clients {
namespace json = boost::json;
namespace fs = std::filesystem;
using core::TomlDocument;
using core::TomlItem;
using core::TomlValue;
using Done = std::expected<void, std::string>;

namespace {

// Top-level keys whose change by someone else stops an unconfirmed run.
constexpr std::array<std::string_view, 5> kDriftKeys = {"model", "model_provider", "model_context_window",
                                                        "openai_base_url", "chatgpt_base_url"};
// Top-level keys a run takes back when it leaves direct mode.
constexpr std::array<std::string_view, 8> kRestoreKeys = {"model_provider",       "model",
                                                          "openai_base_url",      "chatgpt_base_url",
                                                          "model_context_window", "model_auto_compact_token_limit",
                                                          "service_tier",         "model_catalog_json"};
// Keys of the `features` table that a run takes back the same way.
constexpr std::array<std::string_view, 4> kFeatureKeys = {"js_repl", "image_gen", "image_generation", "imagegenext"};
// Token commands hand these on, with their values, in isolated verification.
constexpr std::array<std::string_view, 3> kTestSwitches = {"--subscription-test-endpoint",
                                                           "--official-chatgpt-test-cli",
                                                           "--subscription-test-grok-cli"};

constexpr std::size_t kMaxProviderIds = 128;
constexpr std::size_t kMaxProviderIdBytes = 256;
// In milliseconds, so 75 and 30 seconds; both go into the auth table that
// native_auth_token_command builds.
constexpr std::int64_t kTokenTimeoutMs = 75'000;
constexpr std::int64_t kTokenRefreshMs = 30'000;

// How Codex gets to the selected connection. official is an account with the official ChatGPT
// login, direct needs no gateway, and gateway_only is a subscription account whose route needs
// one. none covers both no selection and a connection without a subscription account that needs
// the gateway; both get the official provider setup.
enum class Selection { none, official, direct, gateway_only };

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::optional<json::value> top_json(const TomlDocument& document, std::string_view key) {
  return codex_value_json(document, std::nullopt, key);
}

std::optional<json::value> feature_json(const TomlDocument& document, std::string_view key) {
  return core::toml_to_json(document.get({"features", std::string(key)}));
}

std::optional<std::string> string_of(const TomlItem* item) {
  if (item == nullptr || !item->is_value() || item->value()->kind() != core::TomlValueKind::string) {
    return std::nullopt;
  }
  return item->value()->as_string();
}

std::optional<std::string> top_string(const TomlDocument& document, std::string_view key) {
  return string_of(document.root().get(key));
}

std::optional<std::string> provider_string(const TomlDocument& document, std::string_view id, std::string_view key) {
  const TomlItem* entry = codex_provider_entry(document, id);
  return string_of(entry ? entry->get(key) : nullptr);
}

// Finds the key whatever its type, so auth or http_headers written as tables count too, where
// provider_string would give nothing.
bool has_provider_key(const TomlDocument& document, std::string_view id, std::string_view key) {
  const TomlItem* entry = codex_provider_entry(document, id);
  return entry != nullptr && entry->get(key) != nullptr;
}

bool has_alias_entry(const TomlDocument& document) {
  return document.get({"model_providers", std::string(kVaskProviderId)}) != nullptr;
}

// Compares the data alone; comments and spacing may differ.
bool same_document(const TomlDocument& a, const TomlDocument& b) {
  return core::toml_to_json(&a.root()) == core::toml_to_json(&b.root());
}

// A provider field set from a value; a sub-table standing there goes first, since
// only a value can take the place of a value.
Done set_field(TomlDocument& document, std::string_view id, std::string_view key, TomlValue value) {
  const TomlItem* entry = codex_provider_entry(document, id);
  const TomlItem* old = entry ? entry->get(key) : nullptr;
  if (old != nullptr && !old->is_value()) document.remove({"model_providers", std::string(id), std::string(key)});
  return set_codex_provider_field(document, id, key, std::move(value));
}

Done remove_fields(TomlDocument& document, std::string_view id, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto removed = set_codex_config_value(document, id, key, nullptr); !removed) return removed;
  }
  return {};
}

Done set_top(TomlDocument& document, std::string_view key, TomlValue value) {
  const TomlItem* old = document.root().get(key);
  if (old != nullptr && !old->is_value()) document.remove({std::string(key)});
  return core::set_toml_value(document, key, std::move(value));
}

// The managed fields still hold what the last run wrote.
Done check_managed_unchanged(const TomlDocument& current, const TomlDocument& managed, std::string_view ledger_provider,
                             bool alias_owned) {
  for (std::string_view key : kDriftKeys) {
    // The comparison is on JSON values, so reformatting the file is no change, and a key absent on
    // both sides counts as equal.
    if (top_json(current, key) != top_json(managed, key)) return fail(msg::kCodexDirectChanged);
  }
  const auto provider_unchanged = [&](std::string_view id) {
    for (std::string_view key : kManagedProviderKeys) {
      // The one tolerated difference: the flag is false beside a non-blank token where the last
      // run wrote true. The token is still compared as a key of its own.
      if (key == "requires_openai_auth" && bearer_overrides_openai_auth(current, managed, id)) continue;
      if (codex_value_json(current, id, key) != codex_value_json(managed, id, key)) return false;
    }
    return true;
  };
  if (!provider_unchanged(ledger_provider)) return fail(msg::kCodexDirectChanged);
  if (alias_owned && !provider_unchanged(kVaskProviderId)) return fail(msg::kCodexDirectChanged);
  return {};
}

// The ledger's provider ids, checked before they address anything.
std::expected<std::vector<std::string>, std::string> ledger_provider_ids(const json::value& ledger) {
  std::vector<std::string> ids;
  if (const json::array* listed = core::as_array(core::member(ledger, "providerIds"))) {
    for (const json::value& id : *listed) {
      if (id.is_string()) ids.emplace_back(id.get_string());
    }
  }
  // Without a listed id the single providerId stands in. If that is empty as well, the length
  // check below refuses the ledger, so an empty id does not reach a path.
  if (ids.empty()) ids.push_back(core::json_str(ledger, "providerId"));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > kMaxProviderIds) return fail(msg::kCodexDirectBadProviderIds);
  for (const std::string& id : ids) {
    if (id.empty() || id.size() > kMaxProviderIdBytes) return fail(msg::kCodexDirectBadProviderIds);
  }
  return ids;
}

// A provider entry a run added, with its key, goes when direct mode ends: each
// field still as written goes, and the entry with them when nothing else is left
// in it. A field or key someone put there since stays, and so does its entry.
Done remove_added_provider(TomlDocument& document, const TomlDocument& before, const TomlDocument& managed,
                           const std::string& id) {
  for (std::string_view key : kManagedProviderKeys) {
    const auto managed_value = codex_value_json(managed, id, key);
    // A key the last run did not write is left alone, and so is one whose value now differs from
    // what it wrote.
    if (!managed_value || codex_value_json(document, id, key) != managed_value) continue;
    if (auto removed = set_codex_config_value(document, id, key, nullptr); !removed) return removed;
  }
  const TomlItem* entry = codex_provider_entry(document, id);
  if (entry != nullptr && entry->members().empty()) document.remove({"model_providers", id});
  // model_providers goes too, but only if it is now empty and the text before direct mode had
  // none; an empty table that was there before is kept.
  const TomlItem* providers = document.root().get("model_providers");
  if (providers != nullptr && providers->is_table_like() && providers->members().empty() &&
      before.root().get("model_providers") == nullptr) {
    document.remove({"model_providers"});
  }
  return {};
}

// Fields the last run wrote and nobody touched since go back to their text
// before direct mode; anything changed since stays.
Done take_back_previous_run(TomlDocument& document, const TomlDocument& before, const TomlDocument& managed,
                            const std::vector<std::string>& provider_ids) {
  for (std::string_view key : kRestoreKeys) {
    const auto managed_value = top_json(managed, key);
    // Three values decide. With before a, managed b and current b, the key returns to a. With
    // current c someone has changed it, and c stays. With before b there is nothing to undo. A key
    // that before lacks is removed.
    if (top_json(document, key) != managed_value || top_json(before, key) == managed_value) continue;
    if (auto set = set_codex_config_value(document, std::nullopt, key, before.root().get(key)); !set) return set;
  }
  for (std::string_view key : kFeatureKeys) {
    const auto managed_value = feature_json(managed, key);
    if (feature_json(document, key) != managed_value || feature_json(before, key) == managed_value) continue;
    const core::TomlPath path{"features", std::string(key)};
    const TomlItem* old = before.get(path);
    if (old != nullptr && old->is_value()) {
      if (auto set = toml_set_path(document, path, *old->value()); !set) return set;
    } else {
      document.remove(path);
    }
  }
  for (const std::string& id : provider_ids) {
    const TomlItem* before_entry = codex_provider_entry(before, id);
    if (before_entry == nullptr) {
      if (id == kVaskProviderId) continue;  // the resume alias outlives direct mode while it is owned
      if (auto removed = remove_added_provider(document, before, managed, id); !removed) return removed;
      continue;
    }
    // An entry that existed before direct mode is restored field by field under the same three-way
    // rule. Fields outside the managed keys are not looked at.
    for (std::string_view key : kManagedProviderKeys) {
      const auto managed_value = codex_value_json(managed, id, key);
      if (codex_value_json(document, id, key) != managed_value || codex_value_json(before, id, key) == managed_value) {
        continue;
      }
      if (auto set = set_codex_config_value(document, id, key, before_entry->get(key)); !set) return set;
    }
  }
  return {};
}

// The Codex model catalog file for the connection's stored models.
Done write_connection_catalog(const core::Vorna& core, const core::Provider& connection) {
  auto models = catalog::load_connection_model_cache(core, connection, false);
  if (!models) return fail(models.error());
  return catalog::write_client_model_catalog(core, connection, *models, false);
}

bool names_own_catalog(const core::Vorna& core, const std::optional<std::string>& value) {
  return value && core::same_path(fs::path(*value), core::codex_home(core) / catalog::kCodexModelCatalogFile);
}

// The provider entry of a connection Codex reaches by itself.
Done write_direct_provider(const core::Vorna& core, TomlDocument& document, const core::Provider& direct,
                           const std::string& direct_id, const CodexDirectRun& run) {
  // The fields are first written as for a connection with a key; the subscription branch further
  // down then replaces the address and removes the token. These edits are in memory, so a refusal
  // halfway leaves the config file as it was.
  const bool confirmed = run.takeover_confirmed;
  if (auto set = set_top(document, "model_provider", TomlValue::string(direct_id)); !set) return set;
  if (!direct.codex_model.empty()) {
    if (auto set = set_top(document, "model", TomlValue::string(direct.codex_model)); !set) return set;
  }
  const std::string name = direct.display_name.empty() ? direct.id : direct.display_name;
  for (auto [key, value] : {std::pair{"name", TomlValue::string(name)},
                            std::pair{"base_url", TomlValue::string(core::strip_endpoint_suffix(direct.base_url))},
                            std::pair{"wire_api", TomlValue::string("responses")},
                            std::pair{"experimental_bearer_token", TomlValue::string(direct.bearer_token)},
                            std::pair{"requires_openai_auth", TomlValue::boolean(false)}}) {
    if (auto set = set_field(document, direct_id, key, std::move(value)); !set) return set;
  }
  // A window of 0 removes the key, so that a limit meant for another model does not stay. An empty
  // model, in contrast, leaves the config's model in place.
  if (direct.codex_context_window != 0) {
    auto set = set_top(document, "model_context_window",
                       TomlValue::integer(static_cast<std::int64_t>(direct.codex_context_window)));
    if (!set) return set;
  } else {
    document.remove({"model_context_window"});
  }

  // Both facts are read before auth is rewritten below. Own means that the first argument is the
  // native-auth flag; other auth is foreign and is replaced only in a confirmed takeover.
  const bool own_command = codex_provider_uses_native_auth(document, direct_id);
  const bool foreign_command = has_provider_key(document, direct_id, "auth") && !own_command;
  if (foreign_command && !confirmed) return fail(msg::kCodexDirectForeignAuth);
  if (!direct.subscription_account_id.empty()) {
    // Headers beside the program's own command can be replaced, since a run writes the two
    // together. Without that command they may be the user's and need confirmation.
    const bool headers = has_provider_key(document, direct_id, "http_headers") ||
                         has_provider_key(document, direct_id, "env_http_headers");
    if (!own_command && !confirmed && headers) return fail(msg::kCodexDirectForeignHeaders);
    auto binding = signin::read_native_auth_binding(direct.kept);
    if (!binding) return fail(binding.error());
    json::object header_table;
    for (const auto& [header, value] : binding->headers) header_table[header] = value;
    auto command = native_auth_token_command(core, *binding, run.process_args);
    if (!command) return fail(command.error());
    if (auto set = set_field(document, direct_id, "base_url", TomlValue::string(binding->base_url)); !set) return set;
    if (auto set = set_field(document, direct_id, "http_headers", *TomlValue::from_json(header_table)); !set) {
      return set;
    }
    // The auth command now supplies the token, so the key fields go, including the
    // experimental_bearer_token and requires_openai_auth set in the loop above.
    auto removed = remove_fields(document, direct_id,
                                 {"env_key", "env_key_instructions", "experimental_bearer_token",
                                  "requires_openai_auth", "env_http_headers"});
    if (!removed) return removed;
    auto auth = TomlValue::from_json(*command);
    if (!auth) return fail(msg::kCodexDirectNoExecutable);
    if (auto set = set_field(document, direct_id, "auth", std::move(*auth)); !set) return set;
  } else if (confirmed || own_command) {
    // A connection with a key drops the leftovers of the program's own token command. Without such
    // a command or a confirmation this branch is not taken, and headers the user has set stay.
    if (auto removed = remove_fields(document, direct_id, {"auth", "http_headers", "env_http_headers"}); !removed) {
      return removed;
    }
  }

  const fs::path catalog_path = core::codex_home(core) / catalog::kCodexModelCatalogFile;
  // A catalog path that is not the program's own is replaced only in a confirmed takeover. The
  // test stands before the catalog is written, so a refusal leaves that file untouched.
  if (auto current = top_string(document, "model_catalog_json");
      current && !names_own_catalog(core, current) && !confirmed) {
    return fail(msg::kCodexDirectForeignCatalog);
  }
  if (auto written = write_connection_catalog(core, direct); !written) return written;
  return set_top(document, "model_catalog_json", TomlValue::string(catalog_path.string()));
}

// Codex's built-in provider with its own login, and the resume alias when it is needed.
Done write_official_provider(const core::Vorna& core, TomlDocument& document, const std::optional<core::Provider>& official,
                             bool unify, bool alias_owned) {
  if (auto set = set_top(document, "model_provider", TomlValue::string(kOpenaiProviderId)); !set) return set;
  const json::value& models = core.settings.codex_models;
  const std::string model = official ? official->codex_model : core::json_str(models, "official");
  if (!model.empty()) {
    if (auto set = set_top(document, "model", TomlValue::string(model)); !set) return set;
  }
  // Three states: no value leaves model_context_window as it is, 0 removes it, and a positive
  // count sets it. An official connection gives a value in any case, so its 0 removes the key,
  // while a 0 in the settings counts as no value.
  std::optional<std::uint64_t> window;
  if (official) {
    window = official->codex_context_window;
  } else if (auto configured = core::as_count(core::member(models, "officialContextWindow")); configured && *configured > 0) {
    window = configured;
  }
  if (window && *window == 0) {
    document.remove({"model_context_window"});
  } else if (window) {
    auto set = set_top(document, "model_context_window", TomlValue::integer(static_cast<std::int64_t>(*window)));
    if (!set) return set;
  }
  if (names_own_catalog(core, top_string(document, "model_catalog_json"))) document.remove({"model_catalog_json"});

  if (!unify && !alias_owned) return {};
  const bool chatgpt = codex_login_kind(core) == "chatgpt";
  // A top-level override wins over the default base of the login kind. Trailing slashes are cut so
  // that the suffix adds just one: with the ChatGPT login, a base ending in "/backend-api/"
  // becomes "/backend-api/codex", one of the two paths that local_codex_provider_url accepts.
  std::string base = top_string(document, chatgpt ? "chatgpt_base_url" : "openai_base_url")
                         .value_or(std::string(chatgpt ? kAliasChatgptBase : kAliasOpenaiBase));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (unify && !preserve_official_login(core)) {
    if (auto set = set_top(document, "model_provider", TomlValue::string(kVaskProviderId)); !set) return set;
  }
  const std::string alias_base = chatgpt ? base + "/codex" : base;
  for (auto [key, value] : {std::pair{"name", TomlValue::string("Qel Vask")},
                            std::pair{"wire_api", TomlValue::string("responses")},
                            std::pair{"base_url", TomlValue::string(alias_base)},
                            std::pair{"requires_openai_auth", TomlValue::boolean(true)}}) {
    if (auto set = set_field(document, kVaskProviderId, key, std::move(value)); !set) return set;
  }
  // The alias relies on Codex's own login here, so a key, token command or headers left by a
  // direct run must not stay in it.
  return remove_fields(document, kVaskProviderId,
                       {"experimental_bearer_token", "env_key", "env_key_instructions", "auth", "http_headers",
                        "env_http_headers"});
}

// Old conversations recorded under "qel_vask" follow the direct provider.
Done mirror_into_alias(TomlDocument& document, const std::string& direct_id) {
  // The values are collected before the first write, because edits change the views that entry and
  // item point into. An empty optional marks a key that the direct entry lacks.
  std::vector<std::pair<std::string_view, std::optional<TomlValue>>> values;
  for (std::string_view key : kManagedProviderKeys) {
    const TomlItem* entry = codex_provider_entry(document, direct_id);
    const TomlItem* item = entry ? entry->get(key) : nullptr;
    if (item == nullptr) {
      values.emplace_back(key, std::nullopt);
    } else if (item->is_value()) {
      values.emplace_back(key, *item->value());
    } else if (auto converted = core::toml_to_json(item)) {
      values.emplace_back(key, TomlValue::from_json(*converted));
    }
  }
  for (auto& [key, value] : values) {
    if (!value) {
      // Removing the key keeps the alias in line with the direct entry, so that a token or command
      // from an earlier provider does not linger. Fields outside the managed keys are not touched.
      if (auto removed = set_codex_config_value(document, kVaskProviderId, key, nullptr); !removed) return removed;
    } else if (auto set = set_field(document, kVaskProviderId, key, std::move(*value)); !set) {
      return set;
    }
  }
  return {};
}

// A file that holds a connection's key is readable by its owner only.
Done keep_private(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) return fail(core::io_error_text(error.value()));
  if (!fs::exists(status)) return {};
  return core::restrict_to_current_user(path, false);
}

std::vector<std::string> string_elements(const json::value* list) {
  std::vector<std::string> out;
  if (const json::array* array = core::as_array(list)) {
    for (const json::value& element : *array) {
      if (element.is_string()) out.emplace_back(element.get_string());
    }
  }
  return out;
}

}  // namespace

std::expected<json::object, std::string> native_auth_token_command(const core::Vorna& core,
                                                                   const signin::Binding& binding,
                                                                   const std::vector<std::string>& process_args) {
  auto executable = platform::current_executable();
  if (!executable) return fail(msg::kCodexDirectNoExecutable);
  // The flag has to stay first, since codex_provider_uses_native_auth recognises the command by
  // it. The account's binding follows as text, then the data root this process uses.
  json::array args{"--native-auth-token", signin::binding_record_text(binding),
                   core.isolated ? "--vorna-root" : "--data-root", core.data_root.string()};
  // Only switches that were given to this process are handed on, each as two arguments, the name
  // and then the value.
  if (core.isolated) {
    args.emplace_back("--rpc");
    const core::CommandLine own(process_args);
    for (std::string_view name : kTestSwitches) {
      if (auto value = own.arg_value(name)) {
        args.emplace_back(name);
        args.emplace_back(*value);
      }
    }
  }
  return json::object{{"command", executable->string()},
                      {"args", std::move(args)},
                      {"timeout_ms", kTokenTimeoutMs},
                      {"refresh_interval_ms", kTokenRefreshMs}};
}

// Works in stages: classify the selection, read config and ledger, refuse what needs confirmation,
// undo the previous run if direct mode ends, write the new provider, then save ledger and config.
// A confirmed takeover goes past the refusals for foreign settings and makes a backup. An error
// before the saving stage leaves the config as it was, though a backup or catalog file may already
// have been written.
std::expected<void, std::string> apply_codex_direct_config(const core::Vorna& core, const CodexDirectRun& run) {
  const bool confirmed = run.takeover_confirmed;
  const std::optional<core::Provider> sel = core::selected_codex_connection(core);
  Selection kind = Selection::none;
  if (sel) {
    if (has_official_chatgpt_login(core, sel->subscription_account_id)) {
      kind = Selection::official;
    } else if (!route_requires_gateway(core, *sel, "codex")) {
      kind = Selection::direct;
    } else if (!sel->subscription_account_id.empty()) {
      kind = Selection::gateway_only;
    }
  }
  const bool direct = kind == Selection::direct;
  const bool unify = core::is_true(core::member(core.settings.codex_enhancements, "unifySessionHistory"));
  std::string direct_id(kVaskProviderId);
  // With unified history the connection is written under the alias id itself. Otherwise it gets
  // its codex_provider_id or, if that is empty, the connection's id.
  if (sel && !unify) direct_id = sel->codex_provider_id.empty() ? sel->id : sel->codex_provider_id;

  auto loaded = core::load_codex_config(core);
  if (!loaded) return fail(loaded.error());
  // This text is the baseline of the run: it is compared with the result, saved as the backup, and
  // handed over as the old text when the config is replaced.
  const std::string loaded_text = loaded->print();
  TomlDocument document = *loaded;

  auto route_recorded = read_subscription_route_record(core, "codex", loaded_text);
  if (!route_recorded) return fail(route_recorded.error());

  const fs::path ledger_path = core.data_root / kCodexDirectFile;
  auto read_ledger = read_direct_ledger(core, kCodexDirectFile);
  if (!read_ledger) return fail(read_ledger.error());
  std::optional<json::value> ledger = std::move(*read_ledger);

  bool alias_owned = false;
  std::optional<TomlDocument> managed;
  if (ledger) {
    auto before = parse_codex_toml(core::json_str(*ledger, "before"));
    // The alias is owned if the ledger lists it and either marks it as the resume alias or shows
    // that it did not exist before. A before text that does not parse is passed over here, but
    // codex_resume_origins fails on it below.
    alias_owned = core::array_has_string(core::member(*ledger, "providerIds"), kVaskProviderId) &&
                  (core::is_true(core::member(*ledger, "resumeAlias")) || (before && !has_alias_entry(*before)));
    auto parsed = parse_codex_toml(core::json_str(*ledger, "managed"));
    if (!parsed) return fail(parsed.error());
    managed = std::move(*parsed);
    const std::string ledger_provider(platform::trim_space(core::json_str(*ledger, "providerId")));
    // A recorded subscription route or a confirmed takeover excuses this check. It needs
    // alias_owned as the ledger has it, before the value is widened further down.
    if (!confirmed && !*route_recorded) {
      if (auto unchanged = check_managed_unchanged(document, *managed, ledger_provider, alias_owned); !unchanged) {
        return unchanged;
      }
    }
  }
  // Taken before the edits, since writing the provider can create the alias and this answer
  // decides on its ownership.
  const bool alias_absent = !has_alias_entry(document);

  bool foreign_alias = false;
  // A loopback alias that the ledger does not account for stops an unconfirmed run. A confirmed
  // one goes on and remembers it for the gateway-only case.
  if (auto base = provider_string(document, kVaskProviderId, "base_url"); base && is_loopback_host(*base)) {
    auto ours = read_codex_direct_ledger(core, document);
    if (!ours) return fail(ours.error());
    if (!*ours) {
      if (!confirmed) return fail(msg::kCodexDirectForeignAlias);
      foreign_alias = true;
    }
  }

  const json::value* ledger_value = ledger ? &*ledger : nullptr;
  std::optional<std::string_view> selected_base;
  if (sel) selected_base = sel->base_url;
  auto origins = codex_resume_origins(document, ledger_value, selected_base);
  if (!origins) return fail(origins.error());
  // These origins go into the new ledger. A confirmed run adopts all that were found, including
  // one from the current config; an unconfirmed run passes an empty document, so that it keeps
  // just those the ledger yields.
  std::vector<std::string> adopted = *origins;
  if (!confirmed) {
    auto own = codex_resume_origins(TomlDocument(), ledger_value, selected_base);
    if (!own) return fail(own.error());
    adopted = std::move(*own);
    if (stale_base_url_override(document, *origins)) return fail(msg::kCodexDirectChanged);
  }

  const std::string current_provider = top_string(document, "model_provider").value_or(std::string(kOpenaiProviderId));
  const bool matches_sel = sel && current_provider == sel->codex_provider_id &&
                           provider_string(document, current_provider, "base_url") ==
                               core::strip_endpoint_suffix(sel->base_url);
  // Without a ledger, an unconfirmed run accepts the two built-in ids or the selected connection,
  // matched by id and address. A provider "acme" that matches neither is refused.
  if (current_provider != kOpenaiProviderId && current_provider != kVaskProviderId && !matches_sel && !ledger &&
      !confirmed) {
    return fail(msg::kCodexDirectUnknownProvider);
  }

  if (confirmed) {
    // The backup is made while the config is still unedited, and a failure here ends the run. The
    // milliseconds in the name tell backups apart.
    const fs::path backup = core.data_root / "codex" / fmt::format("backup-{}.toml", core::now_unix_ms());
    std::error_code error;
    fs::create_directories(backup.parent_path(), error);
    if (error) return fail(core::io_error_text(error.value()));
    if (auto saved = core::write_file_guarded(backup, loaded_text); !saved) return saved;
  }

  if (kind == Selection::gateway_only) {
    // A subscription that needs the gateway normally leaves the config alone and just records its
    // route. Only a confirmed takeover with a foreign alias or a stale override goes on, to put
    // the official setup in their place.
    const bool stale_base = base_url_at_origin(document, "openai_base_url", *origins) ||
                            base_url_at_origin(document, "chatgpt_base_url", *origins);
    if (!confirmed || !(foreign_alias || stale_base)) {
      return write_subscription_route_record(core.data_root, "codex", loaded_text);
    }
  }

  // The last run is undone before the official fields are written, so these start from the values
  // held before direct mode. managed is set whenever a ledger was read, so it can be dereferenced
  // here.
  if (ledger && !direct) {
    auto before = parse_codex_toml(core::json_str(*ledger, "before"));
    if (!before) return fail(before.error());
    auto ids = ledger_provider_ids(*ledger);
    if (!ids) return fail(ids.error());
    if (auto taken = take_back_previous_run(document, *before, *managed, *ids); !taken) return taken;
  }
  if (confirmed) {
    for (std::string_view key : {"openai_base_url", "chatgpt_base_url"}) {
      if (base_url_at_origin(document, key, *origins)) document.remove({std::string(key)});
    }
  }
  if (sel && sel->subscription_account_id.empty() && !direct) {
    if (auto written = write_connection_catalog(core, *sel); !written) return written;
  }
  // From here on the alias also counts as owned if the config had none or the takeover is
  // confirmed. It stays unowned if it was already there, the ledger does not claim it and nobody
  // confirmed.
  alias_owned = alias_owned || alias_absent || confirmed;

  if (direct) {
    if (auto written = write_direct_provider(core, document, *sel, direct_id, run); !written) return written;
    if (direct_id != kVaskProviderId && alias_owned) {
      if (auto mirrored = mirror_into_alias(document, direct_id); !mirrored) return mirrored;
    }
  } else {
    std::optional<core::Provider> official;
    if (kind == Selection::official) official = sel;
    if (auto written = write_official_provider(core, document, official, unify, alias_owned); !written) {
      return written;
    }
  }

  // Edits can alter the layout without altering the data. Going back to the loaded document makes
  // the two texts equal, so the config is not rewritten for nothing.
  if (same_document(document, *loaded)) document = *loaded;
  const std::string new_text = document.print();
  const bool changes_file = new_text != loaded_text;
  const bool holds_key = direct && sel->subscription_account_id.empty() && !sel->bearer_token.empty();
  const bool keeps_ledger = direct || unify || alias_owned;
  if (changes_file) {
    // Checked ahead of the ledger write, so that a refused folder leaves the ledger as it was too.
    if (auto folder = validate_client_config_dir(core, "codex"); !folder) return folder;
  }

  if (keeps_ledger) {
    // Ids add up over the runs, so that leaving direct mode can take back earlier providers and
    // not just the last one.
    std::vector<std::string> ids = string_elements(ledger ? core::member(*ledger, "providerIds") : nullptr);
    if (ledger) {
      if (std::string previous = core::json_str(*ledger, "providerId"); !previous.empty()) ids.push_back(previous);
    }
    std::string provider_id = top_string(document, "model_provider")
                                  .value_or(direct ? direct_id : std::string(kOpenaiProviderId));
    ids.push_back(provider_id);
    if (alias_owned) ids.emplace_back(kVaskProviderId);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    // The first run saves the loaded text and later runs carry it on. If the config was A and one
    // run made it B, the second run still records A, and that is what gets restored.
    auto before = parse_codex_toml(ledger ? core::json_str(*ledger, "before") : loaded_text);
    if (!before) return fail(before.error());
    if (confirmed) {
      // An old proxy address removed from the config goes from before as well; otherwise taking
      // back the run later would write it in again.
      for (std::string_view key : {"openai_base_url", "chatgpt_base_url"}) {
        if (document.root().get(key) == nullptr && base_url_at_origin(*before, key, *origins)) {
          before->remove({std::string(key)});
        }
      }
    }
    json::array adopted_list;
    for (const std::string& origin : adopted) adopted_list.emplace_back(origin);
    json::array id_list;
    for (const std::string& id : ids) id_list.emplace_back(id);
    const json::object record{{"adoptedResumeOrigins", std::move(adopted_list)},
                              {"before", before->print()},
                              {"managed", new_text},
                              {"providerId", std::move(provider_id)},
                              {"providerIds", std::move(id_list)},
                              {"resumeAlias", alias_owned}};
    // Written ahead of the config, so that the text from before direct mode is on disk by the time
    // the file is replaced. The next run reads resumeAlias to settle alias_owned.
    if (auto written = core::write_file_guarded(ledger_path, core::write_json(record)); !written) return written;
  }

  const fs::path config_path = core::codex_config_path(core);
  if (holds_key) {
    if (auto owner_only = keep_private(config_path); !owner_only) return owner_only;
  }
  if (changes_file) {
    if (auto written = core::replace_file_guarded(config_path, loaded_text, new_text); !written) return written;
  }
  // The ledger is deleted last: if replacing the config fails, the record needed to undo direct
  // mode is still there.
  if (!keeps_ledger && ledger) {
    std::error_code error;
    fs::remove(ledger_path, error);
    if (error) return fail(core::io_error_text(error.value()));
  }
  return {};
}

// Applies an edit that the program itself makes to the managed text in the ledger, so that
// check_managed_unchanged does not take it for someone else's change. before stays as it is, so a
// restorable field still goes back when direct mode ends. The config file is not written here, and
// without a ledger the call succeeds and does nothing. A failed edit returns ahead of the write
// and leaves the ledger file as it was.
std::expected<void, std::string> record_own_codex_edit(const core::Vorna& core, const CodexOwnEdit& edit) {
  auto ledger = read_direct_ledger(core, kCodexDirectFile);
  if (!ledger) return fail(ledger.error());
  if (!*ledger || !(*ledger)->is_object()) return {};
  json::value record = std::move(**ledger);
  auto managed = parse_codex_toml(core::json_str(record, "managed"));
  if (!managed) return fail(managed.error());
  if (auto edited = edit(*managed); !edited) return edited;
  record.get_object()["managed"] = managed->print();
  return core::write_file_guarded(core.data_root / kCodexDirectFile, core::write_json(record));
}

}  // namespace qv::clients
