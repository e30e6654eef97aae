// The real program lists every catalogue client with what an isolated test home
// holds, keeps the list of clients whose models it manages, checks the folders a
// user picks for them, and never looks at the machine's programs in isolation.

#include <functional>
#include <initializer_list>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "operations/messages.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::read_text;
using test::RunningProgram;
using test::write_text;
using test::error_of;
using test::result_of;

// Compared with the program's error text character for character, so a reworded message in the
// program has to be changed here too.
constexpr const char* kNotInstalled = "未检测到客户端安装，请先安装、手动选择安装位置或重新检测";
constexpr const char* kUnsupported = "暂不支持此客户端的模型配置";

// The mode is set after the write because the file must exist by then. The default gives the owner
// read and write; callers pass owner_all for files that have to count as executables.
void put(const fs::path& path, std::string_view text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  write_text(path, text);
  fs::permissions(path, mode);
}

// gtest builds a new fixture for each test, so every test has its own temporary folder and data
// folder, and nothing saved by one reaches the next.
class ClientCatalogProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder is a child of dir, which lets tests place things beside it, such as dir /
    // "outside-home", that are temporary yet outside the data folder.
    root = dir / "run";
    ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, "http://127.0.0.1:9/v1", "sk-real-key"), "");
  }

  // A Cline extension that the program can manage, in the isolated test home.
  void install_cline(const fs::path& home) const {
    const fs::path extension = home / ".vscode/extensions/cline.cline-4.0.0";
    put(extension / "package.json", R"({"name":"cline","version":"4.0.0"})");
    put(extension / "dist/extension.js", "");
  }

  // Runs started in one test share root, so settings written beforehand are there when the program
  // starts.
  RunningProgram start(const std::map<std::string, std::string>& env = {}) const {
    return RunningProgram(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, env);
  }

  // Rewrites the whole settings file around the callback. Callers run it before start(). A failed
  // ASSERT returns from this helper alone, leaving the file as it was while the test body goes on.
  void edit_settings(const std::function<void(json::object&)>& edit) const {
    auto settings = core::parse_json(read_text(root / "settings.json"));
    ASSERT_TRUE(settings);
    edit(settings->get_object());
    write_text(root / "settings.json", core::write_json(*settings, core::JsonStyle::pretty));
  }

  // Reads the file anew at each call, so it shows what the program has put on disk rather than
  // what it answered. A file that does not parse gives null.
  json::value saved(std::string_view key) const {
    auto settings = core::parse_json(read_text(root / "settings.json"));
    return settings ? core::member_or_null(*settings, key) : json::value();
  }

  // JSON arrays compare element by element, so expectations built here also fix the order: cline,
  // codex is not equal to codex, cline.
  static json::value list(std::initializer_list<std::string_view> ids) {
    json::array out;
    for (std::string_view id : ids) out.emplace_back(id);
    return out;
  }

  // Outlives the programs started in a test, since the locals of the test body are destroyed
  // before the fixture's members.
  test::TempDir dir;
  fs::path root;
};

TEST_F(ClientCatalogProgram, DetectionListsEveryCatalogueRowFromTheTestHome) {
  // start() sets no variable here, so this is the folder the program searches by default in an
  // isolated run.
  install_cline(root / "installations");
  RunningProgram program = start();
  const json::value reply = test::ask(program, "detectClientInstallations", "[]");
  const json::value& result = result_of(reply);
  ASSERT_TRUE(core::is_true(core::member(result, "available"))) << core::write_json(reply);
  const json::array& clients = core::member_or_null(result, "clients").as_array();
  // The count and the two end rows pin the catalogue's size and ends; adding or removing a client
  // means changing this number.
  ASSERT_EQ(clients.size(), 36u);
  EXPECT_EQ(core::json_str(clients.front(), "id"), "codex");
  EXPECT_EQ(core::json_str(clients.back(), "id"), "lmstudio-app");
  for (const json::value& row : clients) {
    const std::string id = core::json_str(row, "id");
    SCOPED_TRACE(id);
    // Compared as a JSON boolean, so a missing or null member fails for the uninstalled clients as
    // well.
    EXPECT_EQ(core::member_or_null(row, "installed"), json::value(id == "cline"));
    EXPECT_EQ(core::member_or_null(row, "modelManagement").is_bool(), true);
    // A found installation does not fill this member; PickedFoldersAreCheckedAndKept sees it hold
    // a path once a folder has been saved.
    EXPECT_TRUE(core::member_or_null(row, "installationLocation").is_null());
    // A row the catalogue marks unmanaged stays so, whatever the machine holds.
    if (id == "cursor" || id == "zcode" || id == "lmstudio-app") {
      EXPECT_EQ(core::member_or_null(row, "modelManagement"), json::value(false));
    }
    if (id == "cline") {
      EXPECT_EQ(core::member_or_null(row, "modelManagement"), json::value(true));
    }
  }
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST_F(ClientCatalogProgram, TheTestHomeVariableCountsOnlyInsideTheDataFolder) {
  // Plants the same executable under the given home and runs a separate program for it, as the
  // variable is passed at start. If there were no crush row the result would stay null, which
  // matches neither true nor false, so both expectations would fail.
  auto crush_installed = [&](const fs::path& home) {
    put(home / ".local/bin/crush", "", fs::perms::owner_all);
    RunningProgram program = start({{"QEL_CLIENT_INSTALLATIONS_TEST_HOME", home.string()}});
    const json::value detected = result_of(test::ask(program, "detectClientInstallations", "[]"));
    json::value installed;
    for (const json::value& row : core::member_or_null(detected, "clients").as_array()) {
      if (core::json_str(row, "id") == "crush") installed = core::member_or_null(row, "installed");
    }
    EXPECT_EQ(program.wait().exit_code, 0);
    return installed;
  };
  EXPECT_EQ(crush_installed(root / "other-home"), json::value(true));
  // This home holds the same crush file, but it lies beside root instead of below it, so the
  // variable has no effect and crush counts as not installed.
  EXPECT_EQ(crush_installed(dir / "outside-home"), json::value(false));
}

// Cline's version is read from Cline's own extension folders only: another extension
// whose package.json calls itself "cline" does not lift an old Cline over the gate.
TEST_F(ClientCatalogProgram, OnlyClinesOwnExtensionFoldersPassTheVersionGate) {
  // install_cline() is not used because its 4.0.0 passes the gate, while the 3.9.0 planted here
  // must not.
  const fs::path extensions = root / "installations/.vscode/extensions";
  put(extensions / "cline.cline-3.9.0/package.json", R"({"name":"cline","version":"3.9.0"})");
  put(extensions / "cline.cline-3.9.0/dist/extension.js", "");
  // The decoy differs from a real one by its folder name alone. Were its 5.0.0 counted,
  // modelManagement below would turn true.
  put(extensions / "someone.cline-tools-5.0.0/package.json", R"({"name":"cline","version":"5.0.0"})");
  put(extensions / "someone.cline-tools-5.0.0/dist/extension.js", "");
  RunningProgram program = start();
  const json::value detected = result_of(test::ask(program, "detectClientInstallations", "[]"));
  json::value cline;
  for (const json::value& row : core::member_or_null(detected, "clients").as_array()) {
    if (core::json_str(row, "id") == "cline") cline = row;
  }
  // Being installed and being manageable are separate answers: the old Cline is reported as
  // present, yet adding it is refused for its version, not as missing.
  EXPECT_EQ(core::member_or_null(cline, "installed"), json::value(true)) << core::write_json(detected);
  EXPECT_EQ(core::member_or_null(cline, "modelManagement"), json::value(false)) << core::write_json(cline);
  EXPECT_EQ(error_of(test::ask(program, "addModelClient", R"(["cline"])")), operations::msg::kClientVersionUnsupported);
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST_F(ClientCatalogProgram, AddingClientsChecksTheCatalogueAndTheInstallation) {
  install_cline(root / "installations");
  RunningProgram program = start();
  EXPECT_EQ(result_of(test::ask(program, "addModelClient", R"(["cline"])")), list({"cline"}));

  EXPECT_EQ(error_of(test::ask(program, "addModelClient", R"(["codex-cli"])")), kNotInstalled);
  // Planted while the program runs: the call refused just before now succeeds, so adding must look
  // at the disk again. The id given is codex-cli, but the list holds it as codex.
  put(root / "installations/.local/bin/codex", "", fs::perms::owner_all);
  EXPECT_EQ(result_of(test::ask(program, "addModelClient", R"(["codex-cli"])")), list({"cline", "codex"}));

  // A client that is in the catalogue but unmanaged gets a different message from an id the
  // catalogue does not hold.
  EXPECT_EQ(error_of(test::ask(program, "addModelClient", R"(["zcode"])")), kUnsupported);
  EXPECT_EQ(error_of(test::ask(program, "addModelClient", R"(["nope"])")), "未知客户端");
  EXPECT_EQ(error_of(test::ask(program, "addModelClient", R"(["Cline"])")), "未知客户端") << "ids are looked up as given";
  EXPECT_EQ(error_of(test::ask(program, "addModelClient", "[7]")), "无效客户端");

  // The four refused calls before this have left the list as it was, both in the answer and in the
  // saved settings.
  EXPECT_EQ(result_of(test::ask(program, "getModelClients", "[]")), list({"cline", "codex"}));
  EXPECT_EQ(saved("modelClients"), list({"cline", "codex"}));
  EXPECT_EQ(saved("modelClientsVersion"), json::value(2));
  EXPECT_EQ(result_of(test::ask(program, "removeModelClient", R"(["codex"])")), list({"cline"}));
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST_F(ClientCatalogProgram, PickedFoldersAreCheckedAndKept) {
  const fs::path outside = dir / "elsewhere";
  // A complete installation, so that its refusal below can come from nothing but its place outside
  // the data folder.
  install_cline(outside);
  const fs::path inside = root / "picked";
  install_cline(inside);
  // The program's answer is compared with this resolved path, so a temporary folder reached
  // through a symbolic link causes no mismatch.
  const std::string picked = fs::weakly_canonical(inside / ".vscode/extensions/cline.cline-4.0.0").string();
  RunningProgram program = start();
  // This method takes one object with named members, whereas addModelClient takes the client and
  // the folder as two positional arguments.
  auto inspect = [&](const std::string& client, const fs::path& folder) {
    json::array args{json::object{{"client", client}, {"location", folder.string()}}};
    return test::ask(program, "inspectClientInstallation", core::write_json(args));
  };

  EXPECT_EQ(error_of(inspect("cline", outside / ".vscode/extensions/cline.cline-4.0.0")),
            "隔离验证只允许选择本次测试目录中的安装位置");
  // The folder is both missing and outside the data folder, yet the answer is about the client,
  // which shows that support is checked first.
  EXPECT_EQ(error_of(inspect("cursor", dir / "no-such-folder")), kUnsupported) << "refused before it is looked at";
  EXPECT_EQ(error_of(inspect("cline", root / "no-such-folder")), "请选择客户端的安装目录");
  // The extension does lie deeper, under root / "picked", but a pick has to name the installation
  // folder itself; it is not searched for below.
  EXPECT_EQ(error_of(inspect("cline", root)), "所选位置未找到对应客户端，请选择其安装目录");
  const json::value found = result_of(inspect("cline", picked));
  EXPECT_EQ(found, json::value(json::object{{"location", picked}, {"installed", true}, {"modelManagement", true}}));

  const std::string add = core::write_json(json::array{"cline", picked});
  EXPECT_EQ(result_of(test::ask(program, "addModelClient", add)), list({"cline"}));
  EXPECT_EQ(core::member_or_null(saved("clientInstallationLocations"), "cline"), json::value(picked));
  // Nothing was put under root / "installations" in this test, so cline is reported as installed
  // on the strength of the saved folder.
  const json::value detected = result_of(test::ask(program, "detectClientInstallations", "[]"));
  for (const json::value& row : core::member_or_null(detected, "clients").as_array()) {
    if (core::json_str(row, "id") != "cline") continue;
    EXPECT_EQ(core::member_or_null(row, "installationLocation"), json::value(picked));
    EXPECT_EQ(core::member_or_null(row, "installed"), json::value(true));
  }
  // An explicit null drops the saved folder. The client stays listed even though the default home
  // holds no installation of it.
  EXPECT_EQ(result_of(test::ask(program, "addModelClient", R"(["cline", null])")), list({"cline"}));
  EXPECT_FALSE(saved("clientInstallationLocations").as_object().contains("cline"));
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST_F(ClientCatalogProgram, AFolderOfAClientInUseStays) {
  install_cline(root / "picked");
  // Written before start() so that the program begins with a route for cline, which is what makes
  // the client count as in use.
  edit_settings([](json::object& settings) {
    settings["clientRoutes"] = json::object{{"cline", json::object{{"providerId", "c1"}, {"model", "gpt-4.1"}}}};
    settings["modelClients"] = json::array{"cline"};
  });
  RunningProgram program = start();
  // A valid installation inside the data folder, so the refusal comes from the route and not from
  // the folder checks.
  const std::string picked = (root / "picked/.vscode/extensions/cline.cline-4.0.0").string();
  EXPECT_EQ(error_of(test::ask(program, "addModelClient", core::write_json(json::array{"cline", picked}))),
            "请先停止此客户端的追踪，再更改安装位置");
  // Clearing is refused like changing, even with no folder saved; the null below shows that
  // neither call wrote one.
  EXPECT_EQ(error_of(test::ask(program, "addModelClient", R"(["cline", null])")),
            "请先停止此客户端的追踪，再更改安装位置");
  EXPECT_TRUE(saved("clientInstallationLocations").is_null());
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST_F(ClientCatalogProgram, RemovalKeepsTheListWhenTheRouteCannotBeSwitchedOff) {
  // A takeover record that cannot be read: switching the route off cannot undo it.
  edit_settings([](json::object& settings) {
    settings["clientRoutes"] = json::object{{"cline", json::object{{"providerId", "c1"}, {"model", "gpt-4.1"}}}};
    settings["modelClients"] = json::array{"cline"};
  });
  write_text(root / "client-wiring-cline.json", "{damaged");
  RunningProgram program = start();
  const json::value reply = test::ask(program, "removeModelClient", R"(["cline"])");
  // Any error text will do; what matters is that the removal fails and the list survives.
  EXPECT_FALSE(error_of(reply).empty()) << core::write_json(reply);
  // Asks the running program and then reads the file, since a half-done removal could show in
  // either one.
  EXPECT_EQ(result_of(test::ask(program, "getModelClients", "[]")), list({"cline"}));
  EXPECT_EQ(saved("modelClients"), list({"cline"}));
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST_F(ClientCatalogProgram, IsolatedRunsNeverLookForTheDesktopProgram) {
  RunningProgram program = start();
  // Must be the boolean false itself; a null result would not compare equal.
  EXPECT_EQ(result_of(test::ask(program, "isChatGptRunning", "[]")), json::value(false));
  EXPECT_EQ(program.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::app
