/*
 * Checks small value helpers: choosing a UI language, hex formatting, random identifiers and the
 * wall clock. Language and hex cases compare exact results, while random and clock cases can only
 * check shape and bounds. The environment is shared by the whole process, so the language test
 * sets or clears the locale variables itself before asking.
 */
#include <regex>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/language.hpp"
#include "core/random_id.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

TEST(DetectUiLanguage, MapsLocaleTagsToTheNineLanguages) {
  // A script subtag beats the region: zh-Hans-HK gives zh-CN although zh-HK gives zh-TW. Tags
  // without a supported language, the empty one included, fall back to en.
  const std::pair<const char*, const char*> cases[] = {
      {"zh_TW.UTF-8", "zh-TW"}, {"zh-Hans-HK", "zh-CN"}, {"zh-Hant", "zh-TW"}, {"zh-HK", "zh-TW"},
      {"zh-MO", "zh-TW"},       {"zh", "zh-CN"},         {"zh_CN.UTF-8", "zh-CN"}, {"pt-PT", "pt-BR"},
      {"pt_BR", "pt-BR"},       {"ja-JP", "ja"},         {"ko_KR.UTF-8", "ko"},    {"fr_FR", "fr"},
      {"en-GB", "en"},          {"it-IT", "en"},         {"", "en"},               {"jp", "en"},
      {"ES", "es"},             {"  de-DE  ", "de"},     {"C", "en"},              {"C.UTF-8", "en"},
  };
  for (auto [tag, language] : cases) EXPECT_EQ(detect_ui_language(tag), language) << "tag '" << tag << "'";
}

TEST(SystemUiLanguage, TestVariableCountsOnlyInIsolatedRuns) {
  test::ScopedEnv test_tag("QEL_SYSTEM_LANGUAGE_TEST", "ja-JP");
  test::ScopedEnv all("LC_ALL", nullptr);
  test::ScopedEnv messages("LC_MESSAGES", "fr_FR.UTF-8");
  test::ScopedEnv lang("LANG", "de_DE.UTF-8");
  EXPECT_EQ(system_ui_language(true), "ja");
  EXPECT_EQ(system_ui_language(false), "fr");
  {
    test::ScopedEnv no_messages("LC_MESSAGES", nullptr);
    EXPECT_EQ(system_ui_language(false), "de");
    test::ScopedEnv no_lang("LANG", nullptr);
    EXPECT_EQ(system_ui_language(false), "en");
  }
}

TEST(FormatHexByte, TwoLowercaseDigits) {
  EXPECT_EQ(format_hex_byte(0), "00");
  EXPECT_EQ(format_hex_byte(10), "0a");
  EXPECT_EQ(format_hex_byte(255), "ff");
}

TEST(EditionClients, CodexThenClaude) { EXPECT_EQ(edition_clients(), (boost::json::array{"codex", "claude"})); }

TEST(RandomIds, HaveTheirFixedShapeAndDiffer) {
  const std::regex hex("[0-9a-f]{36}");
  const std::regex url64("[A-Za-z0-9_-]*");
  const std::string first = random_hex_id();
  EXPECT_TRUE(std::regex_match(first, hex)) << first;
  EXPECT_NE(first, random_hex_id());
  for (std::size_t bytes : {0, 1, 16}) {
    const std::string text = random_hex(bytes);
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{" + std::to_string(bytes * 2) + "}"))) << text;
  }
  // Each character carries six bits and = padding is not allowed, so 18 bytes are 144 bits or 24
  // characters, and 1 byte needs 2.
  for (auto [bytes, length] : {std::pair{18, 24}, std::pair{24, 32}, std::pair{48, 64}, std::pair{1, 2}}) {
    const std::string token = random_token(bytes);
    EXPECT_EQ(token.size(), static_cast<std::size_t>(length));
    EXPECT_TRUE(std::regex_match(token, url64)) << token;
  }
}

TEST(Clock, SecondsAreMillisecondsRoundedDown) {
  const auto ms = now_unix_ms();
  const auto secs = now_unix_secs();
  EXPECT_GT(ms, 1'700'000'000'000ULL);
  // The clock is read twice and a second may begin in between: 1999 ms followed by 2 s is still
  // accepted.
  EXPECT_GE(secs, ms / 1000);
  EXPECT_LE(secs, ms / 1000 + 1);
}

}  // namespace
}  // namespace qv::core
