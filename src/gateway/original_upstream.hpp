#pragma once

// Where each taken-over client went before the gateway took it over, and with
// which credential: read from the clients' own files with the program's own edits
// undone, so that the pass-through reaches the service the user set up and never
// the gateway itself. Every key carries its entry or the one text that explains
// why that client cannot be passed through.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gateway/gateway_connection.hpp"

namespace qv::gateway {

namespace fs = std::filesystem;

struct OriginalUpstream {
  std::string base;  // as configured, every trailing "/" removed
  std::string credential;
  bool use_api_key_header = false;
  bool client_configured = false;
  bool strip_v1 = false;
  bool strip_backend_api = false;
  bool strip_codex_backend = false;
};

// Table entries are kept in the context as JSON: an object for an entry, a string
// for a refusal.
boost::json::value original_upstream_to_json(const OriginalUpstream& entry);
// nullopt for anything that is not an entry object.
std::optional<OriginalUpstream> original_upstream_from_json(const boost::json::value& value);

std::expected<OriginalUpstream, std::string> make_original_upstream(std::string_view base, std::string_view credential,
                                                                    bool use_api_key_header, bool client_configured);

// tokens.access_token, else OPENAI_API_KEY, else "".
std::string codex_auth_credential(const boost::json::value& auth);

std::expected<OriginalUpstream, std::string> route_original_upstream(const GatewayConnection& connection);

// Adds an entry for every route the table does not hold yet; existing keys stay.
void original_upstreams_for_routes(boost::json::object& table,
                                   const std::map<std::string, GatewayConnection>& routes);

// The running gateway's record of what it changed in Codex's configuration.
struct ManagedCodexFields {
  std::string before;
  std::string managed;
  bool official = false;
};

// What the table is computed from. The undo steps belong to the client wiring;
// while they are not supplied the documents are taken as they are.
struct OriginalUpstreamSources {
  fs::path data_folder;
  fs::path codex_home;
  fs::path claude_home;
  bool unify_session_history = false;
  bool codex_connection_selected = false;
  std::optional<ManagedCodexFields> running_codex_takeover;
  std::map<std::string, GatewayConnection> client_routes;

  // (document text, before, managed, official) -> the document with the managed
  // fields put back, or a refusal.
  std::function<std::expected<std::string, std::string>(std::string_view, std::string_view, std::string_view, bool)>
      check_managed_codex_fields;
  // The whole Claude Code settings document; default: settings.json in claude_home.
  std::function<std::expected<boost::json::value, std::string>()> read_claude_env;
  // (settings text, before text, managed text) -> the settings with the direct-mode
  // edits undone, or a refusal.
  std::function<std::expected<boost::json::value, std::string>(std::string_view, std::string_view, std::string_view)>
      check_claude_env_fields;
  // Environment lookup for env_key; default: the process environment.
  std::function<std::optional<std::string>(std::string_view)> environment;

  std::string openai_api_base = "https://api.openai.com/v1";
  std::string chatgpt_codex_base = "https://chatgpt.com/backend-api/codex";
  std::string chatgpt_account_base = "https://chatgpt.com/backend-api";
  std::string anthropic_api_base = "https://api.anthropic.com";
};

// Codex's config.toml as it was before the program's edits, as JSON.
std::expected<boost::json::object, std::string> load_original_codex_config(const OriginalUpstreamSources& sources);
// auth.json of the Codex home; null when absent.
std::expected<boost::json::value, std::string> read_codex_auth(const OriginalUpstreamSources& sources);

// Keys "@account", "codex", "claude" and one per client route. Never fails as a whole.
boost::json::object collect_original_upstreams(const OriginalUpstreamSources& sources);

}  // namespace qv::gateway
