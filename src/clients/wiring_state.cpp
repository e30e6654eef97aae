/*
 * Builds the state object of one client from its configuration files, its evidence file and its
 * entry in clientRoutes. client_wiring_state goes through the resolved paths in order: it refuses
 * links, reads the file, lets inspect_file judge it and feeds the shared digest. One file with a
 * setup of the user's own is enough to require a takeover, unless the client is already managed.
 * The first file that is linked, unreadable or malformed JSON ends the call with an error.
 */
#include "clients/wiring_state.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <system_error>

#include "clients/jsonc.hpp"
#include "clients/messages.hpp"
#include "clients/wiring_evidence.hpp"
#include "core/client_routes.hpp"
#include "core/guarded_file.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "core/vorna.hpp"
#include "platform/text.hpp"

namespace qv::clients {

namespace json = boost::json;

namespace {

// Presence is what counts, so a member whose value is null is found too.
bool has_member(const json::value* value, std::string_view name) {
  const json::object* object = core::as_object(value);
  return object != nullptr && object->contains(name);
}

// A value that is not text gives false, so only a differing text is taken for the user's choice.
bool text_other_than(const json::value* value, std::string_view excluded) {
  auto text = core::as_string(value);
  return text && *text != excluded;
}

// Whether a client's JSON file holds a model setup of the user's own, one that a
// takeover would replace.
bool json_holds_own_configuration(std::string_view client_id, const json::value& document) {
  const json::value* doc = &document;
  if (client_id == "opencode" || client_id == "mimo-code") {
    auto model = core::as_string(core::member(doc, "model"));
    // The model text carries its provider as a prefix: "acme/large" is the user's own,
    // "qel_vask/large" is not.
    return model && !model->starts_with("qel_vask/");
  }
  if (client_id == "gemini-cli") {
    return text_other_than(core::at_path(document, {"security", "auth", "selectedType"}), "gemini-api-key");
  }
  if (client_id == "pi") {
    // A qel_vask entry under providers counts as the user's own here, although the same name as
    // defaultProvider does not. For a managed client this has no effect, because
    // client_wiring_state also looks for evidence.
    return has_member(doc, "defaultModel") || text_other_than(core::member(doc, "defaultProvider"), "qel_vask") ||
           has_member(core::member(doc, "providers"), "qel_vask");
  }
  if (client_id == "crush") {
    const json::value* models = core::member(doc, "models");
    return has_member(models, "large") || has_member(models, "small") ||
           has_member(core::member(doc, "providers"), "qel_vask");
  }
  if (client_id == "droid") {
    return has_member(core::member(doc, "sessionDefaultSettings"), "model") || has_member(doc, "model") ||
           has_member(doc, "customModels");
  }
  if (client_id == "codebuddy-code" || client_id == "workbuddy") {
    return has_member(doc, "models") || document.is_array() || has_member(doc, "model");
  }
  if (client_id == "cline") {
    return has_member(doc, "lastUsedProvider") || has_member(doc, "actModeApiProvider") ||
           has_member(doc, "planModeApiProvider");
  }
  if (client_id == "vscode") {
    // One test serves both VS Code files: the array check fits the model list, the member check
    // the settings object.
    return core::is_nonempty_array(doc) || has_member(doc, "chat.defaultModel");
  }
  // Reached by the clients not named above; an empty model name does not count as a setup.
  auto name = core::as_string(core::at_path(document, {"model", "name"}));
  return name && !name->empty();
}

// Looks for the first line that is more than blank, a comment or a lone "[]". The text "# note",
// line break, "[]" has no content; adding a line "- a" gives it some.
bool harness_patch_has_content(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = platform::trim_space(text.substr(0, end));
    // The last line needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // again and the loop would not end.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && !line.starts_with('#') && line != "[]") return true;
  }
  return false;
}

bool is_json_file(const fs::path& path) { return path.extension() == ".json" || path.extension() == ".jsonc"; }

// VS Code writes these two files back as [] and {} when they hold nothing; such a
// file says no more than a missing one.
bool vscode_file_is_empty(const fs::path& path, const json::value& document) {
  const fs::path name = path.filename();
  if (name == "chatLanguageModels.json") return document.is_array() && document.get_array().empty();
  if (name == "settings.json") return document.is_object() && document.get_object().empty();
  return false;
}

// The defaults describe a missing file, which is how client_wiring_state uses them when the read
// finds none.
struct FileFacts {
  bool counts_as_present = false;
  bool own_configuration = false;
};

// Judges a file that exists. JSON files are parsed for every client, and a parse error is passed
// on; TOML and the harness patch are judged by their text alone.
std::expected<FileFacts, std::string> inspect_file(std::string_view client_id, const fs::path& path,
                                                   const std::string& content) {
  FileFacts facts{.counts_as_present = true};
  std::optional<json::value> document;
  if (is_json_file(path)) {
    auto parsed = parse_jsonc_value(content);
    if (!parsed) return std::unexpected(parsed.error());
    document = std::move(*parsed);
  }
  if (client_id == "vscode" && document && vscode_file_is_empty(path, *document)) facts.counts_as_present = false;

  if (path.extension() == ".toml") {
    // Any text that is not blank counts, even a single comment line.
    facts.own_configuration = !platform::is_blank(content);
  } else if (client_id == "deepseek-harness" && path.filename() == "cordis.patch.yml") {
    facts.own_configuration = harness_patch_has_content(content);
  } else if (document) {
    facts.own_configuration = json_holds_own_configuration(client_id, *document);
  }
  return facts;
}

// The error_code overload does not throw; a path that cannot be examined counts as not existing.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::expected<json::object, std::string> client_wiring_state(const core::Vorna& core, std::string_view client_id,
                                                             std::optional<std::uint16_t> gateway_port,
                                                             const ClientEnvironment& env) {
  if (!core::is_valid_client_id(client_id)) return std::unexpected(std::string(msg::kInvalidClient));
  // For a client that is not automatic the path list stays empty, so the digest covers no input
  // and no takeover is required.
  const bool automatic = core::is_automatic_client(client_id);
  std::vector<fs::path> paths;
  if (automatic) {
    auto resolved = resolve_client_config_paths(core, client_id, env);
    if (!resolved) return std::unexpected(resolved.error());
    paths = std::move(*resolved);
  }
  // VS Code has a second file that marks it as managed; either one is enough.
  const bool managed = file_exists(wiring_evidence_path(core.data_root, client_id)) ||
                       (client_id == "vscode" && file_exists(core.data_root / "client-direct-vscode.json"));

  core::Sha256 digest;
  bool own_configuration = false;
  json::array config_paths;
  for (const fs::path& path : paths) {
    // Checked before the read, so that no content is taken through a link.
    if (auto linked = reject_linked_config_path(path); !linked) return std::unexpected(linked.error());
    auto read = core::read_regular_file(path, core::kGuardedTargetCap);
    if (!read) return std::unexpected(read.error());
    // Each file adds its path, a zero byte, a presence byte and, if present, its content. The zero
    // byte marks where the path ends, and the presence byte keeps a missing file (path, 0, 0)
    // apart from an ordinary empty one (path, 0, 1).
    digest.update(path.native());
    digest.update(std::string_view("\0", 1));
    FileFacts facts;
    if (read->has_value()) {
      auto inspected = inspect_file(client_id, path, **read);
      if (!inspected) return std::unexpected(inspected.error());
      facts = *inspected;
    }
    digest.update(facts.counts_as_present ? std::string_view("\1", 1) : std::string_view("\0", 1));
    // Only inspect_file sets this flag, and it runs only when the read returned content, so the
    // optional holds a value here.
    if (facts.counts_as_present) digest.update(**read);
    own_configuration = own_configuration || facts.own_configuration;
    config_paths.emplace_back(path.native());
  }

  const json::value* routes = core.settings.kept.if_contains("clientRoutes");
  const json::value* route = core::member(routes, client_id);
  const json::value* enabled = core::member(route, "enabled");

  json::object state;
  state["client"] = client_id;
  state["providerId"] = route ? core::member_or_null(*route, "providerId") : json::value(nullptr);
  state["model"] = route ? core::member_or_null(*route, "model") : json::value("");
  // Follows the rule of read_client_route; a client without a route also shows as enabled.
  state["enabled"] = !(enabled != nullptr && enabled->is_bool() && !enabled->get_bool());
  state["automatic"] = automatic;
  state["baseUrl"] = gateway_port ? json::value(fmt::format("http://127.0.0.1:{}/clients/{}", *gateway_port, client_id))
                                  : json::value(nullptr);
  state["configDigest"] = digest.hex();
  // In a managed client the setup found may be the program's own edit, so it does not ask for a
  // takeover again.
  state["requiresTakeover"] = own_configuration && !managed;
  state["configPaths"] = std::move(config_paths);
  return state;
}

}  // namespace qv::clients
