/*
 * Checks the helpers that sit on top of the TOML document: conversion to JSON, lookup of a
 * provider setting, and replacement of values with their surrounding text kept. Each test parses a
 * short literal, calls one helper and compares the JSON, the item found or the printed document.
 */
#include "core/toml_helpers.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace qv::core {
namespace {

TomlDocument must_parse(const std::string& text) {
  auto document = TomlDocument::parse(text);
  EXPECT_TRUE(document.has_value()) << (document ? "" : document.error());
  return document ? std::move(*document) : TomlDocument{};
}

TEST(TomlToJson, ConvertsEveryKindOfItem) {
  auto document = must_parse(
      "b = -5\n"
      "a = 1979-05-27T07:32:00Z\n"
      "d = 1979-05-27\n"
      "f = [inf, nan, -0.5, 2.0]\n"
      "s = 'text'\n"
      "t = true\n"
      "i = { z = 1, y.x = \"deep\" }\n"
      "dotted.k = [1, { q = 2 }]\n"
      "[[c]]\n"
      "name = 'left out'\n"
      "[tab]\n"
      "n = 1\n"
      "[tab.sub]\n"
      "m = 2\n"
      "[[tab.list]]\n"
      "x = 1\n");
  auto converted = toml_to_json(&document.root());
  ASSERT_TRUE(converted.has_value());
  // Dotted keys become nested objects, dates become objects with a datetime member, and inf and
  // nan become null. The arrays of tables c and tab.list are missing from the result on purpose,
  // at the root as well as inside a table.
  EXPECT_EQ(write_json(*converted),
            R"({"a":{"datetime":"1979-05-27T07:32:00Z"},"b":-5,"d":{"datetime":"1979-05-27"},)"
            R"("dotted":{"k":[1,{"q":2}]},"f":[null,null,-0.5,2.0],"i":{"y":{"x":"deep"},"z":1},"s":"text",)"
            R"("t":true,"tab":{"n":1,"sub":{"m":2}}})");
  // Keys come out in ascending byte order whatever the document order.
  std::vector<std::string> keys;
  for (const auto& member : converted->as_object()) keys.push_back(member.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_FALSE(toml_to_json(nullptr).has_value());
  // Asked for directly, an array of tables gives no value, just like a null item.
  EXPECT_FALSE(toml_to_json(document.get({"c"})).has_value());
}

TEST(ModelProvidersTable, ReachesTheProviderEntryThroughTablesAndInlineTables) {
  auto headers = must_parse("[model_providers.qel_vask]\nbase_url = \"http://127.0.0.1:45233/v1\"\n");
  const TomlItem* url = model_providers_table(headers, "qel_vask", "base_url");
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(url->value()->as_string(), "http://127.0.0.1:45233/v1");
  auto inline_entry = must_parse("model_providers = { qel_vask = { env_key = \"K\" } }\n");
  ASSERT_NE(model_providers_table(inline_entry, "qel_vask", "env_key"), nullptr);
  EXPECT_EQ(model_providers_table(inline_entry, "qel_vask", "base_url"), nullptr);
  // A missing table, a provider that is a string and a model_providers that is a number all end in
  // null, so callers need a single check.
  EXPECT_EQ(model_providers_table(must_parse("model = 'x'\n"), "qel_vask", "base_url"), nullptr);
  EXPECT_EQ(model_providers_table(must_parse("model_providers.qel_vask = 'x'\n"), "qel_vask", "base_url"), nullptr);
  EXPECT_EQ(model_providers_table(must_parse("model_providers = 3\n"), "qel_vask", "base_url"), nullptr);
}

TEST(SetTomlValue, KeepsTheOldDecorAndAppendsNewKeysToTheRoot) {
  auto document = must_parse("model = \"a\"   # chosen by hand\nother = 1\n\n[t]\nx = 1\n");
  ASSERT_TRUE(set_toml_value(document, "model", TomlValue::string("b")).has_value());
  ASSERT_TRUE(set_toml_value(document, "fresh", TomlValue::boolean(true)).has_value());
  // The new root key must come before [t]; after that header it would belong to t.
  EXPECT_EQ(document.print(), "model = \"b\"   # chosen by hand\nother = 1\nfresh = true\n\n[t]\nx = 1\n");
}

TEST(InsertTomlItem, TakesOverDecorOnlyFromPlainValues) {
  auto document = must_parse("s = 'old'  # note\n[t]\n");
  // The prefix is the space after the equals sign, and the suffix runs through the comment up to
  // the line break.
  TomlValue replaced = insert_toml_item(TomlValue::string("new"), document.get({"s"}));
  EXPECT_EQ(replaced.decor().prefix, " ");
  EXPECT_EQ(replaced.decor().suffix, "  # note");
  // A table has no value whose spacing could be taken over, so the new value keeps empty decor, as
  // it does with no old item.
  TomlValue over_table = insert_toml_item(TomlValue::string("new"), document.get({"t"}));
  EXPECT_TRUE(over_table.decor().prefix.empty() && over_table.decor().suffix.empty());
  EXPECT_TRUE(insert_toml_item(TomlValue::string("new"), nullptr).decor().suffix.empty());
}

}  // namespace
}  // namespace qv::core
