/*
 * Turns the settings JSON into a typed record and back, and saves it only while the file still
 * holds what the core last knew. Reading starts from the defaults, looks each key up in one name
 * table and puts keys the table lacks into `kept`; serializing adds those again at the end. A save
 * compares the file with the baseline, renders the document, replaces the file and then moves the
 * baseline on. That baseline is shared state in the core, used here under its own mutex. Two small
 * functions at the end derive trace limits from typed and kept keys together.
 */
#include "core/settings.hpp"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/vorna.hpp"

namespace qv::core {
namespace json = boost::json;

namespace {

constexpr std::uint64_t kSettingsReadCap = kCap16MiB;

struct FieldName {
  std::string_view key;
  SettingsField field;
};

// Two spellings lead to trace_warning_gb, so 18 rows cover 17 fields. A new field needs a row
// here, a case in deserialize_settings and a line in serialize_settings; without the row its key
// lands in `kept` and the typed field stays at its default.
constexpr std::array<FieldName, 18> kFieldNames = {{
    {"theme", SettingsField::theme},
    {"language", SettingsField::language},
    {"connections", SettingsField::connections},
    {"selected", SettingsField::selected},
    {"traceWarningGB", SettingsField::trace_warning_gb},
    {"traceWarningGb", SettingsField::trace_warning_gb},
    {"traceAutoCleanup", SettingsField::trace_auto_cleanup},
    {"traceAppearance", SettingsField::trace_appearance},
    {"claudeModels", SettingsField::claude_models},
    {"clientEnabled", SettingsField::client_enabled},
    {"traceRoot", SettingsField::trace_root},
    {"logRoot", SettingsField::log_root},
    {"claudeConfigDir", SettingsField::claude_config_dir},
    {"codexEnhancements", SettingsField::codex_enhancements},
    {"codexModels", SettingsField::codex_models},
    {"claudeDesktop", SettingsField::claude_desktop},
    {"startupEnabled", SettingsField::startup_enabled},
    {"automaticUpdates", SettingsField::automatic_updates},
}};

// The key appears as the document spells it, so an error under the alias names the alias.
std::string type_error(std::string_view key, std::string_view expected) {
  return fmt::format("{}{}{}{}", msg::kSettingsFieldPrefix, key, msg::kSettingsFieldExpected, expected);
}

// Nothing is converted: a number or null under a text key is an error, not an empty string.
std::expected<std::string, std::string> read_text(std::string_view key, const json::value& value) {
  if (!value.is_string()) return std::unexpected(type_error(key, msg::kExpectedString));
  return std::string(value.get_string());
}

std::expected<bool, std::string> read_bool(std::string_view key, const json::value& value) {
  if (!value.is_bool()) return std::unexpected(type_error(key, msg::kExpectedBoolean));
  return value.get_bool();
}

fs::path settings_path(const Vorna& core) { return core.data_root / "settings.json"; }

}  // namespace

// deserialize_settings starts from this record, so these values are also what a key absent from
// the file gets. The directory texts stay empty and the language stays unset.
Settings default_settings() {
  Settings s;
  s.theme = "day";
  // Null means no selection for that client; render_settings_document skips such entries.
  s.selected = json::object{{"claude", nullptr}, {"codex", nullptr}};
  s.trace_warning_gb = 1.0;
  s.trace_auto_cleanup = true;
  s.trace_appearance = json::object{{"customImageFile", ""},
                                    {"customImageFit", "cover"},
                                    {"customImageOverlay", 42},
                                    {"showThroughput", false},
                                    {"skin", "classic"}};
  s.claude_models = json::object{{"fable", ""}, {"haiku", ""}, {"opus", ""}, {"sonnet", ""}};
  s.client_enabled = json::object{};
  s.codex_enhancements =
      json::object{{"pendingHistoryRestore", false}, {"preserveOfficialLogin", true}, {"unifySessionHistory", false}};
  s.codex_models = json::object{{"official", ""}, {"officialContextWindow", 0}};
  s.claude_desktop = json::object{{"syncEnabled", false}};
  s.startup_enabled = false;
  s.automatic_updates = true;
  return s;
}

// The match is exact, case included: "Theme" is not "theme" and goes to `kept`.
SettingsField settings_field_index(std::string_view key) {
  for (const auto& entry : kFieldNames) {
    if (entry.key == key) return entry.field;
  }
  return SettingsField::kept;
}

// Reads one connection. Absent keys leave their field empty or 0, a wrong type refuses the whole
// connection, and unknown keys move to `kept` for serialize_provider to write back.
std::expected<Provider, std::string> deserialize_provider(const json::value& value) {
  if (!value.is_object()) return std::unexpected(std::string(msg::kSettingsConnectionNotObject));
  Provider p;
  // Keep this table in step with serialize_provider. If a text were written there but had no row
  // here, its value would go to `kept` and the empty typed field would win over it on the next
  // write.
  const std::array<std::pair<std::string_view, std::string*>, 11> texts = {{
      {"id", &p.id},
      {"codexProviderId", &p.codex_provider_id},
      {"displayName", &p.display_name},
      {"providerPreset", &p.provider_preset},
      {"baseUrl", &p.base_url},
      {"bearerToken", &p.bearer_token},
      {"subscriptionAccountId", &p.subscription_account_id},
      {"accountLabel", &p.account_label},
      {"adapter", &p.adapter},
      {"codexApiFormat", &p.codex_api_format},
      {"codexModel", &p.codex_model},
  }};
  for (const auto& member : value.get_object()) {
    const std::string_view key = member.key();
    bool named = false;
    for (const auto& [name, field] : texts) {
      if (key != name) continue;
      auto text = read_text(key, member.value());
      if (!text) return std::unexpected(text.error());
      *field = std::move(*text);
      named = true;
      break;
    }
    if (named) continue;
    if (key == "codexContextWindow") {
      const auto& v = member.value();
      // Boost.JSON parses 200000 as a signed integer and uses the unsigned kind only for values
      // beyond that range, so both kinds are accepted. -1 is refused, and so is 200000.0, which
      // arrives as a double.
      if (v.is_uint64()) {
        p.codex_context_window = v.get_uint64();
      } else if (v.is_int64() && v.get_int64() >= 0) {
        p.codex_context_window = static_cast<std::uint64_t>(v.get_int64());
      } else {
        return std::unexpected(type_error(key, msg::kExpectedNonNegativeInteger));
      }
    } else if (key == "claudeModels") {
      p.claude_models = member.value();
    } else {
      p.kept.emplace(key, member.value());
    }
  }
  return p;
}

// The first bad value fails the whole document, so a caller gets either a complete record or one
// error text, never a half-read one.
std::expected<Settings, std::string> deserialize_settings(const json::value& document) {
  if (!document.is_object()) return std::unexpected(std::string(msg::kSettingsNotObject));
  Settings s = default_settings();
  // One slot per named field, indexed by the enum value. The `kept` value never reaches it,
  // because unknown keys leave the loop earlier.
  std::array<bool, kFieldNames.size()> seen{};

  for (const auto& member : document.get_object()) {
    const std::string_view key = member.key();
    const json::value& v = member.value();
    const SettingsField field = settings_field_index(key);
    if (field == SettingsField::kept) {
      s.kept.emplace(key, v);
      continue;
    }
    auto& was_seen = seen[static_cast<std::size_t>(field)];
    // A JSON object holds each key once, so this catches two spellings of one field:
    // traceWarningGB next to traceWarningGb is refused, since neither value could be preferred.
    if (was_seen) return std::unexpected(fmt::format("{}{}", msg::kSettingsDuplicateField, key));
    was_seen = true;

    auto take_text = [&](std::string& target) -> std::expected<void, std::string> {
      auto text = read_text(key, v);
      if (!text) return std::unexpected(text.error());
      target = std::move(*text);
      return {};
    };
    auto take_bool = [&](bool& target) -> std::expected<void, std::string> {
      auto flag = read_bool(key, v);
      if (!flag) return std::unexpected(flag.error());
      target = *flag;
      return {};
    };

    // Starts as success, so cases that cannot fail leave it alone; the check after the switch
    // returns the error of the others.
    std::expected<void, std::string> done;
    switch (field) {
      case SettingsField::theme: done = take_text(s.theme); break;
      case SettingsField::trace_root: done = take_text(s.trace_root); break;
      case SettingsField::log_root: done = take_text(s.log_root); break;
      case SettingsField::claude_config_dir: done = take_text(s.claude_config_dir); break;
      case SettingsField::trace_auto_cleanup: done = take_bool(s.trace_auto_cleanup); break;
      case SettingsField::startup_enabled: done = take_bool(s.startup_enabled); break;
      case SettingsField::automatic_updates: done = take_bool(s.automatic_updates); break;
      case SettingsField::language:
        // Null and an absent key give the same result, an unset language, which is written back as
        // null.
        if (v.is_null()) {
          s.language.reset();
        } else if (v.is_string()) {
          s.language = std::string(v.get_string());
        } else {
          done = std::unexpected(type_error(key, msg::kExpectedStringOrNull));
        }
        break;
      case SettingsField::trace_warning_gb:
        // Integers count too: 1 becomes 1.0. Zero and negative numbers pass here; trace_usage_only
        // and trace_detail_limit_gb give them their meaning.
        if (!v.is_number()) {
          done = std::unexpected(type_error(key, msg::kExpectedNumber));
        } else {
          s.trace_warning_gb = v.to_number<double>();
        }
        break;
      case SettingsField::connections:
        if (!v.is_array()) {
          done = std::unexpected(type_error(key, msg::kExpectedArray));
          break;
        }
        s.connections.clear();
        // One unreadable connection refuses the document rather than being skipped; a skipped one
        // would be gone from the file after the next save.
        for (const auto& element : v.get_array()) {
          auto provider = deserialize_provider(element);
          if (!provider) return std::unexpected(provider.error());
          s.connections.push_back(std::move(*provider));
        }
        break;
      // This value and the object-like ones below are taken whole, in whatever shape they have,
      // and are not merged with the defaults: a traceAppearance holding only "skin" has no
      // "showThroughput" afterwards. Readers must check shape and presence themselves.
      case SettingsField::selected: s.selected = v; break;
      case SettingsField::trace_appearance: s.trace_appearance = v; break;
      case SettingsField::claude_models: s.claude_models = v; break;
      case SettingsField::client_enabled: s.client_enabled = v; break;
      case SettingsField::codex_enhancements: s.codex_enhancements = v; break;
      case SettingsField::codex_models: s.codex_models = v; break;
      case SettingsField::claude_desktop: s.claude_desktop = v; break;
      case SettingsField::kept: break;
    }
    if (!done) return std::unexpected(done.error());
  }
  return s;
}

// Named fields go in first and `emplace` never overwrites, so a kept key cannot replace one of
// them.
json::object serialize_provider(const Provider& p) {
  json::object o;
  o["id"] = p.id;
  o["codexProviderId"] = p.codex_provider_id;
  o["displayName"] = p.display_name;
  o["providerPreset"] = p.provider_preset;
  o["baseUrl"] = p.base_url;
  o["bearerToken"] = p.bearer_token;
  // These two keys are left out when empty, so a connection read with an empty accountLabel is
  // written without it.
  if (!p.subscription_account_id.empty()) o["subscriptionAccountId"] = p.subscription_account_id;
  if (!p.account_label.empty()) o["accountLabel"] = p.account_label;
  o["adapter"] = p.adapter;
  o["codexApiFormat"] = p.codex_api_format;
  o["codexModel"] = p.codex_model;
  o["codexContextWindow"] = p.codex_context_window;
  o["claudeModels"] = p.claude_models;
  for (const auto& member : p.kept) o.emplace(member.key(), member.value());
  return o;
}

json::array serialize_connections(const std::vector<Provider>& connections) {
  json::array list;
  for (const auto& p : connections) list.push_back(serialize_provider(p));
  return list;
}

// The warning limit is written as traceWarningGB whichever spelling was read, so a document using
// the alias changes to the main name at its next save.
json::object serialize_settings(const Settings& s) {
  json::object o;
  o["theme"] = s.theme;
  o["language"] = s.language ? json::value(*s.language) : json::value(nullptr);
  o["connections"] = serialize_connections(s.connections);
  o["selected"] = s.selected;
  o["traceWarningGB"] = s.trace_warning_gb;
  o["traceAutoCleanup"] = s.trace_auto_cleanup;
  o["traceAppearance"] = s.trace_appearance;
  o["claudeModels"] = s.claude_models;
  o["clientEnabled"] = s.client_enabled;
  o["traceRoot"] = s.trace_root;
  o["logRoot"] = s.log_root;
  o["claudeConfigDir"] = s.claude_config_dir;
  o["codexEnhancements"] = s.codex_enhancements;
  o["codexModels"] = s.codex_models;
  o["claudeDesktop"] = s.claude_desktop;
  o["startupEnabled"] = s.startup_enabled;
  o["automaticUpdates"] = s.automatic_updates;
  // A kept key never shadows a named field: the record is what the program decided.
  for (const auto& member : s.kept) o.emplace(member.key(), member.value());
  return o;
}

std::expected<std::string, std::string> render_settings_document(const Settings& s) {
  json::object document = serialize_settings(s);
  // "providers" is no named field, so it can only come from `kept`. The block is refreshed in the
  // rendered copy alone; the one in `s.kept` stays as read, and each render builds the mirror
  // again.
  if (auto* providers = document.if_contains("providers")) {
    // Documents of the older layout keep their connection block in step with the top level.
    json::value base = s.kept.contains("rememberedProviderIds") ? s.kept.at("rememberedProviderIds") : s.selected;
    // Current choices are laid over the remembered ones, and a null choice keeps the remembered
    // id: remembered {codex: "a", claude: "b"} with selected {codex: "c", claude: null} gives
    // {codex: "c", claude: "b"}.
    for (const char* client : {"codex", "claude"}) {
      const json::value* chosen = s.selected.is_object() ? s.selected.get_object().if_contains(client) : nullptr;
      if (chosen == nullptr || chosen->is_null()) continue;
      if (base.is_null()) base = json::object{};
      // A selection of another shape cannot hold a per-client entry and is mirrored as it is.
      if (base.is_object()) base.get_object()[client] = *chosen;
    }
    // A block of another type is replaced, while an object keeps its other members and has just
    // the four below overwritten.
    if (!providers->is_object()) *providers = json::object{};
    auto& block = providers->get_object();
    block["version"] = 1;
    block["identityVersion"] = 2;
    block["connections"] = serialize_connections(s.connections);
    block["selected"] = std::move(base);
  }
  return write_json(document, JsonStyle::pretty);
}

// Compares bytes, not meaning: a file rewritten with the same settings in other spacing is refused
// too.
std::expected<void, std::string> ensure_settings_unchanged(Vorna& core) {
  if (core.settings_load_error) return std::unexpected(*core.settings_load_error);
  auto current = read_regular_file(settings_path(core), kSettingsReadCap);
  if (!current) return std::unexpected(current.error());
  std::lock_guard lock(core.settings_baseline_mutex);
  // Both sides are optional: an absent file matches a baseline without content, but a file that
  // vanished or newly appeared counts as changed.
  if (*current != core.settings_baseline) return std::unexpected(std::string(msg::kSettingsChangedOutside));
  return {};
}

// Writes core.settings as they stand. An error before the replacement leaves file and baseline as
// they were.
std::expected<void, std::string> save_settings(Vorna& core) {
  // Must come before the lock below, since this check locks the same mutex itself.
  if (auto fresh = ensure_settings_unchanged(core); !fresh) return fresh;
  auto bytes = render_settings_document(core.settings);
  if (!bytes) return std::unexpected(bytes.error());

  const fs::path path = settings_path(core);
  std::lock_guard lock(core.settings_baseline_mutex);
  // With no file known so far, the expected content is passed as an empty string.
  const std::string expected = core.settings_baseline.value_or(std::string());
  if (auto written = replace_file_guarded(path, expected, *bytes); !written) return written;
  // Moved on right after the write and before the access step: if that step fails, the save
  // reports an error, yet the new bytes are on disk and the next save must not take them for an
  // outside change.
  core.settings_baseline = *bytes;
  // The document holds API keys: readable by this user alone, whoever created the file.
  if (auto restricted = restrict_to_current_user(path, false); !restricted) return restricted;
  return {};
}

// A warning limit of exactly 0 means usage only, whatever the kept traceUsageOnly key says; with
// another limit that key decides.
bool trace_usage_only(const Settings& s) {
  if (s.trace_warning_gb == 0.0) return true;
  return is_true(s.kept.if_contains("traceUsageOnly"));
}

// The result is always above 0. A limit of 2.5 gives 2.5; a limit of 0 with a kept
// traceDetailLimitGB of 3 gives 3.0, and without that key 1.0.
double trace_detail_limit_gb(const Settings& s) {
  if (s.trace_warning_gb > 0.0) return s.trace_warning_gb;
  const json::value* limit = s.kept.if_contains("traceDetailLimitGB");
  if (limit != nullptr && limit->is_number()) {
    const double value = limit->to_number<double>();
    // An infinite, zero or negative kept limit is passed over for the 1.0 below.
    if (std::isfinite(value) && value > 0.0) return value;
  }
  return 1.0;
}

}  // namespace qv::core
