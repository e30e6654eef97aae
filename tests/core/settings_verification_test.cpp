/*
 * Checks verify_settings_document, which compares the settings file with the settings in memory
 * and hands back the file's text when both say the same. The fixture opens a fresh run folder for
 * each test, which then alters the file and, where needed, the state behind core->with. Content
 * counts and layout does not, and the file must be left as it was found.
 */
#include "core/settings_verification.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/settings.hpp"
#include "core/vorna.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

namespace json = boost::json;

class SettingsVerification : public ::testing::Test {
 protected:
  SettingsVerification() {
    // Opening the new run folder leaves a settings.json in it, which the tests start from.
    auto opened = open_vorna(root, CommandLine({"qel-vask", "--vorna-root", root.string()}));
    EXPECT_TRUE(opened) << opened.error();
    core = *opened;
  }

  std::expected<std::string, std::string> verify() {
    std::expected<std::string, std::string> answer;
    core->with([&](Vorna& state) { answer = verify_settings_document(state); });
    return answer;
  }

  // Use it only while the file holds a JSON object; value() throws on text that did not parse.
  json::object on_disk() const { return parse_json(test::read_text(root / "settings.json")).value().as_object(); }

  // Declared before root, which is built from it, and before core, which is therefore released
  // while the folder still exists.
  test::TempDir dir;
  fs::path root = dir / "run";
  CoreHandle core;
};

TEST_F(SettingsVerification, TheSameSettingsPassInAnyWritingAndTheContentComesBack) {
  const std::string written = test::read_text(root / "settings.json");
  auto same = verify();
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, written);

  // Another program's compact rewrite says the same: it passes, and nothing is written.
  const std::string compact = write_json(json::value(on_disk()));
  test::write_text(root / "settings.json", compact);
  auto rewritten = verify();
  ASSERT_TRUE(rewritten) << rewritten.error();
  // The answer is the file's own compact text, not a fresh rendering of the settings.
  EXPECT_EQ(*rewritten, compact);
  EXPECT_EQ(test::read_text(root / "settings.json"), compact);
}

TEST_F(SettingsVerification, APreviousEditionLayoutIsReadThroughItsConnectionBlock) {
  json::object connection{{"id", "c1"}, {"displayName", "Mine"}, {"baseUrl", "https://example.com/v1"}};
  json::object providers{{"connections", json::array{connection}}, {"selected", json::object{{"codex", "c1"}}}};
  // The state gets the connection and its selection in the current fields and the old block among
  // the kept keys; the file below gets the block alone. Both describe the same settings.
  core->with([&](Vorna& state) {
    state.settings.connections = {deserialize_provider(json::value(connection)).value()};
    state.settings.selected = json::object{{"codex", "c1"}};
    state.settings.kept["providers"] = providers;
  });
  json::object document = on_disk();
  document.erase("connections");
  document.erase("selected");
  document["providers"] = providers;
  test::write_text(root / "settings.json", write_json(json::value(document), JsonStyle::pretty));
  auto mapped = verify();
  EXPECT_TRUE(mapped) << mapped.error();

  // Now only the file's block selects another connection, which proves that the block is compared
  // and not merely accepted.
  providers["selected"] = json::object{{"codex", "other"}};
  document["providers"] = providers;
  test::write_text(root / "settings.json", write_json(json::value(document), JsonStyle::pretty));
  auto moved = verify();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), msg::kSettingsDocumentChanged);
}

TEST_F(SettingsVerification, RefusalsLeaveTheFileAsItIs) {
  json::object changed = on_disk();
  changed["theme"] = "night";
  // An absent file is no refusal: it passes with an empty text. Broken JSON and a document of the
  // wrong type are reported like a changed value, while a held load error is reported as itself.
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: the file is absent
    std::optional<std::string> load_error;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {"a changed value", write_json(json::value(changed), JsonStyle::pretty), std::nullopt,
       std::unexpected(std::string(msg::kSettingsDocumentChanged))},
      {"text that is no JSON", std::string("{\"theme\":"), std::nullopt,
       std::unexpected(std::string(msg::kSettingsDocumentChanged))},
      {"a document of another type", std::string("[]"), std::nullopt,
       std::unexpected(std::string(msg::kSettingsDocumentChanged))},
      {"an absent file", std::nullopt, std::nullopt, std::string()},
      {"a load error held", std::string("{}"), std::string(msg::kSettingsDamaged),
       std::unexpected(std::string(msg::kSettingsDamaged))},
  };
  for (const Case& c : cases) {
    // The cases share one folder, so each sets up its own file or removes the one left by the case
    // before.
    if (c.content) test::write_text(root / "settings.json", *c.content);
    else fs::remove(root / "settings.json");
    // Assigned in every round, none included, so no error carries over into a later case.
    core->with([&](Vorna& state) { state.settings_load_error = c.load_error; });
    EXPECT_EQ(verify(), c.expected) << c.what;
    if (c.content) {
      EXPECT_EQ(test::read_text(root / "settings.json"), *c.content) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(root / "settings.json")) << c.what;
    }
  }
}

}  // namespace
}  // namespace qv::core
