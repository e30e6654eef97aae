/*
 * Works out which configuration files a coding client uses, from its id, a snapshot of environment
 * variables and folders, and what is on disk. Control enters at resolve_client_config_paths, which
 * fixes the home folder and then applies the rule for that client; check_evidence_paths calls it
 * and appends further places to look. Many rules share env_dir_or_home_default, while some
 * clients' variables are read in ways of their own. In an isolated run home lies under the data
 * folder and the folder variables are ignored. Nothing is created or written, and a returned path
 * need not exist.
 */
#include "clients/client_locations.hpp"

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <system_error>

#include "clients/jsonc.hpp"
#include "clients/messages.hpp"
#include "core/guarded_file.hpp"
#include "core/json_access.hpp"
#include "core/utf8.hpp"
#include "core/vorna.hpp"
#include "platform/environment.hpp"
#include "platform/text.hpp"

namespace qv::clients {

namespace json = boost::json;

namespace {

// Every variable that locating or detecting a client may read.
constexpr std::array kClientVariables = {
    "KIMI_CODE_HOME",
    "KIMI_SHARE_DIR",
    "GROK_HOME",
    "DSH_HOME",
    "CLINE_DIR",
    "CLINE_DATA_DIR",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "OPENCODE_CONFIG_DIR",
    "QWEN_HOME",
    "PI_CODING_AGENT_DIR",
    "MIMOCODE_HOME",
    "QODER_CONFIG_DIR",
    "FACTORY_HOME_OVERRIDE",
    "CODEBUDDY_CONFIG_DIR",
    "WORKBUDDY_CONFIG_DIR",
    "CRUSH_GLOBAL_CONFIG",
    "CRUSH_GLOBAL_DATA",
    "PATH",
    "NPM_CONFIG_PREFIX",
    "npm_config_prefix",
    "VOLTA_HOME",
    "MCODE_INSTALL_DIR",
    "PNPM_HOME",
    "BUN_INSTALL",
    "NVM_DIR",
    "QEL_CLIENT_INSTALLATIONS_TEST_HOME",
};

using PathList = std::vector<fs::path>;

// The error_code overload makes a path that cannot be examined count as missing instead of
// throwing; is_folder and is_plain_file work the same way.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// All entries of a folder sorted by name, then the first `limit`: the choice must
// not depend on the order the file system happens to list them in. A folder that
// cannot be read counts as empty.
PathList first_sorted_entries(const fs::path& folder, std::size_t limit) {
  PathList entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An error part way ends the loop and keeps the entries read so far. increment(ec) reports it
  // through `ec`, where ++ would throw.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  if (entries.size() > limit) entries.resize(limit);
  return entries;
}

bool contains_path(const PathList& list, const fs::path& path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

// Compares paths as written, without asking the disk, so two spellings of one file both stay in
// the list.
void append_unique(PathList& list, fs::path path) {
  if (!contains_path(list, path)) list.push_back(std::move(path));
}

// Passes core.isolated along, so an isolated run gets the default folder whatever the variable
// says.
fs::path folder_rule(const core::Vorna& core, const ClientEnvironment& env, std::string_view variable,
                     const fs::path& default_folder) {
  return env_dir_or_home_default(core.isolated, env, variable, default_folder);
}

// The JSON-with-comments flavour when it exists, else the plain JSON name.
fs::path jsonc_or_json(const fs::path& folder, std::string_view stem) {
  fs::path jsonc = folder / (std::string(stem) + ".jsonc");
  return path_exists(jsonc) ? jsonc : folder / (std::string(stem) + ".json");
}

// The code home wins whenever it is a folder; the share folder counts only when the code home is
// missing. With neither on disk the answer is the code home, so the caller still gets one definite
// path.
fs::path kimi_folder(const core::Vorna& core, const ClientEnvironment& env, const fs::path& home) {
  fs::path code_home = folder_rule(core, env, "KIMI_CODE_HOME", home / ".kimi-code");
  fs::path share_dir = folder_rule(core, env, "KIMI_SHARE_DIR", home / ".kimi");
  if (is_folder(code_home)) return code_home;
  if (is_folder(share_dir)) return share_dir;
  return code_home;
}

std::expected<PathList, std::string> harness_paths(const core::Vorna& core, const ClientEnvironment& env,
                                                   const fs::path& home) {
  fs::path folder = folder_rule(core, env, "DSH_HOME", home / ".dsh");
  PathList patches;
  // Stray files among the profiles need no test of their own: a patch path below a plain file is
  // not a regular file and drops out.
  for (const fs::path& entry : first_sorted_entries(folder / "profiles", kProfileEntryLimit)) {
    fs::path patch = entry / "cordis.patch.yml";
    if (is_plain_file(patch)) patches.push_back(std::move(patch));
  }
  if (patches.empty()) {
    // An older Harness keeps everything in config.yaml, which the profile edits
    // would silently bypass.
    if (path_exists(folder / "config.yaml")) return std::unexpected(std::string(msg::kHarnessNeedsUpdate));
    // With no patch file and no old configuration, the desktop profile's path is returned although
    // nothing exists there yet.
    patches.push_back(folder / "profiles" / "desktop" / "cordis.patch.yml");
  }
  std::sort(patches.begin(), patches.end());
  // Appended after the sort, so the credentials file is the last entry whatever the profiles are
  // called.
  patches.push_back(folder / ".credentials.yaml");
  return patches;
}

// A recorded install location counts only if it has a `data` folder, the mark of a portable setup;
// otherwise the usual configuration folder is used. The location comes from the program's
// settings, not from the environment, so an isolated run has to check it separately.
std::expected<fs::path, std::string> vscode_user_folder(const core::Vorna& core, const ClientEnvironment& env,
                                                        const fs::path& home) {
  const json::value* locations = core.settings.kept.if_contains("clientInstallationLocations");
  std::optional<std::string_view> location = core::as_string(core::member(locations, "vscode"));
  if (location) {
    fs::path portable_data = fs::path(*location) / "data";
    if (is_folder(portable_data)) {
      if (!core.isolated) return portable_data / "user-data" / "User";
      std::error_code ec;
      // Resolves symbolic links before the containment test. With data root /r and /r/code/data
      // linking to /opt/d, the canonical path is /opt/d and the location is refused. The resolved
      // path is also the one returned, so the folder tested is the folder used.
      fs::path canonical_data = fs::canonical(portable_data, ec);
      if (ec) return std::unexpected(std::string(msg::kPortableOutsideIsolation));
      fs::path canonical_root = fs::canonical(core.data_root, ec);
      if (ec || !core::path_is_within(canonical_root, canonical_data)) {
        return std::unexpected(std::string(msg::kPortableOutsideIsolation));
      }
      return canonical_data / "user-data" / "User";
    }
  }
  return folder_rule(core, env, "XDG_CONFIG_HOME", home / ".config") / "Code" / "User";
}

// A set flag means the profile shares the default profile's file, so vscode_paths adds no separate
// path for it.
bool default_flag(const json::value& profile, std::string_view flag) {
  return core::is_true(core::at_path(profile, {"useDefaultFlags", flag}));
}

std::expected<PathList, std::string> vscode_paths(const core::Vorna& core, const ClientEnvironment& env,
                                                  const fs::path& home) {
  auto user = vscode_user_folder(core, env, home);
  if (!user) return std::unexpected(user.error());
  // The first entry must stay directly inside the user folder: check_evidence_paths takes the
  // parent of front() to find the profiles.
  PathList paths{*user / "chatLanguageModels.json", *user / "settings.json"};

  auto storage = core::read_regular_file(*user / "globalStorage" / "storage.json", core::kGuardedTargetCap);
  if (!storage) return std::unexpected(storage.error());
  // No index file means no extra profiles, which is a normal result; a file that fails to read or
  // parse is an error, since profiles could be missed.
  if (!storage->has_value()) return paths;
  auto index = parse_jsonc_value(**storage);
  if (!index) return std::unexpected(index.error());

  const json::array* profiles = core::as_array(core::member(*index, "userDataProfiles"));
  if (profiles == nullptr) return paths;
  const fs::path profiles_folder = *user / "profiles";
  std::size_t examined = 0;
  for (const json::value& profile : *profiles) {
    // Counts rows looked at, including skipped ones. With a limit of 3, indexes 0, 1 and 2 are
    // handled and index 3 ends the loop.
    if (examined++ == kProfileEntryLimit) break;
    const json::value* location = core::member(profile, "location");
    std::optional<std::string_view> text = core::as_string(location);
    // The location is either a plain string or an object that holds the path in `fsPath`.
    if (!text) text = core::as_string(core::member(location, "fsPath"));
    if (!text || text->empty()) continue;
    // A relative location is a name below the profiles folder: "abc" becomes <user>/profiles/abc.
    fs::path folder = is_absolute_text(*text) ? fs::path(*text) : profiles_folder / *text;
    // Only folders directly inside the profiles folder: an index entry must not
    // send edits anywhere else on the disk.
    if (folder.parent_path() != profiles_folder || !is_folder(folder)) continue;
    if (!default_flag(profile, "languageModels")) paths.push_back(folder / "chatLanguageModels.json");
    if (!default_flag(profile, "settings")) paths.push_back(folder / "settings.json");
  }
  return paths;
}

fs::path opencode_folder(const core::Vorna& core, const ClientEnvironment& env, const fs::path& home) {
  if (core.isolated) return home / ".config" / "opencode";
  // This client reads its variables as they are, without "~" or an absolute test.
  if (const std::string* dir = env.get("OPENCODE_CONFIG_DIR")) return fs::path(*dir);
  // This variable names the parent folder, whereas OPENCODE_CONFIG_DIR names the folder itself:
  // XDG_CONFIG_HOME=/x gives /x/opencode.
  const std::string* config_home = env.get("XDG_CONFIG_HOME");
  return (config_home ? fs::path(*config_home) : home / ".config") / "opencode";
}

// Expands "~", resolves a relative value and then normalises. With home /h, "~/a//b/../c" is built
// up as /h/a/b/../c and comes out as /h/a/c.
fs::path qwen_home(const core::Vorna& core, const ClientEnvironment& env, const fs::path& home) {
  const fs::path fallback = home / ".qwen";
  if (core.isolated) return fallback;
  const std::string* raw = env.get("QWEN_HOME");
  if (raw == nullptr || raw->empty()) return fallback;
  // Bytes that are not UTF-8 are replaced here and the value is still used, while workbuddy_folder
  // refuses such a value.
  std::string text = core::replace_invalid_utf8(*raw);
  fs::path chosen;
  if (text == "~") {
    chosen = home;
  } else if (text.starts_with("~/")) {
    chosen = home;
    std::string_view rest = std::string_view(text).substr(2);
    while (!rest.empty()) {
      std::size_t slash = rest.find('/');
      std::string_view piece = rest.substr(0, slash);
      // Pieces are appended one by one without the empty ones, because appending an absolute path
      // replaces the left side: for "~//etc", home / "/etc" would be /etc, but this gives
      // <home>/etc.
      if (!piece.empty()) chosen /= piece;
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
  } else {
    chosen = text;
  }
  // A relative value starts from the current folder, or from home when the current folder could
  // not be read.
  if (!is_absolute_text(chosen.native())) chosen = env.current_dir.value_or(home) / chosen;
  return normalize_lexically(chosen);
}

// The two variables lead to different subfolders: MIMOCODE_HOME=/m gives /m/config,
// XDG_CONFIG_HOME=/x gives /x/mimocode. A MIMOCODE_HOME that is set but relative leads to
// ~/.mimocode/config, not to the XDG folder.
fs::path mimo_folder(const core::Vorna& core, const ClientEnvironment& env, const fs::path& home) {
  if (!core.isolated && env.get("MIMOCODE_HOME") != nullptr) {
    return folder_rule(core, env, "MIMOCODE_HOME", home / ".mimocode") / "config";
  }
  return folder_rule(core, env, "XDG_CONFIG_HOME", home / ".config") / "mimocode";
}

std::expected<fs::path, std::string> workbuddy_folder(const core::Vorna& core, const ClientEnvironment& env,
                                                      const fs::path& home) {
  const fs::path fallback = home / ".workbuddy";
  if (core.isolated) return fallback;
  // The first variable with a non-blank value decides. If that value cannot be used, the error is
  // returned and the next variable is not tried, so edits do not land in a folder other than the
  // chosen one.
  for (const char* variable : {"WORKBUDDY_CONFIG_DIR", "CODEBUDDY_CONFIG_DIR"}) {
    const std::string* raw = env.get(variable);
    if (raw == nullptr) continue;
    if (!core::is_valid_utf8(*raw)) return std::unexpected(std::string(msg::kWorkBuddyPathNotText));
    std::string_view trimmed = platform::trim_space(*raw);
    if (trimmed.empty()) continue;
    fs::path chosen(trimmed);
    if (!is_absolute_text(trimmed)) {
      if (!env.current_dir || !is_absolute_text(env.current_dir->native())) {
        return std::unexpected(std::string(msg::kWorkBuddyRelativeUnresolved));
      }
      chosen = *env.current_dir / chosen;
    }
    chosen = normalize_lexically(chosen);
    if (!is_absolute_text(chosen.native())) return std::unexpected(std::string(msg::kWorkBuddyPathUnresolved));
    return chosen;
  }
  return fallback;
}

// Each general folder is the default for the specific one. XDG_CONFIG_HOME=/x gives
// /x/crush/crush.json, but CRUSH_GLOBAL_CONFIG=/c gives /c/crush.json, with no extra folder
// between.
PathList crush_paths(const core::Vorna& core, const ClientEnvironment& env, const fs::path& home) {
  fs::path config_home = folder_rule(core, env, "XDG_CONFIG_HOME", home / ".config");
  fs::path config = folder_rule(core, env, "CRUSH_GLOBAL_CONFIG", config_home / "crush");
  fs::path data_home = folder_rule(core, env, "XDG_DATA_HOME", home / ".local" / "share");
  fs::path data = folder_rule(core, env, "CRUSH_GLOBAL_DATA", data_home / "crush");
  return {config / "crush.json", data / "crush.json"};
}

// CLINE_DIR moves only the default of the data folder: /a gives /a/data/globalState.json, unless
// CLINE_DATA_DIR holds an absolute path, which then replaces /a/data as a whole.
PathList cline_paths(const core::Vorna& core, const ClientEnvironment& env, const fs::path& home) {
  fs::path cline = folder_rule(core, env, "CLINE_DIR", home / ".cline");
  fs::path data = folder_rule(core, env, "CLINE_DATA_DIR", cline / "data");
  return {data / "settings" / "providers.json", data / "settings" / "models.json", data / "globalState.json",
          data / "secrets.json"};
}

}  // namespace

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Follows symbolic links, as is_folder does, so a link to a regular file counts.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}


ClientEnvironment ClientEnvironment::from_process() {
  ClientEnvironment env;
  // Only names in kClientVariables are captured. A new rule must add its variable there, or get()
  // returns null for it even when it is set.
  for (const char* name : kClientVariables) {
    if (std::optional<std::string> value = platform::env_var(name)) env.variables.emplace(name, std::move(*value));
  }
  env.home = platform::home_dir();
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  // The current folder can be unreadable, for instance after being deleted; current_dir then stays
  // empty and the relative-path rules handle that case.
  if (!ec) env.current_dir = std::move(current);
  return env;
}

// The pointer refers to the stored string, so it must not outlive this environment or a change to
// its variables.
const std::string* ClientEnvironment::get(std::string_view name) const {
  auto it = variables.find(name);
  return it == variables.end() ? nullptr : &it->second;
}

bool is_absolute_text(std::string_view path) { return path.starts_with('/'); }

// Works on the text alone, so links are not followed. /a/./b/../c gives /a/c, /../x gives /x
// because nothing lies above the root, and a/../../b gives ../b.
fs::path normalize_lexically(const fs::path& path) {
  fs::path out = path.root_path();
  std::vector<fs::path> parts;
  for (const fs::path& part : path.relative_path()) {
    // A trailing slash shows up as an empty last element, which would otherwise put the slash
    // back.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (out.empty()) {
        parts.push_back(part);  // a relative path keeps what it cannot resolve
      }
      continue;
    }
    parts.push_back(part);
  }
  for (const fs::path& part : parts) out /= part;
  return out;
}

// With home /h, "~/k" becomes /h/k and "~" becomes /h. A relative value such as "k" or "~user/k"
// is not an error: it gives the default folder.
fs::path env_dir_or_home_default(bool isolated, const ClientEnvironment& env, std::string_view variable,
                                 const fs::path& default_folder) {
  if (isolated) return default_folder;
  const std::string* value = env.get(variable);
  if (value == nullptr) return default_folder;
  std::string expanded = *value;
  if (expanded == "~" || expanded.starts_with("~/")) {
    // Without a home folder "~/x" would read as the absolute "/x".
    if (env.home.empty()) return default_folder;
    expanded = env.home.native() + expanded.substr(1);
  }
  return is_absolute_text(expanded) ? fs::path(expanded) : default_folder;
}

fs::path client_home_dir(const core::Vorna& core, const ClientEnvironment& env) {
  return core.isolated ? core.data_root / "client-home" : env.home;
}

// Ids are compared exactly, and an unknown one gives an empty list, not an error. Errors come only
// from the clients whose rule can fail: deepseek-harness, vscode and workbuddy.
std::expected<std::vector<fs::path>, std::string> resolve_client_config_paths(const core::Vorna& core,
                                                                              std::string_view client_id,
                                                                              const ClientEnvironment& env) {
  const fs::path home = client_home_dir(core, env);
  if (client_id == "kimi-code") return PathList{kimi_folder(core, env, home) / "config.toml"};
  if (client_id == "grok-build") return PathList{folder_rule(core, env, "GROK_HOME", home / ".grok") / "config.toml"};
  if (client_id == "deepseek-harness") return harness_paths(core, env, home);
  if (client_id == "cline") return cline_paths(core, env, home);
  if (client_id == "vscode") return vscode_paths(core, env, home);
  if (client_id == "opencode") return PathList{jsonc_or_json(opencode_folder(core, env, home), "opencode")};
  if (client_id == "gemini-cli") return PathList{home / ".gemini" / "settings.json", home / ".gemini" / ".env"};
  if (client_id == "qwen-code") return PathList{qwen_home(core, env, home) / "settings.json"};
  if (client_id == "pi") {
    fs::path folder = folder_rule(core, env, "PI_CODING_AGENT_DIR", home / ".pi" / "agent");
    return PathList{folder / "models.json", folder / "settings.json"};
  }
  if (client_id == "mimo-code") return PathList{jsonc_or_json(mimo_folder(core, env, home), "mimocode")};
  if (client_id == "qoder")
    return PathList{folder_rule(core, env, "QODER_CONFIG_DIR", home / ".qoder") / "settings.json"};
  if (client_id == "droid") {
    // The default is home itself because ".factory" is appended either way:
    // FACTORY_HOME_OVERRIDE=/f gives /f/.factory/settings.json.
    return PathList{folder_rule(core, env, "FACTORY_HOME_OVERRIDE", home) / ".factory" / "settings.json"};
  }
  if (client_id == "codebuddy-code") {
    fs::path folder = folder_rule(core, env, "CODEBUDDY_CONFIG_DIR", home / ".codebuddy");
    return PathList{folder / "models.json", folder / "settings.json"};
  }
  if (client_id == "workbuddy") {
    auto folder = workbuddy_folder(core, env, home);
    if (!folder) return std::unexpected(folder.error());
    return PathList{*folder / "models.json", *folder / "settings.json"};
  }
  if (client_id == "crush") return crush_paths(core, env, home);
  return PathList{};
}

// Returns the resolved paths first and unchanged, then extra ones, so the result can name files
// that resolve_client_config_paths would not.
std::expected<std::vector<fs::path>, std::string> check_evidence_paths(const core::Vorna& core,
                                                                       std::string_view client_id,
                                                                       const ClientEnvironment& env) {
  auto paths = resolve_client_config_paths(core, client_id, env);
  if (!paths) return paths;
  if (client_id == "vscode" && !paths->empty()) {
    fs::path profiles = paths->front().parent_path() / "profiles";
    // Takes profile folders from the disk instead of the index, so it also finds folders the index
    // omits and files of profiles flagged to use the defaults.
    for (const fs::path& entry : first_sorted_entries(profiles, kProfileEntryLimit)) {
      if (!is_folder(entry)) continue;
      append_unique(*paths, entry / "chatLanguageModels.json");
      append_unique(*paths, entry / "settings.json");
    }
  }
  if (!core.isolated) {
    const fs::path home = client_home_dir(core, env);
    // The default file is added even when QWEN_HOME points elsewhere; when both are the same path,
    // append_unique keeps one.
    if (client_id == "qwen-code") append_unique(*paths, home / ".qwen" / "settings.json");
    if (client_id == "workbuddy") {
      // Applies the ordinary folder rule, which knows nothing of CODEBUDDY_CONFIG_DIR. With only
      // that variable set, to /c, the list holds the two files in /c and then
      // ~/.workbuddy/models.json. Isolation is already ruled out here, hence the false.
      append_unique(*paths,
                    env_dir_or_home_default(false, env, "WORKBUDDY_CONFIG_DIR", home / ".workbuddy") / "models.json");
    }
  }
  return paths;
}

}  // namespace qv::clients
