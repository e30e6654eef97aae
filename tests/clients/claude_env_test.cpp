/*
 * Checks how Claude settings are changed and put back, using JSON texts held in the tests. The
 * undo appears in two forms: one takes the managed variables from a saved text, the other weighs
 * the current text against the texts before and after the program's change. The remaining tests
 * fill model variables in an env object, write repair records under a temporary root and list
 * overriding variables found in the process environment.
 */
#include "clients/claude_env.hpp"

#include <gtest/gtest.h>

#include "clients/messages.hpp"
#include "core/command_line.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/vorna.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

// The first text supplies whatever is unmanaged, the second the managed variables. With
// ANTHROPIC_MODEL and OTHER in the first and {} as the second, only OTHER stays in env.
TEST(RestoreClaudeEnv, PutsBackOnlyTheManagedVariables) {
  struct Case {
    const char* name;
    const char* current;
    const char* saved;
    const char* expected;
  };
  // A blank current text counts as an empty object. An env left without variables disappears,
  // unless the saved text had an env itself, even an empty one. Results are compared byte for
  // byte, indentation included.
  const Case cases[] = {
      {"blank current, saved base address", " \n", R"({"env":{"ANTHROPIC_BASE_URL":"https://a"}})",
       "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://a\"\n  }\n}"},
      {"managed removed, unrelated kept", R"({"env":{"ANTHROPIC_MODEL":"m","OTHER":"1"},"theme":"dark"})", "{}",
       "{\n  \"env\": {\n    \"OTHER\": \"1\"\n  },\n  \"theme\": \"dark\"\n}"},
      {"only managed variables: env goes", R"({"env":{"ANTHROPIC_MODEL":"m"}})", "{}", "{}"},
      {"an empty saved env is kept", R"({"env":{"ANTHROPIC_MODEL":"m"}})", R"({"env":{}})", "{\n  \"env\": {}\n}"},
      {"numbers and null copied unchanged", "{}", R"({"env":{"ANTHROPIC_MODEL":3,"CLAUDE_CODE_SUBAGENT_MODEL":null}})",
       "{\n  \"env\": {\n    \"ANTHROPIC_MODEL\": 3,\n    \"CLAUDE_CODE_SUBAGENT_MODEL\": null\n  }\n}"},
  };
  for (const Case& c : cases) {
    auto restored = restore_claude_env(c.current, c.saved);
    // GoogleTest evaluates the streamed part only when the assertion fails, so error() is not read
    // on a good result.
    ASSERT_TRUE(restored) << c.name << ": " << restored.error();
    EXPECT_EQ(*restored, c.expected) << c.name;
  }
  // Both texts are valid JSON of the wrong shape: an array as the root, and a string where env has
  // to be an object.
  for (const char* damaged : {"[]", R"({"env":"x"})"}) {
    auto refused = restore_claude_env(damaged, "{}");
    ASSERT_FALSE(refused) << damaged;
    EXPECT_EQ(refused.error(), msg::kClaudeSettingsDamaged);
  }
  EXPECT_FALSE(restore_claude_env("{", "{}"));
}

TEST(CheckClaudeEnvFields, UndoesWhatTheProgramChangedAndRefusesThirdValues) {
  const std::string before = R"({"env":{"ANTHROPIC_MODEL":"a","OTHER":"o"}})";
  // Keep env as the last member: one case cuts the two closing braces off this text and appends
  // another variable.
  const std::string managed =
      R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t","ANTHROPIC_BASE_URL":"http://127.0.0.1:1/_qel/claude","ANTHROPIC_MODEL":"a","OTHER":"o"}})";
  struct Case {
    const char* name;
    std::string current;
    std::string expected;  // compact result or refusal
    bool refused = false;
  };
  // A value still equal to the managed one returns to its earlier state, which for the token and
  // the base address is absence. ANTHROPIC_MODEL is "a" both before and after the program's
  // change, so a later "z" stays. The token "mine" matches neither state and is refused, and so is
  // an API key that neither text holds.
  const Case cases[] = {
      {"untouched", managed, before},
      {"an unmanaged change stays", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t","ANTHROPIC_BASE_URL":"http://127.0.0.1:1/_qel/claude","ANTHROPIC_MODEL":"a","OTHER":"new"},"x":1})",
       R"({"env":{"ANTHROPIC_MODEL":"a","OTHER":"new"},"x":1})"},
      {"a model the program left alone may change", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t","ANTHROPIC_BASE_URL":"http://127.0.0.1:1/_qel/claude","ANTHROPIC_MODEL":"z","OTHER":"o"}})",
       R"({"env":{"ANTHROPIC_MODEL":"z","OTHER":"o"}})"},
      {"a credential key given a third value", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"mine","ANTHROPIC_BASE_URL":"http://127.0.0.1:1/_qel/claude"}})",
       std::string(msg::kClaudeEnvChangedPrefix) + "ANTHROPIC_AUTH_TOKEN" + msg::kClaudeEnvChangedSuffix, true},
      {"an API key added from outside", managed.substr(0, managed.size() - 2) + R"(,"ANTHROPIC_API_KEY":"k"}})",
       std::string(msg::kClaudeEnvChangedPrefix) + "ANTHROPIC_API_KEY" + msg::kClaudeEnvChangedSuffix, true},
  };
  for (const Case& c : cases) {
    auto result = check_claude_env_fields(c.current, before, managed);
    if (c.refused) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.expected) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      // This function returns a JSON value, not text as the restore does, so it is written out
      // compactly before the comparison.
      EXPECT_EQ(core::write_json(*result), c.expected) << c.name;
    }
  }
  // An empty text for the earlier state counts as no settings. Undoing the only variable then
  // takes env away too.
  auto without_env = check_claude_env_fields(R"({"env":{"ANTHROPIC_BASE_URL":"u"}})", "", R"({"env":{"ANTHROPIC_BASE_URL":"u"}})");
  ASSERT_TRUE(without_env) << without_env.error();
  EXPECT_EQ(core::write_json(*without_env), "{}");
}

TEST(SetClaudeFamilyModels, WritesBothKeysOfAFamilyOrRemovesThem) {
  // Opus starts with its model key and Haiku with its _NAME key, so removal is seen for either
  // half of a pair.
  boost::json::object env{{"ANTHROPIC_DEFAULT_OPUS_MODEL", "old"}, {"ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME", "old"}};
  // The empty text and the number both clear their family; "s-1" goes into both Sonnet keys.
  auto roles = core::parse_json(R"({"opus":"","sonnet":"s-1","haiku":7})");
  set_claude_family_models(env, *roles);
  EXPECT_EQ(core::write_json(env),
            R"({"ANTHROPIC_DEFAULT_SONNET_MODEL":"s-1","ANTHROPIC_DEFAULT_SONNET_MODEL_NAME":"s-1"})");
}

TEST(ClientRepairBackup, WritesANewNamedRecordWithTheDigest) {
  test::TempDir dir;
  const auto root = dir / "run";
  auto core = core::open_vorna(root, core::CommandLine({"qel-vask", "--vorna-root", root.string(), "--rpc"}));
  ASSERT_TRUE(core) << core.error();
  (*core)->with([&](core::Vorna& state) {
    // Two writes for the same client must leave two files, so the second may not replace the
    // first.
    ASSERT_TRUE(write_client_repair_backup(state, "claude", ""));
    ASSERT_TRUE(write_client_repair_backup(state, "claude", "{}"));
  });
  std::vector<boost::json::value> backups;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("client-repair-")) continue;
    EXPECT_EQ(name.size(), std::string("client-repair-.json").size() + 32) << name;
    backups.push_back(*core::parse_json(test::read_text(entry.path())));
  }
  ASSERT_EQ(backups.size(), 2u);
  // A directory listing has no fixed order, so the checks hold for either record and do not ask
  // which one came first.
  for (const auto& backup : backups) {
    const auto& object = backup.as_object();
    EXPECT_EQ(object.at("version").as_int64(), 1);
    EXPECT_EQ(object.at("client").as_string(), "claude");
    EXPECT_EQ(object.at("sha256").as_string(), core::sha256_hex(object.at("before").as_string()));
  }
}

TEST(ClaudeEnvOverrideItems, ListsOnlyVariablesSetToAText) {
  test::ScopedEnv empty_key("ANTHROPIC_API_KEY", "");
  test::ScopedEnv bedrock("CLAUDE_CODE_USE_BEDROCK", "1");
  test::ScopedEnv unset_base("ANTHROPIC_BASE_URL", nullptr);
  test::ScopedEnv vertex("CLAUDE_CODE_USE_VERTEX", nullptr);
  test::ScopedEnv foundry("CLAUDE_CODE_USE_FOUNDRY", nullptr);
  auto names = claude_override_names();
  ASSERT_EQ(names.size(), 20u);
  // Five names are passed instead of the whole list, because the others may be set on the machine
  // that runs the test. The empty API key counts as not set.
  std::vector<std::string_view> checked = {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "CLAUDE_CODE_USE_BEDROCK",
                                           "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"};
  EXPECT_EQ(core::write_json(claude_env_override_items(checked)),
            R"([{"canRemoveAutomatically":false,"name":"CLAUDE_CODE_USE_BEDROCK","scopes":["process"]}])");
}

}  // namespace
}  // namespace qv::clients
