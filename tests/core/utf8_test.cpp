#include "core/utf8.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qv::core {
namespace {

// Each maximal invalid subpart becomes one U+FFFD; valid text around it stays.
TEST(Utf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                        // overlong: no valid lead
      {"x\xE2\x82", "x\xEF\xBF\xBD"},                                  // cut off at the end
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},                            // cut off by a plain byte
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                                // four-byte start, cut off
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},        // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF5\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // The example of the Unicode standard for this practice.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD" "d"},
  };
  for (const Case& c : cases) {
    std::string replaced = replace_invalid_utf8(c.in);
    EXPECT_EQ(replaced, c.out) << testing::PrintToString(std::string(c.in));
    EXPECT_TRUE(is_valid_utf8(replaced));
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf8, FindsTheFirstInvalidSequence) {
  const std::pair<std::string_view, std::optional<std::size_t>> cases[] = {
      {"", std::nullopt},
      {"ok \xC3\xA9", std::nullopt},
      {"ab\xC3\x28", 2},
      {"\xE2\x82", 0},
      {"\xF0\x9F\x98\x80x\xED\xA0\x80", 5},
  };
  for (auto [text, offset] : cases) EXPECT_EQ(first_invalid_utf8(text), offset) << testing::PrintToString(std::string(text));
}

TEST(Utf8, CutsAfterWholeCharacters) {
  const std::string_view text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // one, two, three and four bytes
  EXPECT_EQ(utf8_prefix(text, 0), "");
  EXPECT_EQ(utf8_prefix(text, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8_prefix(text, 3), "a\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(utf8_prefix(text, 4), text);
  EXPECT_EQ(utf8_prefix(text, 10), text);
}

TEST(Utf8, CountsScalarValuesAndTrimsUnicodeSpace) {
  EXPECT_EQ(code_points("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), (std::vector<char32_t>{U'a', 0xE9, 0x4E2D, 0x1F600}));
  EXPECT_EQ(code_points("\xE2\x82"), (std::vector<char32_t>{0xFFFD}));
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\xE3\x80\x80\xE5\xB7\xA5 \xE4\xBD\x9C\xC2\xA0", "\xE5\xB7\xA5 \xE4\xBD\x9C"},  // ideographic and no-break space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // a zero-width space is no white space
      {"a\nb", "a\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
}

}  // namespace
}  // namespace qv::core
