/*
 * Reads and edits the parsed Codex config and works out which loopback addresses in it belong to
 * old local proxies. Readers reach a provider through codex_provider_entry, which returns a
 * pointer into the document, so a caller must be done with it before the next edit. Provider edits
 * pass check_provider_tables before they touch anything. The origin functions build on each other:
 * local_codex_provider_url recognises one proxy address, codex_resume_origins collects such
 * origins from the config and the ledger, and stale_base_url_override tests the top-level
 * overrides against that list.
 */
#include "clients/codex_config.hpp"

#include <algorithm>

#include "clients/messages.hpp"
#include "clients/toml_edits.hpp"
#include "core/json_access.hpp"
#include "core/start_up_messages.hpp"
#include "core/toml_helpers.hpp"
#include "platform/text.hpp"

namespace qv::clients {
namespace json = boost::json;
using core::TomlDocument;
using core::TomlItem;
using core::TomlPath;
using core::TomlValue;

namespace {

// The path with the slashes around it removed.
std::string_view inner_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

const TomlValue* string_value(const TomlItem* item) {
  if (!item || !item->is_value() || item->value()->kind() != core::TomlValueKind::string) return nullptr;
  return item->value();
}

// An absent model_providers or entry passes, because the edit that follows can create it. Refused
// is something else standing in a table's place, such as model_providers = 3.
Edit check_provider_tables(const TomlDocument& document, std::string_view id) {
  const TomlItem* providers = document.root().get("model_providers");
  if (!providers) return {};
  if (!providers->is_table_like()) return std::unexpected(std::string(msg::kCodexProvidersNotTable));
  const TomlItem* entry = providers->get(id);
  if (entry && !entry->is_table_like()) return std::unexpected(std::string(msg::kCodexProviderNotTable));
  return {};
}

// Copies `item` to `path`: a value keeps the decoration of what it replaces, a
// table is written member by member under its own header.
Edit set_item(TomlDocument& document, const TomlPath& path, const TomlItem& item) {
  if (item.is_value()) return toml_set_path(document, path, *item.value());
  if (item.kind() == TomlItem::Kind::array_of_tables) return {};
  // A value standing at the path has to go before ensure_table can put a table there. A table
  // already there stays, and members of it that the source lacks survive the copy.
  if (document.get(path) && !document.get(path)->is_table_like()) document.remove(path);
  if (auto made = document.ensure_table(path); !made) return made;
  for (const auto& [name, member] : item.members()) {
    TomlPath inner = path;
    inner.push_back(name);
    if (auto done = set_item(document, inner, *member); !done) return done;
  }
  return {};
}

}  // namespace

std::expected<TomlDocument, std::string> parse_codex_toml(std::string_view text) {
  auto document = TomlDocument::parse(text);
  if (!document) return std::unexpected(std::string(core::msg::kCodexTomlUnparsable));
  return std::move(*document);
}

Edit set_codex_provider_field(TomlDocument& document, std::string_view id, std::string_view key, TomlValue value) {
  if (auto checked = check_provider_tables(document, id); !checked) return checked;
  return toml_set_path(document, {"model_providers", std::string(id), std::string(key)}, std::move(value));
}

Edit set_codex_config_value(TomlDocument& document, std::optional<std::string_view> provider_id, std::string_view key,
                            const TomlItem* item) {
  TomlPath path;
  if (provider_id) {
    // A removal is checked as well, so a null item with a provider id still reports an error when
    // model_providers is not a table.
    if (auto checked = check_provider_tables(document, *provider_id); !checked) return checked;
    path = {"model_providers", std::string(*provider_id)};
  }
  path.emplace_back(key);
  if (!item) {
    document.remove(path);
    return {};
  }
  return set_item(document, path, *item);
}

const TomlItem* codex_provider_entry(const TomlDocument& document, std::string_view id) {
  const TomlItem* providers = document.root().get("model_providers");
  if (!providers || !providers->is_table_like()) return nullptr;
  const TomlItem* entry = providers->get(id);
  // An entry of another type looks like a missing one to readers, while check_provider_tables,
  // used by the edits, tells the two apart.
  return entry && entry->is_table_like() ? entry : nullptr;
}

std::optional<json::value> codex_value_json(const TomlDocument& document, std::optional<std::string_view> provider_id,
                                            std::string_view key) {
  // Callers compare these results as optionals: two absent keys are equal, and an absent key
  // differs from a present one. Comparing JSON also keeps spacing and comments in the TOML out of
  // the comparison.
  if (!provider_id) return core::toml_to_json(document.root().get(key));
  const TomlItem* entry = codex_provider_entry(document, *provider_id);
  return entry ? core::toml_to_json(entry->get(key)) : std::nullopt;
}

bool is_loopback_host(std::string_view url) {
  auto parsed = core::parse_http_url(url);
  if (!parsed) return false;
  const std::string& host = parsed->host;
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::optional<core::HttpUrl> local_codex_provider_url(const TomlDocument& document) {
  const TomlItem* entry = codex_provider_entry(document, kVaskProviderId);
  const TomlValue* base = string_value(entry ? entry->get("base_url") : nullptr);
  if (!base || !is_loopback_host(base->as_string())) return std::nullopt;
  auto url = core::parse_http_url(base->as_string());
  if (!url) return std::nullopt;
  // inner_path makes "/v1/" and "/v1" the same. "/v1/models" is refused, because the whole
  // remaining path is compared and not just its beginning.
  std::string_view path = inner_path(url->path);
  if (path != "v1" && path != "backend-api/codex") return std::nullopt;
  return *url;
}

bool base_url_at_origin(const TomlDocument& document, std::string_view key, const std::vector<std::string>& origins) {
  const TomlValue* value = string_value(document.root().get(key));
  if (!value) return false;
  auto url = core::parse_http_url(value->as_string());
  if (!url) return false;
  if (std::find(origins.begin(), origins.end(), url->origin()) == origins.end()) return false;
  std::string_view path = inner_path(url->path);
  return path.empty() || path == "v1";
}

std::expected<std::vector<std::string>, std::string> codex_resume_origins(const TomlDocument& document,
                                                                          const json::value* direct_ledger,
                                                                          std::optional<std::string_view> selected_base_url) {
  std::vector<std::string> origins;
  // Three sources feed the list: the alias in the current config, the alias in the text saved
  // before direct mode, and the origins that earlier runs adopted.
  if (auto local = local_codex_provider_url(document)) origins.push_back(local->origin());
  if (direct_ledger) {
    auto before = parse_codex_toml(core::json_str(*direct_ledger, "before"));
    // Unparsable saved text fails the whole call instead of giving a shorter list, since a missing
    // origin would let a stale override pass as the user's own.
    if (!before) return std::unexpected(before.error());
    if (auto local = local_codex_provider_url(*before)) origins.push_back(local->origin());
    if (const json::array* adopted = core::as_array(core::member(*direct_ledger, "adoptedResumeOrigins"))) {
      for (const json::value& element : *adopted) {
        if (!element.is_string() || !is_loopback_host(element.get_string())) continue;
        auto url = core::parse_http_url(element.get_string());
        // An adopted entry has to be a bare loopback origin. One with the path "/v1", a query or a
        // fragment is skipped without an error, as is an element that is not a string.
        if (!url || url->path != "/" || url->has_query || url->has_fragment) continue;
        origins.push_back(url->origin());
      }
    }
  }
  // The selected connection's address is in use now, so its origin does not count as an old one,
  // even if it was found above.
  if (selected_base_url) {
    if (auto selected = core::parse_http_url(*selected_base_url)) {
      std::erase(origins, selected->origin());
    }
  }
  std::sort(origins.begin(), origins.end());
  origins.erase(std::unique(origins.begin(), origins.end()), origins.end());
  return origins;
}

bool stale_base_url_override(const TomlDocument& document, std::vector<std::string> origins) {
  const TomlItem* entry = codex_provider_entry(document, kVaskProviderId);
  if (const TomlValue* base = string_value(entry ? entry->get("base_url") : nullptr)) {
    // The list is taken by value because the alias's own origin is struck from it here: an
    // override that points where the alias points today is current, not stale.
    if (auto url = core::parse_http_url(base->as_string())) std::erase(origins, url->origin());
  }
  return base_url_at_origin(document, "openai_base_url", origins) ||
         base_url_at_origin(document, "chatgpt_base_url", origins);
}

bool bearer_overrides_openai_auth(const TomlDocument& current, const TomlDocument& managed, std::string_view id) {
  auto is_bool = [](const TomlItem* item, bool wanted) {
    return item && item->is_value() && item->value()->kind() == core::TomlValueKind::boolean &&
           item->value()->as_bool() == wanted;
  };
  const TomlItem* entry = codex_provider_entry(current, id);
  const TomlItem* managed_entry = codex_provider_entry(managed, id);
  if (!entry || !managed_entry) return false;
  const TomlValue* bearer = string_value(entry->get("experimental_bearer_token"));
  // True needs a non-blank token in the current entry, and requires_openai_auth false there where
  // the managed text has true. An absent flag on either side gives false. check_managed_unchanged
  // uses this to skip that one flag.
  if (!bearer || platform::is_blank(bearer->as_string())) return false;
  return is_bool(entry->get("requires_openai_auth"), false) && is_bool(managed_entry->get("requires_openai_auth"), true);
}

Edit copy_codex_provider(TomlDocument& document, const core::TomlItem& entry, std::string_view to) {
  // A copy of the entry is taken first: the document's views change with every edit.
  std::vector<std::pair<std::string, TomlValue>> values;
  for (const auto& [name, member] : entry.members()) {
    if (member->is_value()) values.emplace_back(name, *member->value());
  }
  std::vector<std::pair<std::string, json::value>> tables;
  for (const auto& [name, member] : entry.members()) {
    if (member->is_table()) {
      if (auto converted = core::toml_to_json(member.get())) tables.emplace_back(name, std::move(*converted));
    }
  }
  for (auto& [name, value] : values) {
    if (auto set = set_codex_provider_field(document, to, name, std::move(value)); !set) return set;
  }
  for (auto& [name, value] : tables) {
    auto inline_table = TomlValue::from_json(value);
    if (!inline_table) continue;
    if (auto set = set_codex_provider_field(document, to, name, std::move(*inline_table)); !set) return set;
  }
  return {};
}

bool codex_provider_uses_native_auth(const TomlDocument& document, std::string_view name) {
  const TomlItem* entry = codex_provider_entry(document, name);
  const TomlItem* auth = entry ? entry->get("auth") : nullptr;
  if (!auth || !auth->is_table_like()) return false;
  const TomlItem* args = auth->get("args");
  if (!args || !args->is_value() || args->value()->kind() != core::TomlValueKind::array) return false;
  const auto& elements = args->value()->elements();
  // The flag has to be the first argument, which is where native_auth_token_command puts it. The
  // executable and later arguments are not compared, so the entry is still recognised after the
  // program has moved or the account record has changed.
  return !elements.empty() && elements.front().kind() == core::TomlValueKind::string &&
         elements.front().as_string() == "--native-auth-token";
}

}  // namespace qv::clients
