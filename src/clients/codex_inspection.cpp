/*
 * Reads Codex's files on disk and turns them into records the rest of the program can use: a
 * connection (`core::Provider`) or a snapshot of the current login. `inspect_codex_route` is the
 * wider entry point and hands over to `inspect_codex_config` when the official provider is
 * selected; both see the configuration with a running gateway's redirection taken out. An expected
 * that holds an empty optional means Codex has nothing configured, while an error means something
 * was found that can't be used. Two further functions change state: one updates and saves the
 * native-auth binding of Codex's connection, the other creates a client's missing configuration
 * folder once its parents pass the checks.
 */
#include "clients/codex_inspection.hpp"

#include <system_error>
#include <vector>

#include "accounts/official_login.hpp"
#include "clients/client_route_lookup.hpp"
#include "clients/codex_config.hpp"
#include "clients/codex_managed_fields.hpp"
#include "clients/messages.hpp"
#include "core/client_routes.hpp"
#include "core/codex_config.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/running_gateway.hpp"
#include "core/toml_document.hpp"
#include "core/url_helper.hpp"
#include "core/vorna.hpp"
#include "platform/mount_points.hpp"
#include "platform/text.hpp"
#include "signin/native_auth_binding.hpp"

namespace qv::clients {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// The public ChatGPT backend and OpenAI API, for a sign-in or key that names no address.
constexpr std::string_view kChatgptBackend = "https://chatgpt.com/backend-api";
constexpr std::string_view kOpenaiApi = "https://api.openai.com/v1";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// An absent key and a value of another type both come back as empty text, so callers can't tell
// them apart here.
std::string top_text(const core::TomlDocument& document, std::string_view key) {
  const core::TomlItem* item = document.root().get(key);
  if (item == nullptr || !item->is_value() || item->value()->kind() != core::TomlValueKind::string) return {};
  return item->value()->as_string();
}

std::string entry_text(const core::TomlItem& entry, std::string_view key) {
  const core::TomlItem* item = entry.get(key);
  if (item == nullptr || !item->is_value() || item->value()->kind() != core::TomlValueKind::string) return {};
  return item->value()->as_string();
}

std::string without_trailing(std::string text, std::string_view ending) {
  while (!ending.empty() && text.ends_with(ending)) text.resize(text.size() - ending.size());
  return text;
}

bool unify_session_history(const core::Vorna& core) {
  return core::is_true(core::member(core.settings.codex_enhancements, "unifySessionHistory"));
}

// `qel_vask` counts as official only while the `unifySessionHistory` setting is on. With it off,
// the same config.toml is treated as naming a foreign provider and goes through the provider entry
// instead.
bool official_provider(const core::Vorna& core, std::string_view provider) {
  return provider == "openai" || (provider == "qel_vask" && unify_session_history(core));
}

std::string provider_name(const core::TomlDocument& document) {
  std::string provider = top_text(document, "model_provider");
  return provider.empty() ? std::string("openai") : provider;
}

bool is_local(const core::HttpUrl& url, bool with_ipv6) {
  return url.host == "127.0.0.1" || url.host == "localhost" || (with_ipv6 && url.host == "[::1]");
}

// auth.json as JSON (null when absent); `damaged` for text that is not JSON.
std::expected<json::value, std::string> read_auth(const core::Vorna& core, const char* damaged) {
  auto text = core::read_regular_file(core::codex_home(core) / "auth.json", core::kCap8MiB);
  if (!text) return fail(text.error());
  // The outer result reports a failed read, the inner optional an absent file. Only the first is
  // an error.
  if (!*text) return json::value(nullptr);
  auto parsed = core::parse_json(**text);
  if (!parsed) {
    // A caller that passes no message accepts broken text as if there were no login;
    // `check_codex_login_change` does so, while `inspect_codex_config` stops with an error.
    if (damaged == nullptr) return json::value(nullptr);
    return fail(damaged);
  }
  return std::move(*parsed);
}

// Codex's configuration as it is without the running gateway: a gateway that only
// redirected the official login has its two addresses in the file, which the
// inspections must not take for Codex's own choice.
std::expected<core::TomlDocument, std::string> codex_config_without_gateway(const core::Vorna& core) {
  auto takeover = core::running_gateway_takeover(core);
  if (!takeover || !takeover->codex_official) return core::load_codex_config(core);
  auto text = core::read_regular_file(core::codex_config_path(core), core::kCap16MiB);
  if (!text) return fail(text.error());
  // Works on the text in memory and leaves config.toml untouched. An absent file is compared as
  // empty text, and a failed check ends the inspection rather than falling back to the redirected
  // addresses.
  auto restored = check_managed_codex_fields(text->value_or(std::string()), takeover->codex_before,
                                             takeover->codex_managed, true);
  if (!restored) return fail(restored.error());
  return parse_codex_toml(*restored);
}

std::expected<bool, std::string> exists_here(const fs::path& path) {
  std::error_code error;
  // `symlink_status` looks at the entry itself, so a link counts as present even when its target
  // is gone. A missing path is an ordinary "no"; other errors, such as denied access, are passed
  // on so that they aren't mistaken for absence.
  const fs::file_status status = fs::symlink_status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) return fail(error.message());
  return fs::exists(status);
}

}  // namespace

// Builds the connection for the official provider from config.toml and auth.json. Either file
// alone is enough to go on; with neither, or with no token, key or address in them, the result is
// empty.
std::expected<std::optional<core::Provider>, std::string> inspect_codex_config(const core::Vorna& core,
                                                                               bool verification) {
  const fs::path home = core::codex_home(core);
  auto config_present = exists_here(home / "config.toml");
  if (!config_present) return fail(config_present.error());
  auto auth_present = exists_here(home / "auth.json");
  if (!auth_present) return fail(auth_present.error());
  if (!*config_present && !*auth_present) return std::optional<core::Provider>();

  auto document = codex_config_without_gateway(core);
  if (!document) return fail(document.error());
  const std::string provider = provider_name(*document);
  if (!official_provider(core, provider)) return fail(msg::kCodexForeignProvider);

  auto auth = read_auth(core, msg::kCodexAuthDamaged);
  if (!auth) return fail(auth.error());
  const std::string access_token = accounts::official_access_token(*auth);
  const std::string api_key(core::as_string(core::member(*auth, "OPENAI_API_KEY")).value_or(""));
  const std::string openai_base = top_text(*document, "openai_base_url");
  const std::string chatgpt_base = top_text(*document, "chatgpt_base_url");
  if (access_token.empty() && api_key.empty() && openai_base.empty() && chatgpt_base.empty()) {
    return std::optional<core::Provider>();
  }

  std::string base = openai_base;
  if (base.empty() && provider == "qel_vask") {
    if (const core::TomlItem* entry = codex_provider_entry(*document, "qel_vask")) {
      base = without_trailing(entry_text(*entry, "base_url"), "/codex");
    }
  }
  if (base.empty() && !access_token.empty()) base = chatgpt_base;
  if (base.empty()) base = std::string(access_token.empty() ? kOpenaiApi : kChatgptBackend);
  auto url = core::parse_http_url(base);
  if (!url) return fail(url.error());
  // A loopback address is refused as an upstream, except in a verification run.
  if (is_local(*url, false) && !verification) return fail(msg::kCodexLocalProxy);

  core::Provider target;
  target.id = "openai";
  target.codex_provider_id = "openai";
  target.display_name = "ChatGPT";
  target.provider_preset = "auto";
  target.base_url = without_trailing(base, "/");
  // The access token wins when auth.json holds both a token and an API key, in line with the
  // address choice above and `uses_official_login` below.
  target.bearer_token = access_token.empty() ? api_key : access_token;
  target.adapter = "responses";
  target.codex_api_format = "responses";
  target.codex_model = top_text(*document, "model");
  target.claude_models = json::object();
  target.from_client_config = true;
  target.uses_official_login = !access_token.empty();
  return std::optional<core::Provider>(std::move(target));
}

std::expected<std::optional<core::Provider>, std::string> inspect_codex_route(const core::Vorna& core,
                                                                              bool verification) {
  auto document = codex_config_without_gateway(core);
  if (!document) return fail(document.error());
  const std::string provider = provider_name(*document);
  if (official_provider(core, provider)) return inspect_codex_config(core, verification);

  const core::TomlItem* entry = codex_provider_entry(*document, provider);
  if (entry == nullptr) return fail(msg::kCodexProviderMissing);
  const std::string base = entry_text(*entry, "base_url");
  if (platform::is_blank(base)) return fail(msg::kCodexProviderNoAddress);
  auto url = core::parse_http_url(base);
  // An address with a user name or password in it is refused along with one that doesn't parse.
  if (!url || url->has_user_info) return fail(msg::kCodexProviderBadAddress);
  if (is_local(*url, true) && !verification) return fail(msg::kCodexLocalProxy);
  std::string wire = entry_text(*entry, "wire_api");
  // Only an absent `wire_api` defaults to "responses". One that is present but isn't a string
  // reads as empty text and is refused by the next check.
  if (entry->get("wire_api") == nullptr) wire = "responses";
  if (wire != "responses" && wire != "chat") return fail(msg::kCodexWireUnsupported);

  core::Provider target;
  target.id = "client-codex";
  target.codex_provider_id = provider;
  const std::string name = entry_text(*entry, "name");
  target.display_name = name.empty() ? provider : name;
  target.base_url = without_trailing(base, "/");
  // Codex's "chat" becomes "chat-completions" here; "responses" keeps its name.
  target.adapter = wire == "chat" ? "chat-completions" : "responses";
  target.codex_api_format = target.adapter;
  target.codex_model = top_text(*document, "model");
  target.from_client_config = true;
  return std::optional<core::Provider>(std::move(target));
}

// Collects the login, the account id, the models cache and the model in one snapshot. The official
// target is read first and auth.json again afterwards, so a login that changes between the two
// reads is noticed.
std::expected<CodexLoginSnapshot, std::string> check_codex_login_change(const core::Vorna& core,
                                                                        bool with_official_target, bool verification) {
  CodexLoginSnapshot snapshot;
  if (with_official_target) {
    auto target = inspect_codex_config(core, verification);
    if (!target) return fail(target.error());
    // A target that has an address but no token or key is left out of the snapshot, and the
    // comparison below is then skipped.
    if (*target && !(*target)->bearer_token.empty()) snapshot.official_target = std::move(**target);
  }
  auto auth = read_auth(core, nullptr);
  if (!auth) return fail(auth.error());
  // Only a sign-in token is compared; a target that runs on an API key has none to match.
  if (snapshot.official_target && snapshot.official_target->uses_official_login &&
      accounts::official_access_token(*auth) != snapshot.official_target->bearer_token) {
    return fail(msg::kCodexLoginChanged);
  }
  snapshot.account_id = accounts::official_chatgpt_account_id(*auth);

  auto cache = core::read_regular_file(core::codex_home(core) / "models_cache.json", core::kCap32MiB);
  if (!cache) return fail(cache.error());
  if (*cache) {
    // A cache that isn't valid JSON is ignored, since the snapshot is still usable without it. A
    // cache that can't be read is an error.
    if (auto parsed = core::parse_json(**cache)) snapshot.models_cache = std::move(*parsed);
  }
  // Loads the file as it stands, without taking out a gateway's fields, unlike the inspections
  // above.
  auto document = core::load_codex_config(core);
  if (!document) return fail(document.error());
  snapshot.model = top_text(*document, "model");
  return snapshot;
}

// Brings the binding of Codex's connection up to date: removed when the official ChatGPT login
// serves that account, otherwise attached through the subscription stores. Without a route, or
// without stores to attach from, nothing changes.
net::Awaitable<std::expected<void, std::string>> codex_native_auth_binding(core::Vorna& core) {
  auto route = core::find_client_route(core, "codex");
  if (!route) co_return std::expected<void, std::string>();
  // The work is done on a copy, so a failed attach leaves the settings as they were, and comparing
  // `kept` afterwards shows whether a save is needed at all.
  core::Provider copy = *route;
  if (has_official_chatgpt_login(core, copy.subscription_account_id)) {
    copy.kept.erase("nativeAuthBinding");
  } else if (core.subscription_stores) {
    auto attached = co_await signin::attach_native_auth_binding(*core.subscription_stores, copy);
    if (!attached) co_return fail(attached.error());
  }
  if (copy.kept == route->kept) co_return std::expected<void, std::string>();
  const std::vector<core::Provider> previous = core.settings.connections;
  for (core::Provider& saved : core.settings.connections) {
    if (saved.id == copy.id) {
      saved = copy;
      break;
    }
  }
  auto saved = core::save_settings(core);
  // A failed save leaves the state as the file still has it.
  if (!saved) core.settings.connections = previous;
  co_return saved;
}

// Accepts a folder that already exists without further checks, and otherwise creates it. Clients
// other than "codex" and "claude" are refused.
std::expected<void, std::string> validate_client_config_dir(const core::Vorna& core, std::string_view client) {
  fs::path folder;
  std::string_view ledger;
  if (client == "codex") {
    folder = core::codex_home(core);
    ledger = "codex-direct.json";
  } else if (client == "claude") {
    folder = core::claude_home(core);
    ledger = "claude-direct.json";
  } else {
    return fail(msg::kInvalidClient);
  }
  auto present = exists_here(folder);
  if (!present) return fail(present.error());
  if (*present) return {};
  auto ledger_present = exists_here(core.data_root / ledger);
  if (!ledger_present) return fail(ledger_present.error());
  // A ledger without its folder means that direct mode was set up in a folder that has since gone.
  // Creating an empty one would hide that, so it is an error.
  if (*ledger_present) return fail(msg::kClientFolderGone);

  if (!folder.is_absolute()) return fail(msg::kClientFolderNotAbsolute);
  for (const fs::path& part : folder) {
    if (part == "..") return fail(msg::kClientFolderNotAbsolute);
  }
  const fs::path parent = folder.parent_path();
  if (parent.empty() || parent == folder) return fail(msg::kClientFolderNoParent);
  // Walks from the parent up to the root: for /home/u/.codex it checks /home/u, /home and /. Each
  // must be an existing real directory, neither a link nor a redirecting mount, so that the new
  // folder lands where its path says.
  for (fs::path at = parent;; at = at.parent_path()) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(at, error);
    if (error || !fs::exists(status)) return fail(msg::kClientFolderParentMissing);
    if (fs::is_symlink(status) || !fs::is_directory(status)) return fail(msg::kClientFolderThroughLink);
    // A bind mount shows another folder here, as a junction would.
    auto mounted = platform::is_redirecting_mount(at);
    if (!mounted) return fail(core::io_error_text(mounted.error()));
    if (*mounted) return fail(msg::kClientFolderThroughLink);
    if (at == at.root_path() || at.parent_path() == at) break;
  }
  auto canonical = core::is_canonical_path(parent);
  if (!canonical) return fail(canonical.error());
  if (!*canonical) return fail(msg::kClientFolderRedirected);

  std::error_code error;
  // Creates just the last level, which is why the parent had to exist. A directory that appeared
  // in the meantime is no error for this call, so the path is checked once more afterwards.
  fs::create_directory(folder, error);
  if (error) return fail(error.message());
  auto created = core::is_canonical_path(folder);
  if (!created) return fail(created.error());
  if (!*created) return fail(msg::kClientFolderChanged);
  return {};
}

}  // namespace qv::clients
