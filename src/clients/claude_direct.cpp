/*
 * Finds the Claude Code settings file in force, works out what Claude Code would use from it by
 * itself, and points it at the claude route's connection or back. Path lookup goes through
 * read_claude_path_ledger, whose answer depends on a running gateway takeover, two ledger files
 * and the Claude folder, in that order. apply_claude_code_direct then compares the file with the
 * ledger, writes the ledger and finally the settings; the "before" and "managed" documents it
 * stores let a later run detect outside edits and undo the change. Failures travel as text in
 * std::expected and end the call. The ClaudeCodeRoutes methods forward to free functions.
 */
#include "clients/claude_direct.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <boost/url/parse.hpp>

#include "clients/claude_env.hpp"
#include "clients/client_route_lookup.hpp"
#include "clients/messages.hpp"
#include "clients/route_records.hpp"
#include "core/client_routes.hpp"
#include "core/endpoint_address.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/running_gateway.hpp"
#include "core/url_helper.hpp"
#include "core/vorna.hpp"
#include "platform/text.hpp"

namespace qv::clients {
namespace json = boost::json;
using Done = std::expected<void, std::string>;

namespace {

constexpr std::string_view kCredentialsFile = ".credentials.json";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Whether an entry exists, without following a link at its place.
std::expected<bool, std::string> entry_exists(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  // A missing entry may also be reported through the error code, so that one code is an answer,
  // not a failure. A link whose target is gone still counts as present.
  if (error && error != std::errc::no_such_file_or_directory) return fail(error.message());
  return fs::exists(status);
}

// The path a ledger records, when it counts at all.
std::expected<std::optional<fs::path>, std::string> ledger_path(const core::Vorna& core, std::string_view file,
                                                                bool needs_claude_takeover) {
  // Three outcomes: an error, an empty optional that lets the caller try the next source, or a
  // path. A ledger that exists but does not parse is an error, so a damaged record never silently
  // falls through to a guess.
  auto text = core::read_regular_file(core.data_root / file, core::kCap16MiB);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<fs::path>();
  auto ledger = core::parse_json(**text);
  if (!ledger) return fail(msg::kClaudePathLedgerDamaged);
  // The gateway's recovery file can exist without a takeover of Claude; without a "claude" array
  // it says nothing about this path.
  if (needs_claude_takeover && core::as_array(core::member(*ledger, "claude")) == nullptr) {
    return std::optional<fs::path>();
  }
  const fs::path home = core::claude_home(core);
  const auto recorded = core::as_string(core::member(*ledger, "claudeConfigPath"));
  // An empty path names no file: the ledger then stands for the default one.
  const fs::path path = recorded && !recorded->empty() ? fs::path(std::string(*recorded)) : home / "settings.json";
  const fs::path name = path.filename();
  // The recorded path is later written to, so it must lie directly in the Claude folder under one
  // of the two known names. A record naming "other.json" there is refused.
  if (!core::same_path(path.parent_path(), home) || (name != "settings.json" && name != "claude.json")) {
    return fail(msg::kClaudeLedgerElsewhere);
  }
  return std::optional<fs::path>(path);
}

// An absent file reads as empty text, which callers also hand to the guarded replace as the
// expected content.
std::expected<std::string, std::string> read_text_or_empty(const fs::path& path) {
  auto text = core::read_regular_file(path, core::kCap16MiB);
  if (!text) return fail(text.error());
  return text->value_or(std::string());
}

// Empty parts are dropped, so "/v1//models/" gives "v1" and "models". The views point into the
// argument's text, which must outlive the result.
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    const std::size_t end = path.find('/');
    const std::string_view part = path.substr(0, end);
    if (!part.empty()) segments.push_back(part);
    // Needed to end the loop after the last part: npos + 1 wraps to 0, and removing nothing would
    // repeat forever.
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return segments;
}

bool nonblank_string(const json::value* value) {
  auto text = core::as_string(value);
  return text && !platform::is_blank(*text);
}

// Only the presence of a token counts, not whether it has expired. Credentials that do not parse
// mean "not signed in" rather than an error.
bool claude_signed_in(const std::string& text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return false;
  auto token = core::as_string(core::at_path(*parsed, {"claudeAiOauth", "accessToken"}));
  return token && !token->empty();
}

// A token the user may hold elsewhere: the connection's own key is no foreign value.
bool matches_route_connection(const core::Vorna& core, const json::object* env, std::string_view base) {
  auto route = core::find_client_route(core, "claude");
  if (!route) return false;
  std::string trimmed(base);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  // The route's address is reduced to the form the direct configuration writes, while the file's
  // own address loses only its trailing slashes.
  if (service_base_url(route->base_url) != trimmed) return false;
  const auto token = core::as_string(env ? env->if_contains("ANTHROPIC_AUTH_TOKEN") : nullptr);
  const auto key = core::as_string(env ? env->if_contains("ANTHROPIC_API_KEY") : nullptr);
  // Either variable may carry the key. An absent variable is an empty optional and equals no
  // token, not even an empty one.
  return token == std::string_view(route->bearer_token) || key == std::string_view(route->bearer_token);
}

// The settings file with owner-only access before it receives a key.
Done keep_private(const fs::path& path) {
  auto present = entry_exists(path);
  if (!present) return fail(present.error());
  // There is no access to narrow on an absent file, and that is no error.
  if (!*present) return {};
  return core::restrict_to_current_user(path, false);
}

}  // namespace

std::expected<fs::path, std::string> read_claude_path_ledger(const core::Vorna& core) {
  // A running takeover outranks the files on disk; an empty path in it stands for "settings.json".
  if (auto takeover = core::running_gateway_takeover(core); takeover && takeover->claude) {
    const fs::path& taken = takeover->claude->settings_path;
    return taken.empty() ? core::claude_home(core) / "settings.json" : taken;
  }
  // The flag makes the gateway's file count only while it holds a Claude takeover; the direct
  // ledger counts whenever it exists.
  for (auto [file, takeover_only] : {std::pair{kGatewayRecoveryFile, true}, std::pair{kClaudeDirectFile, false}}) {
    auto recorded = ledger_path(core, file, takeover_only);
    if (!recorded) return fail(recorded.error());
    if (*recorded) return **recorded;
  }
  const fs::path home = core::claude_home(core);
  for (std::string_view name : {"settings.json", "claude.json"}) {
    auto present = entry_exists(home / name);
    if (!present) return fail(present.error());
    if (*present) return home / name;
  }
  // With neither file present this names the one to create, so a successful result does not
  // promise that the file exists.
  return home / "settings.json";
}

// The error text is lost here; code that must stop on a damaged ledger has to call
// read_claude_path_ledger itself.
fs::path claude_settings_path(const core::Vorna& core) {
  auto path = read_claude_path_ledger(core);
  return path ? *path : core::claude_home(core) / "settings.json";
}

std::expected<json::object, std::string> read_claude_env(const core::Vorna& core) {
  auto path = read_claude_path_ledger(core);
  if (!path) return fail(path.error());
  auto text = read_text_or_empty(*path);
  if (!text) return fail(text.error());
  return parse_claude_env(*text);
}

std::expected<json::object, std::string> check_claude_settings_unchanged(const core::Vorna& core,
                                                                         std::string_view before_text,
                                                                         std::string_view managed_text) {
  auto path = read_claude_path_ledger(core);
  if (!path) return fail(path.error());
  auto current = read_text_or_empty(*path);
  if (!current) return fail(current.error());
  return check_claude_env_fields(*current, before_text, managed_text);
}

std::expected<std::optional<core::Provider>, std::string> inspect_claude_route(const core::Vorna& core,
                                                                               bool verification) {
  auto present = entry_exists(claude_settings_path(core));
  if (!present) return fail(present.error());
  if (!*present) return std::optional<core::Provider>();
  auto doc = read_claude_env(core);
  if (!doc) return fail(doc.error());
  // The running gateway's own values are not Claude Code's choice: look at the
  // settings as they would be without it.
  if (auto takeover = core::running_gateway_takeover(core); takeover && takeover->claude) {
    auto own = check_claude_env_fields(core::write_json(*doc), takeover->claude->before, takeover->claude->managed);
    if (!own) return fail(own.error());
    doc = std::move(*own);
  }
  // env points into doc, so it is taken only after doc may have been replaced above.
  const json::object* env = core::as_object(doc->if_contains("env"));
  // One of the three is enough: an address without a key already counts as a setup.
  const bool configured = env != nullptr && (nonblank_string(env->if_contains("ANTHROPIC_BASE_URL")) ||
                                             nonblank_string(env->if_contains("ANTHROPIC_AUTH_TOKEN")) ||
                                             nonblank_string(env->if_contains("ANTHROPIC_API_KEY")));
  auto credentials = core::read_regular_file(core::claude_home(core) / kCredentialsFile, core::kCap8MiB);
  if (!credentials) return fail(credentials.error());
  const bool signed_in = *credentials && claude_signed_in(**credentials);
  if (!configured && !signed_in) return std::optional<core::Provider>();

  // Stays in use when only a key or a sign-in was found and the settings name no address.
  std::string base(kAnthropicPublicBase);
  if (auto own = core::as_string(env ? env->if_contains("ANTHROPIC_BASE_URL") : nullptr); own && !own->empty()) {
    base = std::string(*own);
  }
  auto url = boost::urls::parse_absolute_uri(base);
  if (!url) return fail(url.error().message());
  const std::string scheme(url->scheme());
  // "localhost:8080" does parse, with "localhost" as its scheme, and is refused here. So is an
  // address that carries a user name or password.
  if ((scheme != "http" && scheme != "https") || !url->encoded_user().empty() || url->has_password()) {
    return fail(msg::kClaudeInvalidBase);
  }
  const std::string host(url->host());
  if ((host == "127.0.0.1" || host == "localhost") && !verification) return fail(msg::kClaudeLocalProxy);

  // Describes the address and format only; no key or token from the settings or the sign-in is
  // copied into it.
  core::Provider own;
  own.id = "anthropic";
  own.codex_provider_id = "anthropic";
  own.display_name = "Claude";
  own.provider_preset = "auto";
  while (!base.empty() && base.back() == '/') base.pop_back();
  own.base_url = base;
  own.adapter = "anthropic-messages";
  own.codex_api_format = "anthropic-messages";
  own.claude_models = json::object();
  return std::optional<core::Provider>(std::move(own));
}

std::string service_base_url(std::string_view url) {
  std::string base = core::strip_endpoint_suffix(url);
  while (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base;
}

bool is_public_anthropic_base(std::string_view base) {
  auto url = core::parse_http_url(base);
  auto official = core::parse_http_url(kAnthropicPublicBase);
  if (!url || !official) return false;
  // Hosts are compared whole, so a longer name that merely begins with the official one does not
  // match.
  if (url->scheme != official->scheme || url->host != official->host ||
      url->effective_port() != official->effective_port()) {
    return false;
  }
  const auto own = path_segments(url->path);
  const auto public_path = path_segments(official->path);
  // The size test must come first, because std::equal reads as many segments from own as
  // public_path has.
  return own.size() >= public_path.size() && std::equal(public_path.begin(), public_path.end(), own.begin());
}

json::value claude_model_roles(const core::Vorna& core) {
  // Only a JSON null falls back to the settings; an empty object on the route is used as it is.
  if (auto route = core::find_client_route(core, "claude"); route && !route->claude_models.is_null()) {
    return route->claude_models;
  }
  return core.settings.claude_models;
}

Done apply_claude_direct_config(const core::Vorna& core, bool confirmed) {
  auto path = read_claude_path_ledger(core);
  if (!path) return fail(path.error());
  return apply_claude_code_direct(core, *path, confirmed);
}

Done apply_claude_code_direct(const core::Vorna& core, const fs::path& settings_path, bool confirmed) {
  auto text = read_text_or_empty(settings_path);
  if (!text) return fail(text.error());
  auto doc = parse_claude_env(*text);
  if (!doc) return fail(doc.error());
  // The record is read and written with write_json's form of the document, so the layout of the
  // user's file plays no part.
  auto recorded = read_subscription_route_record(core, "claude", core::write_json(*doc));
  if (!recorded) return fail(recorded.error());

  const fs::path ledger_file = core.data_root / kClaudeDirectFile;
  auto read_ledger = read_direct_ledger(core, kClaudeDirectFile);
  if (!read_ledger) return fail(read_ledger.error());
  std::optional<json::value> ledger = std::move(*read_ledger);
  // Dereferences ledger, so it may be called only while a ledger was read.
  const auto ledger_texts = [&] {
    return std::pair{core::write_json(core::value_or_null(core::member(*ledger, "before"))),
                     core::write_json(core::value_or_null(core::member(*ledger, "managed")))};
  };

  // Without a ledger this is the first direct write. A non-empty address then needs a reason to be
  // replaced: the user's consent, a subscription record, the public API, or the route's own
  // address together with its key.
  if (!ledger) {
    const json::object* env = core::as_object(doc->if_contains("env"));
    const auto base = core::as_string(env ? env->if_contains("ANTHROPIC_BASE_URL") : nullptr);
    if (base && !base->empty() && !confirmed && !*recorded && !is_public_anthropic_base(*base) &&
        !matches_route_connection(core, env, *base)) {
      return fail(msg::kClaudeForeignBase);
    }
  } else if (!confirmed && !*recorded) {
    // Only the verdict matters here; the restored document is discarded. It stops the call before
    // anything is written when the managed variables were changed from outside.
    auto [before, managed] = ledger_texts();
    if (auto unchanged = check_claude_env_fields(*text, before, managed); !unchanged) return fail(unchanged.error());
  }

  // Consent skips the checks above, so the text as read is backed up first, and a failed backup
  // ends the call with the settings untouched.
  if (confirmed) {
    if (auto saved = write_client_repair_backup(core, "claude", *text); !saved) return saved;
  }
  const auto route = core::find_client_route(core, "claude");
  const bool subscription = route && !route->subscription_account_id.empty();

  // No direct connection is possible, so an earlier one is undone. Without a ledger there is
  // nothing to undo and the settings stay as they are.
  if (!route || route_requires_gateway(core, *route, "claude")) {
    if (ledger) {
      auto [before, managed] = ledger_texts();
      std::string restored_text;
      // With consent the old values are put back without comparing against "managed"; otherwise an
      // outside change refuses the undo.
      if (confirmed) {
        auto restored = restore_claude_env(*text, before);
        if (!restored) return fail(restored.error());
        restored_text = std::move(*restored);
      } else {
        auto restored = check_claude_env_fields(*text, before, managed);
        if (!restored) return fail(restored.error());
        restored_text = core::write_json(*restored, core::JsonStyle::pretty);
      }
      // The settings go back before the ledger is deleted. In the other order, a stop in between
      // would leave managed values in the file and no record of the originals.
      if (auto written = core::replace_file_guarded(settings_path, *text, restored_text); !written) return written;
      std::error_code error;
      fs::remove(ledger_file, error);
      if (error) return fail(core::io_error_text(error.value()));
      // The subscription record below must describe the restored document, not the managed one
      // parsed at the start.
      auto reparsed = parse_claude_env(restored_text);
      if (!reparsed) return fail(reparsed.error());
      doc = std::move(*reparsed);
    }
    if (subscription) return write_subscription_route_record(core.data_root, "claude", core::write_json(*doc));
    return {};
  }

  // An existing ledger keeps its first "before". If A was replaced by B and now by C, the undo
  // still leads to A, not to B. Without a ledger, doc is copied here, ahead of the edits below.
  json::value before = ledger ? core::value_or_null(core::member(*ledger, "before")) : json::value(*doc);
  // get_object requires an object, so an absent env is created first.
  if (!doc->contains("env")) (*doc)["env"] = json::object();
  json::object& env = (*doc)["env"].get_object();
  // Clears every managed variable, so one that is not set again below cannot linger from the
  // previous setup; other env entries stay.
  for (std::string_view key : kManagedClaudeVariables) env.erase(key);
  env["ANTHROPIC_BASE_URL"] = service_base_url(route->base_url);
  env["ANTHROPIC_AUTH_TOKEN"] = route->bearer_token;
  set_claude_family_models(env, route->claude_models);

  // "managed" is the whole document about to be written, which the next run compares with the
  // file. The path lets read_claude_path_ledger find the same file again.
  const json::object new_ledger{{"before", std::move(before)},
                                {"managed", *doc},
                                {"claudeConfigPath", settings_path.string()}};
  // The ledger is written before the settings, so a stop in between still leaves the original
  // document on record.
  if (auto written = core::write_file_guarded(ledger_file, core::write_json(new_ledger)); !written) return written;
  if (auto owner_only = keep_private(settings_path); !owner_only) return owner_only;
  // Passes the text read at the start as the expected content, since everything above was decided
  // from it.
  return core::replace_file_guarded(settings_path, *text, core::write_json(*doc, core::JsonStyle::pretty));
}

std::expected<fs::path, std::string> ClaudeCodeRoutes::claude_settings_path(const core::Vorna& core) const {
  return read_claude_path_ledger(core);
}

std::expected<bool, std::string> ClaudeCodeRoutes::inspect_claude_route(const core::Vorna& core) const {
  // The clients:: prefix is required: inside the class the plain name finds the member, which
  // hides the free function. The provider found is reduced to whether there is one.
  auto own = clients::inspect_claude_route(core, verification_);
  if (!own) return fail(own.error());
  return own->has_value();
}

Done ClaudeCodeRoutes::apply_claude_code_direct(const core::Vorna& core, const fs::path& settings_path,
                                                bool takeover_confirmed) const {
  return clients::apply_claude_code_direct(core, settings_path, takeover_confirmed);
}

std::expected<bool, std::string> ClaudeCodeRoutes::read_codex_direct_ledger(const core::Vorna& core,
                                                                           const core::TomlDocument& document) const {
  return clients::read_codex_direct_ledger(core, document);
}

}  // namespace qv::clients
