/*
 * Pins down which bytes the ASCII text helpers treat as white space or as letters. Two tests run
 * through all 256 byte values, and the others walk tables whose rows give one input and the result
 * expected from each helper. UTF-8 input appears throughout, because these helpers must leave
 * bytes outside ASCII as they are.
 */
#include "platform/text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

// Every byte: only the six ASCII white-space characters count, so a trim never
// eats into UTF-8 text or control bytes that mean something else.
TEST(Text, AsciiSpaceIsExactlyTheSixWhiteSpaceBytes) {
  const std::string_view spaces(" \t\n\v\f\r");
  for (int byte = 0; byte < 256; ++byte) {
    // Where char is signed, values from 128 up become negative here, so the helper must also cope
    // with negative characters. Byte 0 is not in the list and must not count as space.
    const char c = static_cast<char>(byte);
    EXPECT_EQ(is_ascii_space(c), spaces.find(c) != std::string_view::npos) << "byte " << byte;
  }
}

struct TrimCase {
  std::string_view input;
  std::string_view space;        // trim_space
  std::string_view space_start;  // trim_space_start
  std::string_view blanks;       // trim_blanks
  std::string_view line_ends;    // trim_line_ends
  std::string_view body;         // trim_body_space
};

TEST(Text, EachTrimRemovesOnlyItsOwnCharactersFromTheEnds) {
  // The third row tells the trims apart: trim_blanks takes only space and tab, trim_line_ends only
  // \r and \n, and trim_body_space stops at \v although it removes \f.
  const TrimCase cases[] = {
      {"", "", "", "", "", ""},
      {"plain", "plain", "plain", "plain", "plain", "plain"},
      {" \t\v\f\r\n", "", "", "\v\f\r\n", " \t\v\f", "\v"},
      {"  a b  ", "a b", "a b  ", "a b", "  a b  ", "a b"},
      {"\t value \t", "value", "value \t", "value", "\t value \t", "value"},
      {"\r\nline\r\n", "line", "line\r\n", "\r\nline\r\n", "line", "line"},
      {" x\r\n", "x", "x\r\n", "x\r\n", " x", "x"},
      {"\fform\v", "form", "form\v", "\fform\v", "\fform\v", "form\v"},
      {"\vdata:\f", "data:", "data:\f", "\vdata:\f", "\vdata:\f", "\vdata:"},
      {"\xC2\xA0nbsp\xC2\xA0", "\xC2\xA0nbsp\xC2\xA0", "\xC2\xA0nbsp\xC2\xA0", "\xC2\xA0nbsp\xC2\xA0",
       "\xC2\xA0nbsp\xC2\xA0", "\xC2\xA0nbsp\xC2\xA0"},
  };
  for (const auto& c : cases) {
    const std::string shown(c.input);
    EXPECT_EQ(trim_space(c.input), c.space) << "input \"" << shown << "\"";
    EXPECT_EQ(trim_space_start(c.input), c.space_start) << "input \"" << shown << "\"";
    EXPECT_EQ(trim_blanks(c.input), c.blanks) << "input \"" << shown << "\"";
    EXPECT_EQ(trim_line_ends(c.input), c.line_ends) << "input \"" << shown << "\"";
    EXPECT_EQ(trim_body_space(c.input), c.body) << "input \"" << shown << "\"";
    // No column of its own: text is blank exactly when trim_space leaves nothing, as for the empty
    // input and the row of six white-space characters.
    EXPECT_EQ(is_blank(c.input), c.space.empty()) << "input \"" << shown << "\"";
  }
}

TEST(Text, LowerCasingTouchesAsciiLettersOnly) {
  EXPECT_EQ(lower_ascii("Content-Type: TEXT/Event-Stream"), "content-type: text/event-stream");
  EXPECT_EQ(lower_ascii("@[`{"), "@[`{");                      // the bytes around A-Z and a-z
  EXPECT_EQ(lower_ascii("\xC3\x84rger"), "\xC3\x84rger");      // UTF-8 stays as written
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    // For example 'A' is 65 and becomes 65 + 32 = 97, which is 'a'; a byte outside A-Z is expected
    // back unchanged.
    const char expected = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : c;
    EXPECT_EQ(lower_ascii(c), expected) << "byte " << byte;
  }
}

struct CompareCase {
  std::string_view a;
  std::string_view b;
  bool equal;
  bool a_starts_with_b;
};

TEST(Text, CaseInsensitiveComparisonIgnoresAsciiCaseOnly) {
  const CompareCase cases[] = {
      {"", "", true, true},
      {"Authorization", "authorization", true, true},
      {"X-API-Key", "x-api-key", true, true},
      {"x-grok-Model", "X-GROK-", false, true},
      {"x-gro", "x-grok-", false, false},
      {"keep-alive", "keep_alive", false, false},
      {"\xC3\x84", "\xC3\xA4", false, false},  // non-ASCII letters are compared as bytes
      {"[", "{", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // Equality must not depend on the order of the arguments; the prefix check below does, so it
    // runs one way only.
    EXPECT_EQ(iequals_ascii(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    EXPECT_EQ(istarts_with_ascii(c.a, c.b), c.a_starts_with_b) << c.a << " starts with " << c.b;
  }
}

}  // namespace
}  // namespace qv::platform
