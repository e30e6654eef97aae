/*
 * Checks how settings pass between JSON text, the Settings object and the file on disk. The
 * document tests go through deserialize_settings and render_settings_document and fix what is
 * refused, what survives and what is written back. The save tests put a Vorna on a temporary data
 * root and turn on settings_baseline, the text last read or written: save_settings replaces the
 * file only while it still matches. A held load error blocks saving altogether.
 */
#include "core/settings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/vorna.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

namespace json = boost::json;

// A text that does not parse marks the test as failed but gives back null, so the caller never
// dereferences a missing result.
json::value parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::value();
}

// Parses the rendered text again, so callers compare values and not layout.
json::value rendered(const Settings& settings) {
  auto text = render_settings_document(settings);
  EXPECT_TRUE(text.has_value());
  return parse(*text);
}

TEST(SettingsDocument, EmptyObjectReadsTheDefaultsAndWritesEveryNamedKeySorted) {
  auto settings = deserialize_settings(json::object{});
  ASSERT_TRUE(settings);
  auto text = render_settings_document(*settings);
  ASSERT_TRUE(text);
  // Parsing and pretty-printing the text again gives the same bytes, so the output already has the
  // form write_json produces.
  EXPECT_EQ(*text, write_json(parse(*text), JsonStyle::pretty));
  EXPECT_TRUE(text->starts_with("{\n  \"automaticUpdates\": true,\n  \"claudeConfigDir\": \"\","));
  // The size is written as 1.0 even though it is a whole number, and no newline follows the last
  // brace.
  EXPECT_TRUE(text->ends_with("\"traceWarningGB\": 1.0\n}"));
  const auto document = parse(*text).as_object();
  // The input had no unknown keys to carry along, so these 17 are the named ones alone.
  EXPECT_EQ(document.size(), 17u);
  EXPECT_EQ(document.at("selected"), parse(R"({"claude":null,"codex":null})"));
  EXPECT_EQ(document.at("language"), json::value(nullptr));
}

TEST(SettingsDocument, AliasOfTheWarningSizeIsReadAndWrittenUnderItsOwnName) {
  auto settings = deserialize_settings(parse(R"({"traceWarningGb": 2})"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->trace_warning_gb, 2.0);
  auto text = render_settings_document(*settings);
  EXPECT_NE(text->find("\"traceWarningGB\": 2.0"), std::string::npos);
  EXPECT_EQ(text->find("traceWarningGb"), std::string::npos);
  // Both spellings set the same field, so a document with the two of them is refused instead of
  // one value winning.
  EXPECT_FALSE(deserialize_settings(parse(R"({"traceWarningGB": 1, "traceWarningGb": 2})")));
}

TEST(SettingsDocument, FieldTypesAreCheckedAndAnyJsonFieldsAcceptNull) {
  // Values are not converted: "true" and "1" in quotes fail for the flag and the size.
  // codexContextWindow takes whole numbers from zero up, so -1, 1.5 and null fail and 128000
  // passes.
  struct Case {
    const char* document;
    bool accepted;
  } cases[] = {
      {R"({"theme": null})", false},
      {R"({"traceRoot": null})", false},
      {R"({"connections": null})", false},
      {R"({"connections": [1]})", false},
      {R"({"startupEnabled": "true"})", false},
      {R"({"traceWarningGB": "1"})", false},
      {R"({"connections": [{"codexContextWindow": -1}]})", false},
      {R"({"connections": [{"codexContextWindow": 1.5}]})", false},
      {R"({"connections": [{"codexContextWindow": null}]})", false},
      {R"({"connections": [{"id": 7}]})", false},
      {R"({"language": null})", true},
      {R"({"selected": null})", true},
      {R"({"traceAppearance": null})", true},
      {R"({"connections": [{"codexContextWindow": 128000}]})", true},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deserialize_settings(parse(c.document)).has_value(), c.accepted) << c.document;
  }
  auto kept_null = deserialize_settings(parse(R"({"selected": null})"));
  // An explicit null stays null; only a missing key gets the default object with a null for each
  // client.
  EXPECT_TRUE(kept_null->selected.is_null());
}

TEST(SettingsDocument, UnknownKeysSurviveAtEveryLevelAndEmptyAccountFieldsAreLeftOut) {
  const char* input = R"({
    "zeta": {"nested": [1, null, {"b": 2, "a": 1}]},
    "alpha": null,
    "connections": [
      {"id": "a", "bearerToken": "k", "extra": {"x": [true]}, "subscriptionAccountId": "", "accountLabel": ""},
      {"id": "b", "subscriptionAccountId": "grok-1", "accountLabel": "Me"}
    ]
  })";
  auto settings = deserialize_settings(parse(input));
  ASSERT_TRUE(settings);
  auto document = rendered(*settings).as_object();
  // Objects compare equal whatever the order of their keys, so a and b may swap, while array
  // elements must keep their places.
  EXPECT_EQ(document.at("zeta"), parse(R"({"nested": [1, null, {"a": 1, "b": 2}]})"));
  EXPECT_TRUE(document.at("alpha").is_null());
  const auto& first = document.at("connections").as_array()[0].as_object();
  EXPECT_EQ(first.at("extra"), parse(R"({"x": [true]})"));
  // An empty string counts as absent for these two fields, whereas codexContextWindow is written
  // as 0 although the input never gave it.
  EXPECT_FALSE(first.contains("subscriptionAccountId"));
  EXPECT_FALSE(first.contains("accountLabel"));
  EXPECT_EQ(first.at("codexContextWindow"), json::value(0));
  const auto& second = document.at("connections").as_array()[1].as_object();
  EXPECT_EQ(second.at("subscriptionAccountId"), json::value("grok-1"));
}

TEST(SettingsDocument, LegacyLayoutGetsItsConnectionBlockMirrored) {
  // The providers key alone, even with an empty array, brings out the mirrored block, and the
  // array is replaced by an object.
  auto settings = deserialize_settings(parse(R"({
    "providers": [],
    "connections": [{"id": "A"}, {"id": "B"}],
    "selected": {"codex": null, "claude": "B"},
    "rememberedProviderIds": {"codex": "A"}
  })"));
  ASSERT_TRUE(settings);
  auto document = rendered(*settings).as_object();
  const auto& providers = document.at("providers").as_object();
  EXPECT_EQ(providers.size(), 4u);
  EXPECT_EQ(providers.at("version"), json::value(1));
  EXPECT_EQ(providers.at("identityVersion"), json::value(2));
  // codex has nothing selected, so the mirror falls back to the remembered A, while claude keeps
  // its own B. The top-level selected is left with its null.
  EXPECT_EQ(providers.at("selected"), parse(R"({"codex": "A", "claude": "B"})"));
  EXPECT_EQ(providers.at("connections").as_array().size(), 2u);
  EXPECT_EQ(document.at("selected"), parse(R"({"codex": null, "claude": "B"})"));
}

TEST(SettingsDocument, DerivedTraceStorageValues) {
  // A warning size of 0, or -0.0, means usage only. The limit is traceDetailLimitGB when that is a
  // positive number, such as 3; for -2 or the string "5" it falls back to 1.0 here. Without a
  // limit of its own, a warning size of 0.5 serves as the limit, and a negative warning size does
  // not switch to usage only.
  struct Case {
    const char* document;
    bool usage_only;
    double detail_limit;
  } cases[] = {
      {R"({"traceWarningGB": 0})", true, 1.0},
      {R"({"traceWarningGB": -0.0, "traceDetailLimitGB": 3})", true, 3.0},
      {R"({"traceWarningGB": 0, "traceDetailLimitGB": -2})", true, 1.0},
      {R"({"traceWarningGB": 0, "traceDetailLimitGB": "5"})", true, 1.0},
      {R"({"traceWarningGB": 0.5})", false, 0.5},
      {R"({"traceWarningGB": 0.5, "traceUsageOnly": true})", true, 0.5},
      {R"({"traceWarningGB": -1, "traceDetailLimitGB": 4})", false, 4.0},
  };
  for (const auto& c : cases) {
    auto settings = deserialize_settings(parse(c.document));
    ASSERT_TRUE(settings) << c.document;
    EXPECT_EQ(trace_usage_only(*settings), c.usage_only) << c.document;
    EXPECT_EQ(trace_detail_limit_gb(*settings), c.detail_limit) << c.document;
  }
}

class SettingsSave : public ::testing::Test {
 protected:
  // settings_baseline is left unset, which stands for a file that was absent when the settings
  // were opened.
  SettingsSave() {
    core.data_root = dir.path();
    core.settings = default_settings();
  }
  fs::path file() const { return dir / "settings.json"; }

  test::TempDir dir;
  Vorna core;
};

TEST_F(SettingsSave, WritesAnAbsentFileOwnerOnlyAndRemembersWhatItWrote) {
  ASSERT_TRUE(save_settings(core));
  const std::string written = test::read_text(file());
  // Without this update the second save below would take the program's own file for an outside
  // change.
  EXPECT_EQ(core.settings_baseline, written);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The document can carry a bearerToken, so group and others get no access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  core.settings.theme = "night";
  ASSERT_TRUE(save_settings(core));
  EXPECT_NE(test::read_text(file()).find("\"theme\": \"night\""), std::string::npos);
}

TEST_F(SettingsSave, RefusesWhenAnotherProgramChangedOrCreatedTheFile) {
  // Absent at open, created meanwhile.
  test::write_text(file(), "{\"theme\": \"outside\"}");
  auto refused = save_settings(core);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kSettingsChangedOutside);
  EXPECT_EQ(test::read_text(file()), "{\"theme\": \"outside\"}");

  // Read at open, changed meanwhile.
  core.settings_baseline = "{\"theme\": \"outside\"}";
  // With the baseline equal to the file this save passes and moves the baseline on to its own
  // output, which makes the {} written next an outside change.
  ASSERT_TRUE(save_settings(core));
  test::write_text(file(), "{}");
  EXPECT_EQ(save_settings(core).error(), msg::kSettingsChangedOutside);
  EXPECT_EQ(test::read_text(file()), "{}");
}

TEST_F(SettingsSave, NothingIsWrittenWhileTheLoadErrorIsHeld) {
  test::write_text(file(), "{");
  // Baseline and file agree, so the change check alone would let the save through; the held error
  // is what stops it.
  core.settings_baseline = "{";
  core.settings_load_error = msg::kSettingsDamaged;
  EXPECT_EQ(ensure_settings_unchanged(core).error(), msg::kSettingsDamaged);
  EXPECT_EQ(save_settings(core).error(), msg::kSettingsDamaged);
  EXPECT_EQ(test::read_text(file()), "{");
}

}  // namespace
}  // namespace qv::core
