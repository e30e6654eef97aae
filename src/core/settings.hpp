#pragma once

// settings.json: every user choice of the application. Keys the record names are
// read into typed fields; every other key, at top level and inside each
// connection, is kept as it was read and written back unchanged, so that
// subsystems can own keys of their own without this record knowing them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::core {

struct Vorna;

// One saved model connection.
struct Provider {
  std::string id;
  std::string codex_provider_id;
  std::string display_name;
  std::string provider_preset;
  std::string base_url;
  std::string bearer_token;
  std::string subscription_account_id;
  std::string account_label;
  std::string adapter;
  std::string codex_api_format;
  std::string codex_model;
  std::uint64_t codex_context_window = 0;
  boost::json::value claude_models;  // null by default
  boost::json::object kept;

  // Runtime flags, never read from or written to settings.json.
  bool official = false;  // the client's own official service; its credentials pass through
  bool oauth = false;     // the ChatGPT backend's Codex endpoints with an OAuth token
  bool from_client_config = false;   // built from the client's own configuration files
  bool uses_official_login = false;  // the client's own ChatGPT sign-in supplies the token
};

struct Settings {
  std::string theme;
  std::optional<std::string> language;
  std::vector<Provider> connections;
  boost::json::value selected;
  double trace_warning_gb = 1.0;
  bool trace_auto_cleanup = true;
  boost::json::value trace_appearance;
  boost::json::value claude_models;
  boost::json::value client_enabled;
  std::string trace_root;
  std::string log_root;
  std::string claude_config_dir;
  boost::json::value codex_enhancements;
  boost::json::value codex_models;
  boost::json::value claude_desktop;
  bool startup_enabled = false;
  bool automatic_updates = true;
  boost::json::object kept;  // every other top-level key
};

enum class SettingsField {
  theme,
  language,
  connections,
  selected,
  trace_warning_gb,
  trace_auto_cleanup,
  trace_appearance,
  claude_models,
  client_enabled,
  trace_root,
  log_root,
  claude_config_dir,
  codex_enhancements,
  codex_models,
  claude_desktop,
  startup_enabled,
  automatic_updates,
  kept,
};

Settings default_settings();
// The field a settings.json key is read into ("traceWarningGb" is an alias of traceWarningGB).
SettingsField settings_field_index(std::string_view key);

std::expected<Settings, std::string> deserialize_settings(const boost::json::value& document);
std::expected<Provider, std::string> deserialize_provider(const boost::json::value& value);

boost::json::object serialize_provider(const Provider& provider);
boost::json::array serialize_connections(const std::vector<Provider>& connections);
boost::json::object serialize_settings(const Settings& settings);
// The whole settings.json text, legacy mirror included, pretty and with sorted keys.
std::expected<std::string, std::string> render_settings_document(const Settings& settings);

// Refuses while the core holds a settings-load error or the file on disk is no
// longer what was last read or written.
std::expected<void, std::string> ensure_settings_unchanged(Vorna& core);
std::expected<void, std::string> save_settings(Vorna& core);

bool trace_usage_only(const Settings& settings);
double trace_detail_limit_gb(const Settings& settings);

}  // namespace qv::core
