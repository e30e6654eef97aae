/*
 * Builds the JSON report on the Codex configuration without changing it. The provider named in the
 * config is resolved first, then its address, and both feed two separate answers: whether Codex
 * follows the selected connection, and whether the file belongs to someone else. The ownership
 * tests run in order and the first foreign setting settles the matter, but the resume origins are
 * computed either way, and an error there fails the whole report.
 */
#include "clients/codex_config_status.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "catalog/codex_model_catalog.hpp"
#include "clients/client_route_lookup.hpp"
#include "clients/codex_config.hpp"
#include "clients/route_records.hpp"
#include "core/client_routes.hpp"
#include "core/codex_config.hpp"
#include "core/endpoint_address.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/vorna.hpp"

namespace qv::clients {
namespace json = boost::json;
namespace fs = std::filesystem;
using core::TomlDocument;
using core::TomlItem;

namespace {

std::optional<std::string> string_of(const TomlItem* item) {
  if (item == nullptr || !item->is_value() || item->value()->kind() != core::TomlValueKind::string) {
    return std::nullopt;
  }
  return item->value()->as_string();
}

std::optional<std::string> provider_base_url(const TomlDocument& document, std::string_view id) {
  const TomlItem* entry = codex_provider_entry(document, id);
  return string_of(entry ? entry->get("base_url") : nullptr);
}

// Codex uses the selected connection: through the running gateway, or by itself.
bool follows_selection(const core::Vorna& core, const core::Provider& sel, std::string_view provider,
                       bool gateway_running) {
  if (provider == kVaskProviderId && gateway_running) return true;
  // The built-in provider counts as following while the gateway runs, provided that the official
  // login is preserved and the selected connection is not itself such a login.
  if (provider == kOpenaiProviderId && preserve_official_login(core) &&
      !has_official_chatgpt_login(core, sel.subscription_account_id) && gateway_running) {
    return true;
  }
  // From here on Codex would have to reach the connection by itself, which rules out a route that
  // needs the gateway. The alias still counts below, because a direct run can write the connection
  // under that id.
  if (route_requires_gateway(core, sel, "codex")) return false;
  return (!sel.codex_provider_id.empty() && provider == sel.codex_provider_id) || provider == sel.id ||
         provider == kVaskProviderId;
}

// A provider this program knows: copied by hand from a saved connection, address included.
bool known_provider(const core::Vorna& core, std::string_view provider, std::string_view base_url) {
  for (const core::Provider& connection : core.settings.connections) {
    if ((connection.codex_provider_id == provider || connection.id == provider) &&
        core::strip_endpoint_suffix(connection.base_url) == base_url) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::expected<json::object, std::string> codex_config_status(const core::Vorna& core, bool gateway_running) {
  auto document = core::load_codex_config(core);
  if (!document) return std::unexpected(document.error());
  const fs::path config_path = core::codex_config_path(core);
  const fs::path home = core::codex_home(core);
  std::error_code error;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // existing. A failed lookup counts as absent.
  const bool exists = fs::exists(fs::symlink_status(config_path, error));

  const std::string provider = string_of(document->root().get("model_provider")).value_or(std::string(kOpenaiProviderId));
  std::optional<std::string> entry_base = provider_base_url(*document, provider);
  // The built-in provider may have no entry of its own; its address is then the top-level
  // override. Another provider without a base_url leaves the address empty.
  if (!entry_base && provider == kOpenaiProviderId) entry_base = string_of(document->root().get("openai_base_url"));
  const std::string base_url = entry_base.value_or("");

  const std::optional<core::Provider> sel = core::selected_codex_connection(core);
  const bool compatible = sel && follows_selection(core, *sel, provider, gateway_running);

  bool foreign = false;
  // A loopback alias that the ledger does not account for is foreign. An alias with a remote
  // address is not tested here.
  if (auto alias = provider_base_url(*document, kVaskProviderId); alias && is_loopback_host(*alias)) {
    auto ours = read_codex_direct_ledger(core, *document);
    if (!ours) return std::unexpected(ours.error());
    foreign = !*ours;
  }
  auto ledger = read_direct_ledger(core, kCodexDirectFile);
  if (!ledger) return std::unexpected(ledger.error());
  std::optional<std::string_view> selected_base;
  if (sel) selected_base = sel->base_url;
  auto origins = codex_resume_origins(*document, *ledger ? &**ledger : nullptr, selected_base);
  if (!origins) return std::unexpected(origins.error());
  if (!foreign && stale_base_url_override(*document, *origins)) foreign = true;
  if (!foreign && provider != kOpenaiProviderId && provider != kVaskProviderId) {
    foreign = !known_provider(core, provider, base_url);
  }

  const auto catalog = string_of(document->root().get("model_catalog_json"));
  const bool own_catalog = catalog && core::same_path(fs::path(*catalog), home / catalog::kCodexModelCatalogFile);

  json::value window = nullptr;
  // A selected connection decides alone: if its window is 0 the result is null and the config is
  // not consulted. Without a selection, the config's value counts if it is an integer above 0.
  if (sel) {
    if (sel->codex_context_window != 0) window = sel->codex_context_window;
  } else if (const TomlItem* item = document->root().get("model_context_window");
             item && item->is_value() && item->value()->kind() == core::TomlValueKind::integer &&
             item->value()->as_integer() > 0) {
    window = item->value()->as_integer();
  }

  json::object selected{{"provider", sel ? sel->display_name : ""},
                        {"model", sel ? sel->codex_model : ""},
                        {"baseUrl", sel ? sel->base_url : ""},
                        {"bearerToken", sel ? sel->bearer_token : ""}};
  const std::string model = string_of(document->root().get("model")).value_or("");
  // Ownership is "external" only if the file exists, so a foreign finding without a file still
  // reads "vask". The config's model is reported in official mode and left empty in compatible
  // mode, where the selected connection's model is in the "compatible" object.
  return json::object{{"activeBaseUrl", base_url},
                      {"activeProvider", provider},
                      {"authMode", codex_login_kind(core)},
                      {"authPath", (home / "auth.json").string()},
                      {"compatible", std::move(selected)},
                      {"configOwnership", exists && foreign ? "external" : "vask"},
                      {"configPath", config_path.string()},
                      {"exists", exists},
                      {"mode", compatible ? "compatible" : "official"},
                      {"modelCatalogSource", own_catalog ? "compatible" : "none"},
                      {"modelContextWindow", std::move(window)},
                      {"officialModel", compatible ? "" : model}};
}

}  // namespace qv::clients
