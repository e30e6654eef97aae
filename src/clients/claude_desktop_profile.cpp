/*
 * Decides which state Claude Desktop's files should be in, prepares their full new contents in
 * memory and hands them to the desktop transaction as one list of changes.
 * apply_claude_desktop_profile chooses between the provider profile, the official mode and a
 * restore. The ledger ties these together: its first version records the user's files, and later
 * versions keep those originals while recording what was written last. Before writing over its own
 * earlier work, the code compares the files with the ledger and stops if someone else changed
 * them. claude_desktop_status makes similar comparisons without writing, and
 * refresh_claude_desktop_sync stores the outcome as a warning.
 */
#include "clients/claude_desktop_profile.hpp"

#include <vector>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "clients/claude_desktop_files.hpp"
#include "clients/claude_desktop_models.hpp"
#include "clients/claude_desktop_transaction.hpp"
#include "clients/claude_direct.hpp"
#include "clients/client_route_lookup.hpp"
#include "clients/messages.hpp"
#include "clients/trace_client_configs.hpp"
#include "core/client_routes.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/settings.hpp"
#include "core/vorna.hpp"

namespace qv::clients {

namespace json = boost::json;

namespace {

using Done = std::expected<void, std::string>;
using Content = std::optional<std::string>;

Done fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Null stands for an absent file, which keeps it distinct from an empty one when the ledger is
// used to undo.
json::value content_or_null(const Content& content) {
  return content ? json::value(json::string(*content)) : json::value(nullptr);
}

Content text_member(const json::value& value, std::string_view key) {
  if (auto text = core::as_string(core::member(value, key))) return std::string(*text);
  return std::nullopt;
}

// One file as read and parsed, with its content for the transaction's `before`.
struct ReadConfig {
  // Empty when there was no file. The raw text is kept beside the parsed object because the
  // transaction compares exact contents.
  Content content;
  json::object object;
};

std::expected<ReadConfig, std::string> read_config(const fs::path& path) {
  auto content = read_desktop_file(path);
  if (!content) return std::unexpected(content.error());
  auto object = parse_desktop_config(*content);
  if (!object) return std::unexpected(object.error());
  return ReadConfig{std::move(*content), std::move(*object)};
}

// The ledger, absent as null; a ledger that is not JSON stops with the reader's text.
std::expected<std::pair<Content, json::value>, std::string> read_ledger(const core::Vorna& core) {
  auto content = read_desktop_file(desktop_ledger_path(core.data_root));
  if (!content) return std::unexpected(content.error());
  if (!*content) return std::pair{Content(), json::value(nullptr)};
  auto parsed = core::parse_json(**content);
  if (!parsed) return std::unexpected(parsed.error());
  // Later code takes the value with get_object, so valid JSON of another kind, such as a list,
  // must be stopped here.
  if (!parsed->is_object()) return std::unexpected(std::string(msg::kDesktopConfigDamaged));
  return std::pair{std::move(*content), std::move(*parsed)};
}

// Works on a copy, so the caller's object keeps the mode that was read. All other keys of the
// user's configuration are written back.
std::string with_mode(json::object config, std::string_view mode) {
  config["deploymentMode"] = mode;
  return desktop_json(config);
}

// Removes entries with the program's id before adding its own, so repeated runs leave exactly one:
// [A, program, B] becomes [A, B, program]. An `entries` value that is not a list is replaced by a
// new list.
std::string with_program_entry(json::object meta) {
  json::array entries;
  if (const json::array* current = core::as_array(meta.if_contains("entries"))) {
    for (const json::value& entry : *current) {
      if (core::as_string(core::member(entry, "id")) != kDesktopProfileId) entries.push_back(entry);
    }
  }
  entries.push_back(json::object{{"id", kDesktopProfileId}, {"name", kDesktopProfileName}});
  meta["entries"] = std::move(entries);
  meta["appliedId"] = kDesktopProfileId;
  return desktop_json(meta);
}

// The user's files before the program's first change.
json::object first_ledger(const std::array<ReadConfig, 2>& configs, const ReadConfig& meta, const Content& profile) {
  // The parsed objects alone do not tell whether a file existed. The two "Existed" members keep
  // that, so that the undo can delete a file which the program created.
  return json::object{
      {"configs", json::array{configs[0].object, configs[1].object}},
      {"configExisted", json::array{configs[0].content.has_value(), configs[1].content.has_value()}},
      {"meta", meta.object},
      {"metaExisted", meta.content.has_value()},
      {"profile", content_or_null(profile)},
  };
}

// Every return before the commit leaves the disk untouched, so a connection without usable models
// or a file changed outside keeps the previous state whole.
Done write_provider_profile(const core::Vorna& core, const core::Provider& connection, bool running,
                            std::uint16_t port) {
  auto models = build_desktop_models(core, connection, running);
  if (!models) return std::unexpected(models.error());
  if (models->inference_models.empty()) return fail(msg::kDesktopNoModels);

  // With a subscription account behind a running gateway, the profile gets the placeholder token.
  // In the other cases it carries the connection's own bearer token.
  const bool placeholder_key = running && !connection.subscription_account_id.empty();
  const json::object profile{
      {"chatTabEnabled", true},
      {"disableDeploymentModeChooser", true},
      {"inferenceProvider", "gateway"},
      {"inferenceCredentialKind", "static"},
      {"inferenceGatewayAuthScheme", "x-api-key"},
      {"modelDiscoveryEnabled", false},
      {"modelCatalogEnabled", true},
      {"inferenceGatewayBaseUrl", running ? fmt::format("http://127.0.0.1:{}/claude-desktop", port)
                                          : service_base_url(connection.base_url)},
      {"inferenceGatewayApiKey", placeholder_key ? std::string(kClaudePlaceholderToken) : connection.bearer_token},
      {"inferenceModels", models->inference_models},
  };
  // Serialized once, because the same text goes into the profile file and into the ledger. Later
  // checks compare the two character by character, so any difference would count as a change from
  // outside.
  const std::string profile_text = desktop_json(profile);

  const ClaudeDesktopPaths paths = claude_desktop_paths(core);
  auto ledger = read_ledger(core);
  if (!ledger) return std::unexpected(ledger.error());
  auto& [ledger_content, ledger_value] = *ledger;
  const bool has_ledger = ledger_content.has_value();

  std::array<ReadConfig, 2> configs;
  for (std::size_t index = 0; index < configs.size(); ++index) {
    auto config = read_config(paths.configs[index]);
    if (!config) return std::unexpected(config.error());
    // With a ledger, each configuration must still hold the mode written last. Without one,
    // whatever is there is the user's original and is accepted.
    if (has_ledger && deployment_mode(config->object) != core::member_or_null(ledger_value, "writtenMode")) {
      return fail(msg::kDesktopConfigChangedOutside);
    }
    configs[index] = std::move(*config);
  }
  auto meta_content = read_desktop_file(paths.meta);
  if (!meta_content) return std::unexpected(meta_content.error());
  auto profile_content = read_desktop_file(paths.profile);
  if (!profile_content) return std::unexpected(profile_content.error());
  auto meta_object = parse_desktop_config(*meta_content);
  if (!meta_object) return std::unexpected(meta_object.error());
  const ReadConfig meta{std::move(*meta_content), std::move(*meta_object)};

  json::object next;
  if (!has_ledger) {
    next = first_ledger(configs, meta, *profile_content);
  } else {
    // Starting from the old ledger keeps the user's first `configs`. Recording them anew would
    // store the program's own mode as if it were the user's.
    next = ledger_value.get_object();
    const auto written_mode = core::as_string(next.if_contains("writtenMode"));
    // After a provider profile, the profile text and the applied id must both be the program's
    // own, otherwise the user's later choice would be overwritten.
    if (written_mode == std::string_view("3p")) {
      if (*profile_content != text_member(ledger_value, "writtenProfile") ||
          core::as_string(meta.object.if_contains("appliedId")) != kDesktopProfileId) {
        return fail(msg::kDesktopProfileChangedOutside);
      }
    } else if (written_mode == std::string_view("1p")) {
      // The official mode never touched these two: record them as they are now.
      next["meta"] = meta.object;
      next["metaExisted"] = meta.content.has_value();
      next["profile"] = content_or_null(*profile_content);
    }
  }
  // These members describe the latest write and are replaced as a whole. Aliases of models no
  // longer offered disappear with the old map.
  next["writtenMode"] = "3p";
  next["writtenProfile"] = profile_text;
  next["aliases"] = std::move(models->aliases);
  next["local"] = running;

  // Each change carries the content read above, and the commit compares it with the disk again. A
  // rollback walks the list backwards, so the ledger, first here, is put back last.
  std::vector<DesktopChange> changes{
      {desktop_ledger_path(core.data_root), ledger_content, desktop_json(next)},
      {paths.configs[0], configs[0].content, with_mode(configs[0].object, "3p")},
      {paths.configs[1], configs[1].content, with_mode(configs[1].object, "3p")},
      {paths.meta, meta.content, with_program_entry(meta.object)},
      {paths.profile, *profile_content, profile_text},
  };
  return commit_claude_desktop_transaction(core, changes);
}

// An unreadable configuration counts as not official, so the caller reports a change instead of a
// read error.
bool both_official(const ClaudeDesktopPaths& paths) {
  for (const fs::path& path : paths.configs) {
    auto config = read_desktop_config(path);
    if (!config || core::as_string(config->if_contains("deploymentMode")) != std::string_view("1p")) return false;
  }
  return true;
}

Done write_official_mode(const core::Vorna& core) {
  const ClaudeDesktopPaths paths = claude_desktop_paths(core);
  auto ledger = read_ledger(core);
  if (!ledger) return std::unexpected(ledger.error());
  // A ledger in official mode means there is nothing left to write: either both files still say
  // so, or the call fails. After any other mode the user's files are restored first, which also
  // removes the ledger.
  if (ledger->first) {
    if (core::as_string(core::member(ledger->second, "writtenMode")) == std::string_view("1p")) {
      if (both_official(paths)) return {};
      return fail(msg::kDesktopOfficialChanged);
    }
    if (auto restored = restore_claude_desktop(core); !restored) return restored;
  }

  // These reads must follow the restore. Done earlier, they would record the program's provider
  // mode as the user's original.
  std::array<ReadConfig, 2> configs;
  for (std::size_t index = 0; index < configs.size(); ++index) {
    auto config = read_config(paths.configs[index]);
    if (!config) return std::unexpected(config.error());
    configs[index] = std::move(*config);
  }
  auto meta = read_config(paths.meta);
  if (!meta) return std::unexpected(meta.error());
  auto profile = read_desktop_file(paths.profile);
  if (!profile) return std::unexpected(profile.error());

  // Metadata and profile are recorded although this mode does not write them. A later switch to
  // the provider profile records both again as they are then.
  json::object next = first_ledger(configs, *meta, *profile);
  next["writtenMode"] = "1p";
  next["local"] = false;
  next["aliases"] = json::object();
  // No ledger may exist at this point, so its `before` is empty; if one has appeared meanwhile,
  // the commit refuses.
  std::vector<DesktopChange> changes{
      {desktop_ledger_path(core.data_root), std::nullopt, desktop_json(next)},
      {paths.configs[0], configs[0].content, with_mode(configs[0].object, "1p")},
      {paths.configs[1], configs[1].content, with_mode(configs[1].object, "1p")},
  };
  return commit_claude_desktop_transaction(core, changes);
}

}  // namespace

bool claude_desktop_sync_enabled(const core::Vorna& core) {
  return core::is_true(core::member(core.settings.claude_desktop, "syncEnabled"));
}

// With synchronisation off this returns success and restores nothing: files written earlier stay
// as they are. The question whether the route needs a gateway is asked only while none is running.
Done apply_claude_desktop_profile(const core::Vorna& core, bool gateway_running, std::uint16_t gateway_port) {
  if (!claude_desktop_sync_enabled(core)) return {};
  const std::optional<core::Provider> connection = core::find_client_route(core, "claude");
  if (!connection) return write_official_mode(core);
  if (gateway_running || !route_requires_gateway(core, *connection, "claude")) {
    return write_provider_profile(core, *connection, gateway_running, gateway_port);
  }
  return restore_claude_desktop(core);
}

std::expected<json::object, std::string> claude_desktop_status(const core::Vorna& core) {
  const bool enabled = claude_desktop_sync_enabled(core);
  json::object status{{"enabled", enabled}, {"supported", true}, {"active", false}, {"modelCount", 0}};
  auto ledger = read_ledger(core);
  if (!ledger) return std::unexpected(ledger.error());
  const json::value& recorded = ledger->second;
  if (!ledger->first) {
    status["detail"] = enabled ? msg::kDesktopWaiting : "";
  } else {
    const ClaudeDesktopPaths paths = claude_desktop_paths(core);
    if (core::as_string(core::member(recorded, "writtenMode")) == std::string_view("1p")) {
      const bool active = both_official(paths);
      status["active"] = active;
      status["official"] = true;
      status["detail"] = active ? "" : msg::kDesktopOfficialModeChanged;
    } else {
      // Read twice for two uses: parsed for the list of models, and raw below for the exact
      // comparison with the ledger.
      auto profile = read_desktop_config(paths.profile);
      if (!profile) return std::unexpected(profile.error());
      auto profile_content = read_desktop_file(paths.profile);
      if (!profile_content) return std::unexpected(profile_content.error());
      // Active needs all of these: the profile text as written, the program's id applied in the
      // metadata, and both configurations in provider mode. The first that fails settles the
      // answer.
      bool active = *profile_content == text_member(recorded, "writtenProfile");
      if (active) {
        auto meta = read_desktop_config(paths.meta);
        if (!meta) return std::unexpected(meta.error());
        active = core::as_string(meta->if_contains("appliedId")) == kDesktopProfileId;
      }
      if (active) {
        for (const fs::path& path : paths.configs) {
          auto config = read_desktop_config(path);
          // An unreadable configuration makes the state inactive, while an unreadable profile or
          // metadata file ends the call with an error.
          active = active && config && core::as_string(config->if_contains("deploymentMode")) == std::string_view("3p");
        }
      }
      // The count comes from the profile on disk, not from the ledger, so it is also reported when
      // the file was changed outside.
      const json::array* offered = core::as_array(profile->if_contains("inferenceModels"));
      status["active"] = active;
      status["modelCount"] = offered ? offered->size() : 0;
      status["configPath"] = paths.profile.string();
      status["detail"] = active ? "" : msg::kDesktopChangedOutside;
    }
  }
  // Runs last because a stored warning replaces whatever detail was set above.
  if (auto warning = core::as_string(core::member(core.settings.claude_desktop, "syncWarning"))) {
    status["warning"] = *warning;
    status["detail"] = *warning;
  }
  return status;
}

void set_claude_desktop_warning(core::Vorna& core, const Done& outcome) {
  json::value& desktop = core.settings.claude_desktop;
  if (!outcome) {
    // Settings of another JSON kind are replaced by an object so that the warning has a place.
    // Success only erases the key and leaves other kinds alone.
    if (!desktop.is_object()) desktop = json::object();
    desktop.get_object()["syncWarning"] = outcome.error();
  } else if (desktop.is_object()) {
    desktop.get_object().erase("syncWarning");
  }
}

Done refresh_claude_desktop_sync(core::Vorna& core, bool gateway_running, std::uint16_t gateway_port) {
  // The warning is set or cleared before the save, so the saved settings carry the outcome of this
  // very attempt.
  set_claude_desktop_warning(core, apply_claude_desktop_profile(core, gateway_running, gateway_port));
  return core::save_settings(core);
}

}  // namespace qv::clients
