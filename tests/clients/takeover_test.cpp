/*
 * Drives the client takeover on real files in a temporary folder and checks what it writes,
 * refuses and gives back. In most tests a client's files are put in place first, then route()
 * stores the digest accepted for them, take_over() rewrites them for the gateway and leaves
 * recovery evidence, and restore() undoes that from the evidence. The order matters, because a
 * file changed after route() makes the takeover refuse. One table test runs the undo on plain
 * strings without a Machine. The last group covers the VS Code direct mode, which writes the
 * connection's own address and token, keeps its own ledger and must be undone before a takeover.
 */
#include "clients/takeover.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "catalog/catalog_identity.hpp"
#include "catalog/model_cache_file.hpp"
#include "clients/copilot_direct.hpp"
#include "clients/jsonc.hpp"
#include "clients/messages.hpp"
#include "clients/recovery_evidence.hpp"
#include "clients/wiring_evidence.hpp"
#include "clients/wiring_state.hpp"
#include "core/guarded_file.hpp"
#include "core/guarded_temp.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/vorna.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using test::mode_of;
using test::read_text;

// The expected addresses below spell this port out as 4100 inside string literals, so a new value
// here has to be carried into those strings too.
constexpr std::uint16_t kPort = 4100;

// Makes the parent folders first, so a test can name a deep path in a home folder that does not
// exist yet.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  test::write_text(path, text);
}

// The stub holds nothing but its interpreter line, so running it would do nothing. The permission
// call matters because a freshly written file normally has no execute bit.
void install_command(const fs::path& installs, const std::string& name) {
  put(installs / ".local/bin" / name, "#!/bin/sh\n");
  fs::permissions(installs / ".local/bin" / name, fs::perms::owner_all);
}

// An isolated data folder with one API-key connection "conn"; OpenCode, Gemini
// CLI, Kimi Code, Cline and a VS Code that manages models are installed.
class Machine {
 public:
  // Installs live under data/installations and client files under data/client-home, both inside
  // the data root. env.home is a different folder, dir_/home, and no test places a client file
  // there.
  Machine() {
    core.data_root = dir_ / "data";
    core.isolated = true;
    fs::create_directories(core.data_root);
    env.home = dir_ / "home";
    core::Provider connection;
    connection.id = "conn";
    connection.base_url = "https://models.example.test/v1/";
    connection.bearer_token = "sk-conn";
    connection.adapter = "chat-completions";
    connection.codex_api_format = "chat-completions";
    core.settings.connections.push_back(connection);
    const fs::path installs = core.data_root / "installations";
    for (const char* command : {"opencode", "gemini", "kimi", "cline", "code"}) install_command(installs, command);
    put(installs / "Applications/resources/app/package.json", R"({"version":"1.122.0"})");
    put(installs / "Applications/resources/app/product.json", R"({"applicationName":"code","nameShort":"Code"})");
  }

  // This is the folder that counts for client configuration files in these tests, not env.home. A
  // file put under env.home would not be the one the assertions read.
  fs::path home() const { return core.data_root / "client-home"; }
  fs::path evidence(std::string_view client) const { return wiring_evidence_path(core.data_root, client); }
  TakeoverSource source() const { return TakeoverSource{core, env, false}; }

  // The route as the user accepts it: the client's digest as the files stand now.
  void route(std::string_view client, std::string_view model) {
    // Call this after the client's files are in place, since the digest describes them at this
    // moment. The ASSERT below leaves only route() when it fails; the calling test carries on
    // without a route.
    auto state = client_wiring_state(core, client, std::nullopt, env);
    ASSERT_TRUE(state) << state.error();
    // On the first call the entry is not an object yet and becomes an empty one. Later calls find
    // the object and add to it, so routes for several clients build up side by side.
    json::value& routes = core.settings.kept["clientRoutes"];
    if (!routes.is_object()) routes = json::object();
    routes.get_object()[client] =
        json::object{{"providerId", "conn"}, {"model", model}, {"acceptedDigest", state->at("configDigest")}};
  }
  // Without a client name the takeover covers all the routed clients together, which the
  // three-client tests rely on. With a name it is limited to that client.
  std::expected<void, std::string> take_over(std::optional<std::string_view> client = std::nullopt) {
    return take_over_client(source(), kPort, client);
  }
  // Takes the same optional name as take_over(): none restores whatever clients have evidence, a
  // name restores one.
  std::expected<void, std::string> restore(std::optional<std::string_view> client = std::nullopt) {
    return apply_recovery_evidence(core, env, client);
  }

  core::Vorna core;
  ClientEnvironment env;

 private:
  // Declared after core and env, so their initialisers could not use it. The constructor sets the
  // paths in its body, where all the members already exist.
  test::TempDir dir_;
};

// Gemini CLI has two paths here because the takeover touches both a settings file and a .env file.
// prepare_three() leaves the .env file out on purpose of the fixture: it stands for a file the
// takeover creates, whose undo is removal.
struct ThreeClients {
  fs::path opencode;
  fs::path gemini_settings;
  fs::path gemini_env;
  fs::path kimi;
};

// Each text carries something a careless rewrite would lose: a comment in the OpenCode JSON, the
// spacing of the Gemini JSON, and a trailing comment on the Kimi key that the takeover replaces.
constexpr const char* kOpencodeBefore = "{\n  // mine\n  \"model\": \"mine/x\",\n  \"theme\": \"dark\"\n}\n";
constexpr const char* kGeminiBefore = "{\"ui\": {\"theme\": \"GitHub\"}}\n";
constexpr const char* kKimiBefore = "# my Kimi\ndefault_model = \"k2\"  # picked by hand\n";

// Writes the three existing files before asking for the routes, so that the accepted digests match
// them. The mode 0644 is set explicitly, which keeps the later mode check independent of the umask
// of the machine running the tests.
ThreeClients prepare_three(Machine& machine) {
  ThreeClients files{machine.home() / ".config/opencode/opencode.json", machine.home() / ".gemini/settings.json",
                     machine.home() / ".gemini/.env", machine.home() / ".kimi-code/config.toml"};
  put(files.opencode, kOpencodeBefore);
  fs::permissions(files.opencode, fs::perms(0644));
  put(files.gemini_settings, kGeminiBefore);
  put(files.kimi, kKimiBefore);
  for (const char* client : {"opencode", "gemini-cli", "kimi-code"}) machine.route(client, "m1");
  return files;
}

// Full round trip for three clients and three file formats at once, with one outside edit in the
// middle. The edit must survive while the managed parts go.
TEST(Takeover, TheStopGivesBackTheManagedPiecesAndKeepsTheUsersEdit) {
  Machine machine;
  const ThreeClients files = prepare_three(machine);
  ASSERT_TRUE(machine.take_over());

  for (const char* client : {"opencode", "gemini-cli", "kimi-code"}) EXPECT_TRUE(fs::exists(machine.evidence(client)));
  const std::string taken = read_text(files.opencode);
  EXPECT_NE(taken.find("http://127.0.0.1:4100/clients/opencode/v1"), std::string::npos) << taken;
  EXPECT_NE(taken.find("// mine"), std::string::npos) << taken;
  // Replacing the file's content must not change its permissions, so the mode set in
  // prepare_three() is still expected.
  EXPECT_EQ(mode_of(files.opencode), 0644u);
  // The Gemini address ends at the client name, while the OpenCode and Kimi addresses carry a
  // further /v1.
  EXPECT_NE(read_text(files.gemini_env).find("GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:4100/clients/gemini-cli"),
            std::string::npos);
  EXPECT_NE(read_text(files.kimi).find("base_url = \"http://127.0.0.1:4100/clients/kimi-code/v1\""), std::string::npos);

  // The user changes a member the takeover does not manage.
  auto edited = jsonc_set_member(read_text(files.opencode), {"theme"}, json::value("light"));
  ASSERT_TRUE(edited);
  test::write_text(files.opencode, *edited);

  ASSERT_TRUE(machine.restore());
  // The edited file is compared by parsed value, since its layout may differ after the edit and
  // the undo. The comment is checked separately because parsing drops it.
  auto opencode = parse_jsonc_value(read_text(files.opencode));
  ASSERT_TRUE(opencode);
  EXPECT_EQ(*opencode, core::parse_json(R"({"model":"mine/x","theme":"light"})").value());
  EXPECT_NE(read_text(files.opencode).find("// mine"), std::string::npos);
  // Nobody edited the Gemini settings or the Kimi file after the takeover, so these must come back
  // byte for byte, and the .env file that did not exist before must be gone.
  EXPECT_EQ(read_text(files.gemini_settings), kGeminiBefore);
  EXPECT_FALSE(fs::exists(files.gemini_env));
  EXPECT_EQ(read_text(files.kimi), kKimiBefore);
  for (const char* client : {"opencode", "gemini-cli", "kimi-code"}) EXPECT_FALSE(fs::exists(machine.evidence(client)));
}

// One conflict blocks the whole restore. The hand edit is in the Kimi file alone, yet the OpenCode
// and Gemini files must stay taken over as well, so the clients are never left half restored.
TEST(Takeover, AManagedKeyChangedByHandKeepsEveryFileAndEveryEvidence) {
  Machine machine;
  const ThreeClients files = prepare_three(machine);
  ASSERT_TRUE(machine.take_over());
  // Saved after the takeover, so the comparison further down proves that OpenCode was not undone
  // before the Kimi conflict was found.
  const std::string opencode_taken = read_text(files.opencode);
  std::string kimi = read_text(files.kimi);
  const std::string managed = "default_model = \"qel_vask/default\"";
  // Has to stop the test here: replace() with the npos of a failed find would throw instead of
  // giving a readable failure.
  ASSERT_NE(kimi.find(managed), std::string::npos) << kimi;
  kimi.replace(kimi.find(managed), managed.size(), "default_model = \"k3\"");
  test::write_text(files.kimi, kimi);

  auto restored = machine.restore();
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), msg::kTomlChangedOutside);
  EXPECT_EQ(read_text(files.opencode), opencode_taken);
  EXPECT_EQ(read_text(files.kimi), kimi);
  EXPECT_TRUE(fs::exists(files.gemini_env));
  // The evidence has to outlive the refusal, because it is what a later restore works from.
  for (const char* client : {"opencode", "gemini-cli", "kimi-code"}) EXPECT_TRUE(fs::exists(machine.evidence(client)));
}

TEST(Takeover, RefusesBeforeWritingAnything) {
  // The arrange member is a plain function pointer, so the lambdas cannot capture anything;
  // whatever they need comes in through the parameters.
  struct Case {
    const char* name;
    void (*arrange)(Machine&, const fs::path& file);
    const char* error;
  };
  const Case cases[] = {
      {"files changed after the route was accepted",
       [](Machine&, const fs::path& file) { test::write_text(file, R"({"model":"mine/y"})"); },
       "OpenCode 配置已变化，原文件已保留，请重新确认接管"},
      {"a linked folder above the file",
       [](Machine& machine, const fs::path& file) {
         // For home/.config/opencode/opencode.json the double parent_path() is home/.config. That
         // folder is moved to real-config and replaced by a link to it, so the same path still
         // reads the same bytes. The content is unchanged and the link alone must cause the
         // refusal.
         const fs::path real = machine.home() / "real-config";
         fs::rename(file.parent_path().parent_path(), real);
         fs::create_directory_symlink(real, file.parent_path().parent_path());
       },
       msg::kLinkedConfigPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case keeps the moved folder or the changed file of one case away from
    // the next.
    Machine machine;
    const fs::path file = machine.home() / ".config/opencode/opencode.json";
    put(file, kOpencodeBefore);
    machine.route("opencode", "m1");
    c.arrange(machine, file);
    // Read after arrange, so in the first case the text to be preserved is the user's new one and
    // not kOpencodeBefore.
    const std::string before = read_text(file);
    auto taken = machine.take_over();
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), c.error);
    EXPECT_FALSE(fs::exists(machine.evidence("opencode")));
    EXPECT_EQ(read_text(file), before);
  }
}

// Covers a takeover of one client that fails halfway. The rollback is put to work only while
// providers.json is written before models.json; with the order reversed the checks would pass
// without anything to roll back.
TEST(Takeover, AFailedWriteOfTheSecondFilePutsTheFirstBackAndDropsTheEvidence) {
  Machine machine;
  const fs::path settings = machine.home() / ".cline/data/settings";
  constexpr const char* kProvidersBefore = "{\"providers\": {\"mine\": {\"k\": 1}}}\n";
  put(settings / "providers.json", kProvidersBefore);
  // A mode other than the 0600 used for credential files, so that the rollback is seen to bring
  // back the permissions along with the text.
  fs::permissions(settings / "providers.json", fs::perms(0644));
  machine.route("cline", "m1");
  // A temporary left behind by an earlier write blocks the second file's write.
  put(core::guarded_temp_path(settings / "models.json"), "left over");

  auto taken = machine.take_over("cline");
  ASSERT_FALSE(taken);
  // The message names the temporary that is in the way, built with the same path helper that
  // placed it there.
  EXPECT_EQ(taken.error(), core::temp_exists_message(core::guarded_temp_path(settings / "models.json")));
  EXPECT_EQ(read_text(settings / "providers.json"), kProvidersBefore);
  EXPECT_EQ(mode_of(settings / "providers.json"), 0644u);
  EXPECT_FALSE(fs::exists(settings / "models.json"));
  EXPECT_FALSE(fs::exists(machine.evidence("cline")));
}

// Both files start at 0644 and are part of the same takeover, so the difference afterwards comes
// from the choice made per file: secrets.json is narrowed to 0600 and providers.json keeps its
// mode.
TEST(Takeover, OnlyTheFilesHoldingACredentialAreRestrictedToTheUser) {
  Machine machine;
  const fs::path data = machine.home() / ".cline/data";
  put(data / "settings/providers.json", "{}");
  fs::permissions(data / "settings/providers.json", fs::perms(0644));
  put(data / "secrets.json", "{}");
  fs::permissions(data / "secrets.json", fs::perms(0644));
  machine.route("cline", "m1");
  ASSERT_TRUE(machine.take_over("cline"));
  EXPECT_EQ(mode_of(data / "secrets.json"), 0600u);
  EXPECT_EQ(mode_of(data / "settings/providers.json"), 0644u);
}

// Restoring has two steps: settling works out a plan from the files and the evidence, and carrying
// out acts on it. Calling them separately lets the test change a file in between. The undo of a
// created file is its removal, so acting on the old plan would delete the other program's text.
TEST(Takeover, ACreatedFileRewrittenBetweenSettlingAndWritingSurvives) {
  Machine machine;
  const ThreeClients files = prepare_three(machine);
  ASSERT_TRUE(machine.take_over("gemini-cli"));
  auto plan = settle_recovery_evidence(machine.core, machine.env, "gemini-cli");
  ASSERT_TRUE(plan) << plan.error();
  // Another program writes the file the takeover created.
  test::write_text(files.gemini_env, "GEMINI_API_KEY=theirs\n");

  auto done = carry_out_restore(*plan);
  ASSERT_FALSE(done);
  // The file is checked again at the moment of acting, not just when the plan was made.
  EXPECT_EQ(done.error(), core::msg::kChangedBeforeWrite);
  EXPECT_EQ(read_text(files.gemini_env), "GEMINI_API_KEY=theirs\n");
  EXPECT_TRUE(fs::exists(machine.evidence("gemini-cli")));
}

// ---- the undo of each kind on a file's current text --------------------------

TEST(RecoveryEvidence, UndoOfEachKind) {
  // The entry is the evidence as stored JSON. A flag marks its kind (toml, env, yamlBlock or
  // yamlMapping), and an entry without one holds JSON member patches. In a yamlMapping entry a
  // null beforeKey means that the key was absent: removing the only member under refs leaves {}
  // there, since a bare "refs:" would read as null instead of a mapping.
  struct Case {
    const char* name;
    std::string current;
    json::object entry;
    std::string expected;  // the new text, or the refusal
    bool fails = false;
  };
  // Two managed items between two marker lines. One case cuts this text at "- id: agent" and puts
  // a user's comment in the gap; the items and markers go and the comment stays. Another has a
  // user's item with the id llm-pi-ai ahead of the block, and that item survives. When just
  // comments remain the undo adds [], because YAML reads such a text as null and not as a list.
  const std::string block =
      "# Qel Vask managed models begin\n- id: llm-pi-ai\n  name: x\n- id: agent-default-model\n  config: {}\n"
      "# Qel Vask managed models end\n";
  // In the first case the undo removes providers.qel_vask.type, then its table header, because
  // `before` has no such table. [providers] stood there before and stays, and a = 5 is not a
  // managed key, so the user's value wins over the old a = 1. The JSON case with x follows the
  // same idea: provider is missing from `before`, so once qel_vask is removed the empty provider
  // object goes too and {"x": 2} is left.
  const Case cases[] = {
      {"a TOML key in a table the takeover made goes with the table",
       "a = 5\n\n[providers]\nkeep = 2\n\n[providers.qel_vask]\ntype = \"kimi\"\n",
       {{"toml", true},
        {"before", "a = 1\n\n[providers]\nkeep = 2\n"},
        {"content", "a = 1\n\n[providers]\nkeep = 2\n\n[providers.qel_vask]\ntype = \"kimi\"\n"},
        {"keys", json::array{json::array{"providers", "qel_vask", "type"}}}},
       "a = 5\n\n[providers]\nkeep = 2\n\n"},
      {"a TOML table that stood before stays, even empty",
       "[models]\ndefault = \"q\"\n",
       {{"toml", true},
        {"before", "[models]\n"},
        {"content", "[models]\ndefault = \"q\"\n"},
        {"keys", json::array{json::array{"models", "default"}}}},
       "[models]\n"},
      {"a TOML key path that is not a list", "a = 1\n",
       {{"toml", true}, {"before", ""}, {"content", ""}, {"keys", json::array{"a"}}},
       msg::kTomlEvidenceKeyDamaged, true},
      {"a dotenv variable that was not set goes", "KEEP=1\nGEMINI_API_KEY=mje-wnnz\n",
       {{"env", true},
        {"patches", json::array{json::object{{"key", "GEMINI_API_KEY"}, {"before", nullptr}, {"managed", "mje-wnnz"}}}}},
       "KEEP=1\n"},
      {"a JSON member the user set back to its old value", "{\"model\": \"mine\", \"x\": 1}",
       {{"patches", json::array{json::object{
                        {"path", json::array{"model"}}, {"existed", true}, {"before", "mine"}, {"managed", "q"}}}}},
       "{\"model\": \"mine\", \"x\": 1}"},
      {"objects made on the way to a new JSON member go with it", "{\"x\": 2, \"provider\": {\"qel_vask\": {\"a\": 1}}}",
       {{"before", "{\"x\": 1}"},
        {"beforeExisted", true},
        {"patches", json::array{json::object{{"path", json::array{"provider", "qel_vask"}},
                                             {"existed", false},
                                             {"before", nullptr},
                                             {"managed", json::object{{"a", 1}}}}}}},
       "{\"x\": 2}"},
      {"a JSON member changed by the user", "{\"model\": \"theirs\"}",
       {{"patches", json::array{json::object{
                        {"path", json::array{"model"}}, {"existed", true}, {"before", "mine"}, {"managed", "q"}}}}},
       "OpenCode 配置被外部修改，Gateway 与恢复证据已保留", true},
      {"Harness items go, the user's comment between them stays",
       "- id: mine\n" + block.substr(0, block.find("- id: agent")) + "# my note\n" + block.substr(block.find("- id: agent")),
       {{"yamlBlock", true}, {"before", "- id: mine\n"}, {"block", block}},
       "- id: mine\n# my note\n"},
      {"Harness item of the user's own with a managed item's id stays",
       "- id: llm-pi-ai\n  name: mine\n" + block,
       {{"yamlBlock", true}, {"before", "- id: llm-pi-ai\n  name: mine\n"}, {"block", block}},
       "- id: llm-pi-ai\n  name: mine\n"},
      {"Harness list left with comments only gets an empty list", "# top\n" + block,
       {{"yamlBlock", true}, {"before", "# top\n"}, {"block", block}}, "# top\n[]\n"},
      {"Harness item changed by the user", "- id: llm-pi-ai\n  name: y\n- id: agent-default-model\n  config: {}\n",
       {{"yamlBlock", true}, {"before", ""}, {"block", block}}, msg::kHarnessItemChanged, true},
      {"Harness key that was the only member under refs", "version: 1\nrefs:  # keys\n  QEL_VASK_GATEWAY_KEY: mje-wnnz\n",
       {{"yamlMapping", true}, {"beforeKey", nullptr}}, "version: 1\nrefs: {} # keys\n"},
      {"Harness key put back", "version: 1\nrefs:\n  QEL_VASK_GATEWAY_KEY: mje-wnnz\n  B: c\n",
       {{"yamlMapping", true}, {"beforeKey", "old\"key"}}, "version: 1\nrefs:\n  QEL_VASK_GATEWAY_KEY: \"old\\\"key\"\n  B: c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same client name is passed for each kind, but it shows up in a result: the refusal for a
    // changed JSON member begins with OpenCode.
    auto undone = undo_evidence_entry(c.current, c.entry, "opencode");
    if (c.fails) {
      // The streamed value is evaluated only when the assertion fails, which is when undone does
      // hold a text, so the dereference is valid. The error() call in the other branch works the
      // same way round.
      ASSERT_FALSE(undone) << *undone;
      EXPECT_EQ(undone.error(), c.expected);
    } else {
      ASSERT_TRUE(undone) << undone.error();
      EXPECT_EQ(*undone, c.expected);
    }
  }
}

// ---- VS Code Copilot direct mode ---------------------------------------------

class CopilotDirect : public ::testing::Test {
 protected:
  // Lays out a VS Code user folder with a default profile and a profile p1, then caches the model
  // list of the connection. The route is requested last, so its digest is taken with the user's
  // groups already on disk.
  void SetUp() override {
    user_ = machine_.home() / ".config/Code/User";
    // A second profile that shares the default settings but has its own models.
    put(user_ / "globalStorage/storage.json",
        R"({"userDataProfiles":[{"location":"p1","useDefaultFlags":{"settings":true}}]})");
    // The folder of p1 exists but has no chatLanguageModels.json, so the direct mode has to create
    // that file, while in the default profile it edits an existing one.
    fs::create_directories(user_ / "profiles/p1");
    put(user_ / "chatLanguageModels.json", kUserGroups);
    const core::Provider& connection = machine_.core.settings.connections.front();
    // The first two records offer a protocol that the direct mode can point at. The third offers
    // only gemini-generate and is expected to be left out of the written group.
    json::array records{json::object{{"id", "m-chat"}, {"protocols", json::array{"chat-completions"}}},
                        json::object{{"id", "m-resp"}, {"protocols", json::array{"openai-responses"}}},
                        json::object{{"id", "m-other"}, {"protocols", json::array{"gemini-generate"}}}};
    ASSERT_TRUE(catalog::write_model_cache_file(catalog::catalog_context(machine_.core, false), connection, records));
    machine_.route("vscode", "");
  }
  // The flag decides who is in charge: with false the direct mode is written or removed according
  // to the route, with true its files and ledger are left as they are.
  std::expected<void, std::string> sync(bool gateway_running) {
    return sync_copilot_direct_routes(machine_.source(), gateway_running, false);
  }
  fs::path ledger() const { return copilot_direct_ledger_path(machine_.core.data_root); }

  // The uneven layout and the final newline matter, because the tests compare the restored file
  // with this text byte for byte.
  static constexpr const char* kUserGroups = "[\n  {\"name\": \"Mine\", \"vendor\": \"x\", \"models\": []}\n]\n";
  Machine machine_;
  fs::path user_;
};

TEST_F(CopilotDirect, TwoProfilesPointAtTheConnectionAndComeBack) {
  ASSERT_TRUE(sync(false));
  auto entries = core::parse_json(read_text(ledger()));
  ASSERT_TRUE(entries);
  // One ledger entry for each profile file, the edited one and the created one.
  ASSERT_EQ(entries->as_array().size(), 2u);
  EXPECT_EQ(mode_of(ledger()), 0600u);
  for (const fs::path& file : {user_ / "chatLanguageModels.json", user_ / "profiles/p1/chatLanguageModels.json"}) {
    SCOPED_TRACE(file.string());
    // Both files now hold the connection's real token, so they are restricted to the user, as the
    // ledger is.
    EXPECT_EQ(mode_of(file), 0600u);
    auto groups = parse_jsonc_value(read_text(file));
    ASSERT_TRUE(groups);
    const json::array& list = groups->as_array();
    // Looked up by name because the default profile also holds the user's own group, so the
    // position differs between the two files.
    auto managed = std::find_if(list.begin(), list.end(),
                                [](const json::value& group) { return core::json_str(group, "name") == "Qel Vask"; });
    ASSERT_NE(managed, list.end()) << read_text(file);
    const json::value& group = *managed;
    const json::array& models = group.at("models").as_array();
    // Two of the three cached records remain; m-other is the one dropped.
    ASSERT_EQ(models.size(), 2u) << core::write_json(group);
    EXPECT_EQ(core::json_str(models[0], "url"), "https://models.example.test/v1/chat/completions");
    EXPECT_EQ(core::json_str(models[1], "url"), "https://models.example.test/v1/responses");
    // No gateway stands in between to add the credential, so the header carries the token itself.
    EXPECT_EQ(core::write_json(models[0].at("requestHeaders")), R"({"Authorization":"Bearer sk-conn"})");
  }

  // With the gateway running the direct mode is the takeover's business.
  ASSERT_TRUE(sync(true));
  EXPECT_TRUE(fs::exists(ledger()));

  // A profile file the direct mode created and someone removed reads as "[]".
  fs::remove(user_ / "profiles/p1/chatLanguageModels.json");
  // One of the two recorded files is missing by now, and the restore must still succeed and bring
  // back the other.
  ASSERT_TRUE(restore_copilot_direct(machine_.core, machine_.env));
  EXPECT_EQ(read_text(user_ / "chatLanguageModels.json"), kUserGroups);
  EXPECT_FALSE(fs::exists(ledger()));
}

// Switching the route off is enough: the same sync call that wrote the groups now takes them out
// and drops the ledger.
TEST_F(CopilotDirect, ARouteTakenOffRemovesTheDirectMode) {
  ASSERT_TRUE(sync(false));
  // The route itself stays stored. route() writes no "enabled" member, so this adds one, and
  // as_object() relies on SetUp having created the route.
  machine_.core.settings.kept["clientRoutes"].as_object()["vscode"].as_object()["enabled"] = false;
  ASSERT_TRUE(sync(false));
  EXPECT_EQ(read_text(user_ / "chatLanguageModels.json"), kUserGroups);
  EXPECT_FALSE(fs::exists(ledger()));
}

// The digest was accepted on the user's own groups, before sync() wrote to the file. The takeover
// succeeds without a new acceptance because it first puts the direct mode's changes back.
TEST_F(CopilotDirect, TheTakeoverUndoesTheDirectModeFirst) {
  ASSERT_TRUE(sync(false));
  machine_.core.settings.kept["clientRoutes"].as_object()["vscode"].as_object()["model"] = "m-chat";
  ASSERT_TRUE(machine_.take_over("vscode"));
  EXPECT_FALSE(fs::exists(ledger()));
  EXPECT_TRUE(fs::exists(machine_.evidence("vscode")));
  EXPECT_NE(read_text(user_ / "chatLanguageModels.json").find("http://127.0.0.1:4100/clients/vscode/v1"),
            std::string::npos);
  // Ends at the user's text and not at the direct mode's version, so the evidence must have been
  // recorded after the direct mode was undone.
  ASSERT_TRUE(machine_.restore("vscode"));
  EXPECT_EQ(read_text(user_ / "chatLanguageModels.json"), kUserGroups);
}

}  // namespace
}  // namespace qv::clients
