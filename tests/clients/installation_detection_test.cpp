/*
 * Exercises client detection against a made-up Linux machine in a temporary folder.
 * DetectionMachine holds a ClientEnvironment pointing into that folder; tests lay out programs
 * with put, turn the environment into an InstallationContext with scan(), and question the
 * detection functions about it. Locations the user chose are set on a context after scanning and
 * take precedence over the search. Some tests go through a core::Vorna to cover isolated runs,
 * catalogue rows and the checks on a picked folder.
 */
#include "clients/installation_detection.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "clients/messages.hpp"
#include "core/json.hpp"
#include "core/vorna.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The default mode has no execute bit, so a program that should be found needs kExecutable.
// Setting permissions after the write replaces the mode outright, which keeps the process's umask
// from affecting results.
void put(const fs::path& path, std::string_view text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  test::write_text(path, text);
  fs::permissions(path, mode);
}

constexpr fs::perms kExecutable = fs::perms::owner_all;

// A machine in a temporary folder: its shared program folders under <root>/sys,
// the home under <root>/home, and an empty PATH unless a test sets one.
class DetectionMachine : public ::testing::Test {
 protected:
  DetectionMachine() {
    fs::create_directories(home());
    fs::create_directories(sys());
    env.home = home();
    env.system_root = sys();
  }
  fs::path root() const { return dir_.path(); }
  fs::path home() const { return dir_ / "home"; }
  fs::path sys() const { return dir_ / "sys"; }
  InstallationContext scan() const { return scan_linux_installations(env); }

  test::TempDir dir_;
  ClientEnvironment env;
};

TEST_F(DetectionMachine, CommandsOnPathMustBeExecutable) {
  put(root() / "bin-a/codex", "#!/bin/sh\n");
  put(root() / "bin-b/gemini", "#!/bin/sh\n");
  put(root() / "bin-b/qwen.cmd", "@echo off\n", kExecutable);
  // PATH also carries a relative entry and an empty one between the two real folders. Neither file
  // in bin-b counts: gemini has no execute bit, and `qwen.cmd` is not the bare command name.
  env.variables["PATH"] = (root() / "bin-a").string() + ":relative/bin::" + (root() / "bin-b").string();

  EXPECT_FALSE(detect_client_installation(scan(), "codex")) << "no execute bit";
  fs::permissions(root() / "bin-a/codex", kExecutable);
  InstallationContext context = scan();
  EXPECT_TRUE(detect_client_installation(context, "codex"));
  EXPECT_TRUE(detect_client_installation(context, "codex-cli"));
  EXPECT_FALSE(detect_client_installation(context, "gemini-cli")) << "no execute bit";
  EXPECT_FALSE(detect_client_installation(context, "qwen-code")) << "extensions mean nothing here";
  EXPECT_FALSE(detect_client_installation(context, "unknown-client"));
}

// A codex command stays on PATH throughout, so a false result shows that the stored value blocked
// the search. Even an unusable value, such as the number 5, counts as a choice. A value under
// `codex-cli` is ignored because both ids look under `codex`, and the command on PATH is then
// found.
TEST_F(DetectionMachine, ChosenLocationDecidesAlone) {
  put(root() / "path-bin/codex", "", kExecutable);
  put(root() / "a-file", "");
  put(root() / "chosen/bin/codex", "", kExecutable);
  env.variables["PATH"] = (root() / "path-bin").string();

  struct Case {
    const char* name;
    json::value stored;
    bool codex_installed;
  };
  const std::vector<Case> cases = {
      {"nothing chosen", json::object{}, true},
      {"a file", json::object{{"codex", (root() / "a-file").string()}}, false},
      {"a relative path", json::object{{"codex", "chosen"}}, false},
      {"a missing folder", json::object{{"codex", (root() / "missing").string()}}, false},
      {"not a text", json::object{{"codex", 5}}, false},
      {"a folder holding it", json::object{{"codex", (root() / "chosen").string()}}, true},
      {"stored under the alias is never used", json::object{{"codex-cli", (root() / "missing").string()}}, true},
  };
  for (const Case& c : cases) {
    InstallationContext context = scan();
    context.chosen_locations = client_installation_locations(&c.stored, std::nullopt);
    EXPECT_EQ(detect_client_installation(context, "codex"), c.codex_installed) << c.name;
    EXPECT_EQ(detect_client_installation(context, "codex-cli"), c.codex_installed) << c.name;
  }
}

// A location outside the root becomes an empty path instead of vanishing from the map, so at()
// still finds it. `data/../outside` begins with the root's text but leaves it once resolved, and
// is emptied too.
TEST_F(DetectionMachine, ChosenLocationsOfAnIsolatedRunStayInsideItsRoot) {
  fs::create_directories(root() / "data/inside");
  fs::create_directories(root() / "outside");
  json::value stored = json::object{{"zed", (root() / "data/inside").string()},
                                    {"cline", (root() / "outside").string()},
                                    {"goose", (root() / "data/../outside").string()}};
  auto locations = client_installation_locations(&stored, root() / "data");
  EXPECT_EQ(locations.at("zed"), fs::canonical(root() / "data/inside"));
  EXPECT_TRUE(locations.at("cline").empty());
  EXPECT_TRUE(locations.at("goose").empty());
}

TEST_F(DetectionMachine, VsCodeModelManagementGate) {
  struct Case {
    const char* name;
    std::string folder;  // below sys/
    std::string version;
    std::string product;
    bool supported;
  };
  const std::string stable = R"({"applicationName": "code", "nameShort": "Code"})";
  // A build may also sit in a subfolder named by a hash. Ten characters are accepted and seven are
  // not, with the same version and product in both rows.
  const std::vector<Case> cases = {
      {"1.121.5", "usr/share/code", "1.121.5", stable, false},
      {"1.122.0", "usr/share/code", "1.122.0", stable, true},
      {"2.0", "usr/share/code", "2.0", stable, true},
      {"a letter before the minor", "usr/share/code", "1.x.130", stable, true},
      {"major only", "usr/share/code", "1", stable, false},
      {"insiders build", "usr/share/code", "1.130.0",
       R"({"applicationName": "code-insiders", "nameShort": "Code - Insiders"})", false},
      {"long name of the stable build", "usr/share/code", "1.130.0",
       R"({"applicationName": "code", "nameShort": "Visual Studio Code"})", true},
      {"hash folder of 10 characters", "opt/visual-studio-code/0123456789", "1.130.0", stable, true},
      {"hash folder of 7 characters", "opt/visual-studio-code/0123abc", "1.130.0", stable, false},
      {"snap", "snap/code/current/usr/share/code", "1.130.0", stable, true},
  };
  for (const Case& c : cases) {
    // Clearing the system folders keeps an earlier row's build from answering for this one. Rows
    // use different folders, so a supported build left in usr/share/code could satisfy the
    // seven-character row, which expects false.
    fs::remove_all(sys());
    const fs::path app = sys() / c.folder / "resources/app";
    put(app / "package.json", R"({"version": ")" + c.version + R"("})");
    put(app / "product.json", c.product);
    EXPECT_EQ(client_supports_model_management(scan(), "vscode"), c.supported) << c.name;
    // zed is not installed here, so a true answer says nothing about presence; that takes
    // detect_client_installation.
    EXPECT_TRUE(client_supports_model_management(scan(), "zed")) << "other clients are always supported";
  }
}

TEST_F(DetectionMachine, DesktopEntriesAndOptFoldersAreSearched) {
  put(root() / "apps/zed-editor/zed", "", kExecutable);
  // The action group's Exec line comes first and points nowhere, so a reader that ignored group
  // headers would miss zed. The real Exec path is quoted and followed by the `%U` field code, and
  // both must be stripped to reach the file.
  put(sys() / "usr/share/applications/zed.desktop",
      "[Desktop Action new]\nExec=/nowhere/else\n[Desktop Entry]\nName=Zed\nExec=\"" +
          (root() / "apps/zed-editor/zed").string() + "\" %U\n");
  put(home() / ".local/share/applications/goose.desktop",
      "[Desktop Entry]\nExec=" + (root() / "apps/goose/goose").string() + " --flag\n");
  put(root() / "apps/goose/goose", "", kExecutable);
  // These two have no desktop entry and are found through opt itself, with the command directly in
  // the program's folder or in a `bin` below it.
  put(sys() / "opt/cursor/cursor", "", kExecutable);
  put(sys() / "opt/Ollama/bin/ollama", "", kExecutable);

  InstallationContext context = scan();
  EXPECT_TRUE(detect_client_installation(context, "zed"));
  EXPECT_TRUE(detect_client_installation(context, "goose"));
  EXPECT_TRUE(detect_client_installation(context, "cursor"));
  EXPECT_TRUE(detect_client_installation(context, "ollama-app"));
  EXPECT_FALSE(detect_client_installation(context, "trae"));
}

TEST_F(DetectionMachine, ClineExtensionAndCommand) {
  const fs::path extensions = home() / ".vscode/extensions";
  auto make_extension = [&](const std::string& folder, const std::string& version) {
    put(extensions / folder / "package.json", R"({"name": "cline", "version": ")" + version + R"("})");
    put(extensions / folder / "dist/extension.js", "");
  };

  EXPECT_FALSE(detect_client_installation(scan(), "cline"));
  make_extension("cline.cline-3.9.0", "3.9.0");
  EXPECT_TRUE(detect_client_installation(scan(), "cline"));
  // Detection and management are separate answers: version 3.9.0 counts as installed but is too
  // old to manage.
  EXPECT_FALSE(client_supports_model_management(scan(), "cline"));

  // The 3.9.0 folder is still there, so one new enough folder beside an old one opens management.
  make_extension("cline.cline-4.0.1", "4.0.1");
  EXPECT_TRUE(client_supports_model_management(scan(), "cline"));

  fs::remove_all(extensions);
  make_extension("someone.cline-4.0.1", "4.0.1");
  EXPECT_FALSE(detect_client_installation(scan(), "cline")) << "another publisher's folder";

  // This command is an empty file that can tell no version, yet its presence is enough for
  // management.
  put(home() / ".local/bin/cline", "", kExecutable);
  EXPECT_TRUE(client_supports_model_management(scan(), "cline"));
}

TEST_F(DetectionMachine, CodexExecutableOfTheDesktopApp) {
  put(home() / ".local/bin/codex", "", kExecutable);
  EXPECT_EQ(find_codex_app_executable(scan()), home() / ".local/bin/codex");

  // The copy below the app's resources wins over the command in the home folder, which is still
  // present.
  put(sys() / "opt/ChatGPT/resources/codex", "", kExecutable);
  EXPECT_EQ(find_codex_app_executable(scan()), sys() / "opt/ChatGPT/resources/codex");

  // A folder with resources belongs to an app and is not used as a command folder.
  fs::remove_all(sys() / "opt/ChatGPT");
  // The home command has to go as well, or it would be returned as in the first check and hide the
  // refusal of opt/other.
  fs::remove(home() / ".local/bin/codex");
  put(sys() / "opt/other/codex", "", kExecutable);
  fs::create_directories(sys() / "opt/other/resources");
  EXPECT_EQ(find_codex_app_executable(scan()), std::nullopt);

  // The picked files are created after this scan and are still found, so a chosen folder is not
  // limited to what the scan saw. Of its two executables, the one below `resources` is preferred
  // to `Codex` at the top.
  InstallationContext chosen = scan();
  put(root() / "picked/resources/codex-cli/bin/codex", "", kExecutable);
  put(root() / "picked/Codex", "", kExecutable);
  json::value stored = json::object{{"codex", (root() / "picked").string()}};
  chosen.chosen_locations = client_installation_locations(&stored, std::nullopt);
  EXPECT_EQ(find_codex_app_executable(chosen), root() / "picked/resources/codex-cli/bin/codex");
}

TEST_F(DetectionMachine, RowsAndTheIsolatedTestHome) {
  core::Vorna core;
  core.data_root = root() / "data";
  core.isolated = true;
  put(core.data_root / "installations/.local/bin/crush", "", kExecutable);
  put(root() / "path-bin/zed", "", kExecutable);
  env.variables["PATH"] = (root() / "path-bin").string();
  fs::create_directories(root() / "outside");
  core.settings.kept["clientInstallationLocations"] = {{"codex", (root() / "outside").string()}};

  InstallationContext context = installation_context(core, env, false);
  // This pointer leads into core.settings.kept. Adding members to that object could invalidate it
  // while the row lambda still uses it.
  const json::value* stored = core.settings.kept.if_contains("clientInstallationLocations");
  auto row = [&](const char* row_text) {
    return client_installation_row(core::parse_json(row_text).value(), context, stored);
  };
  EXPECT_EQ(json::value(row(R"({"id": "crush", "modelManagement": true})")),
            core::parse_json(R"({"id": "crush", "installed": true, "modelManagement": true,
                                 "installationLocation": null})")
                .value());
  EXPECT_EQ(json::value(row(R"({"id": "zed", "modelManagement": false})")),
            core::parse_json(R"({"id": "zed", "installed": false, "modelManagement": false,
                                 "installationLocation": null})")
                .value())
      << "the test home hides the machine's PATH";
  // The row shows the stored folder although the context's own copy was emptied for lying outside
  // the root: the displayed value comes from `stored`, not from the context.
  EXPECT_EQ(row(R"({"id": "codex-cli", "modelManagement": true})")["installationLocation"],
            json::value((root() / "outside").string()));
  EXPECT_TRUE(context.chosen_locations.at("codex").empty()) << "outside the isolated root";

  // The variable takes effect when the third argument is true and its path lies inside data_root;
  // otherwise an isolated run falls back to data/installations. Without isolation there is no test
  // home, even with the variable set.
  env.variables["QEL_CLIENT_INSTALLATIONS_TEST_HOME"] = (core.data_root / "other-home").string();
  EXPECT_EQ(installation_test_home(core, env, true), core.data_root / "other-home");
  EXPECT_EQ(installation_test_home(core, env, false), core.data_root / "installations");
  env.variables["QEL_CLIENT_INSTALLATIONS_TEST_HOME"] = (root() / "elsewhere").string();
  EXPECT_EQ(installation_test_home(core, env, true), core.data_root / "installations");
  core.isolated = false;
  EXPECT_EQ(installation_test_home(core, env, true), std::nullopt);
}

// Being a Cline folder and being a supported version are judged separately. The first rests on the
// folder's name and an extension script, the second on package.json: 4.0.4 has no script, so it is
// not taken but is supported, and 4.0.5 with unreadable JSON is taken but unsupported. 12.1 passes
// because majors compare as numbers; as text, `12` would sort before `4`.
TEST_F(DetectionMachine, ClineExtensionFoldersAndVersions) {
  struct Case {
    const char* folder;
    const char* package;
    const char* script;  // empty: none
    bool taken;
    bool supported;
  };
  const Case cases[] = {
      {"cline.cline-3.9.0", R"({"name": "cline", "version": "3.9.0"})", "dist/extension.js", true, false},
      {"cline.cline-4.0.0", R"({"name": "cline", "version": "4.0.0"})", "dist/extension.js", true, true},
      {"cline.cline-12.1", R"({"name": "cline", "version": "12.1"})", "extension.js", true, true},
      {"parvenwick.claude-dev-5.0.0", R"({"name": "claude-dev", "version": "5.0.0"})", "extension.js", true, true},
      {"cline.cline-x.1", R"({"name": "cline", "version": "x.1"})", "dist/extension.js", true, false},
      {"cline.cline-4.0.2", R"({"name": "other", "version": "4.0.2"})", "dist/extension.js", true, false},
      {"cline.cline-4.0.3", R"({"name": "cline", "version": 4})", "dist/extension.js", true, false},
      {"cline.cline-4.0.4", R"({"name": "cline", "version": "4.0.4"})", "", false, true},
      {"cline.cline-4.0.5", "not json", "dist/extension.js", true, false},
      {"someone.cline-4.0.6", R"({"name": "cline", "version": "4.0.6"})", "dist/extension.js", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = root() / "ext" / c.folder;
    put(folder / "package.json", c.package);
    if (*c.script != '\0') put(folder / c.script, "");
    EXPECT_EQ(is_cline_extension_dir(folder), c.taken);
    EXPECT_EQ(cline_extension_supported(folder), c.supported);
  }
}

TEST_F(DetectionMachine, WholeCatalogueDetection) {
  ClientDetectionInputs inputs;
  inputs.test_home = home();
  put(home() / ".local/bin/crush", "", kExecutable);
  // Nothing is created at this path, so codex shows the picked location while counting as not
  // installed.
  inputs.stored_locations = {{"codex", "/picked/codex"}};
  auto detected = detect_client_installations(inputs, env);
  ASSERT_TRUE(detected) << detected.error();
  EXPECT_EQ(detected->at("available"), json::value(true));
  const json::array& rows = detected->at("clients").as_array();
  // The count is tied to the catalogue's size, so adding or removing a client there means changing
  // it here.
  ASSERT_EQ(rows.size(), 36u);
  for (const json::value& row : rows) {
    const std::string id(row.at("id").as_string());
    SCOPED_TRACE(id);
    EXPECT_EQ(row.at("installed"), json::value(id == "crush"));
    // Both catalogue rows of the Codex client show the folder picked for it.
    const bool codex = id == "codex" || id == "codex-cli";
    EXPECT_EQ(row.at("installationLocation"), codex ? json::value("/picked/codex") : json::value(nullptr));
  }
}

TEST_F(DetectionMachine, PickedFolderChecks) {
  core::Vorna core;
  core.data_root = root() / "data";
  core.isolated = true;
  const fs::path good = core.data_root / "cline.cline-4.0.0";
  put(good / "package.json", R"({"name": "cline", "version": "4.0.0"})");
  put(good / "dist/extension.js", "");
  const fs::path old = core.data_root / "cline.cline-3.0.0";
  put(old / "package.json", R"({"name": "cline", "version": "3.0.0"})");
  put(old / "dist/extension.js", "");
  const fs::path outside = root() / "cline.cline-4.0.0";
  put(outside / "package.json", R"({"name": "cline", "version": "4.0.0"})");
  put(outside / "dist/extension.js", "");
  fs::create_directories(core.data_root / "empty");
  // Links and `..` are resolved: both spellings must return the canonical target, not the path as
  // given. The `empty` folder created above serves the `..` row as well as its own refusal.
  fs::create_symlink(good, core.data_root / "link");

  struct Case {
    const char* client;
    std::string folder;
    std::string expected;  // the folder, or the refusal
  };
  const Case cases[] = {
      {"cline", good.string(), fs::canonical(good).string()},
      {"cline", (core.data_root / "link").string(), fs::canonical(good).string()},
      {"cline", (core.data_root / "empty/../cline.cline-4.0.0").string(), fs::canonical(good).string()},
      {"cursor-cli", good.string(), msg::kModelManagementUnsupported},
      {"zcode", "relative", msg::kModelManagementUnsupported},
      {"nope", good.string(), msg::kModelManagementUnsupported},
      {"cline", "relative/folder", msg::kChooseInstallationFolder},
      {"cline", (good / "package.json").string(), msg::kChooseInstallationFolder},
      {"cline", (core.data_root / "absent").string(), msg::kChooseInstallationFolder},
      {"cline", outside.string(), msg::kIsolatedInstallationOutside},
      {"cline", (core.data_root / "empty").string(), msg::kClientNotInPickedFolder},
      {"cline", old.string(), msg::kPickedVersionUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " " + c.folder);
    auto inspected = inspect_client_installation(core, c.client, c.folder);
    EXPECT_EQ(inspected ? inspected->string() : inspected.error(), c.expected);
  }
  core.isolated = false;
  auto anywhere = inspect_client_installation(core, "cline", outside.string());
  EXPECT_EQ(anywhere.value_or(fs::path()), fs::canonical(outside)) << "only isolated runs keep to the data folder";
}

}  // namespace
}  // namespace qv::clients
