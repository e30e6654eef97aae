/*
 * Checks how the Codex and Claude settings are pointed at the local gateway and how they are put
 * back. A write takes the held core state, the port and an optional Codex target, stores the old
 * and new texts in a ledger and edits both files. That ledger then feeds either the normal stop,
 * which keeps unrelated outside changes, or the recovery at start-up after a stop that did not
 * finish. The fixture holds the core lock for the length of a test, and state() depends on that
 * hold.
 */
#include "clients/trace_client_configs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clients/messages.hpp"
#include "clients/recovery_ledger.hpp"
#include "core/command_line.hpp"
#include "core/guarded_temp.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/start_up_messages.hpp"
#include "core/vorna.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Repeated as 40111 in the expected texts below, which have to change with it.
constexpr std::uint16_t kPort = 40111;
// Has a trailing comment on a key that gets replaced and a table after the root keys. New root
// keys must therefore land above [tui], or TOML would count them as part of that table.
constexpr const char* kCodexBefore = "# mine\nmodel = \"old\"  # chosen by hand\n\n[tui]\nnotifications = true\n";

// Uses the id for the Codex provider as well. The token begins with "sk-", which lets a test
// search a written file for that prefix to show that no real key got in.
core::Provider connection(std::string id, std::string adapter = "responses") {
  core::Provider provider;
  provider.id = id;
  provider.codex_provider_id = id;
  provider.display_name = "Fake";
  provider.base_url = "http://127.0.0.1:9/v1";
  provider.bearer_token = "sk-real-key";
  provider.adapter = std::move(adapter);
  provider.codex_model = "m-1";
  return provider;
}

// An isolated data folder whose core is held for the whole test.
class TraceClientConfigs : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs without an open
  // core and its lock. The codex_enhancements and selections set here are the defaults that single
  // tests then override.
  void SetUp() override {
    auto opened = core::open_vorna(root_, core::CommandLine({"qel-vask", "--vorna-root", root_.string(), "--rpc"}));
    ASSERT_TRUE(opened) << opened.error();
    core_ = std::move(*opened);
    hold_.emplace(core_->lock_blocking());
    state().settings.codex_enhancements = boost::json::object{{"preserveOfficialLogin", false}};
    state().settings.connections = {connection("c1")};
    state().settings.selected = boost::json::object{{"codex", "c1"}, {"claude", "c1"}};
  }
  // Gives the lock back while core_ still exists.
  void TearDown() override { hold_.reset(); }

  // The hold is handed over as proof that the lock is taken. It is an optional, so this may be
  // called only between SetUp and TearDown.
  core::Vorna& state() { return core_->state_while_held(*hold_); }
  fs::path codex() const { return root_ / "codex" / "config.toml"; }
  fs::path claude() const { return root_ / "claude" / "settings.json"; }
  fs::path ledger() const { return root_ / "gateway-recovery.json"; }

  // Passing nullopt means that there is no Codex target, while the Claude side is still decided by
  // the settings.
  std::expected<TraceClientRecovery, std::string> write(std::optional<core::Provider> target) {
    return write_trace_client_configs(state(), kPort, target, TraceClientRoutes());
  }

  test::TempDir dir_;
  // Must stay below dir_, because members are initialised in order of declaration and this one
  // reads dir_.
  fs::path root_ = dir_ / "run";
  core::CoreHandle core_;
  std::optional<core::CoreLock::Hold> hold_;
};

TEST_F(TraceClientConfigs, PointsBothClientsAtTheGatewayWithPlaceholdersAndRecordsTheLedgerFirst) {
  write_text(codex(), kCodexBefore);
  fs::permissions(codex(), fs::perms(0644));
  const std::string claude_before = "{\n  \"env\": {\"ANTHROPIC_API_KEY\": \"sk-ant\", \"KEEP\": \"1\"},\n  \"theme\": \"dark\"\n}";
  write_text(claude(), claude_before);

  auto written = write(connection("c1"));
  ASSERT_TRUE(written) << written.error();

  const std::string catalog = (root_ / "codex" / "mje-wnnz-model-catalog.json").string();
  // The model value changes in place and its comment stays. The two new root keys go in before the
  // blank line and [tui], and the new provider table is added at the end.
  const std::string codex_managed = fmt::format(
      "# mine\nmodel = \"m-1\"  # chosen by hand\nmodel_provider = \"qel_vask\"\nmodel_catalog_json = \"{}\"\n\n"
      "[tui]\nnotifications = true\n\n[model_providers.qel_vask]\nname = \"Fake\"\nwire_api = \"responses\"\n"
      "supports_websockets = false\nexperimental_bearer_token = \"buu-hszzz-tyvtavzfxyqu\"\n"
      "base_url = \"http://127.0.0.1:40111/v1\"\n",
      catalog);
  EXPECT_EQ(read_text(codex()), codex_managed);
  EXPECT_EQ(test::mode_of(codex()), 0644u);
  // ANTHROPIC_API_KEY is gone and a placeholder token has taken its role, while KEEP and theme
  // survive. The file is written in compact form, not in the user's layout.
  const std::string claude_written =
      R"({"env":{"ANTHROPIC_AUTH_TOKEN":"iaqqeng-vhyje-ephfqevzvwux","ANTHROPIC_BASE_URL":"http://127.0.0.1:40111/_qel/claude","KEEP":"1"},"theme":"dark"})";
  EXPECT_EQ(read_text(claude()), claude_written);
  // Covers two keys at once, the user's old sk-ant and the connection's sk-real-key, since both
  // start this way.
  EXPECT_EQ(read_text(claude()).find("sk-"), std::string::npos);
  EXPECT_TRUE(fs::exists(catalog));

  // The ledger keeps the text from before and the text as written for both clients. The undo needs
  // the pair to tell its own values from later outside changes.
  boost::json::object expected{{"before", kCodexBefore},
                               {"claude", boost::json::array{claude_before.c_str(), claude_written.c_str()}},
                               {"claudeConfigPath", claude().string()},
                               {"codexManaged", true},
                               {"codexOfficial", false},
                               {"managed", codex_managed},
                               {"port", kPort}};
  EXPECT_EQ(read_text(ledger()), core::write_json(expected));
  // The old Claude text in the ledger still contains the user's key, hence the restriction to the
  // user.
  EXPECT_EQ(test::mode_of(ledger()), 0600u);
  EXPECT_EQ(written->to_json(kPort), expected);
}

// Runs the whole write for one kind of target after another and compares the complete file, so a
// key added or removed by mistake shows up as well.
TEST_F(TraceClientConfigs, CodexEditsOfEachKindOfTarget) {
  struct Case {
    const char* name;
    std::string before;
    std::function<void(core::Vorna&, core::Provider&)> arrange;
    std::string expected;
  };
  // In the first case the target has no context window, so the existing value 5 is removed rather
  // than left to apply to another model. In the last case the provider in use serves as the base
  // for the new table: env_key is copied, but the auth command with --native-auth-token is not.
  // The user's own [model_providers.p] keeps both.
  const Case cases[] = {
      {"a subscription leaves web search and catalog alone and removes an unset context window",
       "model_context_window = 5\n",
       [](core::Vorna&, core::Provider& target) { target.subscription_account_id = "claude-x"; },
       "model_provider = \"qel_vask\"\nmodel = \"m-1\"\n\n[model_providers.qel_vask]\nname = \"Fake\"\n"
       "wire_api = \"responses\"\nsupports_websockets = false\nexperimental_bearer_token = \"buu-hszzz-tyvtavzfxyqu\"\n"
       "base_url = \"http://127.0.0.1:40111/v1\"\n"},
      {"the own custom provider only gets its address",
       "model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"https://m/v1\" # own\n",
       [](core::Vorna&, core::Provider& target) {
         // Here the target stands for the provider the user already had in the file. No qel_vask
         // table is added; its base_url is replaced in place and the comment behind it stays.
         target.id = "client-codex";
         target.codex_provider_id = "mine";
         target.official = true;
       },
       "model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"http://127.0.0.1:40111/v1\" # own\n"},
      {"the official ChatGPT login keeps an existing backend address",
       "chatgpt_base_url = \"https://kept\"\n",
       [](core::Vorna&, core::Provider& target) {
         // With the official login the gateway address goes into openai_base_url without /v1, and
         // a chatgpt_base_url that is already there is not replaced.
         target.official = true;
         target.oauth = true;
       },
       "chatgpt_base_url = \"https://kept\"\nopenai_base_url = \"http://127.0.0.1:40111\"\n"},
      {"a kept official login moves only the official provider",
       "web_search = \"live\"\n",
       [](core::Vorna& core, core::Provider& target) {
         // With the login preserved, model_provider becomes openai instead of qel_vask, and the
         // address, this time with /v1, goes into openai_base_url. The window of 9000 set below is
         // written out, the opposite of the first case.
         core.settings.codex_enhancements = boost::json::object{{"preserveOfficialLogin", true}};
         target.subscription_account_id = "claude-x";
         target.codex_context_window = 9000;
       },
       "web_search = \"live\"\nmodel_provider = \"openai\"\nopenai_base_url = \"http://127.0.0.1:40111/v1\"\n"
       "model = \"m-1\"\nmodel_context_window = 9000\n"},
      {"the provider in use is copied and its native-auth command dropped",
       "model_provider = \"p\"\n[model_providers.p]\nname = \"P\"\nenv_key = \"K\"\n"
       "auth = { command = \"q\", args = [\"--native-auth-token\"] }\n",
       [](core::Vorna&, core::Provider& target) { target.subscription_account_id = "claude-x"; },
       "model_provider = \"qel_vask\"\nmodel = \"m-1\"\n[model_providers.p]\nname = \"P\"\nenv_key = \"K\"\n"
       "auth = { command = \"q\", args = [\"--native-auth-token\"] }\n\n[model_providers.qel_vask]\nname = \"Fake\"\n"
       "env_key = \"K\"\nwire_api = \"responses\"\nsupports_websockets = false\n"
       "experimental_bearer_token = \"buu-hszzz-tyvtavzfxyqu\"\nbase_url = \"http://127.0.0.1:40111/v1\"\n"},
  };
  for (const Case& c : cases) {
    write_text(codex(), c.before);
    // The cases share one core, and one of them turns this setting on, so it is reset before
    // arrange runs. The ledger of the previous case is still on disk and does not stop the next
    // write.
    state().settings.codex_enhancements = boost::json::object{{"preserveOfficialLogin", false}};
    // Claude is switched off to keep these cases to the Codex file.
    state().settings.client_enabled = boost::json::object{{"claude", false}};
    core::Provider target = connection("c1");
    c.arrange(state(), target);
    auto written = write(target);
    ASSERT_TRUE(written) << c.name << ": " << written.error();
    EXPECT_EQ(read_text(codex()), c.expected) << c.name;
    EXPECT_EQ(written->codex_official, target.official) << c.name;
  }
}

// With no Codex target and Claude off, both files stay as they are, yet a ledger is still written.
// Its "before" and "managed" are equal and "claude" is null, so it records that nothing was taken
// over.
TEST_F(TraceClientConfigs, WithoutCodexTargetOrClaudeOnlyTheLedgerRecordsThem) {
  write_text(codex(), "model = 'x'\n");
  write_text(claude(), "  \n");
  state().settings.client_enabled = boost::json::object{{"claude", false}};
  auto written = write(std::nullopt);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_text(codex()), "model = 'x'\n");
  EXPECT_EQ(read_text(claude()), "  \n");
  auto stored = core::parse_json(read_text(ledger()));
  EXPECT_EQ(core::write_json(*stored),
            core::write_json(boost::json::object{{"before", "model = 'x'\n"},
                                                 {"claude", nullptr},
                                                 {"claudeConfigPath", claude().string()},
                                                 {"codexManaged", false},
                                                 {"codexOfficial", false},
                                                 {"managed", "model = 'x'\n"},
                                                 {"port", kPort}}));
}

// A settings file with nothing but white space counts as empty settings, not as damaged ones. The
// single sonnet entry s-1 yields two variables, one for the model and one for its displayed name.
TEST_F(TraceClientConfigs, BlankClaudeSettingsWithARouteGainTheGatewayEnvironment) {
  write_text(claude(), " \n\t");
  state().settings.connections[0].claude_models = boost::json::object{{"sonnet", "s-1"}};
  ASSERT_TRUE(write(std::nullopt));
  EXPECT_EQ(read_text(claude()),
            R"({"env":{"ANTHROPIC_AUTH_TOKEN":"iaqqeng-vhyje-ephfqevzvwux","ANTHROPIC_BASE_URL":"http://127.0.0.1:40111/_qel/claude",)"
            R"("ANTHROPIC_DEFAULT_SONNET_MODEL":"s-1","ANTHROPIC_DEFAULT_SONNET_MODEL_NAME":"s-1"}})");
}

// The missing ledger is the important check: these refusals come before even the first write, so
// there is nothing to undo.
TEST_F(TraceClientConfigs, RefusalsBeforeWritingLeaveEveryFileAsItWas) {
  const std::pair<std::string, std::string> cases[] = {
      {"model_catalog_json = \"/elsewhere/catalog.json\"\n", msg::kExternalModelCatalog},
      {"model = [", core::msg::kCodexTomlUnparsable},
  };
  // Valid Claude settings, so the refusals in the first loop can come only from the Codex text.
  write_text(claude(), "{}");
  for (const auto& [before, message] : cases) {
    write_text(codex(), before);
    auto written = write(connection("c1"));
    ASSERT_FALSE(written) << before;
    EXPECT_EQ(written.error(), message);
    EXPECT_EQ(read_text(codex()), before);
    EXPECT_FALSE(fs::exists(ledger()));
  }
  // Now the Codex file is harmless and the Claude file is at fault: a list at the root, an env
  // that is not an object, and text that does not parse. All three give the same message.
  write_text(codex(), "");
  for (const char* damaged : {"[1]", R"({"env":[]})", "{"}) {
    write_text(claude(), damaged);
    auto written = write(connection("c1"));
    ASSERT_FALSE(written) << damaged;
    EXPECT_EQ(written.error(), msg::kClaudeSettingsDamaged);
    EXPECT_FALSE(fs::exists(ledger()));
  }
}

TEST_F(TraceClientConfigs, AClaudeWriteRefusedAfterTheCodexWriteRollsCodexBack) {
  write_text(codex(), kCodexBefore);
  write_text(claude(), "{}");
  // A temporary left beside settings.json refuses its guarded write.
  write_text(root_ / "claude" / "settings.vorna-tmp", "left");
  auto written = write(connection("c1"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), core::temp_exists_message(root_ / "claude" / "settings.vorna-tmp"));
  EXPECT_EQ(read_text(codex()), kCodexBefore);
  EXPECT_EQ(read_text(claude()), "{}");
  // The ledger stays even though Codex was rolled back, and it was written before the client
  // files. It still holds the original text.
  ASSERT_TRUE(fs::exists(ledger()));
  auto stored = core::parse_json(read_text(ledger()));
  EXPECT_EQ(core::json_str(*stored, "before"), kCodexBefore);
}

TEST_F(TraceClientConfigs, TheStopPutsBothFilesBackAndKeepsLaterOutsideChanges) {
  write_text(codex(), kCodexBefore);
  write_text(claude(), R"({"env":{"KEEP":"1"}})");
  auto written = write(connection("c1"));
  ASSERT_TRUE(written) << written.error();
  std::string edited = read_text(codex());
  // The count 20 is the length of "notifications = true": 13 for the name, 3 for the equals sign
  // with its spaces and 4 for the value.
  edited.replace(edited.find("notifications = true"), 20, "notifications = false");
  write_text(codex(), edited);

  // The undo works key by key. The managed values return to their old state, and the changed
  // notifications value, which the takeover never managed, stays.
  ASSERT_TRUE(undo_trace_client_configs(state(), written->to_json()));
  EXPECT_EQ(read_text(codex()).find("qel_vask"), std::string::npos);
  EXPECT_NE(read_text(codex()).find("notifications = false"), std::string::npos);
  EXPECT_NE(read_text(codex()).find("model = \"old\"  # chosen by hand"), std::string::npos);
  // The stop prints the Claude settings with an indent, so the content matches the original but
  // the bytes do not.
  EXPECT_EQ(read_text(claude()), "{\n  \"env\": {\n    \"KEEP\": \"1\"\n  }\n}");

  // A managed Codex field given a third value refuses the stop before any write.
  auto again = write(connection("c1"));
  ASSERT_TRUE(again);
  const std::string claude_now = read_text(claude());
  std::string changed = read_text(codex());
  // The first "m-1" in the text is the value of the model key. The ledger knows "old" and "m-1"
  // for it, and "m-9" is neither, so the undo cannot tell which value should stand.
  changed.replace(changed.find("m-1"), 3, "m-9");
  write_text(codex(), changed);
  auto refused = undo_trace_client_configs(state(), again->to_json());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kManagedFieldsChanged);
  EXPECT_EQ(read_text(codex()), changed);
  // Claude had no conflict of its own. That it is unchanged shows that the check comes before
  // either file is written.
  EXPECT_EQ(read_text(claude()), claude_now);
}

// Covers the recovery from the ledger on disk instead of from the value returned by the write.
// Both client files are untouched since then and must come back byte for byte.
TEST_F(TraceClientConfigs, StartUpRecoveryUndoesALeftLedgerOrKeepsADamagedOne) {
  const std::string claude_before = R"({"env":{"KEEP":"1"},"theme":"dark"})";
  write_text(codex(), kCodexBefore);
  write_text(claude(), claude_before);
  ASSERT_TRUE(write(connection("c1")));
  // Read now because a successful recovery takes the ledger away from this path.
  const std::string ledger_bytes = read_text(ledger());

  ASSERT_TRUE(recover_unclean_gateway_stop(state(), TraceClientRoutes()));
  EXPECT_EQ(read_text(codex()), kCodexBefore);
  EXPECT_EQ(read_text(claude()), claude_before);
  EXPECT_FALSE(fs::exists(ledger()));
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(root_)) {
    // The used ledger is not deleted but kept under a new name with the same bytes. The rest of
    // the name is not fixed here, so the folder is searched by prefix, and exactly one such file
    // is expected.
    if (entry.path().filename().string().starts_with("gateway-recovered-")) {
      ++kept;
      EXPECT_EQ(read_text(entry.path()), ledger_bytes);
    }
  }
  EXPECT_EQ(kept, 1);
  // Without a ledger the step has nothing to do.
  EXPECT_TRUE(recover_unclean_gateway_stop(state(), TraceClientRoutes()));

  // All three are valid JSON with the wrong shape. The claude list needs two texts, before and
  // after, but the first has one; the second has a number as "before"; the third has a number
  // inside the list.
  const char* damaged[] = {
      R"({"before":"","claude":["only one"],"claudeConfigPath":"","codexManaged":false,"codexOfficial":false,"managed":""})",
      R"({"before":1,"claude":null,"codexManaged":true,"managed":""})",
      R"({"claude":[1,"x"],"codexManaged":false})",
  };
  for (const char* text : damaged) {
    write_text(ledger(), text);
    auto recovered = recover_unclean_gateway_stop(state(), TraceClientRoutes());
    ASSERT_FALSE(recovered) << text;
    EXPECT_EQ(recovered.error(), core::msg::kRecoveryLedgerDamaged) << text;
    // A ledger that cannot be used is left in place unchanged, because it may be the last record
    // of the original settings.
    EXPECT_EQ(read_text(ledger()), text);
  }
  // This one does not even parse. The test asks only for a refusal and does not fix the message.
  write_text(ledger(), "{");
  EXPECT_FALSE(recover_unclean_gateway_stop(state(), TraceClientRoutes()));
}

}  // namespace
}  // namespace qv::clients
