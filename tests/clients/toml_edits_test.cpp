/*
 * Checks setting and looking up values by key path in a parsed TOML document. The set cases go
 * from text through TomlDocument and toml_set_path back to printed text, which is compared whole.
 * The result is then read at the same path by toml++, a second parser, and once more by
 * toml_get_path, so a printing mistake cannot hide behind the project's own reader.
 */
#include "clients/toml_edits.hpp"

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "core/messages.hpp"

namespace qv::clients {
namespace {

using core::TomlDocument;
using core::TomlPath;
using core::TomlValue;

// When `fails` is set, `expected` holds the error message and the document is not printed or
// compared.
struct SetCase {
  const char* name;
  std::string text;
  TomlPath path;
  TomlValue item;
  std::string expected;  // the printed document, or the message when `fails`
  bool fails = false;
};

// The edited text as an independent reader sees it: the value at the path.
std::optional<std::string> reference_string_at(const std::string& text, const TomlPath& path) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  toml::node_view<toml::node> node(table);
  // A missing key gives an empty view that can be indexed further, so a wrong path does not fail
  // here but ends in "<not a scalar>". A boolean ends there too.
  for (const auto& key : path) node = node[key];
  if (auto* text_node = node.as_string()) return text_node->get();
  if (auto* integer = node.as_integer()) return std::to_string(integer->get());
  return "<not a scalar>";
}

TEST(TomlSetPath, SetsThroughTablesAndKeepsEveryOtherByte) {
  // A missing providers table yields one header, [providers.qel_vask], after a blank line.
  // Replacing table t by 5 drops its header and its key a, and t = 5 joins the root keys, where it
  // cannot fall into another table.
  const std::vector<SetCase> cases = {
      {"first table missing gets its own header",
       "# head\nmodel = \"m\" # keep\n",
       {"providers", "qel_vask", "base_url"},
       TomlValue::string("http://127.0.0.1:1/v1"),
       "# head\nmodel = \"m\" # keep\n\n[providers.qel_vask]\nbase_url = \"http://127.0.0.1:1/v1\"\n"},
      {"key added inside an inline table",
       "providers = { a = 1 } # note\n",
       {"providers", "b"},
       TomlValue::integer(2),
       "providers = { a = 1, b = 2 } # note\n"},
      {"value replaced, comment kept",
       "[p]\n# above\nkey = \"old\"   # after\nother = 1\n",
       {"p", "key"},
       TomlValue::string("new"),
       "[p]\n# above\nkey = \"new\"   # after\nother = 1\n"},
      {"table replaced by a value",
       "x = 1\n[t]\na = 1\n",
       {"t"},
       TomlValue::integer(5),
       "x = 1\nt = 5\n"},
      {"key below a string is refused",
       "p = \"text\"\n",
       {"p", "key"},
       TomlValue::integer(1),
       core::msg::kTomlPathNotTable,
       true},
      {"empty path is refused", "a = 1\n", {}, TomlValue::integer(1), core::msg::kTomlEmptyKeyPath, true},
  };
  for (const auto& c : cases) {
    auto document = TomlDocument::parse(c.text);
    ASSERT_TRUE(document) << c.name;
    auto done = toml_set_path(*document, c.path, c.item);
    if (c.fails) {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error(), c.expected) << c.name;
      continue;
    }
    ASSERT_TRUE(done) << c.name << ": " << done.error();
    std::string printed = document->print();
    EXPECT_EQ(printed, c.expected) << c.name;
    // Handles strings and integers; a case with another kind of value needs a branch here and in
    // reference_string_at().
    std::string expected_value = c.item.kind() == core::TomlValueKind::string
                                     ? c.item.as_string()
                                     : std::to_string(c.item.as_integer());
    EXPECT_EQ(reference_string_at(printed, c.path), expected_value) << c.name;
    const core::TomlItem* item = toml_get_path(document->root(), c.path);
    ASSERT_NE(item, nullptr) << c.name;
    EXPECT_EQ(item->value()->body_text(), c.item.body_text()) << c.name;
  }
}

TEST(TomlGetPath, FollowsTablesAndInlineTablesOnly) {
  auto document = TomlDocument::parse("a = \"s\"\n[t]\ninline = { k = 1 }\n[t.sub]\nz = true\n");
  ASSERT_TRUE(document);
  const auto& root = document->root();
  EXPECT_EQ(toml_get_path(root, {"t", "inline", "k"})->value()->as_integer(), 1);
  EXPECT_TRUE(toml_get_path(root, {"t", "sub", "z"})->value()->as_bool());
  EXPECT_TRUE(toml_get_path(root, {"t"})->is_table());
  // An empty path returns the root itself, although toml_set_path refuses one.
  EXPECT_EQ(toml_get_path(root, {}), &root);
  // A string cannot be entered, so the lookup yields null, just as for a missing key.
  EXPECT_EQ(toml_get_path(root, {"a", "b"}), nullptr);
  EXPECT_EQ(toml_get_path(root, {"t", "missing"}), nullptr);
}

}  // namespace
}  // namespace qv::clients
