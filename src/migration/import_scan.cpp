#include "migration/import_scan.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "clients/claude_direct.hpp"
#include "clients/jsonc.hpp"
#include "core/client_routes.hpp"
#include "core/import_file.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/settings_verification.hpp"
#include "core/sha256.hpp"
#include "core/vorna.hpp"
#include "migration/cc_switch_store.hpp"
#include "migration/client_readers.hpp"
#include "migration/messages.hpp"
#include "migration/reused_logins.hpp"
#include "migration/tolvan_store.hpp"
#include "platform/environment.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace qv::migration {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using Fail = std::unexpected<std::string>;

struct ScanEntry {
  std::string source;
  fs::path path;
};

struct SourceKind {
  std::string_view id;
  std::string_view name;
};

constexpr std::array<SourceKind, 16> kNamedSources = {{
    {"codex-auth", "ChatGPT / Codex"},
    {"mje-wnnz", "旧版 Qel Vask"},
    {"tolvan", "Tolvan"},
    {"cc-switch", "CC Switch"},
    {"tolvan-accounts", "Tolvan"},
    {"claude", "Claude"},
    {"codex", "ChatGPT / Codex"},
    {"opencode", "OpenCode"},
    {"mimo-code", "MiMo Code"},
    {"pi", "Pi"},
    {"crush", "Crush"},
    {"droid", "Droid"},
    {"codebuddy-code", "CodeBuddy Code"},
    {"workbuddy", "WorkBuddy"},
    {"qwen-code", "Qwen Code"},
    {"gemini-cli", "Gemini CLI"},
}};

// The wired clients in the order their files are scanned; those the program does
// not rewrite itself are passed over.
constexpr std::array<std::string_view, 15> kWiredClientOrder = {
    "opencode",       "gemini-cli", "qwen-code",        "pi",    "mimo-code", "crush",     "qoder",     "droid",
    "codebuddy-code", "workbuddy",  "deepseek-harness", "cline", "vscode",    "kimi-code", "grok-build"};

constexpr std::array<std::string_view, 7> kOwnSources = {"tolvan", "tolvan-accounts", "codex-auth", "cc-switch",
                                                          "claude", "codex",           "mje-wnnz"};

std::string display_name(std::string_view source) {
  for (const SourceKind& kind : kNamedSources) {
    if (kind.id == source) return std::string(kind.name);
  }
  return msg::kClientConfigName;
}

bool is_known_source(std::string_view source) {
  return source == "auto" || std::ranges::find(kOwnSources, source) != kOwnSources.end() ||
         core::is_automatic_client(source);
}

// Whether anything stands at the path (a link counts, even a dangling one: the
// reader then says why it cannot be read).
bool entry_exists(const fs::path& path) {
  auto info = platform::entry_info(path);
  return info && info->kind != platform::EntryKind::absent;
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool is_absolute_text(std::string_view text) { return text.starts_with('/'); }

std::string lowercase_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// "~" is the home folder and "~/..." lies under it; nothing else expands.
fs::path expand_home(std::string_view text, const fs::path& home) {
  if (text == "~") return home;
  if (text.starts_with("~/")) return home / std::string(text.substr(2));
  return fs::path(std::string(text));
}

struct ScanContext {
  core::Vorna& core;
  const ImportScanInputs& inputs;
  std::optional<fs::path> isolated_root;

  bool inside(const fs::path& path) const { return !isolated_root || core::is_path_within(path, *isolated_root); }
};

std::expected<std::vector<ScanEntry>, std::string> explicit_entries(const ScanContext& scan, const json::value& sources) {
  const json::array* list = sources.if_array();
  if (list == nullptr || list->size() > kExplicitSourceLimit) return Fail(msg::kInvalidImportSources);
  std::vector<ScanEntry> entries;
  for (const json::value& element : *list) {
    const json::value* source = nullptr;
    const json::value* path = nullptr;
    if (const json::object* object = element.if_object()) {
      source = object->if_contains("source");
      path = object->if_contains("path");
    } else if (const json::array* pair = element.if_array(); pair != nullptr && pair->size() == 2) {
      source = &(*pair)[0];
      path = &(*pair)[1];
    }
    if (source == nullptr || path == nullptr || !source->is_string() || !path->is_string() ||
        !is_known_source(source->get_string()) || !is_absolute_text(path->get_string())) {
      return Fail(msg::kInvalidImportSources);
    }
    entries.push_back(ScanEntry{std::string(source->get_string()), fs::path(std::string(path->get_string()))});
  }
  for (const ScanEntry& entry : entries) {
    if (!scan.inside(entry.path)) return Fail(msg::kIsolatedSourceOutside);
  }
  return entries;
}

struct Folders {
  fs::path home;
  fs::path config;
  fs::path cc_switch;
};

// CC Switch's folder: the override its app_paths.json names when that is an
// existing folder, else ~/.cc-switch. The roaming folder of other systems is the
// configuration folder here.
std::expected<fs::path, std::string> cc_switch_folder(const ScanContext& scan, const fs::path& home,
                                                      const fs::path& roaming) {
  const fs::path app_paths = roaming / "com.ccswitch.desktop" / "app_paths.json";
  if (!scan.inside(app_paths)) return Fail(msg::kIsolatedSourceOutside);
  fs::path folder = home / ".cc-switch";
  if (entry_exists(app_paths)) {
    if (auto document = core::read_import_json_file(app_paths)) {
      const std::string override_dir(platform::trim_space(core::json_str(*document, "app_config_dir_override")));
      if (!override_dir.empty()) {
        const fs::path candidate = expand_home(override_dir, home);
        if (candidate.is_absolute() && is_folder(candidate)) folder = candidate;
      }
    }
  }
  if (!scan.inside(folder)) return Fail(msg::kIsolatedSourceOutside);
  return folder;
}

std::expected<Folders, std::string> default_folders(const ScanContext& scan) {
  Folders folders;
  if (scan.isolated_root) {
    folders.home = *scan.isolated_root / "import-sources";
    folders.config = folders.home / ".config";
  } else {
    folders.home = platform::home_dir();
    folders.config = platform::config_dir().value_or(folders.home / ".config");
  }
  auto cc_switch = cc_switch_folder(scan, folders.home, folders.config);
  if (!cc_switch) return Fail(cc_switch.error());
  folders.cc_switch = std::move(*cc_switch);
  return folders;
}

bool listed_path(const std::vector<ScanEntry>& entries, const fs::path& path) {
  return std::ranges::any_of(entries, [&](const ScanEntry& entry) { return entry.path == path; });
}

// The client folders CC Switch's own settings name, each added when its file exists.
std::expected<void, std::string> add_cc_switch_client_folders(const ScanContext& scan, const Folders& folders,
                                                              std::vector<ScanEntry>& entries) {
  const fs::path settings = folders.cc_switch / "settings.json";
  if (!entry_exists(settings)) return {};
  if (!scan.inside(settings)) return Fail(msg::kIsolatedSourceOutside);
  auto document = core::read_import_json_file(settings);
  if (!document) return {};
  struct Rule {
    std::string_view key;
    std::string_view source;
    fs::path (*file)(const fs::path&);
  };
  static constexpr std::array<Rule, 5> kRules = {{
      {"claudeConfigDir", "claude",
       [](const fs::path& dir) {
         return !entry_exists(dir / "settings.json") && entry_exists(dir / "claude.json") ? dir / "claude.json"
                                                                              : dir / "settings.json";
       }},
      {"codexConfigDir", "codex", [](const fs::path& dir) { return dir / "config.toml"; }},
      {"opencodeConfigDir", "opencode",
       [](const fs::path& dir) { return entry_exists(dir / "opencode.jsonc") ? dir / "opencode.jsonc" : dir / "opencode.json"; }},
      {"piConfigDir", "pi", [](const fs::path& dir) { return dir / "models.json"; }},
      {"geminiConfigDir", "gemini-cli", [](const fs::path& dir) { return dir / "settings.json"; }},
  }};
  for (const Rule& rule : kRules) {
    const std::string value(platform::trim_space(core::json_str(*document, rule.key)));
    if (value.empty()) continue;
    const fs::path folder = value.starts_with("~/") ? folders.home / value.substr(2) : fs::path(value);
    if (!folder.is_absolute()) continue;
    const fs::path file = rule.file(folder);
    if (entry_exists(file) && !listed_path(entries, file)) entries.push_back(ScanEntry{std::string(rule.source), file});
  }
  return {};
}

std::expected<std::vector<ScanEntry>, std::string> default_entries(const ScanContext& scan) {
  auto folders = default_folders(scan);
  if (!folders) return Fail(folders.error());
  core::Vorna& core = scan.core;
  std::vector<ScanEntry> entries;
  const fs::path cc_db = folders->cc_switch / "cc-switch.db";
  const fs::path cc_config = folders->cc_switch / "config.json";
  entries.push_back({"mje-wnnz", core.data_root / "settings-before-native-migration.json"});
  entries.push_back({"tolvan", folders->config / "tolvan" / "providers.json"});
  entries.push_back({"cc-switch", !entry_exists(cc_db) && entry_exists(cc_config) ? cc_config : cc_db});
  entries.push_back({"tolvan-accounts", folders->config / "tolvan" / "logins.json"});
  auto claude = clients::read_claude_path_ledger(core);
  if (!claude) return Fail(claude.error());
  entries.push_back({"claude", *claude});
  const fs::path codex_config = core::codex_config_path(core);
  entries.push_back({"codex", codex_config});

  for (std::string_view client : kWiredClientOrder) {
    if (!core::is_automatic_client(client)) continue;
    auto paths = clients::resolve_client_config_paths(core, client, scan.inputs.env);
    if (!paths) return Fail(paths.error());
    for (const fs::path& path : *paths) {
      const std::string extension = path.extension().string();
      if (extension != ".json" && extension != ".jsonc") continue;
      if ((client == "pi" || client == "codebuddy-code") && path.filename() == "settings.json") continue;
      entries.push_back({std::string(client), path});
    }
  }

  const fs::path home_tolvan = folders->home / ".config" / "tolvan";
  if (home_tolvan.lexically_normal() != (folders->config / "tolvan").lexically_normal()) {
    if (entry_exists(home_tolvan / "providers.json")) entries.push_back({"tolvan", home_tolvan / "providers.json"});
    if (entry_exists(home_tolvan / "logins.json")) entries.push_back({"tolvan-accounts", home_tolvan / "logins.json"});
  }
  if (auto added = add_cc_switch_client_folders(scan, *folders, entries); !added) return Fail(added.error());

  const fs::path auth = codex_config.parent_path() / "auth.json";
  if (!scan.inside(auth)) return Fail(msg::kIsolatedAccountFileOutside);
  if (entry_exists(auth)) {
    auto login = core::read_import_json_file(auth);
    if (login && core::as_object(core::member(*login, "tokens")) != nullptr) {
      entries.insert(entries.begin(), ScanEntry{"codex-auth", auth});
    }
  }
  return entries;
}

bool has_object(const json::value& value, std::string_view key) {
  return core::as_object(core::member(value, key)) != nullptr;
}
bool has_array(const json::value& value, std::string_view key) {
  return core::as_array(core::member(value, key)) != nullptr;
}

bool some_element(const json::array& list, std::string_view string_key) {
  return std::ranges::any_of(list, [&](const json::value& element) {
    const json::value* found = core::member(element, string_key);
    return found != nullptr && found->is_string();
  });
}

std::expected<json::value, std::string> read_jsonc_file(const fs::path& path) {
  auto raw = platform::read_regular(path, core::kImportFileCap);
  if (!raw) {
    if (raw.error().kind == platform::ReadError::Kind::os) return Fail(core::msg::kImportFileUnreadable);
    return Fail(core::msg::kImportFileNotRegular);
  }
  if (!*raw) return Fail(core::msg::kImportFileUnreadable);
  return clients::parse_jsonc_value(**raw);
}

// The kind of a file the user picked, by its extension and then by its shape.
std::expected<std::string, std::string> recognise_source(const fs::path& path) {
  const std::string extension = lowercase_extension(path);
  if (extension == "db" || extension == "sqlite" || extension == "sqlite3") return "cc-switch";
  if (extension == "toml") return "codex";
  auto read = extension == "jsonc" ? read_jsonc_file(path) : core::read_import_json_file(path);
  if (!read) return Fail(read.error());
  const json::value& value = *read;
  if (const json::array* list = value.if_array(); list != nullptr && some_element(*list, "agent")) {
    return "tolvan-accounts";
  }
  if (has_object(value, "tokens")) return "codex-auth";
  if (has_array(value, "providers")) return "tolvan";
  if (has_array(value, "connections")) return "mje-wnnz";
  if (core::as_array(core::at_path(value, {"providers", "connections"})) != nullptr) return "mje-wnnz";
  if (const json::object* object = value.if_object()) {
    for (const auto& member : *object) {
      if (has_object(member.value(), "providers")) return "cc-switch";
    }
  }
  if (has_object(value, "provider")) return "opencode";
  if (const json::object* providers = core::as_object(core::member(value, "providers"))) {
    for (const auto& member : *providers) {
      if (has_object(member.value(), "options") || has_object(member.value(), "settings")) return "opencode";
    }
    return "pi";
  }
  if (has_array(value, "customModels")) return "droid";
  if (has_object(value, "modelProviders")) return "qwen-code";
  const json::array* listed = value.if_array();
  if (listed == nullptr) listed = core::as_array(core::member(value, "models"));
  if (listed != nullptr && some_element(*listed, "url")) return "codebuddy-code";
  if (has_object(value, "env")) return "claude";
  return Fail(msg::kFormatUnrecognised);
}

std::expected<std::vector<ImportItem>, std::string> read_store(const ScanContext& scan, const ScanEntry& entry) {
  const std::string_view source = entry.source;
  if (source == "codex-auth") {
    auto login = import_codex_login(entry.path);
    if (!login) return Fail(login.error());
    return std::vector<ImportItem>{std::move(*login)};
  }
  if (source == "mje-wnnz") return read_previous_edition_settings(entry.path);
  if (source == "tolvan") return read_tolvan_providers(entry.path);
  if (source == "tolvan-accounts") return read_tolvan_logins(entry.path);
  if (source == "cc-switch") return read_cc_switch_store(entry.path);
  return read_client_import_entries(entry.path, source, scan.isolated_root);
}

void mark_existing(const ScanContext& scan, std::vector<ImportItem>& items) {
  for (ImportItem& item : items) {
    if (item.status == status::kUnsupported) continue;
    if (item.candidate) {
      const bool saved = std::ranges::any_of(scan.core.settings.connections, [&](const core::Provider& connection) {
        return is_same_import_endpoint(connection, *item.candidate);
      });
      if (saved) {
        item.status = "existing";
        item.reason = msg::kAlreadyInVask;
      }
    } else if (item.registration) {
      const bool reused = std::ranges::any_of(scan.inputs.accounts, [&](const json::value& account) {
        return core::json_str(account, "accountKey") == item.registration->identity &&
               core::json_str(account, "authKind") == item.registration->kind;
      });
      if (reused) {
        item.status = "existing";
        item.reason = msg::kLoginAlreadyReused;
      }
    }
  }
}

struct EndpointGroup {
  core::Provider merged;
  std::vector<std::string> models;
};

constexpr std::array<std::string_view, 4> kClaudeAliases = {"fable", "opus", "sonnet", "haiku"};

void merge_into(EndpointGroup& group, const ImportItem& member) {
  group.models.insert(group.models.end(), member.models.begin(), member.models.end());
  if (group.merged.codex_model.empty()) {
    group.merged.codex_model = member.candidate->codex_model;
    group.merged.codex_context_window = member.candidate->codex_context_window;
  }
  for (std::string_view alias : kClaudeAliases) {
    if (!core::json_str(group.merged.claude_models, alias).empty()) continue;
    const std::string taken = core::json_str(member.candidate->claude_models, alias);
    if (taken.empty()) continue;
    if (!group.merged.claude_models.is_object()) group.merged.claude_models = json::object{};
    group.merged.claude_models.get_object()[alias] = taken;
  }
}

// Items of several stores that name one endpoint become one importable item, the
// first in scan order, carrying what all of them know; the others are duplicates.
void group_and_mark(std::vector<ImportSource>& sources) {
  std::map<std::string, EndpointGroup> groups;
  for (ImportSource& store : sources) {
    for (ImportItem& item : store.items) {
      if (!item.candidate) continue;
      auto [group, first] = groups.try_emplace(import_endpoint_key(*item.candidate));
      if (first) group->second.merged = *item.candidate;
      merge_into(group->second, item);
    }
  }
  std::set<std::string> seen_logins;
  std::set<std::string> seen_endpoints;
  for (ImportSource& store : sources) {
    for (ImportItem& item : store.items) {
      if (item.registration) {
        const std::string key = "account:" + item.registration->kind + ":" + item.registration->identity;
        if (!seen_logins.insert(key).second) item.status = "duplicate";
        continue;
      }
      if (!item.candidate) continue;
      const std::string key = import_endpoint_key(*item.candidate);
      if (!seen_endpoints.insert(key).second) {
        item.status = "duplicate";
        item.reason.clear();
        continue;
      }
      EndpointGroup& group = groups.at(key);
      sort_model_ids(group.models);
      item.candidate = group.merged;
      item.models = group.models;
      json::array models;
      for (const std::string& model : item.models) models.emplace_back(model);
      item.fingerprint =
          json_fingerprint(json::array{json::value(item.fingerprint), core::serialize_provider(*item.candidate), models});
    }
  }
}

json::object item_json(const ImportItem& item) {
  json::object out{{"fingerprint", item.fingerprint}, {"name", item.name},     {"baseUrl", item.base_url},
                   {"adapter", item.adapter},         {"status", item.status}, {"reason", item.reason}};
  if (item.registration) out["accountKind"] = item.registration->kind;
  return out;
}

}  // namespace

std::expected<ImportScan, std::string> scan_import_sources(core::Vorna& core, const json::value& argument,
                                                           const ImportScanInputs& inputs) {
  auto baseline = core::verify_settings_document(core);
  if (!baseline) return Fail(baseline.error());
  ScanContext scan{core, inputs, core.isolated ? std::optional<fs::path>(core.data_root) : std::nullopt};

  const json::value* sources = core::member(argument, "sources");
  auto entries = sources != nullptr ? explicit_entries(scan, *sources) : default_entries(scan);
  if (!entries) return Fail(entries.error());

  ImportScan result;
  result.target_digest = core::sha256_hex(*baseline);
  for (ScanEntry& entry : *entries) {
    if (!scan.inside(entry.path)) return Fail(msg::kIsolatedSourceOutside);
    if (entry.source == "auto") {
      auto kind = recognise_source(entry.path);
      if (!kind) return Fail(kind.error());
      entry.source = std::move(*kind);
    }
    ImportSource store{entry.source, display_name(entry.source), entry.path.string(), entry_exists(entry.path), {}, {}};
    if (store.found) {
      if (entry.source == "tolvan" && scan.isolated_root) {
        const fs::path beside = entry.path.parent_path() / "settings.json";
        if (entry_exists(beside) && !scan.inside(beside)) return Fail(msg::kIsolatedSourceOutside);
      }
      auto items = read_store(scan, entry);
      if (items) {
        store.items = std::move(*items);
      } else {
        store.error = items.error();
      }
      mark_existing(scan, store.items);
    }
    result.sources.push_back(std::move(store));
  }
  group_and_mark(result.sources);
  return result;
}

json::object preview_json(const ImportScan& scan) {
  json::array sources;
  for (const ImportSource& store : scan.sources) {
    json::array items;
    for (const ImportItem& item : store.items) items.push_back(item_json(item));
    sources.push_back(json::object{{"source", store.source}, {"name", store.name},   {"path", store.path},
                                   {"found", store.found},   {"error", store.error}, {"items", std::move(items)}});
  }
  return json::object{{"targetDigest", scan.target_digest}, {"sources", std::move(sources)}};
}

}  // namespace qv::migration
