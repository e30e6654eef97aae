// The real program changes the model a connection gives each own client, reports
// how Claude Code is configured, edits the connection Codex uses through the
// compatible-service form, and keeps VS Code pointed straight at its route while
// tracing is off; the clients' files follow every change, and while tracing runs
// they stay on the gateway.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "clients/jsonc.hpp"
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
using test::write_text;

// Each test drives one running program through request and checks two things: the answer, and the
// files on disk, which are settings.json and the clients' own files. The fixture prepares a folder
// with two connections and edits its settings before the program starts. The helpers read files
// afresh at each call, so a check sees what the last operation wrote. Where a test turns tracing
// on, it compares the client's state with the gateway's port or the direct-mode file, and turns
// tracing off again before the program ends.
json::value request(test::RunningProgram& program, std::string_view method, std::string_view args = "[]") {
  return test::ask(program, method, args);
}

using test::error_of;
using test::result_of;
bool ok(const json::value& answer) { return core::is_true(core::member(answer, "ok")); }

// Creates the missing folders first, since the paths used here lie several levels below a fresh
// root.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  write_text(path, text);
}

json::value read_json(const fs::path& path) {
  auto parsed = core::parse_json(read_text(path));
  // A soft check, because a fatal gtest assertion cannot be used in a function that returns a
  // value. The failure is recorded with the path and the caller goes on with null.
  EXPECT_TRUE(parsed) << path;
  return parsed ? *parsed : json::value(nullptr);
}

// Returns a copy, so callers may pass settings they have just read as a temporary. Null stands
// both for a missing list and for an id that is not in it.
json::value saved_connection(const json::value& settings, std::string_view id) {
  const json::array* connections = core::as_array(core::member(settings, "connections"));
  if (connections == nullptr) return nullptr;
  for (const json::value& connection : *connections) {
    if (core::json_str(connection, "id") == id) return connection;
  }
  return nullptr;
}

// The parsed file is a temporary that lives until the end of the return statement, long enough for
// the value to be copied into the string.
std::string env_var(const fs::path& claude_settings, std::string_view key) {
  return core::json_str(core::member_or_null(read_json(claude_settings), "env"), key);
}

// The Codex connection "c1" of the prepared folder, and a Messages connection "p1"
// selected for Claude Code.
class ModelServicesProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "run";
    ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, "http://127.0.0.1:9/v1", "sk-real-key"), "");
    edit_settings([](json::object& settings) {
      // Appended behind "c1", which the prepared folder already holds. Its address ends in /v1,
      // which matters for the addresses checked in the tests.
      settings["connections"].get_array().push_back(json::object{{"id", "p1"},
                                                                 {"displayName", "Messages"},
                                                                 {"baseUrl", "https://models.example/v1"},
                                                                 {"bearerToken", "sk-p1"},
                                                                 {"adapter", "anthropic-messages"}});
      // Each client has its own connection, so a change to one connection should reach one
      // client's file only.
      settings["selected"] = json::object{{"codex", "c1"}, {"claude", "p1"}};
      // Codex may then use the connection without the gateway.
      settings["codexEnhancements"] = json::object{{"preserveOfficialLogin", false}};
    });
  }

  // Rewrites the whole settings file from outside, so it belongs before start(), while no program
  // is using the folder. The fatal check leaves only this method, not the test that called it.
  void edit_settings(const std::function<void(json::object&)>& change) {
    json::value settings = read_json(root / "settings.json");
    ASSERT_TRUE(settings.is_object());
    change(settings.get_object());
    write_text(root / "settings.json", core::write_json(settings, core::JsonStyle::pretty));
  }

  test::RunningProgram start() { return test::RunningProgram(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}); }

  fs::path codex() const { return root / "codex" / "config.toml"; }
  fs::path claude() const { return root / "claude" / "settings.json"; }

  test::TempDir dir;
  fs::path root;
};

TEST_F(ModelServicesProgram, AClientModelOfTheSelectedConnectionReachesItsClient) {
  test::RunningProgram program = start();
  ASSERT_TRUE(ok(request(program, "getState")));  // the settings as the opened program wrote them
  const std::string settings = read_text(root / "settings.json");
  // Each row has one thing wrong: a client this operation does not take, an empty model, an
  // unknown connection, and a role that is not accepted for Claude Code.
  struct Refusal {
    const char* args;
    const char* error;
  } refusals[] = {
      {R"([{"client":"opencode","providerId":"c1","model":"m"}])", operations::msg::kInvalidClient},
      {R"([{"client":"codex","providerId":"c1","model":""}])", operations::msg::kChooseModel},
      {R"([{"client":"codex","providerId":"gone","model":"m"}])", operations::msg::kServiceMissing},
      {R"([{"client":"claude","providerId":"p1","model":"m","role":"default"}])", operations::msg::kChooseModelRole},
  };
  for (const Refusal& refusal : refusals) {
    EXPECT_EQ(error_of(request(program, "updateProviderClientModel", refusal.args)), refusal.error) << refusal.args;
  }
  // Compared once after all the refusals: equal text shows that none of them saved anything.
  EXPECT_EQ(read_text(root / "settings.json"), settings);

  const json::value codex_model =
      request(program, "updateProviderClientModel", R"([{"client":"codex","providerId":"c1","model":"gpt-5"}])");
  ASSERT_TRUE(ok(codex_model)) << core::write_json(codex_model);
  // The result of a change carries the settings' connections, not just a confirmation.
  EXPECT_NE(core::member(result_of(codex_model), "connections"), nullptr);
  EXPECT_EQ(core::json_str(saved_connection(read_json(root / "settings.json"), "c1"), "codexModel"), "gpt-5");
  // The closing quote is part of the search, so a longer name such as gpt-5.1 would not match.
  EXPECT_NE(read_text(codex()).find("model = \"gpt-5\""), std::string::npos) << read_text(codex());

  const json::value opus = request(program, "updateProviderClientModel",
                                   R"([{"client":"claude","providerId":"p1","model":"claude-opus-x","role":"opus"}])");
  ASSERT_TRUE(ok(opus)) << core::write_json(opus);
  // Claude Code's models are stored by role in one object, unlike the single codexModel of a
  // connection.
  const json::value roles = core::member_or_null(saved_connection(read_json(root / "settings.json"), "p1"), "claudeModels");
  EXPECT_EQ(core::json_str(roles, "opus"), "claude-opus-x");
  EXPECT_EQ(env_var(claude(), "ANTHROPIC_DEFAULT_OPUS_MODEL"), "claude-opus-x");
  EXPECT_EQ(env_var(claude(), "ANTHROPIC_BASE_URL"), "https://models.example");
  // This file exists once Claude Code has been pointed straight at its connection.
  EXPECT_TRUE(fs::exists(root / "claude-direct.json"));

  // A connection no client uses changes only in the settings.
  const std::string config = read_text(codex());
  // "p1" is selected for Claude Code and not for Codex, so its Codex model is saved while
  // config.toml stays the same to the byte.
  ASSERT_TRUE(ok(request(program, "updateProviderClientModel", R"([{"client":"codex","providerId":"p1","model":"m9"}])")));
  EXPECT_EQ(core::json_str(saved_connection(read_json(root / "settings.json"), "p1"), "codexModel"), "m9");
  EXPECT_EQ(read_text(codex()), config);

  // While tracing the change goes through the gateway, which keeps the client.
  const std::uint16_t port = test::start_traced_gateway(program);
  // Port 0 means the gateway did not start. The real port is needed below to recognise the
  // gateway's address in the client's file.
  ASSERT_NE(port, 0);
  const json::value traced =
      request(program, "updateProviderClientModel", R"([{"client":"codex","providerId":"c1","model":"gpt-5.1"}])");
  ASSERT_TRUE(ok(traced)) << core::write_json(traced);
  EXPECT_NE(core::member(result_of(traced), "connections"), nullptr);
  const std::string taken = read_text(codex());
  EXPECT_NE(taken.find("model = \"gpt-5.1\""), std::string::npos) << taken;
  // Both must hold at once: the new model has arrived, and the file still points at the gateway
  // instead of at the connection's own address.
  EXPECT_NE(taken.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << taken;
  // Changing the model must not switch tracing off as a side effect.
  EXPECT_TRUE(core::is_true(core::member(result_of(request(program, "getState")), "tracingEnabled")));
  EXPECT_TRUE(ok(request(program, "toggleTracing", "[false]")));
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST_F(ModelServicesProgram, ModelServicesTellHowClaudeCodeIsConfigured) {
  test::RunningProgram program = start();
  const json::value untouched = result_of(request(program, "getModelServices"));
  // A service is selected for both clients, yet the status below is "disabled": selecting a
  // connection in the settings does not by itself write the client's file.
  EXPECT_EQ(core::member_or_null(untouched, "claude"), json::value(true)) << core::write_json(untouched);
  EXPECT_EQ(core::member_or_null(untouched, "codex"), json::value(true));
  const json::value& first = core::member_or_null(untouched, "claudeStatus");
  EXPECT_EQ(core::json_str(first, "status"), "disabled");
  EXPECT_EQ(core::member_or_null(first, "enabled"), json::value(false));
  EXPECT_EQ(core::json_str(first, "configPath"), claude().string());
  // The address the client's file ought to hold, again without the connection's /v1. The actual
  // one is empty because nothing has been written there yet.
  EXPECT_EQ(core::json_str(first, "expectedBaseUrl"), "https://models.example");
  EXPECT_EQ(core::json_str(first, "actualBaseUrl"), "");
  EXPECT_EQ(core::member_or_null(first, "traceManaged"), json::value(false));

  // Setting a model role is what writes Claude Code's file here, so the status moves from
  // "disabled" to "active".
  ASSERT_TRUE(ok(request(program, "updateClaudeModels", R"([{"sonnet":"s-1"}])")));
  const json::value active = core::member_or_null(result_of(request(program, "getModelServices")), "claudeStatus");
  EXPECT_EQ(core::json_str(active, "status"), "active") << core::write_json(active);
  EXPECT_EQ(core::member_or_null(active, "enabled"), json::value(true));
  EXPECT_EQ(core::json_str(active, "actualBaseUrl"), "https://models.example");
  EXPECT_EQ(core::json_str(active, "liveBaseUrl"), "https://models.example");

  // Kept so that the program's own text can be put back after the edit below.
  const std::string direct = read_text(claude());
  json::value edited = read_json(claude());
  // Only a model name changes and the address stays right, so "drifted" shows that the status
  // compares more than the address.
  edited.get_object()["env"].get_object()["ANTHROPIC_DEFAULT_SONNET_MODEL"] = "mine";
  write_text(claude(), core::write_json(edited, core::JsonStyle::pretty));
  const json::value drifted = core::member_or_null(result_of(request(program, "getModelServices")), "claudeStatus");
  EXPECT_EQ(core::json_str(drifted, "status"), "drifted") << core::write_json(drifted);

  // While tracing, the settings file is the one the gateway took over.
  write_text(claude(), direct);
  const std::uint16_t port = test::start_traced_gateway(program);
  ASSERT_NE(port, 0);
  const json::value traced = core::member_or_null(result_of(request(program, "getModelServices")), "claudeStatus");
  EXPECT_EQ(core::member_or_null(traced, "traceManaged"), json::value(true)) << core::write_json(traced);
  EXPECT_EQ(core::json_str(traced, "configPath"), claude().string());
  // The actual address is now the gateway's own, which is no drift while traceManaged is true.
  EXPECT_NE(core::json_str(traced, "actualBaseUrl").find("127.0.0.1:" + std::to_string(port)), std::string::npos)
      << core::write_json(traced);
  EXPECT_TRUE(ok(request(program, "toggleTracing", "[false]")));
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST_F(ModelServicesProgram, TheCompatibleServiceFormEditsTheCodexConnection) {
  test::RunningProgram program = start();
  const json::value shown = result_of(request(program, "getCompatibleServiceConfig"));
  EXPECT_EQ(core::json_str(shown, "baseUrl"), "http://127.0.0.1:9/v1") << core::write_json(shown);
  EXPECT_EQ(core::json_str(shown, "bearerToken"), "sk-real-key");

  const std::string settings = read_text(root / "settings.json");
  // The argument is a text where an object is expected; it is refused, and the settings stay the
  // same to the byte.
  EXPECT_EQ(error_of(request(program, "updateCompatibleServiceConfig", R"(["http://elsewhere"])")),
            operations::msg::kInvalidConnectionSettings);
  EXPECT_EQ(read_text(root / "settings.json"), settings);

  // The protocol the form names is the connection's adapter as well.
  const json::value updated = request(program, "updateCompatibleServiceConfig",
                                      R"([{"baseUrl":"http://127.0.0.1:8/v1","displayName":"Moved","codexApiFormat":"chat-completions"}])");
  // The form is a partial update: it sends no key and no adapter. The key keeps its old value,
  // while the adapter follows the codexApiFormat that was sent.
  ASSERT_TRUE(ok(updated)) << core::write_json(updated);
  EXPECT_NE(core::member(result_of(updated), "connections"), nullptr);
  const json::value saved = saved_connection(read_json(root / "settings.json"), "c1");
  EXPECT_EQ(core::json_str(saved, "baseUrl"), "http://127.0.0.1:8/v1");
  EXPECT_EQ(core::json_str(saved, "displayName"), "Moved");
  EXPECT_EQ(core::json_str(saved, "bearerToken"), "sk-real-key");
  EXPECT_EQ(core::json_str(saved, "adapter"), "chat-completions");
  EXPECT_EQ(core::json_str(saved, "codexApiFormat"), "chat-completions");
  // Asked again through the form's own method, so the reading side is checked as well as the saved
  // file.
  const json::value form = result_of(request(program, "getCompatibleServiceConfig"));
  EXPECT_EQ(core::json_str(form, "displayName"), "Moved");
  EXPECT_EQ(core::json_str(form, "codexApiFormat"), "chat-completions");

  // While tracing the change goes through the gateway, which keeps Codex.
  const std::uint16_t port = test::start_traced_gateway(program);
  ASSERT_NE(port, 0);
  // Only the protocol fields are sent this time, and the change must reach settings.json although
  // the gateway holds Codex's file.
  const json::value traced = request(program, "updateCompatibleServiceConfig",
                                     R"([{"codexApiFormat":"responses","adapter":"responses"}])");
  ASSERT_TRUE(ok(traced)) << core::write_json(traced);
  EXPECT_NE(core::member(result_of(traced), "connections"), nullptr);
  EXPECT_EQ(core::json_str(saved_connection(read_json(root / "settings.json"), "c1"), "adapter"), "responses");
  EXPECT_NE(read_text(codex()).find("127.0.0.1:" + std::to_string(port)), std::string::npos) << read_text(codex());
  EXPECT_TRUE(core::is_true(core::member(result_of(request(program, "getState")), "tracingEnabled")));
  // Tracing ends first, so that the next step switches Codex off in its plain state, without the
  // gateway.
  ASSERT_TRUE(ok(request(program, "toggleTracing", "[false]")));

  ASSERT_TRUE(ok(request(program, "setModelService", R"([{"client":"codex","enabled":false}])")));
  // With the model service off for Codex there is no connection for the form to edit, so the
  // update is refused. Reading the form still works and shows the "custom" preset.
  EXPECT_EQ(error_of(request(program, "updateCompatibleServiceConfig", R"([{"displayName":"x"}])")),
            operations::msg::kSaveAndSelectConnection);
  EXPECT_EQ(core::json_str(result_of(request(program, "getCompatibleServiceConfig")), "providerPreset"), "custom");
  EXPECT_EQ(program.wait().exit_code, 0);
}

// A VS Code whose language-model file the program may edit.
void install_vscode(const fs::path& root) {
  const fs::path command = root / "installations/.local/bin/code";
  put(command, "#!/bin/sh\n");
  // The file was written as plain text, so it needs the execute right to pass as a command.
  fs::permissions(command, fs::perms::owner_all);
  const fs::path app = root / "installations/Applications/Microsoft VS Code/resources/app";
  put(app / "package.json", R"({"name":"code","version":"1.122.0"})");
  put(app / "product.json", R"({"applicationName":"code","nameShort":"Code"})");
}

bool has_program_group(const fs::path& models_file) {
  // Parsed as JSON with comments, the format VS Code allows in its own settings files. Text that
  // does not parse counts as having no group.
  auto groups = clients::parse_jsonc_value(read_text(models_file));
  if (!groups || !groups->is_array()) return false;
  for (const json::value& group : groups->get_array()) {
    // Told apart by vendor alone: the user's group in this test has vendor "x", so any other group
    // must be the program's. Another user group with a different vendor would break this.
    if (core::json_str(group, "vendor") == "x") continue;
    return true;
  }
  return false;
}

TEST_F(ModelServicesProgram, VsCodeIsPointedStraightAtItsRouteWhileTracingIsOff) {
  install_vscode(root);
  const fs::path models = root / "client-home/.config/Code/User/chatLanguageModels.json";
  // The spacing and the last newline are deliberate parts of the text, since the file must come
  // back exactly like this.
  const std::string mine = "[\n  {\"name\": \"Mine\", \"vendor\": \"x\", \"models\": []}\n]\n";
  put(models, mine);
  // Its presence marks the direct mode: the checks below expect it while VS Code points at its
  // route, and expect it gone when VS Code is switched off or held by the gateway.
  const fs::path ledger = root / "client-direct-vscode.json";

  test::RunningProgram program = start();
  // The route is read first because the change below sends back the configDigest it contains.
  const json::value seen = result_of(request(program, "getClientRoute", R"(["vscode"])"));
  ASSERT_TRUE(seen.is_object()) << core::write_json(seen);
  json::object route{{"client", "vscode"}, {"providerId", "c1"}, {"model", "m1"},
                     {"configDigest", core::member_or_null(seen, "configDigest")}, {"takeoverConfirmed", true}};
  const json::value set = request(program, "setClientRoute", "[" + core::write_json(route) + "]");
  ASSERT_TRUE(ok(set)) << core::write_json(set);
  EXPECT_TRUE(fs::exists(ledger));
  EXPECT_TRUE(has_program_group(models)) << read_text(models);
  // The user's own group must survive beside the one the program adds.
  EXPECT_NE(read_text(models).find("\"Mine\""), std::string::npos) << read_text(models);

  // A new model: the direct mode is undone and written again, once.
  route["configDigest"] = core::member_or_null(result_of(request(program, "getClientRoute", R"(["vscode"])")), "configDigest");
  route["model"] = "m2";
  ASSERT_TRUE(ok(request(program, "setClientRoute", "[" + core::write_json(route) + "]")));
  const std::string written = read_text(models);
  auto groups = clients::parse_jsonc_value(written);
  ASSERT_TRUE(groups && groups->is_array()) << written;
  // Two groups are the user's and one of the program's. A third would mean that the group for m1
  // was left behind when m2 was written.
  EXPECT_EQ(groups->get_array().size(), 2u) << written;

  // Switched off, VS Code gets its own file back exactly; on again, the direct mode returns.
  ASSERT_TRUE(ok(request(program, "toggleClient", R"(["vscode"])")));
  EXPECT_EQ(read_text(models), mine);
  EXPECT_FALSE(fs::exists(ledger));
  // The toggle names only the client, so the route must have been remembered while VS Code was
  // off.
  ASSERT_TRUE(ok(request(program, "toggleClient", R"(["vscode"])")));
  EXPECT_TRUE(fs::exists(ledger));
  EXPECT_TRUE(has_program_group(models)) << read_text(models);

  // While tracing the gateway takes VS Code over instead, and gives the direct mode back at its stop.
  ASSERT_NE(test::start_traced_gateway(program), 0);
  // The direct mode has to be undone before the gateway takes over, otherwise two owners would
  // claim the same file.
  EXPECT_FALSE(fs::exists(ledger));
  ASSERT_TRUE(ok(request(program, "toggleTracing", "[false]")));
  // Stopping the trace restores the direct mode by itself; no further setClientRoute is sent.
  EXPECT_TRUE(fs::exists(ledger));
  EXPECT_EQ(program.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::app
