#include "clients/trace_client_configs.hpp"

#include <fmt/format.h>

#include "catalog/codex_model_catalog.hpp"
#include "catalog/model_cache_file.hpp"
#include "clients/claude_env.hpp"
#include "clients/codex_config.hpp"
#include "clients/messages.hpp"
#include "clients/toml_edits.hpp"
#include "core/folder_checks.hpp"
#include "core/client_routes.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/toml_helpers.hpp"
#include "core/vorna.hpp"
#include "gateway/upstream_address.hpp"
#include "platform/fs.hpp"

namespace qv::clients {
namespace json = boost::json;
using core::Provider;
using core::TomlDocument;
using core::TomlValue;
using Done = std::expected<void, std::string>;

namespace {

// The ChatGPT backend that a ChatGPT login's own configuration talks to.
constexpr std::string_view kChatgptBackendBase = "https://chatgpt.com/backend-api";

std::string loopback(std::uint16_t port, std::string_view suffix) {
  return fmt::format("http://127.0.0.1:{}{}", port, suffix);
}

Done fail(std::string text) { return std::unexpected(std::move(text)); }

bool preserve_official_login(const core::Vorna& core) {
  return core::is_true(core::member(core.settings.codex_enhancements, "preserveOfficialLogin"));
}

// A null item, a table or a value of another type simply does not match, so the result of a lookup
// can be passed in unchecked.
bool is_string_item(const core::TomlItem* item, std::string_view text) {
  return item && item->is_value() && item->value()->kind() == core::TomlValueKind::string &&
         item->value()->as_string() == text;
}

Done set_top(TomlDocument& document, std::string_view key, TomlValue value) {
  return core::set_toml_value(document, key, std::move(value));
}

Done set_context_window(TomlDocument& document, std::uint64_t window) {
  // Zero means the connection sets no window. The key is removed then, so that a size meant for
  // another model does not stay behind with this one.
  if (window == 0) {
    document.remove({"model_context_window"});
    return {};
  }
  return set_top(document, "model_context_window", TomlValue::integer(static_cast<std::int64_t>(window)));
}

Done set_model(TomlDocument& document, const Provider& target) {
  // An empty model would leave Codex without one; the file's own model stays then.
  if (target.codex_model.empty()) return {};
  return set_top(document, "model", TomlValue::string(target.codex_model));
}

// Connections whose protocol drops Codex's web search get it switched off, unless
// the user chose a value.
Done web_search_default(const core::Vorna& core, TomlDocument& document, const Provider& target) {
  // Any item under this key counts as the user's choice, whatever its value.
  if (document.root().get("web_search")) return {};
  gateway::UpstreamConnection connection{core::serialize_provider(target), target.official, target.oauth};
  std::string protocol = gateway::resolve_upstream_protocol(core.data_root, connection, target.codex_model, "responses");
  // Either spelling of the Responses protocol leaves the key absent, so Codex's own default
  // applies.
  if (protocol == "responses" || protocol == "openai-responses") return {};
  return set_top(document, "web_search", TomlValue::string("disabled"));
}

// Loads the connection's model cache, writes it as the catalog file in the Codex home and names
// that file in the document. The catalog goes to disk at once, ahead of the ledger and
// config.toml, so it is there before config.toml refers to it.
Done write_catalog(const core::Vorna& core, TomlDocument& document, const Provider& target) {
  const fs::path catalog_path = core::codex_home(core) / catalog::kCodexModelCatalogFile;
  // A catalog at another path is the user's, so the edit refuses instead of replacing the
  // reference. A key that already names our own path passes, which lets the edit be repeated.
  if (const core::TomlItem* named = document.root().get("model_catalog_json");
      named && named->is_value() && named->value()->kind() == core::TomlValueKind::string &&
      !core::same_path(fs::path(named->value()->as_string()), catalog_path)) {
    return fail(msg::kExternalModelCatalog);
  }
  auto cached = catalog::load_connection_model_cache(core, target, true);
  if (!cached) return fail(cached.error());
  if (auto written = catalog::write_client_model_catalog(core, target, *cached, true); !written) return written;
  return set_top(document, "model_catalog_json", TomlValue::string(catalog_path.string()));
}

// The client's own setup: only the base addresses move to the gateway.
Done edit_own_configuration(const core::Vorna& core, TomlDocument& document, const Provider& target,
                            std::uint16_t port, const TraceClientRoutes& routes) {
  // This connection works through the provider entry named by codex_provider_id, so that entry's
  // base_url is all that moves; the top-level keys stay as they are.
  if (target.id == "client-codex") {
    return set_codex_provider_field(document, target.codex_provider_id, "base_url", TomlValue::string(loopback(port, "/v1")));
  }
  const bool chatgpt = target.oauth;
  if (auto set = set_top(document, "openai_base_url", TomlValue::string(loopback(port, chatgpt ? "" : "/v1"))); !set) {
    return set;
  }
  // Written only when missing, so that an address the user chose survives.
  if (chatgpt && !document.root().get("chatgpt_base_url")) {
    if (auto set = set_top(document, "chatgpt_base_url", TomlValue::string(kChatgptBackendBase)); !set) return set;
  }
  // The vask entry also has to move when it is the provider in use or when the direct mode manages
  // it. The ledger is asked only if the first test fails; an entry that meets neither test is left
  // alone.
  bool vask_is_ours = is_string_item(document.root().get("model_provider"), kVaskProviderId);
  if (!vask_is_ours) {
    auto direct = routes.read_codex_direct_ledger(core, document);
    if (!direct) return fail(direct.error());
    vask_is_ours = *direct;
  }
  if (!vask_is_ours) return {};
  return set_codex_provider_field(document, kVaskProviderId, "base_url",
                                  TomlValue::string(loopback(port, chatgpt ? "/backend-api/codex" : "/v1")));
}

// The official provider stays; only its address moves to the gateway.
Done edit_preserving_login(const core::Vorna& core, TomlDocument& document, const Provider& target, std::uint16_t port,
                           const TraceClientRoutes& routes) {
  // The answer is taken first and used last. The edits below change keys such as model_provider,
  // so asking later would put a different document before the ledger check.
  auto direct = routes.read_codex_direct_ledger(core, document);  // the document as read
  if (!direct) return fail(direct.error());
  if (auto set = set_top(document, "model_provider", TomlValue::string(kOpenaiProviderId)); !set) return set;
  if (auto set = set_top(document, "openai_base_url", TomlValue::string(loopback(port, "/v1"))); !set) return set;
  if (auto set = set_model(document, target); !set) return set;
  if (auto set = set_context_window(document, target.codex_context_window); !set) return set;
  // A connection bound to a subscription account gets neither the web search default nor a
  // catalog, so its model cache is not loaded and an external catalog is no reason to refuse.
  if (target.subscription_account_id.empty()) {
    if (auto set = web_search_default(core, document, target); !set) return set;
    if (auto set = write_catalog(core, document, target); !set) return set;
  }
  // model_provider now names the official provider, so a vask entry is moved only when the direct
  // mode manages it.
  if (!*direct) return {};
  return set_codex_provider_field(document, kVaskProviderId, "base_url", TomlValue::string(loopback(port, "/v1")));
}

// Makes the vask entry the provider in use. It starts from a copy of the current provider's entry
// where one is needed, then overwrites the fields that must suit the gateway.
Done edit_through_vask_provider(const core::Vorna& core, TomlDocument& document, const Provider& target, std::uint16_t port) {
  const bool subscription = !target.subscription_account_id.empty();
  if (!subscription) {
    if (auto set = web_search_default(core, document, target); !set) return set;
  }
  // Without a text model_provider the official provider is taken as the one in use, and its entry,
  // if there is one, is the source of the copy.
  std::string current(kOpenaiProviderId);
  if (const core::TomlItem* item = document.root().get("model_provider");
      item && item->is_value() && item->value()->kind() == core::TomlValueKind::string) {
    current = item->value()->as_string();
  }
  // An existing vask entry is kept rather than copied over, so repeating the edit does not lose
  // its settings. The copy has to come before model_provider is set below, since that key names
  // the source: with "acme" in use and no vask entry, acme's entry is copied and then adjusted.
  if (current != kVaskProviderId && !codex_provider_entry(document, kVaskProviderId)) {
    // The user's other settings of the provider in use carry over.
    if (const core::TomlItem* entry = codex_provider_entry(document, current)) {
      if (auto copied = copy_codex_provider(document, *entry, kVaskProviderId); !copied) return copied;
    }
  }
  auto field = [&](std::string_view key, TomlValue value) {
    return set_codex_provider_field(document, kVaskProviderId, key, std::move(value));
  };
  if (auto set = set_top(document, "model_provider", TomlValue::string(kVaskProviderId)); !set) return set;
  if (auto set = field("name", TomlValue::string(target.display_name)); !set) return set;
  // These fields are set after the copy because the copied provider may have chosen another
  // protocol or turned websockets on.
  if (auto set = field("wire_api", TomlValue::string("responses")); !set) return set;
  if (auto set = field("supports_websockets", TomlValue::boolean(false)); !set) return set;
  if (auto set = set_model(document, target); !set) return set;
  if (auto set = set_context_window(document, target.codex_context_window); !set) return set;
  // Replaces a token that the copied entry may have brought along.
  if (auto set = field("experimental_bearer_token", TomlValue::string(kCodexPlaceholderBearer)); !set) return set;
  if (!subscription) {
    if (auto set = write_catalog(core, document, target); !set) return set;
  }
  if (auto set = field("base_url", TomlValue::string(loopback(port, "/v1"))); !set) return set;
  // Auth settings and headers can have come in with the copied entry. Where the entry counts as
  // using native auth they are removed; otherwise they stay.
  if (codex_provider_uses_native_auth(document, kVaskProviderId)) {
    for (std::string_view key : {"auth", "http_headers", "env_http_headers"}) {
      document.remove({"model_providers", std::string(kVaskProviderId), std::string(key)});
    }
  }
  return {};
}

// The settings file as it was read, empty when there was none, and the text that is to replace it.
struct ClaudeEdit {
  std::string before;
  std::string written;
};

// The Claude Code settings as tracing writes them, or nothing to write.
std::expected<std::optional<ClaudeEdit>, std::string> edit_claude(const core::Vorna& core, std::uint16_t port,
                                                                  const fs::path& settings_path,
                                                                  const TraceClientRoutes& routes) {
  // An empty optional means that settings.json is left alone, while an error stops the whole
  // start. A disabled client is the first case.
  if (!core::client_enabled(core, "claude")) return std::nullopt;
  const std::optional<Provider> route = core::find_client_route(core, "claude");
  if (!route) {
    // Without a route the routes object decides whether Claude Code's own setup is traced. If so,
    // the edit below leaves its credentials and models as they are.
    auto own = routes.inspect_claude_route(core);
    if (!own) return std::unexpected(own.error());
    if (!*own) return std::nullopt;
  } else if (auto direct = routes.apply_claude_code_direct(core, settings_path, false); !direct) {
    return std::unexpected(direct.error());
  }

  // Read only after the direct configuration had its chance to be applied. A text read earlier
  // could be out of date, and the guarded replacement compares the file with exactly this text.
  auto read = core::read_regular_file(settings_path, core::kCap16MiB);
  if (!read) return std::unexpected(read.error());
  ClaudeEdit edit{read->value_or(std::string()), {}};
  auto document = parse_claude_env(edit.before);
  if (!document) return std::unexpected(std::string(msg::kClaudeSettingsDamaged));

  // The reference taken next needs an object to refer to, so a document without env gets an empty
  // one.
  if (!document->contains("env")) (*document)["env"] = json::object();
  json::object& env = (*document)["env"].get_object();
  if (route) {
    // The API key goes as the placeholder token comes in, so that the file does not hold both
    // kinds of credential.
    env.erase("ANTHROPIC_API_KEY");
    env["ANTHROPIC_AUTH_TOKEN"] = kClaudePlaceholderToken;
    set_claude_family_models(env, route->claude_models);
  }
  // Set with or without a route; for Claude Code's own setup it is the only variable that changes.
  env["ANTHROPIC_BASE_URL"] = loopback(port, "/_qel/claude");
  edit.written = core::write_json(*document);
  return edit;
}

}  // namespace

json::object TraceClientRecovery::to_json(std::optional<std::uint16_t> port) const {
  json::object out;
  out["before"] = codex_before;
  if (claude) {
    out["claude"] = json::array{json::string(claude->first), json::string(claude->second)};
  } else {
    out["claude"] = nullptr;
  }
  out["claudeConfigPath"] = claude_config_path.string();
  out["codexManaged"] = codex_managed_flag;
  out["codexOfficial"] = codex_official;
  out["managed"] = codex_managed;
  if (port) out["port"] = *port;
  return out;
}

std::expected<fs::path, std::string> TraceClientRoutes::claude_settings_path(const core::Vorna& core) const {
  return core::claude_home(core) / "settings.json";
}

// With this default edit_claude makes no edit when Claude Code has no route.
std::expected<bool, std::string> TraceClientRoutes::inspect_claude_route(const core::Vorna&) const { return false; }

Done TraceClientRoutes::apply_claude_code_direct(const core::Vorna&, const fs::path&, bool) const { return {}; }

// False keeps edit_preserving_login away from the vask entry, and edit_own_configuration too
// unless model_provider names that entry.
std::expected<bool, std::string> TraceClientRoutes::read_codex_direct_ledger(const core::Vorna&,
                                                                             const TomlDocument&) const {
  return false;
}

// Runs in three phases: compute both texts, save the ledger, replace the files. An error in the
// first two returns directly, as neither replacement has begun; an error in the third goes through
// roll_back.
std::expected<TraceClientRecovery, std::string> write_trace_client_configs(const core::Vorna& core, std::uint16_t port,
                                                                           const std::optional<Provider>& codex_target,
                                                                           const TraceClientRoutes& routes) {
  TraceClientRecovery recovery;
  auto claude_path = routes.claude_settings_path(core);
  if (!claude_path) return std::unexpected(claude_path.error());
  recovery.claude_config_path = *claude_path;
  // Without a Codex target config.toml is still read and parsed, and an error there still ends the
  // call. The false flag then keeps both the write and the rollback off the file.
  recovery.codex_managed_flag = codex_target.has_value();
  recovery.codex_official = codex_target && codex_target->official;

  const fs::path codex_path = core::codex_config_path(core);
  auto codex_read = core::read_regular_file(codex_path, core::kCap16MiB);
  if (!codex_read) return std::unexpected(codex_read.error());
  recovery.codex_before = codex_read->value_or(std::string());
  auto document = parse_codex_toml(recovery.codex_before);
  if (!document) return std::unexpected(document.error());

  if (codex_target) {
    // The connection's official flag outranks the preserveOfficialLogin setting; only when both
    // are off does Codex go through the vask entry.
    Done edited = codex_target->official ? edit_own_configuration(core, *document, *codex_target, port, routes)
                  : preserve_official_login(core) ? edit_preserving_login(core, *document, *codex_target, port, routes)
                                                  : edit_through_vask_provider(core, *document, *codex_target, port);
    if (!edited) return std::unexpected(edited.error());
  }
  recovery.codex_managed = document->print();

  // Comes after the Codex edit because it can have Claude Code's direct configuration applied; a
  // refused Codex edit returns before that happens.
  auto claude = edit_claude(core, port, recovery.claude_config_path, routes);
  if (!claude) return std::unexpected(claude.error());
  if (*claude) recovery.claude = std::make_pair((*claude)->before, (*claude)->written);

  // The ledger has to be on disk before the first replacement. If the program stopped between the
  // two files, it would hold the old text of each.
  const fs::path ledger_path = core.data_root / kGatewayRecoveryFile;
  if (auto written = core::write_file_guarded(ledger_path, core::write_json(recovery.to_json(port))); !written) {
    return std::unexpected(written.error());
  }

  // Each rollback acts only on a file that still holds this run's text; the ledger stays.
  auto roll_back = [&](std::string first_error) -> std::expected<TraceClientRecovery, std::string> {
    // Expected and new text are swapped against the writes below. A file that was not replaced yet
    // does not match the expected text, so this can run after a failure at either file. The
    // results are dropped so that the caller gets the error that started the rollback.
    if (recovery.codex_managed_flag) {
      (void)core::replace_file_guarded(codex_path, recovery.codex_managed, recovery.codex_before);
    }
    if (recovery.claude) {
      (void)core::replace_file_guarded(recovery.claude_config_path, recovery.claude->second, recovery.claude->first);
    }
    return std::unexpected(std::move(first_error));
  };

  if (recovery.codex_managed_flag) {
    // The text read at the start is the expected one, so a change made to the file in the meantime
    // ends in an error instead of being overwritten.
    if (auto written = core::replace_file_guarded(codex_path, recovery.codex_before, recovery.codex_managed); !written) {
      return roll_back(written.error());
    }
  }
  if (recovery.claude) {
    const fs::path folder = recovery.claude_config_path.parent_path();
    // A bare file name has an empty parent and a root is its own parent; neither names a folder to
    // check. Codex's file may already be replaced by now, so these refusals roll back too.
    if (folder.empty() || folder == recovery.claude_config_path) return roll_back(msg::kClaudeConfigFolderInvalid);
    if (auto valid = core::validate_directory_setting(core.data_root, core.isolated, folder); !valid) return roll_back(valid.error());
    if (auto written =
            core::replace_file_guarded(recovery.claude_config_path, recovery.claude->first, recovery.claude->second);
        !written) {
      return roll_back(written.error());
    }
  }
  return recovery;
}

}  // namespace qv::clients
