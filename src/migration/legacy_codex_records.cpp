/*
 * Undoes two leftover edits in Codex's config.toml and retires the record describing each one.
 * Both steps take the same path: the record is validated, its bytes are archived, the setting is
 * put back in a parsed copy of the file, and the record is deleted last. A step that fails partway
 * therefore leaves its record for another run, which reaches the same file content. The address
 * step goes first, and its error keeps the image switch from being touched.
 */
#include "migration/legacy_codex_records.hpp"

#include <boost/json.hpp>

#include "clients/codex_config.hpp"
#include "core/guarded_file.hpp"
#include "core/json_access.hpp"
#include "core/toml_helpers.hpp"
#include "core/vorna.hpp"
#include "migration/legacy_messages.hpp"

namespace qv::migration {

namespace {

namespace json = boost::json;

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// Where the suspended address lives: a provider's base_url or a top-level key.
struct Target {
  // Empty means a top-level key, and path() then has one part instead of three.
  std::optional<std::string> provider;
  std::string key;

  core::TomlPath path() const {
    if (provider) return {"model_providers", *provider, key};
    return {key};
  }
};

// Version 1 always means the default provider's base_url. From version 2 a non-empty
// preparedProvider replaces the provider, and only version 3 may name another field. Without
// fieldLocation it falls back to the provider section, while an unknown location is refused.
std::expected<Target, std::string> suspension_target(const json::value& record, std::uint64_t version) {
  std::string provider(clients::kVaskProviderId);
  if (version >= 2) {
    if (auto prepared = core::as_string(core::member(record, "preparedProvider")); prepared && !prepared->empty()) {
      provider = std::string(*prepared);
    }
  }
  std::string_view location = "provider-section";
  if (version == 3) location = core::as_string(core::member(record, "fieldLocation")).value_or(location);
  if (location == "provider-section") return Target{provider, "base_url"};
  if (location == "openai-base-url") return Target{std::nullopt, "openai_base_url"};
  if (location == "chatgpt-base-url") return Target{std::nullopt, "chatgpt_base_url"};
  return fail(msg::kSuspensionFieldInvalid);
}

Done set_target(core::TomlDocument& document, const Target& target, std::string_view url) {
  if (target.provider) {
    return clients::set_codex_provider_field(document, *target.provider, target.key, core::TomlValue::string(url));
  }
  return core::set_toml_value(document, target.key, core::TomlValue::string(url));
}

Done recover_suspension(const core::Vorna& core) {
  auto ledger = validate_legacy_codex_ledger(core, kSuspensionRecord, {1, 2, 3});
  if (!ledger) return std::unexpected(ledger.error());
  if (!*ledger) return {};
  const json::value& record = (*ledger)->json;
  const std::string& bytes = (*ledger)->bytes;

  const json::value* restore = core::member(record, "restoreOriginal");
  const auto original = core::as_string(core::member(record, "originalBaseUrl"));
  const auto direct = core::as_string(core::member(record, "directBaseUrl"));
  // Every field is checked before config.toml is read or anything is archived, so a bad record
  // changes nothing.
  if (restore == nullptr || !restore->is_bool() || !original || !direct || !is_direct_url(*direct)) {
    return fail(msg::kSuspensionDirectInvalid);
  }
  if (auto running = refuse_running_legacy_gateway(*original); !running) return running;
  auto target = suspension_target(record, *core::as_unsigned(core::member(record, "version")));
  if (!target) return std::unexpected(target.error());

  const fs::path config_path = core::codex_config_path(core);
  auto text = core::read_regular_file(config_path, core::kGuardedTargetCap);
  if (!text) return std::unexpected(text.error());
  // With no config.toml there is no address to put back, so the record is just archived and
  // deleted.
  if (!*text) {
    if (auto archived = archive_legacy_ledger(core.data_root, kSuspensionRecord, bytes); !archived) return archived;
    return remove_legacy_ledger(core.data_root, kSuspensionRecord, bytes);
  }

  auto document = clients::parse_codex_toml(**text);
  if (!document) return std::unexpected(document.error());
  std::string current;
  if (auto value = core::toml_to_json(document->get(target->path())); value && value->is_string()) {
    current = std::string(value->get_string());
  }
  // The direct address goes in only where the recorded local address is still in place. A
  // different local address cannot be matched to this record and stops the step before anything is
  // archived; a missing or non-local value is left alone.
  if (current == *original && core::is_local_gateway_url(*original)) {
    if (auto set = set_target(*document, *target, *direct); !set) return set;
  } else if (current != *original && core::is_local_gateway_url(current)) {
    return fail(msg::kSuspensionLocalChanged);
  }

  if (auto archived = archive_legacy_ledger(core.data_root, kSuspensionRecord, bytes); !archived) return archived;
  if (const std::string updated = document->print(); updated != **text) {
    if (auto written = core::replace_file_guarded(config_path, **text, updated); !written) return written;
  }
  return remove_legacy_ledger(core.data_root, kSuspensionRecord, bytes);
}

Done recover_image_switch(const core::Vorna& core) {
  auto ledger = validate_legacy_codex_ledger(core, kImageGenRecord, {1});
  if (!ledger) return std::unexpected(ledger.error());
  if (!*ledger) return {};
  const json::value& record = (*ledger)->json;
  const std::string& bytes = (*ledger)->bytes;

  const json::value& written = core::member_or_null(record, "writtenValue");
  const json::value* previous = core::member(record, "previous");
  const json::value* present = core::member(previous, "present");
  const json::value* value = core::member(previous, "value");
  const bool present_ok = present != nullptr && present->is_bool();
  const bool value_ok = present_ok && (!present->get_bool() || (value != nullptr && value->is_bool()));
  // The record must say that false was written. A previous of {present: false} passes without a
  // value, but {present: true} needs a boolean one, because it is dereferenced further down.
  if (!written.is_bool() || written.get_bool() || !value_ok) return fail(msg::kImageRecordInvalid);

  if (auto archived = archive_legacy_ledger(core.data_root, kImageGenRecord, bytes); !archived) return archived;

  const fs::path config_path = core::codex_config_path(core);
  auto text = core::read_regular_file(config_path, core::kGuardedTargetCap);
  if (!text) return std::unexpected(text.error());
  if (*text) {
    auto document = clients::parse_codex_toml(**text);
    if (!document) return std::unexpected(document.error());
    const core::TomlPath switch_path{"features", "image_gen"};
    auto current = core::toml_to_json(document->get(switch_path));
    // Only a literal false still counts as the old edit; a missing switch or true has been changed
    // since and stays.
    if (current && current->is_bool() && !current->get_bool()) {
      if (present->get_bool()) {
        auto restored = core::insert_toml_item(core::TomlValue::boolean(value->get_bool()), document->get(switch_path));
        if (auto set = document->set(switch_path, std::move(restored)); !set) return set;
      } else {
        // The key did not exist before, so it is taken out rather than set to true.
        document->remove(switch_path);
      }
      // Removing the switch can leave features empty, and only then does the table go; any other
      // member keeps it.
      const core::TomlItem* features = document->get({"features"});
      if (features != nullptr && features->is_table_like() && features->members().empty()) {
        document->remove_table_keeping_comments({"features"});
      }
      if (auto written_back = core::replace_file_guarded(config_path, **text, document->print()); !written_back) {
        return written_back;
      }
    }
  }
  return remove_legacy_ledger(core.data_root, kImageGenRecord, bytes);
}

}  // namespace

Done recover_legacy_codex_records(const core::Vorna& core) {
  if (auto done = recover_suspension(core); !done) return done;
  return recover_image_switch(core);
}

}  // namespace qv::migration
