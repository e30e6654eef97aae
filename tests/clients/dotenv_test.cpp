/*
 * Pins the exact text results of three dotenv functions: one sets or removes a key, one reads it,
 * and one refuses a text that defines it more than once. They work on strings, so the tests need
 * no files.
 */
#include "clients/dotenv.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/messages.hpp"

namespace qv::clients {
namespace {

struct SetCase {
  const char* name;
  std::string text;
  // An absent value asks for the key to be removed.
  std::optional<std::string> value;
  std::string expected;
};

TEST(DotenvSet, RewritesTheKeyAndNormalisesLineEnds) {
  const std::vector<SetCase> cases = {
      {"empty text with a value", "", "v", "KEY=v\n"},
      {"empty text without a value", "", std::nullopt, ""},
      {"appended after the last line", "A=1", "v", "A=1\nKEY=v\n"},
      {"CRLF becomes LF", "A=1\r\nKEY=old\r\nB=2\r\n", "v", "A=1\nKEY=v\nB=2\n"},
      {"indented line loses its indentation", "  KEY=old  \n# c\n", "v", "KEY=v\n# c\n"},
      {"export KEY and KEY = do not define KEY", "export KEY=a\nKEY =b\n", "v", "export KEY=a\nKEY =b\nKEY=v\n"},
      {"later duplicates go", "KEY=1\nA=2\nKEY=3\n", "v", "KEY=v\nA=2\n"},
      {"removal drops every defining line", "KEY=1\nA=2\n\tKEY=3\n", std::nullopt, "A=2\n"},
      {"removal of the only line", "KEY=1\r\n", std::nullopt, ""},
      {"longer names are other keys", "KEY_2=x\nKEYS=y\n", std::nullopt, "KEY_2=x\nKEYS=y\n"},
      {"blank lines stay", "A=1\n\n\nB=2\n", "v", "A=1\n\n\nB=2\nKEY=v\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dotenv_set(c.text, "KEY", c.value), c.expected) << c.name;
}

// Trailing blanks are cut but quotes stay part of the value. `KEY=` gives an empty string, while a
// key without a defining line gives no value.
TEST(DotenvGet, ReadsTheFirstDefinitionLiterally) {
  EXPECT_EQ(dotenv_get("KEY=\"a b\"\n", "KEY"), "\"a b\"");
  EXPECT_EQ(dotenv_get("  KEY=x y  \r\nKEY=second\n", "KEY"), "x y");
  EXPECT_EQ(dotenv_get("KEY=\n", "KEY"), "");
  EXPECT_EQ(dotenv_get("export KEY=1\nKEY =2\n", "KEY"), std::nullopt);
  EXPECT_EQ(dotenv_get("", "KEY"), std::nullopt);
}

// `export KEY` and `KEY =` do not count as definitions, so the first text has one. An indented
// line does count, so the second text has two.
TEST(RejectDuplicateEnvVars, TwoDefiningLinesAreRefused) {
  EXPECT_TRUE(reject_duplicate_env_vars("KEY=1\nexport KEY=2\nKEY =3\n", "KEY"));
  EXPECT_EQ(reject_duplicate_env_vars("KEY=1\r\n  KEY=2\r\n", "KEY").error(), msg::kDuplicateEnvVar);
}

}  // namespace
}  // namespace qv::clients
