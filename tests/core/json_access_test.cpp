/*
 * Pins the small readers that take values out of parsed JSON and give an empty result when the
 * kind or the member is wrong. Kind readers take a pointer and accept null, so the result of a
 * member or path lookup can go straight into them. Lookups hand back the place of the value inside
 * the tree, which the tests check by comparing addresses, so the tree must outlive the result.
 */
#include "core/json_access.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

namespace qv::core {
namespace {

namespace json = boost::json;

TEST(JsonStr, EmptyUnlessAStringIsThere) {
  json::value object = {{"s", "text"}, {"n", 5}, {"z", nullptr}};
  EXPECT_EQ(json_str(object, "s"), "text");
  EXPECT_EQ(json_str(object, "n"), "");
  EXPECT_EQ(json_str(object, "missing"), "");
  EXPECT_EQ(json_str(object, "z"), "");
  // A bare string equal to the key, or an array holding it, has no member of that name.
  EXPECT_EQ(json_str(json::value("s"), "s"), "");
  EXPECT_EQ(json_str(json::array{"s"}, "s"), "");
}

// Every reader on every kind of value: only its own kind reads as something.
TEST(JsonAccess, EachReaderAcceptsItsOwnKindOnly) {
  struct Case {
    const char* name;
    json::value value;
    // An empty optional means the reader must give nothing, which is not the same as zero: the row
    // for 0 expects 0 from all three number readers.
    std::optional<std::string> text;
    std::optional<double> number;
    std::optional<std::uint64_t> unsigned_value;
    std::optional<std::uint64_t> count;
    bool truth;
  };
  // Counts stop below 2^53, so the largest is 9007199254740991; a double holds every whole number
  // up to there exactly.
  const std::uint64_t largest_count = kCountLimit - 1;
  // The kind decides, not the look of the value: the text 7 is no number, and the double 1.0 is
  // neither unsigned nor a count. A signed 0 still reads as unsigned, while -1 is a number only.
  // The largest uint64 has no exact double, so its expected number is rounded to 2^64.
  const Case cases[] = {
      {"null", nullptr, {}, {}, {}, {}, false},
      {"true", true, {}, {}, {}, {}, true},
      {"false", false, {}, {}, {}, {}, false},
      {"string", "7", "7", {}, {}, {}, false},
      {"zero", 0, {}, 0.0, 0u, 0u, false},
      {"negative", -1, {}, -1.0, {}, {}, false},
      {"largest count", largest_count, {}, static_cast<double>(largest_count), largest_count, largest_count, false},
      {"2^53", kCountLimit, {}, static_cast<double>(kCountLimit), kCountLimit, {}, false},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), {},
       static_cast<double>(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max(), {},
       false},
      {"double", 1.0, {}, 1.0, {}, {}, false},
      {"array", json::array{1}, {}, {}, {}, {}, false},
      {"object", json::object{{"a", 1}}, {}, {}, {}, {}, false},
  };
  for (const auto& c : cases) {
    const auto text = as_string(&c.value);
    EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.text) << c.name;
    EXPECT_EQ(as_number(&c.value), c.number) << c.name;
    EXPECT_EQ(as_unsigned(&c.value), c.unsigned_value) << c.name;
    EXPECT_EQ(as_count(&c.value), c.count) << c.name;
    EXPECT_EQ(is_true(&c.value), c.truth) << c.name;
    // The expected answer comes from the value's own kind, so the table needs no column for it.
    EXPECT_EQ(as_object(&c.value) != nullptr, c.value.is_object()) << c.name;
    EXPECT_EQ(as_array(&c.value) != nullptr, c.value.is_array()) << c.name;
  }
}

TEST(JsonAccess, AMissingValueReadsAsNothing) {
  EXPECT_EQ(as_string(nullptr), std::nullopt);
  EXPECT_EQ(as_number(nullptr), std::nullopt);
  EXPECT_EQ(as_unsigned(nullptr), std::nullopt);
  EXPECT_EQ(as_count(nullptr), std::nullopt);
  EXPECT_FALSE(is_true(nullptr));
  EXPECT_EQ(as_object(nullptr), nullptr);
  EXPECT_EQ(as_array(nullptr), nullptr);
  EXPECT_FALSE(is_nonempty_array(nullptr));
  EXPECT_FALSE(array_has_string(nullptr, "a"));
  EXPECT_TRUE(value_or_null(nullptr).is_null());
}

TEST(JsonAccess, MembersAreFoundInObjectsOnly) {
  const json::value root = {{"a", {{"b", {{"c", 3}}}}}, {"list", json::array{json::object{{"b", 1}}}}, {"n", nullptr}};
  EXPECT_EQ(at_path(root, {"a", "b", "c"}), &root.at("a").at("b").at("c"));
  // An empty path names the root itself.
  EXPECT_EQ(at_path(root, {}), &root);
  EXPECT_EQ(at_path(root, {"a", "x", "c"}), nullptr);
  EXPECT_EQ(at_path(root, {"list", "b"}), nullptr);  // an array has no members
  EXPECT_EQ(at_path(root, {"a", "b", "c", "d"}), nullptr);

  EXPECT_EQ(member(root, "n"), &root.at("n"));  // a null member is there
  EXPECT_EQ(member(&root, "missing"), nullptr);
  EXPECT_EQ(member(nullptr, "a"), nullptr);
  EXPECT_EQ(member(json::value("a"), "a"), nullptr);
  // A found member comes back by reference; a missing one, or a container that is no object, reads
  // as null.
  EXPECT_EQ(&member_or_null(root, "a"), &root.at("a"));
  EXPECT_TRUE(member_or_null(root, "missing").is_null());
  EXPECT_TRUE(member_or_null(json::array{}, "a").is_null());

  // An object given as itself is read in place, not through a copy.
  const json::object& a = root.at("a").get_object();
  EXPECT_EQ(member(a, "b"), &a.at("b"));
  EXPECT_EQ(member(a, "missing"), nullptr);
  EXPECT_EQ(&member_or_null(a, "b"), &a.at("b"));
  EXPECT_TRUE(member_or_null(a, "missing").is_null());
  const json::object named = {{"s", "text"}, {"n", 5}};
  EXPECT_EQ(json_str(named, "s"), "text");
  EXPECT_EQ(json_str(named, "n"), "");
}

TEST(JsonAccess, ArrayReadersLookAtStringsOnly) {
  const json::value list = json::array{1, "a", nullptr, "b"};
  EXPECT_TRUE(is_nonempty_array(&list));
  const json::value empty = json::array{};
  EXPECT_FALSE(is_nonempty_array(&empty));
  EXPECT_TRUE(array_has_string(&list, "b"));
  // The number 1 in the list does not match the text 1.
  EXPECT_FALSE(array_has_string(&list, "1"));
  const json::value text = "a";
  // A bare string is not treated as a list of one.
  EXPECT_FALSE(array_has_string(&text, "a"));
}

}  // namespace
}  // namespace qv::core
