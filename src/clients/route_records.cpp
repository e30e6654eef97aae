/*
 * Answers whether a client's configuration is still what the program wrote there, from records
 * kept in the data folder. For a subscription connection the record is a digest of the whole text,
 * so a single changed byte turns the answer to false. For Codex's direct mode the ledger keeps
 * texts, and just one provider entry is compared, so edits elsewhere in the file do not matter. In
 * both checks a missing record is a plain false, while one that cannot be read is an error.
 */
#include "clients/route_records.hpp"

#include <fmt/format.h>

#include <array>

#include "clients/codex_config.hpp"
#include "core/client_routes.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/toml_helpers.hpp"
#include "core/guarded_file.hpp"
#include "core/sha256.hpp"
#include "core/vorna.hpp"

namespace qv::clients {
namespace json = boost::json;

namespace {

// The members of the program's own provider entry in Codex's config.toml.
constexpr std::array<std::string_view, 11> kCodexProviderKeys = {
    "name",    "base_url", "wire_api",     "experimental_bearer_token", "env_key",           "env_key_instructions",
    "requires_openai_auth", "supports_websockets", "auth", "http_headers", "env_http_headers"};

// Gives nullptr both when model_providers is missing and when it holds something other than a
// table, so callers need a single null test.
const core::TomlItem* vask_entry(const core::TomlDocument& document) {
  const core::TomlItem* providers = document.root().get("model_providers");
  return providers != nullptr && providers->is_table_like() ? providers->get("qel_vask") : nullptr;
}

std::optional<json::value> provider_member(const core::TomlItem* entry, std::string_view key) {
  if (entry == nullptr || !entry->is_table_like()) return std::nullopt;
  return core::toml_to_json(entry->get(key));
}

// Members outside kCodexProviderKeys are not compared, so an extra key in the entry leaves the
// result true. Two documents that both lack the entry compare equal, since every lookup gives
// nullopt on both sides.
bool same_vask_entry(const core::TomlDocument& a, const core::TomlDocument& b) {
  const core::TomlItem* left = vask_entry(a);
  const core::TomlItem* right = vask_entry(b);
  for (std::string_view key : kCodexProviderKeys) {
    if (provider_member(left, key) != provider_member(right, key)) return false;
  }
  return true;
}

}  // namespace

std::string subscription_route_record_name(std::string_view client) {
  return fmt::format("subscription-{}-route.json", client);
}

std::expected<void, std::string> write_subscription_route_record(const std::filesystem::path& data_root,
                                                                 std::string_view client, std::string_view text) {
  return core::write_file_guarded(data_root / subscription_route_record_name(client), core::sha256_hex(text));
}

std::expected<bool, std::string> read_subscription_route_record(const core::Vorna& core, std::string_view client,
                                                                std::string_view text) {
  auto route = core::find_client_route(core, client);
  // Tested before the record is read, so a record file still lying there after the client moved to
  // another kind of connection cannot give true.
  if (!route || route->subscription_account_id.empty()) return false;
  auto record = core::read_regular_file(core.data_root / subscription_route_record_name(client), core::kCap8MiB);
  if (!record) return std::unexpected(record.error());
  if (!*record) return false;
  return **record == core::sha256_hex(text);
}

std::expected<std::optional<boost::json::value>, std::string> read_direct_ledger(const core::Vorna& core,
                                                                                 std::string_view file) {
  auto text = core::read_regular_file(core.data_root / file, core::kCap16MiB);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<boost::json::value>();
  auto parsed = core::parse_json(**text);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<boost::json::value>(std::move(*parsed));
}

std::expected<bool, std::string> read_codex_direct_ledger(const core::Vorna& core, const core::TomlDocument& document) {
  // While the gateway runs, its own entry is the application's too.
  if (auto takeover = core::running_gateway_takeover(core)) {
    // A running record that does not parse, or whose entry differs, is not an error here: the
    // check goes on to the direct ledger.
    if (auto managed = parse_codex_toml(takeover->codex_managed); managed && same_vask_entry(document, *managed)) {
      return true;
    }
  }
  auto text = core::read_regular_file(core.data_root / kCodexDirectFile, core::kCap16MiB);
  if (!text) return std::unexpected(text.error());
  if (!*text) return false;
  auto ledger = core::parse_json(**text);
  if (!ledger) return std::unexpected(ledger.error());
  auto before = parse_codex_toml(core::as_string(core::member(*ledger, "before")).value_or(""));
  if (!before) return std::unexpected(before.error());
  auto managed = parse_codex_toml(core::as_string(core::member(*ledger, "managed")).value_or(""));
  if (!managed) return std::unexpected(managed.error());
  if (!core::array_has_string(core::member(*ledger, "providerIds"), "qel_vask")) return false;
  // An entry that already stood in the file before the direct mode wrote does not count as the
  // program's, unless resumeAlias is true. With qel_vask in `before` and no resumeAlias, the
  // result is false even when the document equals `managed`.
  if (!core::is_true(core::member(*ledger, "resumeAlias")) && vask_entry(*before) != nullptr) return false;
  return same_vask_entry(document, *managed);
}

}  // namespace qv::clients
