/*
 * Checks the two entries that render_harness_entries plans for a profile folder, one for the YAML
 * patch list and one for the credentials file. Tests write starting files through Profile, render,
 * then compare exact text and read it again with yaml-cpp, so both bytes and meaning are pinned.
 * block_patches does this for the managed block, and edit_harness_credentials is also driven
 * directly on strings.
 */
#include "clients/harness_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "clients/messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kAddress = "http://127.0.0.1:4000/clients/deepseek-harness/v1";

// Each Profile has its own temporary folder, so table rows do not see each other's files. Neither
// file exists until a test writes it, which is how the missing-file cases arise.
struct Profile {
  test::TempDir dir;
  fs::path patch() const { return dir / "cordis.patch.yml"; }
  fs::path credentials() const { return dir / ".credentials.yaml"; }
  HarnessInputs inputs(std::string protocol = "openai-completions", json::object entry = {}) const {
    return HarnessInputs{{patch(), credentials()}, "deep-1", std::string(kAddress), std::move(entry),
                         std::move(protocol)};
  }
};

// The block's two patches as a YAML reader sees them.
YAML::Node block_patches(const json::object& entry) {
  // The markers are YAML comments, so loading the whole block, markers included, must still give a
  // plain sequence. A failed expectation here does not stop the caller, which goes on to index the
  // result.
  std::string block(entry.at("block").as_string());
  EXPECT_TRUE(block.starts_with(std::string(kHarnessBlockBegin) + "\n"));
  EXPECT_TRUE(block.ends_with(std::string(kHarnessBlockEnd) + "\n"));
  YAML::Node patches = YAML::Load(block);
  EXPECT_TRUE(patches.IsSequence());
  EXPECT_EQ(patches.size(), 2u);
  return patches;
}

TEST(HarnessPatchList, BlockIsAppendedBelowTheUsersText) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool content_is_block = false;  // else the file's text followed by the block
  };
  const Case cases[] = {
      {"missing file", std::nullopt, true},
      {"a lone [] line is dropped", "[]\r\n", true},
      {"other patches stay above the block, a line end added", "- id: other\n  config: {}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile profile;
    if (c.file) test::write_text(profile.patch(), *c.file);
    auto entries = render_harness_entries(profile.inputs());
    ASSERT_TRUE(entries.has_value()) << entries.error();
    ASSERT_EQ(entries->size(), 2u);
    const json::object& entry = (*entries)[0];
    const std::string block(entry.at("block").as_string());
    // `before` holds the file's own bytes: the `[]` row expects that line back, CRLF included,
    // although `content` leaves it out. A missing file also has an empty `before`, and
    // `beforeExisted` tells the two states apart.
    EXPECT_EQ(entry.at("before").as_string(), c.file.value_or(""));
    EXPECT_EQ(entry.at("beforeExisted"), c.file.has_value());
    EXPECT_EQ(entry.at("yamlBlock"), true);
    // A row without a file must set content_is_block, because the other branch dereferences the
    // optional. The last row's file has no final newline, so one is put between its text and the
    // block.
    EXPECT_EQ(entry.at("content").as_string(), c.content_is_block ? block : *c.file + "\n" + block);
    YAML::Node patches = block_patches(entry);
    YAML::Node provider = patches[0]["config"]["providers"]["mje-wnnz"];
    EXPECT_EQ(patches[0]["id"].as<std::string>(), "llm-pi-ai");
    EXPECT_EQ(provider["baseURL"].as<std::string>(), kAddress);
    EXPECT_EQ(provider["apiKeyEnv"].as<std::string>(), "QEL_VASK_GATEWAY_KEY");
    EXPECT_EQ(provider["models"][0]["id"].as<std::string>(), "qel_vask/default");
    EXPECT_EQ(provider["models"][0]["name"].as<std::string>(), "deep-1");
    EXPECT_EQ(patches[1]["config"]["provider"].as<std::string>(), "mje-wnnz");
    EXPECT_EQ(patches[1]["config"]["model"].as<std::string>(), "qel_vask/default");
    EXPECT_FALSE(fs::exists(profile.credentials())) << "nothing is written";
  }
}

// The user's text stays in front unchanged, while the block carries its own version of both
// patches: its provider list keeps `mine` and gains the managed provider.
TEST(HarnessPatchList, ExistingPatchesAreRepeatedWithTheManagedProvider) {
  Profile profile;
  const std::string text =
      "- id: llm-pi-ai\n  name: '@deepseek-ai/dsh-llm-pi-ai'\n  config:\n    providers:\n      mine: {api: x}\n"
      "- id: agent-default-model\n  config:\n    provider: mine\n    reasoningEffort: high\n";
  test::write_text(profile.patch(), text);
  // Catalogue values are mapped, not copied: a context window of 0 is left out, maxOutputTokens
  // becomes maxTokens, and of the three modalities `audio` is dropped, leaving image and text in
  // their given order.
  json::object catalog{{"contextWindow", 0}, {"maxOutputTokens", 4096},
                       {"inputModalities", json::array{"image", "audio", "text"}}};
  auto entries = render_harness_entries(profile.inputs("anthropic-messages", catalog));
  ASSERT_TRUE(entries.has_value()) << entries.error();
  const json::object& entry = (*entries)[0];
  EXPECT_TRUE(std::string(entry.at("content").as_string()).starts_with(text));
  YAML::Node patches = block_patches(entry);
  EXPECT_EQ(patches[0]["config"]["providers"]["mine"]["api"].as<std::string>(), "x");
  YAML::Node provider = patches[0]["config"]["providers"]["mje-wnnz"];
  // With this protocol the base URL loses the final `/v1` of kAddress; the openai-completions
  // default in the test above keeps it.
  EXPECT_EQ(provider["baseURL"].as<std::string>(), "http://127.0.0.1:4000/clients/deepseek-harness");
  EXPECT_EQ(provider["api"].as<std::string>(), "anthropic-messages");
  EXPECT_FALSE(provider["models"][0]["contextWindow"]);
  EXPECT_EQ(provider["models"][0]["maxTokens"].as<int>(), 4096);
  ASSERT_EQ(provider["models"][0]["input"].size(), 2u);
  EXPECT_EQ(provider["models"][0]["input"][0].as<std::string>(), "image");
  EXPECT_EQ(provider["models"][0]["input"][1].as<std::string>(), "text");
  // The user's reasoningEffort is not carried into the block, although it remains in the text
  // above it.
  EXPECT_FALSE(patches[1]["config"]["reasoningEffort"]);
  EXPECT_EQ(patches[1]["config"]["provider"].as<std::string>(), "mje-wnnz");

  // When filtering leaves no modality, the list falls back to `text` instead of being empty.
  json::object audio_only{{"inputModalities", json::array{"audio"}}};
  EXPECT_EQ(harness_provider_object(profile.inputs("openai-responses", audio_only))
                .at("models").as_array()[0].at("input"),
            (json::array{"text"}));
}

// A file of comments counts as unreadable, while an explicit null document can be read but is no
// list. A begin marker without its end marker is enough for the file to count as already managed.
TEST(HarnessPatchList, RefusesFilesItCannotEditSafely) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"comments only", "# nothing here\n", msg::kYamlUnreadable},
      {"a mapping", "a: 1\n", msg::kHarnessNotPatchList},
      {"a null document", "~\n", msg::kHarnessNotPatchList},
      {"providers as a list", "- id: llm-pi-ai\n  config:\n    providers: [a]\n", msg::kHarnessModelShape},
      {"begin marker left behind", "- id: x\n# Qel Vask managed models begin\n", msg::kHarnessAlreadyManaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile profile;
    test::write_text(profile.patch(), c.text);
    auto entries = render_harness_entries(profile.inputs());
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error(), c.message);
  }
}

// The expected texts show what a line edit preserves. For `refs: {}  # none`, cutting the braces
// leaves three spaces before the comment, and the added key line takes over the file's CRLF
// ending.
TEST(HarnessCredentials, KeyLineIsAddedOrReplacedByLine) {
  const std::string key = "  QEL_VASK_GATEWAY_KEY: mje-wnnz";
  struct Case {
    const char* name;
    std::string text;
    std::string content;  // or the message
    std::optional<std::string> before_key;
    bool fails = false;
  };
  // In the duplicate row the second key line sits under `other`, so a match outside `refs` is
  // enough for a refusal. Replacing a value takes the rest of its line, so the `# c` after `old`
  // is gone.
  const Case cases[] = {
      {"blank file", "", "version: 1\nrefs:\n" + key + "\n", std::nullopt},
      {"empty inline refs with a comment", "version: 1\nrefs: {}  # none\r\n",
       "version: 1\nrefs:   # none\r\n" + key + "\r\n", std::nullopt},
      {"refs line: the key goes first", "version: 1\nrefs: # keys\n  OTHER: x\n",
       "version: 1\nrefs: # keys\n" + key + "\n  OTHER: x\n", std::nullopt},
      {"no refs", "version: 1", "version: 1\nrefs:\n" + key + "\n", std::nullopt},
      {"the key's value replaced, indentation kept", "version: 1\nrefs:\n    QEL_VASK_GATEWAY_KEY: old # c\n",
       "version: 1\nrefs:\n    QEL_VASK_GATEWAY_KEY: mje-wnnz\n", "old"},
      {"the key line twice", "version: 1\nrefs:\n  QEL_VASK_GATEWAY_KEY: a\nother:\n  QEL_VASK_GATEWAY_KEY: b\n",
       msg::kHarnessKeyLineUnsafe, std::nullopt, true},
      {"version 2", "version: 2\nrefs: {}\n", msg::kHarnessCredentialsShape, std::nullopt, true},
      {"no version", "refs: {}\n", msg::kHarnessCredentialsVersion, std::nullopt, true},
      {"a list", "- a\n", msg::kHarnessCredentialsShape, std::nullopt, true},
      {"comments only", "# none\n", msg::kYamlUnreadable, std::nullopt, true},
      {"inline refs with a member", "version: 1\nrefs: {A: b}\n", msg::kHarnessRefsUnsafe, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto edit = edit_harness_credentials(c.text);
    if (c.fails) {
      ASSERT_FALSE(edit.has_value());
      EXPECT_EQ(edit.error(), c.content);
      continue;
    }
    ASSERT_TRUE(edit.has_value()) << edit.error();
    EXPECT_EQ(edit->content, c.content);
    EXPECT_EQ(edit->before_key, c.before_key);
    // Reading the result again shows that the edited text is still valid YAML with the key under
    // `refs`.
    YAML::Node reread = YAML::Load(edit->content);
    EXPECT_EQ(reread["refs"]["QEL_VASK_GATEWAY_KEY"].as<std::string>(), "mje-wnnz");
    EXPECT_EQ(reread["version"].as<int>(), 1);
  }
}

TEST(HarnessCredentials, EntryRecordsThePreviousKey) {
  Profile profile;
  test::write_text(profile.credentials(), "version: 1\nrefs:\n  QEL_VASK_GATEWAY_KEY: mine\n");
  auto entries = render_harness_entries(profile.inputs());
  ASSERT_TRUE(entries.has_value()) << entries.error();
  // The credentials entry comes last, after the one for the patch list.
  const json::object& entry = entries->back();
  EXPECT_EQ(entry.at("file").as_string(), profile.credentials().string());
  EXPECT_EQ(entry.at("yamlMapping"), true);
  EXPECT_EQ(entry.at("beforeKey"), "mine");
  EXPECT_EQ(entry.at("beforeExisted"), true);
}

}  // namespace
}  // namespace qv::clients
