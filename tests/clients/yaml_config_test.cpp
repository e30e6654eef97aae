/*
 * Checks reading, comparing and writing of YAML configuration. The parts lean on each other: JSON
 * is converted to nodes, written as text, parsed again and judged by yaml_values_equal, so the
 * round trips prove something only while the comparison table holds.
 */
#include "clients/yaml_config.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/messages.hpp"
#include <yaml-cpp/yaml.h>

#include "core/json.hpp"

namespace qv::clients {
namespace {

// Text without any document is refused just like text with two, and each refusal carries the same
// error as unreadable syntax.
TEST(ParseYamlConfig, ExactlyOneDocumentIsRead) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"empty text", "", false},
      {"comments only", "# one\n  # two\n", false},
      {"two documents", "a: 1\n---\nb: 2\n", false},
      {"unreadable", "a: [1, 2\n", false},
      {"tab indentation", "a:\n\t- 1\n", false},
      {"one mapping", "refs:\n  KEY: v # c\n", true},
      {"document marker and a list", "---\n- id: x\n", true},
      {"empty list", "[]\n", true},
  };
  for (const auto& c : cases) {
    auto value = parse_yaml_config(c.text);
    EXPECT_EQ(value.has_value(), c.accepted) << c.name;
    // The error is read only when there is one, so a text accepted by mistake fails the
    // expectation above and nothing else.
    if (!c.accepted && !value) {
      EXPECT_EQ(value.error(), msg::kYamlUnreadable) << c.name;
    }
  }
  auto mapping = parse_yaml_config("refs:\n  KEY: v # c\n");
  EXPECT_EQ((*mapping)["refs"]["KEY"].Scalar(), "v");
}

// Scalars compare by resolved type and value: 1 equals 0x1 but not 1.0, and a quoted "1" is text.
// Mapping order is ignored, list order counts, and a custom tag is part of the value.
TEST(YamlValuesEqual, PlainScalarsResolveAndQuotedOnesStayText) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"1", "\"1\"", false},     {"1", "0x1", true},          {"1", "1.0", false},       {"1.0", "1.00", true},
      {"true", "True", true},    {"true", "'true'", false},   {"~", "null", true},       {"null", "'null'", false},
      {"-0", "0", true},         {".nan", ".NaN", true},      {"abc", "'abc'", true},    {"[1, 2]", "- 1\n- 2", true},
      {"[1, 2]", "[2, 1]", false}, {"{a: 1, b: 2}", "b: 2\na: 1", true}, {"{a: 1}", "{a: 1, b: 2}", false},
      {"!custom 1", "1", false}, {"!custom 1", "!custom 1", true},
  };
  for (const auto& c : cases) {
    auto a = parse_yaml_config(c.a);
    auto b = parse_yaml_config(c.b);
    // Both results are dereferenced below, so a parse failure has to end the test here.
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    EXPECT_EQ(yaml_values_equal(*a, *b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(JsonToYaml, EqualsTheSameValueReadFromAFile) {
  // The value of u is the largest unsigned 64-bit integer, which neither a signed integer nor a
  // double can hold exactly.
  auto json_value = core::parse_json(
      R"([{"name":"n","id":"1","n":1,"u":18446744073709551615,"f":1.5,"on":false,"z":null,"l":[-2]}])");
  ASSERT_TRUE(json_value);
  auto from_file = parse_yaml_config(
      "- id: \"1\"\n  name: n\n  n: 1\n  u: 18446744073709551615\n  f: 1.5\n  'on': false\n  z:\n  l: [-2]\n");
  ASSERT_TRUE(from_file);
  EXPECT_TRUE(yaml_values_equal(json_to_yaml(*json_value), *from_file));
  // Only id differs from the file above: unquoted it is a number, and that alone must make the
  // values unequal.
  auto number_id =
      parse_yaml_config("- {id: 1, name: n, n: 1, u: 18446744073709551615, f: 1.5, 'on': false, z: null, l: [-2]}");
  EXPECT_FALSE(yaml_values_equal(json_to_yaml(*json_value), *number_id));
  auto written = parse_yaml_config(write_yaml(json_to_yaml(*json_value)));
  ASSERT_TRUE(written);
  EXPECT_TRUE(yaml_values_equal(json_to_yaml(*json_value), *written)) << write_yaml(json_to_yaml(*json_value));
  // Each string would change its meaning if written plain, for instance by turning into a boolean,
  // a null, a number or a comment, so the writer has to quote or escape it.
  auto tricky = core::parse_json(R"({"a":["true","null","~","0x1","- x","# c","\u00e9\n\"q\"",""],"on":{}})");
  auto tricky_back = parse_yaml_config(write_yaml(json_to_yaml(*tricky)));
  ASSERT_TRUE(tricky_back);
  EXPECT_TRUE(yaml_values_equal(json_to_yaml(*tricky), *tricky_back)) << write_yaml(json_to_yaml(*tricky));
  // Members come out in ascending name order whatever order they were built in.
  boost::json::object built;
  built["vendor"] = "v";
  built["name"] = "n";
  auto node = json_to_yaml(built);
  EXPECT_EQ(node.begin()->first.Scalar(), "name");
}

// The comparison is on trimmed text, not on parsed YAML: "[ ]" is also an empty list but counts as
// different, and so does empty text.
TEST(YamlTextHelpers, EmptyListAndLineEnd) {
  EXPECT_FALSE(differs_from_empty_list("  []\n"));
  EXPECT_FALSE(differs_from_empty_list("[]"));
  EXPECT_TRUE(differs_from_empty_list("[ ]"));
  EXPECT_TRUE(differs_from_empty_list(""));
  EXPECT_EQ(with_line_end("a"), "a\n");
}

}  // namespace
}  // namespace qv::clients
