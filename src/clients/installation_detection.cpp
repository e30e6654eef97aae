/*
 * Finds which coding clients are installed by looking for their programs on disk, without starting
 * any of them. An InstallationContext holds the folders to search: one builder fills it from a
 * home folder alone, one adds the Linux system folders, environment variables and desktop entries,
 * and one covers a single picked folder. The probes then test names from a fixed table against
 * those folders, and a second group of checks decides whether the version found can have its
 * models managed. A location stored for a client replaces the search for that client. In isolated
 * mode the real machine is not scanned, and folders outside the data root are refused.
 */
#include "clients/installation_detection.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "clients/client_catalog.hpp"
#include "clients/messages.hpp"
#include "core/client_routes.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/vorna.hpp"
#include "platform/text.hpp"

namespace qv::clients {

namespace json = boost::json;

namespace {

using PathList = std::vector<fs::path>;
using Names = std::vector<std::string>;

// `commands` are file names tried in command folders and also inside application folders; `apps`
// are tried as an executable, as a ".app" bundle and as a subfolder. With `apps` empty the
// application probe finds nothing, because command names are tried there only beneath an
// application's own folder.
struct DetectionEntry {
  std::string_view id;
  Names commands;
  Names apps;
};

// Built on the first call and kept until the program ends, so the pointers that find_entry hands
// out stay valid. The ids have to be in the form normalize_client_id returns, since lookups
// compare them exactly.
const std::vector<DetectionEntry>& detection_table() {
  static const std::vector<DetectionEntry> table = {
      {"codex", {"codex"}, {"ChatGPT", "Codex"}},
      {"claude", {"claude"}, {"Claude", "AnthropicClaude"}},
      {"deepseek-harness", {"dsh"}, {"DeepSeek Harness", "DSH"}},
      {"zcode", {"zcode"}, {"ZCode"}},
      {"kimi-code", {"kimi"}, {"Kimi Code"}},
      {"minimax-code", {"mcode"}, {"MiniMax Code"}},
      {"gemini-cli", {"gemini"}, {}},
      {"qwen-code", {"qwen"}, {"Qwen Code", "Qwen Code Desktop"}},
      {"grok-build", {"grok"}, {}},
      {"cursor", {"cursor", "cursor-agent"}, {"Cursor"}},
      {"pi", {"pi"}, {}},
      {"oh-my-pi", {"omp"}, {}},
      {"crush", {"crush"}, {}},
      {"qoder", {"qoder", "qodercli"}, {"Qoder"}},
      {"droid", {"droid"}, {}},
      {"copilot-cli", {"copilot"}, {}},
      {"mimo-code", {"mimo", "mimocode"}, {"MiMo Code", "Xiaomi MiMo"}},
      {"workbuddy", {"workbuddy"}, {"WorkBuddy"}},
      {"codebuddy-code", {"codebuddy", "cbc"}, {}},
      {"hermes-agent", {"hermes"}, {}},
      {"antigravity-cli", {"agy"}, {}},
      {"openchamber", {"openchamber"}, {"OpenChamber"}},
      {"t3-code", {"t3code"}, {"T3 Code", "T3 Code (Alpha)"}},
      {"windsurf", {"windsurf"}, {"Windsurf", "Devin"}},
      {"vscode", {"code"}, {"Visual Studio Code", "Microsoft VS Code"}},
      {"zed", {"zed"}, {"Zed"}},
      {"trae", {"trae"}, {"Trae", "TRAE"}},
      {"opencode", {"opencode"}, {"OpenCode"}},
      {"cline", {"cline"}, {}},
      {"goose", {"goose"}, {"Goose"}},
      {"cherry-studio", {"cherry-studio"}, {"Cherry Studio"}},
      {"ollama-app", {"ollama"}, {"Ollama"}},
      {"lmstudio-app", {"lms"}, {"LM Studio"}},
  };
  return table;
}

const DetectionEntry* find_entry(std::string_view id) {
  for (const DetectionEntry& entry : detection_table()) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// Keeps the order of first insertion, which matters where an earlier folder wins. Paths are
// compared as written, so two spellings of the same folder both stay.
void append_unique(PathList& list, fs::path path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

// The first `limit` entries of a folder in listing order, whatever their kind.
PathList first_entries(const fs::path& folder, std::size_t limit) {
  PathList entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that can't be opened gives an empty list, and an error halfway through ends the loop
  // with the entries read so far. The error_code overloads keep a vanished or forbidden folder
  // from throwing out of a scan.
  for (; !ec && it != fs::directory_iterator() && entries.size() < limit; it.increment(ec)) {
    entries.push_back(it->path());
  }
  return entries;
}

// A file that can't be read and one that doesn't parse both come out as nullopt, so callers simply
// treat the installation as not qualifying.
std::optional<json::value> read_json_file(const fs::path& path) {
  auto read = core::read_regular_file(path, core::kCap8MiB);
  if (!read || !read->has_value()) return std::nullopt;
  auto parsed = core::parse_json(**read);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Accepts the text only when all of it is one decimal number that fits 32 bits. from_chars stops
// quietly at the first other character, so the comparison with the end is what turns "0-beta" away
// instead of reading it as 0.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An application bundle counts when one of the first entries of its program folder is a file.
bool bundle_holds_file(const fs::path& macos_folder) {
  for (const fs::path& entry : first_entries(macos_folder, kAppFolderEntryLimit)) {
    if (is_plain_file(entry)) return true;
  }
  return false;
}

// Looks at direct children only and needs an execute permission bit, so a data file or a folder of
// the same name doesn't count.
bool folder_holds_any_command(const fs::path& folder, const Names& names) {
  return std::any_of(names.begin(), names.end(),
                     [&folder](const std::string& name) { return is_command_file(folder / name); });
}

// For folder /opt with app "Zed" and command "zed" the order is /opt/Zed as a file, the bundle
// /opt/Zed.app, /opt/Zed/Zed, then Zed or zed in each listed subfolder of /opt/Zed (which covers
// versioned layouts), and last /opt/Zed/zed. The first hit ends the search.
bool probe_one_app_folder(const fs::path& folder, const Names& app_names, std::string_view client_id,
                          const Names& command_names) {
  if (folder_holds_any_command(folder, app_names)) return true;
  for (const std::string& app : app_names) {
    // ChatGPT's bundle alone does not show that Codex is there.
    bool bundle_counts = !(client_id == "codex" && app == "ChatGPT");
    if (bundle_counts && bundle_holds_file(folder / (app + ".app") / "Contents" / "MacOS")) return true;
    const fs::path app_folder = folder / app;
    if (is_command_file(app_folder / app)) return true;
    for (const fs::path& sub : list_subfolders(app_folder, kAppFolderEntryLimit)) {
      if (is_command_file(sub / app) || folder_holds_any_command(sub, command_names)) return true;
    }
    if (folder_holds_any_command(app_folder, command_names)) return true;
  }
  return false;
}

// The folder itself is tested before its subfolders because a picked folder may be the extension's
// own folder as well as the one holding all extensions. `test` is a plain function pointer, so a
// lambda passed here can't capture anything.
bool any_extension_folder(const InstallationContext& context, bool (*test)(const fs::path&)) {
  for (const fs::path& extensions : context.extension_folders) {
    if (test(extensions)) return true;
    for (const fs::path& sub : list_subfolders(extensions, kExtensionFolderLimit)) {
      if (test(sub)) return true;
    }
  }
  return false;
}

// VS Code 1.122 is the first release whose language-model file the program edits.
bool vscode_version_passes(std::string_view version) {
  std::vector<std::uint32_t> numbers;
  while (true) {
    std::size_t dot = version.find('.');
    // Parts that aren't plain numbers are left out rather than failing the whole text:
    // "1.122.0-beta" gives {1, 122}, which is enough for the comparison below.
    if (auto number = parse_u32(version.substr(0, dot))) numbers.push_back(*number);
    // This must come before remove_prefix: npos + 1 wraps to 0, so without the break the last part
    // would be parsed forever.
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  if (numbers.empty()) return false;
  if (numbers[0] >= 2) return true;
  // "1.122" passes and "1.121.9" does not; a bare "1" fails because it has no minor number to
  // judge by.
  return numbers[0] == 1 && numbers.size() > 1 && numbers[1] >= 122;
}

// At least eight hexadecimal digits in either case. It picks out build folders named by a hash,
// while ordinary neighbours such as "resources" or "locales" fail on their letters.
bool is_hash_folder_name(const std::string& name) {
  return name.size() >= 8 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A stable VS Code build (not Insiders, not an OSS build) of a supported version.
bool vscode_package_qualifies(const fs::path& package_json) {
  // product.json is expected beside package.json and is checked first, so the version is read only
  // for a build that is the right product.
  auto product = read_json_file(package_json.parent_path() / "product.json");
  if (!product) return false;
  auto application = core::as_string(core::member(*product, "applicationName"));
  auto name = core::as_string(core::member(*product, "nameShort"));
  // Both values are optional, and an absent one equals no string, so a missing field is rejected
  // like a wrong one.
  if (application != "code" || !(name == "Code" || name == "Visual Studio Code")) return false;
  auto package = read_json_file(package_json);
  if (!package) return false;
  auto version = core::as_string(core::member(*package, "version"));
  return version && vscode_version_passes(*version);
}

// Each application folder is tried as the program folder itself, as the parent of "Microsoft VS
// Code", with a hash-named build folder in between for both, and as the parent of a macOS bundle.
// One qualifying build is enough; an older one next to it doesn't spoil the result.
bool vscode_supports_model_management(const InstallationContext& context) {
  const fs::path package_in_app = fs::path("resources") / "app" / "package.json";
  for (const fs::path& folder : context.app_folders) {
    PathList candidates{folder / package_in_app, folder / "Microsoft VS Code" / package_in_app};
    for (const fs::path& parent : {folder, folder / "Microsoft VS Code"}) {
      for (const fs::path& sub : list_subfolders(parent, kVersionFolderLimit)) {
        if (is_hash_folder_name(sub.filename().string())) candidates.push_back(sub / package_in_app);
      }
    }
    candidates.push_back(folder / "Visual Studio Code.app" / "Contents" / "Resources" / "app" / "package.json");
    for (const fs::path& candidate : candidates) {
      if (vscode_package_qualifies(candidate)) return true;
    }
  }
  return false;
}

// The program an `Exec=` line of a desktop entry starts: its first word, quoted or not.
std::optional<fs::path> desktop_exec_program(std::string_view text) {
  bool in_entry = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = platform::trim_space(text.substr(0, end));
    // After the last line, which may lack a newline, the rest becomes empty and the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      // Other groups, such as desktop actions, can carry Exec lines of their own; the flag turns
      // off at their header so that only the main entry's command is used.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry || !line.starts_with("Exec=")) continue;
    std::string_view command = platform::trim_space(line.substr(5));
    if (command.starts_with('"')) {
      command.remove_prefix(1);
      // A quoted program keeps its spaces: `"/opt/My App/run" %U` gives /opt/My App/run. Without a
      // closing quote the rest of the line is taken.
      command = command.substr(0, command.find('"'));
    } else {
      command = command.substr(0, command.find_first_of(" \t"));
    }
    // The first Exec line of the group decides. A bare command name such as `code %F` gives no
    // folder to search, so it yields nothing here.
    if (!is_absolute_text(command)) return std::nullopt;
    return fs::path(command);
  }
  return std::nullopt;
}

// Folders of the programs that the desktop entries in these folders start.
PathList desktop_program_folders(const PathList& entry_folders) {
  constexpr std::size_t kEntriesPerFolder = 1024;
  constexpr std::uint64_t kEntryFileCap = 256 * 1024;
  PathList folders;
  for (const fs::path& entry_folder : entry_folders) {
    for (const fs::path& entry : first_entries(entry_folder, kEntriesPerFolder)) {
      // The entry limit counts files of every kind, so files with other extensions use it up too.
      // An entry that can't be read is skipped below without stopping the rest.
      if (entry.extension() != ".desktop") continue;
      auto read = core::read_regular_file(entry, kEntryFileCap);
      if (!read || !read->has_value()) continue;
      if (auto program = desktop_exec_program(**read)) folders.push_back(program->parent_path());
    }
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first. Many entries
  // start programs from the same folder, which would otherwise be probed once per entry.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

// An unset variable and a relative value are treated alike, since a relative path would depend on
// the directory the process happens to run in.
std::optional<fs::path> absolute_variable(const ClientEnvironment& env, std::string_view name) {
  const std::string* value = env.get(name);
  if (value == nullptr || !is_absolute_text(*value)) return std::nullopt;
  return fs::path(*value);
}

}  // namespace

// fs::status follows symbolic links, so a link in a bin folder counts when its target is a regular
// file. Any one of the three execute bits is enough; whether the current user may run the file
// isn't tested.
bool is_command_file(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  constexpr fs::perms kAnyExecute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (status.permissions() & kAnyExecute) != fs::perms::none;
}

// The limit applies to the entries read, not to the folders returned: with a limit of 10 and four
// plain files among the first ten entries, at most six folders come back, even if more follow.
std::vector<fs::path> list_subfolders(const fs::path& folder, std::size_t limit) {
  PathList folders;
  for (const fs::path& entry : first_entries(folder, limit)) {
    if (is_folder(entry)) folders.push_back(entry);
  }
  return folders;
}

// Uses nothing but `home`: no environment variables and no system folders, which is why it can
// serve as the whole context for a test home. The fixed folders are added without checking that
// they exist, since the probes simply find nothing in a missing one.
InstallationContext home_installation_context(const fs::path& home) {
  InstallationContext context;
  for (const char* folder :
       {".local/bin", ".npm-global/bin", ".cargo/bin", ".bun/bin", ".volta/bin", ".asdf/shims", ".grok/bin",
        ".kimi/bin", ".opencode/bin", ".minimax-code/bin", ".minimax-code", ".factory/bin", ".hermes/venv/bin",
        ".mimocode/bin", ".qoder/bin", ".omp/bin", ".dsh/bin"}) {
    context.command_folders.push_back(home / folder);
  }
  for (const char* root : {".nvm/versions/node", ".local/share/fnm/node-versions", ".fnm/node-versions",
                           "Library/Application Support/fnm/node-versions"}) {
    for (const fs::path& version : list_subfolders(home / root, kVersionFolderLimit)) {
      // Two layouts are covered by adding both paths for every version: nvm keeps programs in
      // <version>/bin, fnm in <version>/installation/bin.
      context.command_folders.push_back(version / "bin");
      context.command_folders.push_back(version / "installation" / "bin");
    }
  }
  context.app_folders = {home / "Applications", home / ".local/share"};
  // The local and the roaming application data folders of the Linux layout.
  for (const fs::path& data : {home / ".local/share", home / ".config"}) {
    append_unique(context.app_folders, data / "Programs");
    // ~/.local/share is already in the list from the assignment above, so the second append is
    // dropped in the first round. The loop thus brings the list from two folders to five, not six.
    append_unique(context.app_folders, data);
    context.command_folders.push_back(data / "npm");
  }
  context.command_folders.push_back(home / ".local/share/pnpm");
  const fs::path codex_bin = home / ".local/share/OpenAI/Codex/bin";
  context.command_folders.push_back(codex_bin);
  for (const fs::path& sub : list_subfolders(codex_bin, kVersionFolderLimit)) context.command_folders.push_back(sub);
  for (const char* folder :
       {".vscode/extensions", ".vscode-insiders/extensions", ".cursor/extensions", ".windsurf/extensions"}) {
    context.extension_folders.push_back(home / folder);
  }
  return context;
}

// Starts from the home context and appends to it, so folders under the home come before system
// ones. That order matters to find_codex_app_executable, which returns its first match.
InstallationContext scan_linux_installations(const ClientEnvironment& env) {
  InstallationContext context = home_installation_context(env.home);
  // `relative` must not begin with a slash: joining a path with an absolute one discards the left
  // side, and the search would leave system_root.
  auto system = [&env](std::string_view relative) { return env.system_root / relative; };
  const fs::path data_home = env_dir_or_home_default(false, env, "XDG_DATA_HOME", env.home / ".local/share");

  PathList entry_folders{system("usr/share/applications"),
                         system("usr/local/share/applications"),
                         system("var/lib/flatpak/exports/share/applications"),
                         system("var/lib/snapd/desktop/applications"),
                         data_home / "applications",
                         data_home / "flatpak/exports/share/applications"};
  for (const fs::path& folder : desktop_program_folders(entry_folders)) {
    // The folder of a started program goes into both lists because it may hold the command itself
    // or be the application's own folder with its resources.
    context.command_folders.push_back(folder);
    context.app_folders.push_back(folder);
  }

  if (const std::string* path = env.get("PATH")) {
    std::string_view rest = *path;
    while (true) {
      std::size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // Empty and relative PATH entries are passed over; a shell would resolve them against the
      // current directory, which says nothing about what is installed.
      if (is_absolute_text(entry)) context.command_folders.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }

  for (const char* name :
       {"NPM_CONFIG_PREFIX", "npm_config_prefix", "VOLTA_HOME", "MCODE_INSTALL_DIR", "BUN_INSTALL"}) {
    if (auto prefix = absolute_variable(env, name)) {
      // Both forms are added because these variables differ in meaning: some name a prefix with a
      // bin folder, others may name the folder that holds the programs directly.
      context.command_folders.push_back(*prefix / "bin");
      context.command_folders.push_back(*prefix);
    }
  }
  if (auto pnpm = absolute_variable(env, "PNPM_HOME")) context.command_folders.push_back(*pnpm);
  if (auto nvm = absolute_variable(env, "NVM_DIR")) {
    for (const fs::path& version : list_subfolders(*nvm / "versions/node", kVersionFolderLimit)) {
      context.command_folders.push_back(version / "bin");
    }
  }

  for (const char* folder : {"usr/local/bin", "usr/bin", "snap/bin", "var/lib/flatpak/exports/bin"}) {
    context.command_folders.push_back(system(folder));
  }
  context.command_folders.push_back(data_home / "flatpak/exports/bin");

  // Programs unpacked under /opt keep their launcher in their own folder or its bin.
  context.app_folders.push_back(system("opt"));
  for (const fs::path& program : list_subfolders(system("opt"), kVersionFolderLimit)) {
    context.command_folders.push_back(program);
    context.command_folders.push_back(program / "bin");
    context.app_folders.push_back(program);
  }
  for (const char* folder : {"usr/share/code", "opt/visual-studio-code", "snap/code/current/usr/share/code"}) {
    // opt/visual-studio-code may already have been added by the loop over /opt, hence the check
    // for duplicates.
    append_unique(context.app_folders, system(folder));
  }
  return context;
}

// A relative path or a missing folder gives an empty context, in which nothing is found.
// chosen_locations is always left empty here, and the functions that call themselves with this
// context rely on that to stop after one step.
InstallationContext directory_installation_context(const fs::path& folder) {
  InstallationContext context;
  if (!is_absolute_text(folder.native()) || !is_folder(folder)) return context;
  context.command_folders = {folder, folder / "bin"};
  context.app_folders = {folder};
  // The bundle probe builds its path as parent / "Zed.app", so for a picked /x/Zed.app the parent
  // /x must be listed as well.
  if (folder.extension() == ".app") context.app_folders.push_back(folder.parent_path());
  context.extension_folders = {folder};
  return context;
}

// A value that isn't a string, or a folder refused below, stays in the map as an empty path
// instead of being left out. The client then counts as not installed; dropping the key would send
// it back to the general search.
std::map<std::string, fs::path, std::less<>> client_installation_locations(
    const json::value* stored, const std::optional<fs::path>& isolated_root) {
  std::map<std::string, fs::path, std::less<>> locations;
  const json::object* object = core::as_object(stored);
  if (object == nullptr) return locations;
  for (const auto& [name, value] : *object) {
    fs::path folder(std::string(core::as_string(&value).value_or("")));
    if (isolated_root) {
      std::error_code folder_error;
      std::error_code root_error;
      // Both sides are resolved before the comparison, so a link or ".." inside the root that
      // leads outside it doesn't pass. A folder that no longer exists can't be resolved and is
      // cleared too.
      fs::path canonical_folder = fs::canonical(folder, folder_error);
      fs::path canonical_root = fs::canonical(*isolated_root, root_error);
      if (folder_error || root_error || !core::path_is_within(canonical_root, canonical_folder)) folder.clear();
    }
    locations.insert_or_assign(std::string(name), std::move(folder));
  }
  return locations;
}

bool probe_app_directories(const std::vector<fs::path>& app_folders, const std::vector<std::string>& app_names,
                           std::string_view client_id, const std::vector<std::string>& command_names) {
  return std::any_of(app_folders.begin(), app_folders.end(), [&](const fs::path& folder) {
    return probe_one_app_folder(folder, app_names, client_id, command_names);
  });
}

bool is_cline_extension_dir(const fs::path& folder) {
  const std::string name = folder.filename().string();
  if (!name.starts_with("parvenwick.claude-dev-") && !name.starts_with("cline.cline-")) return false;
  if (!is_plain_file(folder / "package.json")) return false;
  return is_plain_file(folder / "dist" / "extension.js") || is_plain_file(folder / "extension.js");
}

bool cline_extension_supported(const fs::path& folder) {
  auto package = read_json_file(folder / "package.json");
  if (!package) return false;
  auto name = core::as_string(core::member(*package, "name"));
  if (name != "claude-dev" && name != "cline") return false;
  auto version = core::as_string(core::member(*package, "version"));
  if (!version) return false;
  // Only the major number counts: "4.0.1" gives 4 and passes, "3.90.0" gives 3 and fails. Without
  // a dot the whole text is parsed, and a major part that isn't a number counts as unsupported.
  auto major = parse_u32(version->substr(0, version->find('.')));
  return major && *major >= 4;
}

// A chosen location is final: if the client isn't in that folder the answer is false, even when a
// copy exists elsewhere. Otherwise command folders are tried first, then application folders, and
// for Cline also the editors' extension folders.
bool detect_client_installation(const InstallationContext& context, std::string_view client_id) {
  const std::string id = core::normalize_client_id(client_id);
  if (auto chosen = context.chosen_locations.find(id); chosen != context.chosen_locations.end()) {
    return detect_client_installation(directory_installation_context(chosen->second), client_id);
  }
  const DetectionEntry* entry = find_entry(id);
  if (entry == nullptr) return false;
  for (const fs::path& folder : context.command_folders) {
    if (folder_holds_any_command(folder, entry->commands)) return true;
  }
  if (probe_app_directories(context.app_folders, entry->apps, id, entry->commands)) return true;
  return id == "cline" && any_extension_folder(context, is_cline_extension_dir);
}

// Answers only whether a version stands in the way, not whether the client is installed: apart
// from cline and vscode the result is true without touching the disk. Callers therefore combine it
// with detect_client_installation.
bool client_supports_model_management(const InstallationContext& context, std::string_view client_id) {
  const std::string id = core::normalize_client_id(client_id);
  if (auto chosen = context.chosen_locations.find(id); chosen != context.chosen_locations.end()) {
    return client_supports_model_management(directory_installation_context(chosen->second), client_id);
  }
  if (id == "cline") {
    for (const fs::path& folder : context.command_folders) {
      // The command line program is accepted whatever its version; the major version limit applies
      // only to the extension.
      if (is_command_file(folder / "cline")) return true;
    }
    // Another extension's package.json may name itself "cline": only Cline's own folders count.
    return any_extension_folder(
        context, [](const fs::path& folder) { return is_cline_extension_dir(folder) && cline_extension_supported(folder); });
  }
  if (id != "vscode") return true;
  return vscode_supports_model_management(context);
}

// Candidates are gathered in order of preference and the first executable one is returned, so a
// copy shipped inside an app wins over a separate one in a command folder. A chosen location for
// codex limits the search to that folder.
std::optional<fs::path> find_codex_app_executable(const InstallationContext& context) {
  if (auto chosen = context.chosen_locations.find("codex"); chosen != context.chosen_locations.end()) {
    return find_codex_app_executable(directory_installation_context(chosen->second));
  }
  auto inside_app = [](const fs::path& folder) {
    return std::array{folder / "resources" / "codex", folder / "resources" / "codex-cli" / "bin" / "codex"};
  };
  PathList candidates;
  for (const fs::path& app : context.app_folders) {
    // Here the application folder is itself the app, shown by its launcher, so the resources are
    // sought directly in it; the loop below handles folders that contain the app under its name.
    if (is_command_file(app / "ChatGPT") || is_command_file(app / "Codex")) {
      for (fs::path& candidate : inside_app(app)) candidates.push_back(std::move(candidate));
    }
    for (const char* name : {"Codex", "ChatGPT"}) {
      for (const fs::path& folder : {app / name, app / "OpenAI" / name}) {
        for (fs::path& candidate : inside_app(folder)) candidates.push_back(std::move(candidate));
      }
    }
  }
  // A folder with resources belongs to an app whose own copy was listed above.
  for (const fs::path& folder : context.command_folders) {
    if (!is_folder(folder / "resources")) candidates.push_back(folder / "codex");
  }
  for (const fs::path& candidate : candidates) {
    if (is_command_file(candidate)) return candidate;
  }
  return std::nullopt;
}

json::object client_installation_row(const json::value& catalogue_row, const InstallationContext& context,
                                     const json::value* stored_locations) {
  const std::string id(core::as_string(core::member(catalogue_row, "id")).value_or(""));
  json::object row;
  row["id"] = id;
  row["installed"] = detect_client_installation(context, id);
  // The catalogue is asked first, so the disk is searched for a version only when the client can
  // be managed at all.
  row["modelManagement"] =
      core::is_true(core::member(catalogue_row, "modelManagement")) && client_supports_model_management(context, id);
  const json::value* location = nullptr;
  if (const json::object* stored = core::as_object(stored_locations)) {
    location = stored->if_contains(core::normalize_client_id(id));
  }
  // Reports the location exactly as stored, even if client_installation_locations cleared it for
  // detection. A row can therefore show a location together with installed = false.
  row["installationLocation"] = location != nullptr ? *location : json::value(nullptr);
  return row;
}

// No value means a normal run, and installation_context then scans the real machine. An isolated
// run always gets a home inside data_root: the one from the variable if line_mode is set and the
// path lies within the root, otherwise the "installations" folder.
std::optional<fs::path> installation_test_home(const core::Vorna& core, const ClientEnvironment& env, bool line_mode) {
  if (!core.isolated) return std::nullopt;
  if (line_mode) {
    if (auto home = absolute_variable(env, "QEL_CLIENT_INSTALLATIONS_TEST_HOME");
        home && core::path_is_within(core.data_root, *home)) {
      return home;
    }
  }
  return core.data_root / "installations";
}

// Gathers everything detection needs from the settings as copies, so the later search doesn't have
// to reach into `core` again. The allowed root is set only in isolated mode; otherwise stored
// folders are taken as they are.
ClientDetectionInputs client_detection_inputs(const core::Vorna& core, const ClientEnvironment& env, bool line_mode) {
  ClientDetectionInputs inputs;
  inputs.test_home = installation_test_home(core, env, line_mode);
  std::optional<fs::path> allowed_root;
  if (core.isolated) allowed_root = core.data_root;
  const json::value* stored = core.settings.kept.if_contains("clientInstallationLocations");
  inputs.chosen_locations = client_installation_locations(stored, allowed_root);
  if (stored != nullptr) inputs.stored_locations = *stored;
  return inputs;
}

InstallationContext installation_context(const ClientDetectionInputs& inputs, const ClientEnvironment& env) {
  InstallationContext context =
      inputs.test_home ? home_installation_context(*inputs.test_home) : scan_linux_installations(env);
  // Set after either builder has run, because both leave the chosen locations empty.
  context.chosen_locations = inputs.chosen_locations;
  return context;
}

InstallationContext installation_context(const core::Vorna& core, const ClientEnvironment& env, bool line_mode) {
  return installation_context(client_detection_inputs(core, env, line_mode), env);
}

// The context is built once and shared by all rows, so the folder lists are gathered a single time
// however many clients the catalogue has. A catalogue that can't be loaded is the only error; a
// client that isn't found is just a row with installed = false.
std::expected<json::object, std::string> detect_client_installations(const ClientDetectionInputs& inputs,
                                                                     const ClientEnvironment& env) {
  auto catalogue = client_catalog();
  if (!catalogue) return std::unexpected(catalogue.error());
  const InstallationContext context = installation_context(inputs, env);
  json::array clients;
  clients.reserve(catalogue->size());
  for (const json::value& row : *catalogue) {
    clients.push_back(client_installation_row(row, context, &inputs.stored_locations));
  }
  json::object result;
  result["available"] = true;
  result["clients"] = std::move(clients);
  return result;
}

// Returns the resolved folder and stores nothing. The checks run from the general to the specific,
// so the message names the first thing that is wrong: the client, the folder, the isolation limit,
// the missing program, then its version.
std::expected<fs::path, std::string> inspect_client_installation(const core::Vorna& core, std::string_view client_id,
                                                                 std::string_view folder) {
  auto catalogue = client_catalog();
  if (!catalogue) return std::unexpected(catalogue.error());
  const json::object* row = find_catalog_row(*catalogue, core::normalize_client_id(client_id));
  if (row == nullptr || !core::is_true(row->if_contains("modelManagement"))) {
    return std::unexpected(std::string(msg::kModelManagementUnsupported));
  }
  const fs::path picked{std::string(folder)};
  if (!is_absolute_text(folder) || !is_folder(picked)) {
    return std::unexpected(std::string(msg::kChooseInstallationFolder));
  }
  std::error_code error;
  fs::path canonical = fs::canonical(picked, error);
  if (error) return std::unexpected(core::io_error_text(error.value()));
  if (core.isolated) {
    fs::path root = fs::canonical(core.data_root, error);
    if (error) return std::unexpected(core::io_error_text(error.value()));
    if (!core::path_is_within(root, canonical)) {
      return std::unexpected(std::string(msg::kIsolatedInstallationOutside));
    }
  }
  // This context carries no chosen locations, so an earlier stored choice can't stand in for the
  // folder being examined.
  const InstallationContext context = directory_installation_context(canonical);
  if (!detect_client_installation(context, client_id)) {
    return std::unexpected(std::string(msg::kClientNotInPickedFolder));
  }
  // Must follow the detection above, because for most clients this check is true without looking
  // into the folder.
  if (!client_supports_model_management(context, client_id)) {
    return std::unexpected(std::string(msg::kPickedVersionUnsupported));
  }
  return canonical;
}

}  // namespace qv::clients
