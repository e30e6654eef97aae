/*
 * Checks which configuration files are found for each client, given variables, folders on disk and
 * isolation. A Machine lays out a home, a current folder and a data folder in a temporary root; a
 * test changes its env, core or files and then resolves paths, so the preparation has to come
 * first. Evidence paths, which an undo may touch, are resolved from the same state and can include
 * more places. Results are compared as ordered lists.
 */
#include "clients/client_locations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "clients/jsonc.hpp"
#include "clients/messages.hpp"
#include "core/vorna.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace fs = std::filesystem;

// Parent folders are made first, so tests can name a deep file without preparing its folders.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  test::write_text(path, text);
}

// A temporary machine: <root>/home is the user's home, <root>/cwd the current
// folder, <root>/data the data folder; nothing comes from the process environment.
class Machine {
 public:
  // The three folders really exist before env and core refer to them. Filling these fields by hand
  // keeps the outcome independent of the account running the test.
  Machine() {
    fs::create_directories(home());
    fs::create_directories(cwd());
    fs::create_directories(data());
    env.home = home();
    env.current_dir = cwd();
    core.data_root = data();
  }
  fs::path root() const { return dir_.path(); }
  fs::path home() const { return dir_ / "home"; }
  fs::path cwd() const { return dir_ / "cwd"; }
  fs::path data() const { return dir_ / "data"; }
  // "H/x" under the home, "C/x" under the current folder, "P/x" beside the home,
  // "R/x" under the temporary root, "I/x" under the isolated client home.
  fs::path expand(const std::string& text) const {
    // Drops the letter and the slash. "H/" alone leaves an empty rest and so means the home
    // itself.
    std::string rest = text.size() > 2 ? text.substr(2) : "";
    // Only the first character is looked at, so a plain path must not begin with one of these
    // letters. An absolute path reaches the default and is returned unchanged.
    switch (text[0]) {
      case 'H':
        return home() / rest;
      case 'C':
        return cwd() / rest;
      // Same folder as R, but it reads as beside the home: ~/../q ends at <root>/q, written P/q.
      case 'P':
        return root() / rest;
      case 'R':
        return root() / rest;
      case 'I':
        return data() / "client-home" / rest;
      default:
        return text;
    }
  }
  // For calls expected to succeed. A refusal is recorded as a test failure and gives an empty
  // list, so the test continues; tests that expect a refusal call the resolver directly.
  std::vector<fs::path> paths(std::string_view client) {
    auto resolved = resolve_client_config_paths(core, client, env);
    EXPECT_TRUE(resolved.has_value()) << client << ": " << resolved.error();
    return resolved.value_or(std::vector<fs::path>{});
  }

  // Open to the tests, which change these between calls; each call to paths passes their present
  // state.
  ClientEnvironment env;
  core::Vorna core;

 private:
  // Members are built before the constructor body runs, so the body can already use this folder
  // although it is declared last. Initialisers of env or core could not.
  test::TempDir dir_;
};

TEST(ClientConfigPaths, OverrideVariablesAndTheirFallbacks) {
  struct Case {
    const char* name;
    std::string client;
    std::map<std::string, std::string> variables;  // "R/", "H/" values are expanded
    std::vector<std::string> folders;              // created before resolving
    std::vector<std::string> files;                // created before resolving
    // In the isolated rows the files lie under the client home in the data folder and the override
    // variables have no effect.
    bool isolated;
    std::vector<std::string> expected;
  };
  // The clients treat an override differently. Kimi ignores a relative value, while Qwen and
  // WorkBuddy join it to the current folder. With KIMI_CODE_HOME at ~/kc, an existing ~/kc wins,
  // then an existing ~/.kimi, and if neither exists ~/kc is still the answer. WorkBuddy trims its
  // value and passes over a blank one in favour of the CodeBuddy variable. The byte FF does no
  // harm in its isolated row, because the variable has no say there.
  const std::vector<Case> cases = {
      {"kimi: ~/kc missing, ~/.kimi present",
       "kimi-code",
       {{"KIMI_CODE_HOME", "~/kc"}},
       {"H/.kimi"},
       {},
       false,
       {"H/.kimi/config.toml"}},
      {"kimi: neither folder present", "kimi-code", {{"KIMI_CODE_HOME", "~/kc"}}, {}, {}, false, {"H/kc/config.toml"}},
      {"kimi: ~/kc present",
       "kimi-code",
       {{"KIMI_CODE_HOME", "~/kc"}},
       {"H/kc", "H/.kimi"},
       {},
       false,
       {"H/kc/config.toml"}},
      {"kimi: relative value ignored",
       "kimi-code",
       {{"KIMI_CODE_HOME", "relative/dir"}},
       {},
       {},
       false,
       {"H/.kimi-code/config.toml"}},
      {"kimi: backslash after ~ is no separator",
       "kimi-code",
       {{"KIMI_CODE_HOME", "~\\kc"}},
       {},
       {},
       false,
       {"H/.kimi-code/config.toml"}},
      {"kimi: share dir override",
       "kimi-code",
       {{"KIMI_SHARE_DIR", "R/share"}},
       {"R/share"},
       {},
       false,
       {"R/share/config.toml"}},
      {"grok: empty value ignored", "grok-build", {{"GROK_HOME", ""}}, {}, {}, false, {"H/.grok/config.toml"}},
      {"qwen: ~/../q", "qwen-code", {{"QWEN_HOME", "~/../q"}}, {}, {}, false, {"P/q/settings.json"}},
      {"qwen: relative q", "qwen-code", {{"QWEN_HOME", "q"}}, {}, {}, false, {"C/q/settings.json"}},
      {"qwen: ~ alone", "qwen-code", {{"QWEN_HOME", "~"}}, {}, {}, false, {"H/settings.json"}},
      {"workbuddy: blank first, then codebuddy's",
       "workbuddy",
       {{"WORKBUDDY_CONFIG_DIR", "  \t"}, {"CODEBUDDY_CONFIG_DIR", "R/cb"}},
       {},
       {},
       false,
       {"R/cb/models.json", "R/cb/settings.json"}},
      {"workbuddy: relative joined to the current folder",
       "workbuddy",
       {{"WORKBUDDY_CONFIG_DIR", " wb/./x/.. "}},
       {},
       {},
       false,
       {"C/wb/models.json", "C/wb/settings.json"}},
      {"opencode: both files give .jsonc",
       "opencode",
       {{"OPENCODE_CONFIG_DIR", "R/oc"}},
       {},
       {"R/oc/opencode.jsonc", "R/oc/opencode.json"},
       false,
       {"R/oc/opencode.jsonc"}},
      {"opencode: XDG_CONFIG_HOME as set",
       "opencode",
       {{"XDG_CONFIG_HOME", "R/xdg"}},
       {},
       {},
       false,
       {"R/xdg/opencode/opencode.json"}},
      {"gemini-cli ignores overrides",
       "gemini-cli",
       {{"XDG_CONFIG_HOME", "R/xdg"}, {"GEMINI_CLI_HOME", "R/g"}},
       {},
       {},
       false,
       {"H/.gemini/settings.json", "H/.gemini/.env"}},
      {"mimo: MIMOCODE_HOME set",
       "mimo-code",
       {{"MIMOCODE_HOME", "~/mm"}},
       {},
       {"H/mm/config/mimocode.jsonc"},
       false,
       {"H/mm/config/mimocode.jsonc"}},
      {"crush: data under XDG_DATA_HOME",
       "crush",
       {{"XDG_DATA_HOME", "R/data-home"}},
       {},
       {},
       false,
       {"H/.config/crush/crush.json", "R/data-home/crush/crush.json"}},
      {"cline: data dir below its home",
       "cline",
       {{"CLINE_DIR", "R/cl"}},
       {},
       {},
       false,
       {"R/cl/data/settings/providers.json", "R/cl/data/settings/models.json", "R/cl/data/globalState.json",
        "R/cl/data/secrets.json"}},
      {"droid: factory home",
       "droid",
       {{"FACTORY_HOME_OVERRIDE", "R/f"}},
       {},
       {},
       false,
       {"R/f/.factory/settings.json"}},
      {"a client outside the table", "zed", {{"XDG_CONFIG_HOME", "R/xdg"}}, {}, {}, false, {}},
      {"isolated: kimi ignores its variable",
       "kimi-code",
       {{"KIMI_CODE_HOME", "R/kc"}},
       {"R/kc"},
       {},
       true,
       {"I/.kimi-code/config.toml"}},
      {"isolated: opencode ignores its variables",
       "opencode",
       {{"OPENCODE_CONFIG_DIR", "R/oc"}, {"XDG_CONFIG_HOME", "R/xdg"}},
       {},
       {},
       true,
       {"I/.config/opencode/opencode.json"}},
      {"isolated: qwen ignores QWEN_HOME",
       "qwen-code",
       {{"QWEN_HOME", "R/q"}},
       {},
       {},
       true,
       {"I/.qwen/settings.json"}},
      {"isolated: workbuddy ignores both variables",
       "workbuddy",
       {{"WORKBUDDY_CONFIG_DIR", "\xff"}},
       {},
       {},
       true,
       {"I/.workbuddy/models.json", "I/.workbuddy/settings.json"}},
      {"isolated: crush data under the client home",
       "crush",
       {{"CRUSH_GLOBAL_DATA", "R/cd"}, {"XDG_DATA_HOME", "R/dh"}},
       {},
       {},
       true,
       {"I/.config/crush/crush.json", "I/.local/share/crush/crush.json"}},
  };
  for (const Case& c : cases) {
    // A new machine for each row, so that folders made for one case cannot steer the fallback of
    // the next.
    Machine machine;
    machine.core.isolated = c.isolated;
    for (const auto& [name, value] : c.variables) {
      // Only a value starting with R/ is expanded. Values such as ~/kc or q go in as written,
      // because interpreting them is the resolver's part.
      bool expand = value.starts_with("R/");
      machine.env.variables[name] = expand ? machine.expand(value).string() : value;
    }
    // Folders and files must exist before resolving: Kimi's fallback and the choice between .json
    // and .jsonc depend on them.
    for (const auto& folder : c.folders) fs::create_directories(machine.expand(folder));
    for (const auto& file : c.files) put(machine.expand(file), "{}");
    std::vector<fs::path> expected;
    for (const auto& path : c.expected) expected.push_back(machine.expand(path));
    // Path equality does not simplify dots, so the resolver must have done it: " wb/./x/.. " has
    // to arrive as <cwd>/wb.
    EXPECT_EQ(machine.paths(c.client), expected) << c.name;
  }
}

TEST(ClientConfigPaths, FolderRuleWithoutAHomeFolder) {
  ClientEnvironment env;
  env.variables["GROK_HOME"] = "~/g";
  // Without a home the ~ cannot be expanded, so the fallback is returned. Once the home is
  // /home/u, the same value gives /home/u/g.
  EXPECT_EQ(env_dir_or_home_default(false, env, "GROK_HOME", "/fallback"), fs::path("/fallback"));
  env.home = "/home/u";
  EXPECT_EQ(env_dir_or_home_default(false, env, "GROK_HOME", "/fallback"), fs::path("/home/u/g"));
}

// Unlike the Machine tests, this one goes through the real process environment, with the variables
// it reads set beforehand.
TEST(ClientConfigPaths, TheProgramReadsItsOwnEnvironment) {
  test::ScopedEnv qwen("QWEN_HOME", "/somewhere/q");
  test::ScopedEnv grok("GROK_HOME", nullptr);
  test::ScopedEnv home("HOME", "/home/someone");
  ClientEnvironment env = ClientEnvironment::from_process();
  ASSERT_NE(env.get("QWEN_HOME"), nullptr);
  EXPECT_EQ(*env.get("QWEN_HOME"), "/somewhere/q");
  // A null pointer stands for a variable that is not set.
  EXPECT_EQ(env.get("GROK_HOME"), nullptr);
  EXPECT_EQ(env.home, fs::path("/home/someone"));
  EXPECT_EQ(env.system_root, fs::path("/"));
  EXPECT_EQ(env.current_dir, fs::current_path());
}

TEST(ClientConfigPaths, WorkBuddyRefusesUnusableValues) {
  Machine machine;
  // These bytes are not valid UTF-8. The value is refused with its own message instead of falling
  // back to the default folder.
  machine.env.variables["WORKBUDDY_CONFIG_DIR"] = "\xff\xfe";
  EXPECT_EQ(resolve_client_config_paths(machine.core, "workbuddy", machine.env).error(), msg::kWorkBuddyPathNotText);

  machine.env.variables["WORKBUDDY_CONFIG_DIR"] = "relative";
  // A relative value needs a current folder to be joined to; without one there is a separate
  // refusal.
  machine.env.current_dir.reset();
  EXPECT_EQ(resolve_client_config_paths(machine.core, "workbuddy", machine.env).error(),
            msg::kWorkBuddyRelativeUnresolved);
}

TEST(ClientConfigPaths, VsCodeProfilesFromTheUserDataIndex) {
  Machine machine;
  const fs::path user = machine.home() / ".config/Code/User";
  const fs::path profiles = user / "profiles";
  fs::create_directories(profiles / "work");
  fs::create_directories(profiles / "flags");
  fs::create_directories(profiles / "unnamed");
  // The folder that ../escape points to is real, so its absence from the result comes from lying
  // outside profiles, not from being missing.
  fs::create_directories(user / "escape");

  // No index: the two files of the default profile.
  EXPECT_EQ(machine.paths("vscode"), (std::vector<fs::path>{user / "chatLanguageModels.json", user / "settings.json"}));

  // The index may hold comments and trailing commas. A location is a name below profiles or an
  // object with an fsPath. The escaping, missing, empty and numeric locations are skipped without
  // failing the whole call.
  put(user / "globalStorage/storage.json", R"({
    // the editor keeps comments out, users do not
    "userDataProfiles": [
      {"location": "work"},
      {"location": "../escape"},
      {"location": {"fsPath": ")" + (profiles / "flags").string() +
                                               R"("},
       "useDefaultFlags": {"languageModels": true, "settings": false}},
      {"location": "missing"},
      {"location": ""},
      {"location": 7},
    ],
  })");
  // The flags profile shares languageModels with the default profile, so only its settings.json is
  // listed. The default profile's files come first, then the profiles in index order.
  const std::vector<fs::path> expected = {user / "chatLanguageModels.json", user / "settings.json",
                                          profiles / "work/chatLanguageModels.json", profiles / "work/settings.json",
                                          profiles / "flags/settings.json"};
  EXPECT_EQ(machine.paths("vscode"), expected);

  // Folders on disk that the index does not name still count for an undo.
  auto evidence = check_evidence_paths(machine.core, "vscode", machine.env);
  ASSERT_TRUE(evidence.has_value()) << evidence.error();
  std::vector<fs::path> with_disk = expected;
  // The scan of the disk does not heed the sharing flag, so this file is added here. Files already
  // listed, such as those of work, are not repeated.
  with_disk.push_back(profiles / "flags/chatLanguageModels.json");
  with_disk.push_back(profiles / "unnamed/chatLanguageModels.json");
  with_disk.push_back(profiles / "unnamed/settings.json");
  EXPECT_EQ(*evidence, with_disk);

  const std::string broken = "{\"userDataProfiles\": [";
  put(user / "globalStorage/storage.json", broken);
  auto failed = resolve_client_config_paths(machine.core, "vscode", machine.env);
  ASSERT_FALSE(failed.has_value());
  // A broken index is an error, not an empty list of profiles, and the parser's own message is
  // passed on unchanged.
  EXPECT_EQ(failed.error(), parse_jsonc_value(broken).error());
}

TEST(ClientConfigPaths, PortableVsCodeMustStayInsideAnIsolatedRoot) {
  Machine machine;
  // The data folder inside the installation is created before resolving; the expected path runs
  // through it.
  fs::create_directories(machine.root() / "portable/data");
  machine.core.settings.kept["clientInstallationLocations"] = {{"vscode", (machine.root() / "portable").string()}};

  auto outside = machine.paths("vscode");
  ASSERT_FALSE(outside.empty());
  EXPECT_EQ(outside.front(), machine.root() / "portable/data/user-data/User/chatLanguageModels.json");

  // The installation lies beside the data folder. That was accepted a moment ago, but under
  // isolation it is refused.
  machine.core.isolated = true;
  EXPECT_EQ(resolve_client_config_paths(machine.core, "vscode", machine.env).error(), msg::kPortableOutsideIsolation);

  fs::create_directories(machine.data() / "portable/data");
  machine.core.settings.kept["clientInstallationLocations"] = {{"vscode", (machine.data() / "portable").string()}};
  // The expected path starts from the canonical data folder, because the temporary folder may
  // itself be reached through a link.
  EXPECT_EQ(machine.paths("vscode").front(),
            fs::canonical(machine.data()) / "portable/data/user-data/User/chatLanguageModels.json");
}

// Creates `count` Harness profiles, each with its patch file, in the given order.
void make_harness_profiles(const fs::path& dsh, int count, bool reverse) {
  for (int i = 0; i < count; ++i) {
    // With a count of 200 and reverse set, the first folder made is p199 and the last p000.
    int number = reverse ? count - 1 - i : i;
    char name[16];
    // Padding to three digits makes the order by name equal the order by number; without it p10
    // would sort before p2.
    std::snprintf(name, sizeof name, "p%03d", number);
    put(dsh / "profiles" / name / "cordis.patch.yml", "a: 1\n");
  }
}

// Two machines get the same 200 profiles in opposite creation order, which may change how the file
// system lists them. Both must give p000 to p127.
TEST(ClientConfigPaths, HarnessTakesTheFirstProfilesByNameWhateverTheListingOrder) {
  Machine forward;
  Machine reverse;
  make_harness_profiles(forward.home() / ".dsh", 200, false);
  make_harness_profiles(reverse.home() / ".dsh", 200, true);

  std::vector<fs::path> expected;
  for (int i = 0; i < 128; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%03d", i);
    expected.push_back(fs::path(".dsh/profiles") / name / "cordis.patch.yml");
  }
  // The credentials file follows the profiles and does not count towards the 128, which makes 129
  // paths.
  expected.push_back(".dsh/.credentials.yaml");
  for (Machine* machine : {&forward, &reverse}) {
    std::vector<fs::path> relative;
    for (const fs::path& path : machine->paths("deepseek-harness")) {
      // The two machines have different temporary roots, so the paths are compared relative to
      // each home.
      relative.push_back(path.lexically_relative(machine->home()));
    }
    EXPECT_EQ(relative, expected);
  }
}

TEST(ClientConfigPaths, HarnessWithoutProfiles) {
  Machine machine;
  const fs::path dsh = machine.home() / ".dsh";
  // A profile folder without a patch file does not count as a profile, so the desktop profile is
  // named instead, though it does not exist.
  fs::create_directories(dsh / "profiles/empty");
  EXPECT_EQ(machine.paths("deepseek-harness"),
            (std::vector<fs::path>{dsh / "profiles/desktop/cordis.patch.yml", dsh / ".credentials.yaml"}));

  // A config.yaml directly in .dsh turns the same call into a refusal that asks for an update.
  put(dsh / "config.yaml", "model: x\n");
  EXPECT_EQ(resolve_client_config_paths(machine.core, "deepseek-harness", machine.env).error(),
            msg::kHarnessNeedsUpdate);
}

TEST(ClientConfigPaths, VsCodeEvidenceTakesTheFirstProfileFoldersByName) {
  Machine machine;
  const fs::path profiles = machine.home() / ".config/Code/User/profiles";
  // The folders are made from f199 down to f000, so taking them in creation order would give the
  // wrong 128.
  for (int i = 199; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    fs::create_directories(profiles / name);
  }
  auto evidence = check_evidence_paths(machine.core, "vscode", machine.env);
  ASSERT_TRUE(evidence.has_value()) << evidence.error();
  // Two files of the default profile and two for each of 128 folders make 258. There is no index
  // here, so the folders come from the disk alone.
  ASSERT_EQ(evidence->size(), 2u + 2u * 128u);
  EXPECT_EQ((*evidence)[2], profiles / "f000/chatLanguageModels.json");
  EXPECT_EQ(evidence->back(), profiles / "f127/settings.json");
}

TEST(ClientConfigPaths, EvidenceAcceptsTheDefaultQwenAndWorkBuddyPlaces) {
  Machine machine;
  machine.env.variables["QWEN_HOME"] = (machine.root() / "q").string();
  machine.env.variables["WORKBUDDY_CONFIG_DIR"] = (machine.root() / "wb").string();
  auto qwen = check_evidence_paths(machine.core, "qwen-code", machine.env);
  // The overridden place comes first and the default under the home is added after it, so an entry
  // for either is covered.
  EXPECT_EQ(*qwen, (std::vector<fs::path>{machine.root() / "q/settings.json", machine.home() / ".qwen/settings.json"}));
  auto workbuddy = check_evidence_paths(machine.core, "workbuddy", machine.env);
  // For WorkBuddy the list holds just the two files in the overridden folder.
  EXPECT_EQ(*workbuddy,
            (std::vector<fs::path>{machine.root() / "wb/models.json", machine.root() / "wb/settings.json"}));

  // Both variables are still set, but under isolation a single Qwen path remains.
  machine.core.isolated = true;
  EXPECT_EQ(check_evidence_paths(machine.core, "qwen-code", machine.env)->size(), 1u);
}

}  // namespace
}  // namespace qv::clients
