/*
 * Checks how folder locations are chosen from the isolation flag, the environment, the settings
 * and the home folder, and how paths and arguments are parsed. The expected results are computed
 * from text, so the folders named here need not exist.
 */
#include "core/folders.hpp"

#include <gtest/gtest.h>

#include "core/command_line.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

// The same environment is in place for both calls; isolation alone moves the result below the data
// folder.
TEST(CodexHome, IsolatedRunsIgnoreTheEnvironment) {
  test::ScopedEnv home("HOME", "/home/u");
  test::ScopedEnv codex("CODEX_HOME", "/custom/codex");
  EXPECT_EQ(codex_home("/data", true), fs::path("/data/codex"));
  EXPECT_EQ(codex_home("/data", false), fs::path("/custom/codex"));
  EXPECT_EQ(codex_config_path("/data", false), fs::path("/custom/codex/config.toml"));
  {
    // A value of spaces counts as unset, so the choice falls to .codex in the home folder.
    test::ScopedEnv blank("CODEX_HOME", "   ");
    EXPECT_EQ(codex_home("/data", false), fs::path("/home/u/.codex"));
  }
  {
    // The blank test does not trim the value itself: the leading space stays part of the path.
    test::ScopedEnv spaced("CODEX_HOME", " /lead");
    EXPECT_EQ(codex_home("/data", false), fs::path(" /lead"));
  }
}

// Isolation skips the environment but not the override, and its fallback lies in the data folder
// instead of the home folder.
TEST(ClaudeConfigDir, EnvironmentThenOverrideThenFallback) {
  test::ScopedEnv home("HOME", "/home/u");
  {
    test::ScopedEnv env("CLAUDE_CONFIG_DIR", "/env/claude");
    EXPECT_EQ(claude_config_dir("/data", false, "/set/claude"), fs::path("/env/claude"));
    EXPECT_EQ(claude_config_dir("/data", true, "/set/claude"), fs::path("/set/claude"));
    EXPECT_EQ(claude_config_dir("/data", true, ""), fs::path("/data/claude"));
  }
  // A relative value is passed over as if it were unset, first for the environment and then for
  // the override too.
  test::ScopedEnv relative("CLAUDE_CONFIG_DIR", "relative/claude");
  EXPECT_EQ(claude_config_dir("/data", false, "/set/claude"), fs::path("/set/claude"));
  EXPECT_EQ(claude_config_dir("/data", false, "also/relative"), fs::path("/home/u/.claude"));
}

TEST(DataFolders, EmptySettingsMeanInsideTheDataFolder) {
  EXPECT_EQ(traces_dir("/data", ""), fs::path("/data/traces"));
  EXPECT_EQ(traces_dir("/data", "/big/traces"), fs::path("/big/traces"));
  EXPECT_EQ(logs_dir("/data", ""), fs::path("/data/logs"));
}

// Outer spaces are trimmed and dot steps are resolved in the text: /a/./b/../c becomes /a/c, and a
// parent step at the root is dropped. Relative or blank input gives nothing.
TEST(NormalizeAbsolutePath, LexicalOnly) {
  EXPECT_EQ(normalize_absolute_path("  /a/./b/../c  "), fs::path("/a/c"));
  EXPECT_EQ(normalize_absolute_path("/../x"), fs::path("/x"));
  EXPECT_EQ(normalize_absolute_path("/a//b/"), fs::path("/a/b"));
  EXPECT_EQ(normalize_absolute_path("/"), fs::path("/"));
  EXPECT_EQ(normalize_absolute_path("folder/file"), std::nullopt);
  EXPECT_EQ(normalize_absolute_path("   "), std::nullopt);
}

TEST(CommandLine, SwitchesMatchWholeArgumentsAndValuesFollowTheFirst) {
  // The repeated switch shows that the first value wins. The form with an equals sign is one whole
  // argument, so it does not match --data-root, and --tail is last and has no value after it.
  CommandLine cl({"qel-vask", "--rpc", "--vorna-root", "/a", "--vorna-root", "/b", "--data-root=/c", "--tail"});
  EXPECT_TRUE(cl.has("--rpc"));
  EXPECT_FALSE(cl.has("--RPC"));
  EXPECT_FALSE(cl.has("--rp"));
  EXPECT_EQ(cl.arg_value("--vorna-root"), "/a");
  EXPECT_EQ(cl.arg_value("--data-root"), std::nullopt);
  EXPECT_EQ(cl.arg_value("--tail"), std::nullopt);
  // The program path counts as an argument too.
  EXPECT_EQ(cl.arg_value("qel-vask"), "--rpc");
}

}  // namespace
}  // namespace qv::core
