#include "core/utf8.hpp"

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

}  // namespace
}  // namespace qv::core
