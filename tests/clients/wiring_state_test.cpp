/*
 * Exercises client_wiring_state, which describes one client's wiring as a JSON object: its route,
 * base URL, configuration digest and whether a takeover is needed. Each test gets its own
 * temporary home and data root, writes client configuration below the first and management records
 * below the second, and then asks for the state again. Files stay in place between steps of a
 * test, so later expectations build on earlier writes and the order of the steps matters.
 */
#include "clients/wiring_state.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "clients/messages.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/vorna.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Configuration files lie several levels below a home that starts empty, so the parents are made
// first. Tests write the same path repeatedly and count on the new text replacing the old.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  test::write_text(path, text);
}

class WiringState : public ::testing::Test {
 protected:
  // Both roots point into the temporary directory, so paths taken from core and env land there and
  // not in the real home. dir_ is a member and therefore already exists when this body runs.
  WiringState() {
    core.data_root = dir_ / "data";
    fs::create_directories(core.data_root);
    env.home = dir_ / "home";
    fs::create_directories(env.home);
  }
  // A failure is recorded but does not stop the test: the caller gets an empty object, and reading
  // a member of it as a bool or string then throws. error() is evaluated only when the expectation
  // fails, which matters because it may not be read from a successful result.
  json::object state(std::string_view client, std::optional<std::uint16_t> port = std::nullopt) {
    auto result = client_wiring_state(core, client, port, env);
    EXPECT_TRUE(result.has_value()) << client << ": " << result.error();
    return result.value_or(json::object{});
  }
  // The text is copied because the object returned by state dies at the end of the expression.
  std::string digest(std::string_view client) { return std::string(state(client)["configDigest"].as_string()); }
  fs::path vscode_user() const { return env.home / ".config/Code/User"; }

  test::TempDir dir_;
  core::Vorna core;
  ClientEnvironment env;
};

// The digest taken before any file exists is the baseline. Files that hold only an empty list or
// object must give that same digest, while a changed value inside a setting must not.
TEST_F(WiringState, VsCodeDigestIgnoresEmptyFilesAndSeesEveryOtherByte) {
  const std::string nothing = digest("vscode");
  // A SHA-256 digest has 32 bytes, written as two hex digits each.
  EXPECT_EQ(nothing.size(), 64u);

  put(vscode_user() / "chatLanguageModels.json", "[]");
  EXPECT_EQ(digest("vscode"), nothing) << "an empty model list is no configuration";
  put(vscode_user() / "settings.json", "{ }");
  EXPECT_EQ(digest("vscode"), nothing) << "empty settings are no configuration";

  put(vscode_user() / "settings.json", R"({"editor.tabSize": 2})");
  const std::string with_settings = digest("vscode");
  EXPECT_NE(with_settings, nothing);
  put(vscode_user() / "settings.json", R"({"editor.tabSize": 4})");
  EXPECT_NE(digest("vscode"), with_settings);
  // Going back to the earlier text must bring back the earlier digest, so it depends on content
  // and not on when or how often the file was written.
  put(vscode_user() / "settings.json", R"({"editor.tabSize": 2})");
  EXPECT_EQ(digest("vscode"), with_settings);
  EXPECT_FALSE(state("vscode")["requiresTakeover"].as_bool());

  put(vscode_user() / "chatLanguageModels.json", R"([{"vendor": "x"}])");
  EXPECT_TRUE(state("vscode")["requiresTakeover"].as_bool());
  // Only the record in the data root is new here. The model list that demanded a takeover a moment
  // ago is unchanged.
  put(core.data_root / "client-direct-vscode.json", "{}");
  EXPECT_FALSE(state("vscode")["requiresTakeover"].as_bool()) << "already managed";

  // Broken JSON is an error and must not pass for an empty configuration. The function is called
  // directly because state would count the expected error as a test failure.
  put(vscode_user() / "settings.json", "{ broken");
  EXPECT_FALSE(client_wiring_state(core, "vscode", std::nullopt, env).has_value());
}

// Ids are refused before they can name a client: two reserved ones, one with a path separator and
// the empty one. A configuration file reached through a symbolic link is refused with an error of
// its own.
TEST_F(WiringState, RefusesInvalidIdsAndLinkedFiles) {
  for (const char* id : {"claude", "codex", "a/b", ""}) {
    auto result = client_wiring_state(core, id, std::nullopt, env);
    ASSERT_FALSE(result.has_value()) << id;
    EXPECT_EQ(result.error(), msg::kInvalidClient) << id;
  }

  // The link target is readable JSON with a model, so the refusal comes from the link and not from
  // the content.
  put(dir_ / "elsewhere/opencode.json", R"({"model": "x"})");
  fs::create_directories(env.home / ".config/opencode");
  fs::create_symlink(dir_ / "elsewhere/opencode.json", env.home / ".config/opencode/opencode.json");
  auto linked = client_wiring_state(core, "opencode", std::nullopt, env);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), msg::kLinkedConfigPath);
}

// The whole object is compared, so an added, missing or renamed member fails the test, while
// member order does not matter. With no files to read, the digest is that of the empty string.
// Without a port the base URL is null.
TEST_F(WiringState, ManualClientHasNoPaths) {
  json::object zed = state("zed", 4567);
  EXPECT_EQ(json::value(zed), core::parse_json(R"({
      "client": "zed", "providerId": null, "model": "", "enabled": true, "automatic": false,
      "baseUrl": "http://127.0.0.1:4567/clients/zed", "configDigest": ")" +
                                               core::sha256_hex("") + R"(",
      "requiresTakeover": false, "configPaths": []})")
                                  .value());
  EXPECT_TRUE(state("zed")["baseUrl"].is_null());
}

TEST_F(WiringState, OwnConfigurationByClient) {
  struct Case {
    const char* name;
    std::string client;
    std::string file;  // below the home
    std::string content;
    // Expected requiresTakeover: whether the file holds a choice of the user's own that a takeover
    // would replace.
    bool own;
  };
  // Rows come in near pairs that mark the boundary. A model name of "m" counts and "" does not; a
  // patch with only a comment and [] counts as empty, yet [] as the codebuddy-code model file
  // counts as the user's own.
  const std::vector<Case> cases = {
      {"opencode model of its own", "opencode", ".config/opencode/opencode.json", R"({"model": "openai/gpt"})", true},
      {"opencode already on the gateway", "opencode", ".config/opencode/opencode.json", R"({"model": "qel_vask/gpt"})",
       false},
      {"gemini api key login", "gemini-cli", ".gemini/settings.json",
       R"({"security": {"auth": {"selectedType": "gemini-api-key"}}})", false},
      {"gemini oauth login", "gemini-cli", ".gemini/settings.json",
       R"({"security": {"auth": {"selectedType": "oauth-personal"}}})", true},
      {"pi with only the gateway provider", "pi", ".pi/agent/settings.json", R"({"defaultProvider": "qel_vask"})",
       false},
      {"pi with a default model", "pi", ".pi/agent/settings.json", R"({"defaultModel": "m"})", true},
      {"crush small model", "crush", ".config/crush/crush.json", R"({"models": {"small": {}}})", true},
      {"droid session model", "droid", ".factory/settings.json", R"({"sessionDefaultSettings": {"model": "m"}})", true},
      {"codebuddy models as an array", "codebuddy-code", ".codebuddy/models.json", "[]", true},
      {"cline provider", "cline", ".cline/data/globalState.json", R"({"actModeApiProvider": "x"})", true},
      {"cline other state", "cline", ".cline/data/globalState.json", R"({"theme": "x"})", false},
      {"qwen model name", "qwen-code", ".qwen/settings.json", R"({"model": {"name": "m"}})", true},
      {"qwen empty model name", "qwen-code", ".qwen/settings.json", R"({"model": {"name": ""}})", false},
      {"kimi toml", "kimi-code", ".kimi-code/config.toml", "default_model = \"k\"\n", true},
      {"kimi blank toml", "kimi-code", ".kimi-code/config.toml", " \n\t\n", false},
      {"harness patch with content", "deepseek-harness", ".dsh/profiles/desktop/cordis.patch.yml", "model: x\n", true},
      {"harness patch of comments", "deepseek-harness", ".dsh/profiles/desktop/cordis.patch.yml", "# x\n  []\n\n",
       false},
      {"vscode default model", "vscode", ".config/Code/User/settings.json", R"({"chat.defaultModel": "m"})", true},
  };
  for (const Case& c : cases) {
    // Several rows share a client, so the home is cleared to keep one row's file from deciding the
    // next.
    fs::remove_all(env.home);
    put(env.home / c.file, c.content);
    json::object result = state(c.client);
    EXPECT_EQ(result["requiresTakeover"].as_bool(), c.own) << c.name;
    EXPECT_TRUE(result["automatic"].as_bool()) << c.name;
  }

  // This is the same content that needed a takeover in the table, so only the record can change
  // the answer. Its name starts with client-wiring, unlike the client-direct record used for
  // vscode.
  put(core.data_root / "client-wiring-qwen-code.json", "[]");
  put(env.home / ".qwen/settings.json", R"({"model": {"name": "m"}})");
  EXPECT_FALSE(state("qwen-code")["requiresTakeover"].as_bool()) << "the takeover's evidence exists";
}

TEST_F(WiringState, RouteMembers) {
  // Routes go straight into the kept settings without being loaded. Boost.JSON turns a braced list
  // of pairs that each start with a string into an object, which is why nested braces suffice.
  core.settings.kept["clientRoutes"] = {{"qwen-code", {{"providerId", "p1"}, {"model", "m1"}, {"enabled", false}}},
                                        {"pi", {{"providerId", "p2"}}}};
  json::object qwen = state("qwen-code", 9000);
  EXPECT_EQ(qwen["providerId"], "p1");
  EXPECT_EQ(qwen["model"], "m1");
  EXPECT_FALSE(qwen["enabled"].as_bool());
  EXPECT_EQ(qwen["baseUrl"], "http://127.0.0.1:9000/clients/qwen-code");
  // The path is reported although this test never creates the file.
  EXPECT_EQ(qwen["configPaths"], json::array{(env.home / ".qwen/settings.json").string()});

  json::object pi = state("pi");
  // A route that does not mention enabled counts as enabled.
  EXPECT_TRUE(pi["enabled"].as_bool());
  // A route without a model gives null, whereas a client with no route at all gives an empty
  // string, as the zed test shows.
  EXPECT_TRUE(pi["model"].is_null());
}

}  // namespace
}  // namespace qv::clients
