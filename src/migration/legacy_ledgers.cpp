/*
 * Checks, archives and deletes the previous edition's records and tells its local proxy addresses
 * from direct ones. Validation returns a record's raw bytes together with its JSON. The archive
 * takes its name from a digest of those bytes, and the delete compares the file with them again,
 * so the same bytes must be carried through all three steps. Nothing is kept between calls; errors
 * come back as text, mostly from the messages header.
 */
#include "migration/legacy_ledgers.hpp"

#include <algorithm>
#include <chrono>

#include "clients/codex_config.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "core/url_helper.hpp"
#include "core/vorna.hpp"
#include "migration/legacy_messages.hpp"
#include "platform/fs.hpp"
#include "platform/loopback_probe.hpp"
#include "platform/text.hpp"

namespace qv::migration {

namespace {

// The old proxy either answers at once on the loopback interface or not at all.
constexpr std::chrono::milliseconds kProxyConnectTimeout{200};

}  // namespace

bool is_direct_url(std::string_view url) {
  auto parsed = core::parse_uri_strict(url);
  if (!parsed) return false;
  const std::string scheme = platform::lower_ascii(parsed->scheme());
  if (scheme != "http" && scheme != "https") return false;
  if (!parsed->has_authority() || parsed->host().empty()) return false;
  if (!parsed->user().empty() || parsed->has_password()) return false;
  return !core::is_local_gateway_url(url);
}

bool legacy_endpoint_answers(std::string_view address) {
  auto endpoint = core::is_loopback_url(address);
  return endpoint && platform::tcp_connects_within(endpoint->ip, endpoint->port, kProxyConnectTimeout);
}

Done refuse_running_legacy_gateway(std::string_view url) {
  if (core::is_local_gateway_url(url) && legacy_endpoint_answers(url)) {
    return std::unexpected(msg::kLegacyGatewayRunning);
  }
  return {};
}

std::expected<std::optional<LegacyLedger>, std::string> validate_legacy_codex_ledger(
    const core::Vorna& core, std::string_view name, std::initializer_list<std::uint64_t> versions) {
  // The extra byte makes an oversized record visible: 16777216 bytes pass, while 16777217 reach
  // the size check below and are refused. With the plain cap as limit that check could not fire.
  auto bytes = core::read_regular_file(core.data_root / std::string(name), kLegacyLedgerCap + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<LegacyLedger>{};
  if ((*bytes)->size() > kLegacyLedgerCap) return std::unexpected(msg::kCodexLedgerTooLarge);
  auto parsed = core::parse_json(**bytes);
  if (!parsed) return std::unexpected(msg::kCodexLedgerCorrupt);

  const fs::path config_path = core::codex_config_path(core);
  const auto version = core::as_unsigned(core::member(*parsed, "version"));
  const auto config_text = core::as_string(core::member(*parsed, "configPath"));
  const bool accepted = version && std::ranges::find(versions, *version) != versions.end();
  if (!accepted || !config_text || !core::same_path(fs::path(std::string(*config_text)), config_path)) {
    return std::unexpected(msg::kCodexLedgerMismatch);
  }
  if (!config_path.has_parent_path()) return std::unexpected(msg::kCodexPathInvalid);
  auto canonical = core::is_canonical_path(config_path.parent_path());
  if (!canonical) return std::unexpected(canonical.error());
  // A configuration folder that is not in canonical form is refused with the same text as a wrong
  // version or path.
  if (!*canonical) return std::unexpected(msg::kCodexLedgerMismatch);
  // The bytes are kept exactly as read, since JSON written out again could differ and would break
  // the digest and the comparison before deletion.
  return std::optional<LegacyLedger>(LegacyLedger{std::move(**bytes), std::move(*parsed)});
}

// Endings are stripped repeatedly: "a.json.json" becomes "a", and a name without the ending stays
// as it is.
std::string legacy_archive_stem(std::string_view ledger_name) {
  std::string stem(ledger_name);
  while (stem.ends_with(".json")) stem.resize(stem.size() - 5);
  return stem;
}

// Equal bytes give an equal name, so a repeated run finds its earlier archive, while a record with
// other content gets a file of its own.
fs::path legacy_archive_path(const fs::path& data_folder, std::string_view stem, std::string_view bytes) {
  return data_folder / ("legacy-recovery-" + std::string(stem) + "-" + core::sha256_hex(bytes) + ".json");
}

Done archive_legacy_bytes(const fs::path& archive, std::string_view bytes) {
  auto existing = core::read_regular_file(archive, core::kGuardedTargetCap);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return {};
  return core::write_file_guarded(archive, bytes);
}

Done archive_legacy_ledger(const fs::path& data_folder, std::string_view ledger_name, std::string_view bytes) {
  return archive_legacy_bytes(legacy_archive_path(data_folder, legacy_archive_stem(ledger_name), bytes), bytes);
}

Done remove_unchanged_file(const fs::path& path, std::string_view bytes, std::string_view changed) {
  auto now = core::read_regular_file(path, kLegacyLedgerCap + 1);
  if (!now) return std::unexpected(now.error());
  // A record that has disappeared is refused like a changed one, not treated as already deleted.
  if (!*now || **now != bytes) return std::unexpected(std::string(changed));
  std::error_code error;
  // If the file vanishes after the comparison, remove sets no error and the call still succeeds.
  fs::remove(path, error);
  if (error) return std::unexpected(core::io_error_text(error.value()));
  (void)platform::sync_folder(path.parent_path());
  return {};
}

Done remove_legacy_ledger(const fs::path& data_folder, std::string_view ledger_name, std::string_view bytes) {
  return remove_unchanged_file(data_folder / std::string(ledger_name), bytes, msg::kCodexLedgerChanged);
}

bool codex_text_holds_key(std::string_view text) {
  auto document = clients::parse_codex_toml(text);
  if (!document) return false;
  const core::TomlItem* providers = document->root().get("model_providers");
  if (providers == nullptr || !providers->is_table_like()) return false;
  return std::ranges::any_of(providers->members(), [](const auto& entry) {
    // The member's presence is enough; an empty token counts too.
    return entry.second->is_table_like() && entry.second->get("experimental_bearer_token") != nullptr;
  });
}

}  // namespace qv::migration
