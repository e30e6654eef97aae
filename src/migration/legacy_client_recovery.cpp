#include "migration/legacy_client_recovery.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include <boost/json.hpp>

#include "clients/claude_direct.hpp"
#include "clients/claude_env.hpp"
#include "clients/codex_config.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/toml_helpers.hpp"
#include "core/vorna.hpp"
#include "migration/legacy_codex_direct.hpp"
#include "migration/legacy_codex_records.hpp"
#include "migration/legacy_desktop.hpp"
#include "migration/legacy_messages.hpp"
#include "platform/fs.hpp"

namespace qv::migration {

namespace {

namespace json = boost::json;

constexpr std::string_view kProbeKey = "__native_field_probe";

constexpr std::array<std::string_view, 3> kCodexTopKeys = {"model_provider", "openai_base_url", "chatgpt_base_url"};
constexpr std::array<std::string_view, 11> kCodexProviderKeys = {
    "name", "base_url", "wire_api", "experimental_bearer_token", "env_key", "env_key_instructions",
    "requires_openai_auth", "supports_websockets", "auth", "http_headers", "env_http_headers"};

bool listed(std::string_view name, const auto& list) { return std::ranges::find(list, name) != list.end(); }

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// previous.value when previous.present is the boolean true.
std::optional<json::value> previous_value(const json::value& field) {
  const json::value* previous = core::member(field, "previous");
  if (!core::is_true(core::member(previous, "present"))) return std::nullopt;
  return core::value_or_null(core::member(previous, "value"));
}

const json::value& written_value(const json::value& field) { return core::member_or_null(field, "writtenValue"); }

bool same_as(const std::optional<json::value>& current, const std::optional<json::value>& previous) {
  if (!current || !previous) return !current && !previous;
  return *current == *previous;
}

// What applying a ledger's fields to the client's text gives.
struct Applied {
  std::string text;
  std::vector<std::string> conflicts;
  bool unresolved_local = false;
};

// ---- Claude Code's settings.json ----

std::expected<Applied, std::string> apply_claude_fields(std::string_view text, const json::array& fields,
                                                       std::string_view written_local) {
  auto parsed = core::parse_json(text);
  if (!parsed) return fail(msg::kClaudeUnparsable);
  if (!parsed->is_object()) return fail(msg::kClaudeEnvShape);
  json::object& root = parsed->get_object();
  if (const json::value* env = root.if_contains("env"); env != nullptr && !env->is_object()) {
    return fail(msg::kClaudeEnvShape);
  }
  if (!root.contains("env")) root["env"] = json::object();
  json::object& env = root["env"].get_object();

  Applied applied;
  bool changed = false;
  for (const json::value& field : fields) {
    const auto format = core::as_string(core::member(field, "format"));
    const auto key = core::as_string(core::member(field, "key"));
    if (format != "json-env" || !key || !listed(*key, clients::kManagedClaudeVariables)) return fail(msg::kClaudeUnknownField);
    std::optional<json::value> current;
    if (const json::value* now = env.if_contains(*key)) current = *now;
    const auto previous = previous_value(field);
    if (current && *current == written_value(field)) {
      if (previous) {
        env[*key] = *previous;
      } else {
        env.erase(*key);
      }
      changed = true;
    } else if (!same_as(current, previous)) {
      applied.conflicts.emplace_back(*key);
    }
  }
  if (const json::value* base = env.if_contains("ANTHROPIC_BASE_URL")) {
    applied.unresolved_local = same_loopback_endpoint(*base, written_local);
  }
  if (env.empty()) root.erase("env");
  applied.text = changed ? core::write_json(*parsed, core::JsonStyle::pretty) + "\n" : std::string(text);
  return applied;
}

json::object claude_version1_field(const json::value& ledger, std::string_view written_local) {
  const auto original = core::as_string(core::member(ledger, "originalContent"));
  json::value earlier = json::object();
  if (original) {
    if (auto parsed = core::parse_json(*original)) earlier = std::move(*parsed);
  }
  const json::value* before = core::at_path(earlier, {"env", "ANTHROPIC_BASE_URL"});
  json::object previous{{"present", before != nullptr}, {"value", before ? *before : json::value()}};
  return json::object{{"format", "json-env"},
                      {"key", "ANTHROPIC_BASE_URL"},
                      {"writtenValue", written_local},
                      {"previous", std::move(previous)}};
}

// ---- Codex's config.toml ----

bool find_probe_key(const core::TomlItem& table, core::TomlPath& path) {
  for (const auto& [key, item] : table.members()) {
    if (key == kProbeKey) return true;
    if (item->is_table_like()) {
      path.push_back(key);
      if (find_probe_key(*item, path)) return true;
      path.pop_back();
    }
  }
  return false;
}

core::TomlPath with_key(core::TomlPath path, std::string_view key) {
  path.emplace_back(key);
  return path;
}

std::expected<core::TomlDocument, std::string> parse_codex_text(std::string_view text) {
  return clients::parse_codex_toml(text);
}

bool allowed_codex_field(const core::TomlPath& path, std::string_view key) {
  if (path.empty()) return listed(key, kCodexTopKeys);
  return path.size() == 2 && path[0] == "model_providers" && listed(key, kCodexProviderKeys);
}

bool codex_unresolved(const core::TomlDocument& document, std::string_view written_local) {
  for (std::string_view key : {"openai_base_url", "chatgpt_base_url"}) {
    if (auto value = core::toml_to_json(document.root().get(key)); value && same_loopback_endpoint(*value, written_local)) {
      return true;
    }
  }
  const core::TomlItem* providers = document.root().get("model_providers");
  if (providers == nullptr || !providers->is_table_like()) return false;
  for (const auto& [id, provider] : providers->members()) {
    if (!provider->is_table_like()) continue;
    if (auto value = core::toml_to_json(provider->get("base_url")); value && value->is_string() &&
                                                                      same_loopback_endpoint(*value, written_local)) {
      return true;
    }
  }
  return false;
}

std::expected<Applied, std::string> apply_codex_fields(std::string_view text, const json::array& fields,
                                                      std::string_view written_local) {
  auto document = parse_codex_text(text);
  if (!document) return std::unexpected(document.error());

  Applied applied;
  bool changed = false;
  for (const json::value& field : fields) {
    auto path = section_header_path(field);
    if (!path) return std::unexpected(path.error());
    const auto format = core::as_string(core::member(field, "format"));
    const auto key = core::as_string(core::member(field, "key"));
    if (!key || !allowed_codex_field(*path, *key) || (format != "toml-string" && format != "toml-boolean")) {
      return fail(msg::kCodexUnknownField);
    }
    const core::TomlPath at = with_key(*path, *key);
    const auto current = core::toml_to_json(document->get(at));
    const auto previous = previous_value(field);
    if (current && *current == written_value(field)) {
      if (!previous) {
        document->remove(at);
      } else {
        std::optional<core::TomlValue> value;
        if (previous->is_bool() && format == "toml-boolean") value = core::TomlValue::boolean(previous->get_bool());
        if (previous->is_string() && format == "toml-string") {
          value = core::TomlValue::string(previous->get_string());
        }
        if (!value) return fail(msg::kPreviousTypeInvalid);
        auto set = document->set(at, core::insert_toml_item(std::move(*value), document->get(at)));
        if (!set) return std::unexpected(set.error());
      }
      changed = true;
    } else if (!same_as(current, previous)) {
      std::string header(core::as_string(core::member(field, "sectionHeader")).value_or(""));
      applied.conflicts.push_back(header + "." + std::string(*key));
    }
  }

  for (const json::value& field : fields) {
    auto path = section_header_path(field);
    if (!path) return std::unexpected(path.error());
    if (!core::is_true(core::member(field, "removeSectionIfEmpty")) || path->empty()) continue;
    const core::TomlItem* table = document->get(*path);
    if (table != nullptr && table->is_table_like() && table->members().empty()) document->remove(*path);
  }

  applied.unresolved_local = codex_unresolved(*document, written_local);
  applied.text = changed ? document->print() : std::string(text);
  return applied;
}

std::string strip_suffixes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  while (text.ends_with("/v1")) text.resize(text.size() - 3);
  return text + "/v1";
}

std::expected<json::object, std::string> codex_version1_field(std::string_view current_text,
                                                              const json::value& ledger,
                                                              std::string_view written_local) {
  auto current = parse_codex_text(current_text);
  if (!current) return std::unexpected(current.error());
  auto earlier = parse_codex_text(core::as_string(core::member(ledger, "originalContent")).value_or(""));
  if (!earlier) return std::unexpected(earlier.error());

  std::string provider = "openai";
  if (auto named = core::toml_to_json(earlier->root().get("model_provider")); named && named->is_string()) {
    provider = std::string(named->get_string());
  }
  const std::string address = strip_suffixes(std::string(written_local));

  auto field = [&](std::string key, std::string header, const core::TomlItem* before) {
    const auto before_json = core::toml_to_json(before);
    json::object previous{{"present", before_json.has_value()}, {"value", before_json.value_or(nullptr)}};
    return json::object{{"format", "toml-string"},
                        {"key", std::move(key)},
                        {"sectionHeader", std::move(header)},
                        {"writtenValue", address},
                        {"previous", std::move(previous)}};
  };
  const core::TomlPath provider_url{"model_providers", provider, "base_url"};
  if (auto now = core::toml_to_json(current->get(provider_url)); now && *now == json::value(address)) {
    return field("base_url", "[model_providers." + core::write_json(json::value(provider)) + "]",
                 earlier->get(provider_url));
  }
  return field("openai_base_url", "", earlier->root().get("openai_base_url"));
}

bool claude_text_holds_key(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return false;
  return core::at_path(*parsed, {"env", "ANTHROPIC_AUTH_TOKEN"}) != nullptr ||
         core::at_path(*parsed, {"env", "ANTHROPIC_API_KEY"}) != nullptr;
}

// ---- One ledger ----

struct Outcome {
  std::string client;
  std::vector<std::string> conflicts;
  bool unresolved_local = false;
  std::string archive_name;
};

json::value outcome_json(const Outcome& outcome) {
  json::array conflicts;
  for (const auto& entry : outcome.conflicts) conflicts.emplace_back(entry);
  json::value archive = nullptr;
  if (!outcome.archive_name.empty()) {
    // The name as the previous edition stored an OS string: its UTF-16 code units
    // (the name is ASCII, one unit per character).
    json::array units;
    for (unsigned char c : outcome.archive_name) units.emplace_back(static_cast<std::uint64_t>(c));
    archive = json::object{{"Windows", std::move(units)}};
  }
  return json::object{{"archive", std::move(archive)},
                      {"client", outcome.client},
                      {"conflicts", std::move(conflicts)},
                      {"unresolvedLocal", outcome.unresolved_local}};
}

Done write_result(const fs::path& data_folder, const std::vector<Outcome>& outcomes) {
  json::array clients;
  for (const auto& outcome : outcomes) clients.push_back(outcome_json(outcome));
  const json::object result{{"clients", std::move(clients)}, {"version", 1}};
  return core::write_file_guarded(data_folder / std::string(kLegacyResultFile), core::write_json(result));
}

// Restricting before the write keeps the key from ever sitting in a readable file.
Done keep_private_if_keyed(const fs::path& path, bool claude, std::string_view text) {
  const bool keyed = claude ? claude_text_holds_key(text) : codex_text_holds_key(text);
  if (!keyed) return {};
  return core::restrict_to_current_user(path, false);
}

Done recover_client_ledger(const core::Vorna& core, std::string_view client, std::vector<Outcome>& outcomes) {
  const bool claude = client == "claude";
  const fs::path ledger_path = core.data_root / std::string(kLegacyLedgerFolder) / (std::string(client) + ".json");
  auto bytes = core::read_regular_file(ledger_path, kLegacyLedgerCap + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return {};
  const std::string& ledger_bytes = **bytes;
  if (ledger_bytes.size() > kLegacyLedgerCap) return fail(msg::kClientLedgerTooLarge);
  auto ledger = core::parse_json(ledger_bytes);
  if (!ledger) return fail(msg::kClientLedgerCorrupt);

  const auto version = core::as_unsigned(core::member(*ledger, "version"));
  if (core::as_string(core::member(*ledger, "client")) != client || (version != 1u && version != 2u)) {
    return fail(msg::kClientLedgerIdentity);
  }

  const fs::path config_path = claude ? clients::claude_settings_path(core) : core::codex_config_path(core);
  const auto recorded = core::as_string(core::member(*ledger, "configPath"));
  if (!recorded || !core::same_path(fs::path(std::string(*recorded)), config_path)) {
    return fail(msg::kClientPathMismatch);
  }
  if (!config_path.has_parent_path()) return fail(msg::kClientPathInvalid);
  auto canonical = core::is_canonical_path(config_path.parent_path());
  if (!canonical) return std::unexpected(canonical.error());
  if (!*canonical) return fail(msg::kClientPathMismatch);

  const std::string written_local(core::as_string(core::member(*ledger, "writtenLocalUrl")).value_or(""));
  if (!core::is_loopback_url(written_local)) return fail(msg::kClientLedgerNotLocal);
  if (legacy_endpoint_answers(written_local)) return fail(msg::kClientProxyRunning);

  const fs::path archive = legacy_archive_path(core.data_root, client, ledger_bytes);
  if (auto archived = archive_legacy_bytes(archive, ledger_bytes); !archived) return archived;

  Outcome outcome{std::string(client), {}, false, archive.filename().string()};
  auto current = core::read_regular_file(config_path, core::kGuardedTargetCap);
  if (!current) return std::unexpected(current.error());
  if (!*current) {
    outcome.conflicts.emplace_back(msg::kConfigDeletedConflict);
  } else {
    const std::string& text = **current;
    json::array fields;
    if (version == 2u) {
      const json::array* listed_fields = core::as_array(core::member(*ledger, "fields"));
      if (listed_fields == nullptr) return fail(msg::kClientFieldsCorrupt);
      if (listed_fields->size() > kMaxLegacyFields) return fail(msg::kClientFieldsTooMany);
      fields = *listed_fields;
    } else if (claude) {
      fields.push_back(claude_version1_field(*ledger, written_local));
    } else {
      auto field = codex_version1_field(text, *ledger, written_local);
      if (!field) return std::unexpected(field.error());
      fields.push_back(std::move(*field));
    }

    auto applied = claude ? apply_claude_fields(text, fields, written_local)
                          : apply_codex_fields(text, fields, written_local);
    if (!applied) return std::unexpected(applied.error());
    outcome.conflicts = std::move(applied->conflicts);
    outcome.unresolved_local = applied->unresolved_local;

    const auto written_content = core::as_string(core::member(*ledger, "writtenContent"));
    const json::value* existed = core::member(*ledger, "fileExisted");
    const bool created_by_old_edition = version == 2u && existed != nullptr && existed->is_bool() &&
                                        !existed->get_bool() && written_content == std::string_view(text) &&
                                        !applied->unresolved_local;
    if (created_by_old_edition) {
      if (auto removed = remove_unchanged_file(config_path, text, msg::kCreatedFileChanged); !removed) return removed;
    } else if (applied->text != text) {
      if (auto kept = keep_private_if_keyed(config_path, claude, applied->text); !kept) return kept;
      if (auto written = core::replace_file_guarded(config_path, text, applied->text); !written) return written;
    }
  }

  const bool unresolved = outcome.unresolved_local;
  outcomes.push_back(std::move(outcome));
  if (auto written = write_result(core.data_root, outcomes); !written) return written;
  if (unresolved) return fail(msg::kLocalRouteRemains);
  return remove_unchanged_file(ledger_path, ledger_bytes, msg::kClientLedgerChanged);
}

}  // namespace

std::expected<core::TomlPath, std::string> section_header_path(const json::value& field) {
  const std::string header(core::as_string(core::member(field, "sectionHeader")).value_or(""));
  if (header.empty()) return core::TomlPath{};
  auto probe = parse_codex_text(header + "\n" + std::string(kProbeKey) + " = true\n");
  if (!probe) return std::unexpected(probe.error());
  core::TomlPath path;
  if (!find_probe_key(probe->root(), path) || path.size() > kMaxSectionKeys) return fail(msg::kFieldPlaceInvalid);
  return path;
}

bool same_loopback_endpoint(const json::value& value, std::string_view url) {
  if (!value.is_string()) return false;
  auto left = core::is_loopback_url(value.get_string());
  auto right = core::is_loopback_url(url);
  return left && right && left->ip == right->ip && left->port == right->port;
}

Done recover_legacy_client_configs(const core::Vorna& core, const BackupWriter& write_backup) {
  std::vector<Outcome> outcomes;
  for (std::string_view client : {"claude", "codex"}) {
    if (auto done = recover_client_ledger(core, client, outcomes); !done) return done;
  }
  if (auto done = recover_legacy_desktop_config(core, write_backup); !done) return done;
  if (auto done = recover_legacy_codex_records(core); !done) return done;
  return migrate_legacy_codex_ledgers(core);
}

}  // namespace qv::migration
