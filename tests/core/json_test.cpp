#include "core/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/messages.hpp"

namespace qv::core {
namespace {

namespace json = boost::json;

TEST(WriteJson, NumbersUseTheShortestTextThatReadsBack) {
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},         {3.0, "3.0"},       {1.5, "1.5"},        {-2.0, "-2.0"},
      {0.0, "0.0"},         {-0.0, "-0.0"},     {100.0, "100.0"},    {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1.5e17, "1.5e17"}, {0.001, "0.001"},    {1e-5, "0.00001"},
      {1e-7, "1e-7"},       {1.25e-7, "1.25e-7"}, {123.456, "123.456"}, {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"},
  };
  for (auto [number, text] : cases) {
    std::string out;
    append_json_number(out, number);
    EXPECT_EQ(out, text) << "for " << number;
    if (std::isfinite(number)) {
      auto back = parse_json(out);
      ASSERT_TRUE(back.has_value()) << out;
      EXPECT_EQ(back->to_number<double>(), number) << out;
    }
  }
}

TEST(WriteJson, KeysAreSortedByBytesAtEveryLevelAndIntegersStayIntegers) {
  json::value value = {{"b", 1}, {"a", {{"z", true}, {"Z", nullptr}, {"é", 1}, {"e", 2}}}, {"c", json::array{3, 2.5}}};
  value.as_object()["u"] = std::uint64_t(18446744073709551615ULL);
  value.as_object()["n"] = std::int64_t(-9223372036854775807LL - 1);
  EXPECT_EQ(write_json(value),
            R"({"a":{"Z":null,"e":2,"z":true,"é":1},"b":1,"c":[3,2.5],"n":-9223372036854775808,"u":18446744073709551615})");
}

TEST(WriteJson, PrettyUsesTwoSpacesAndNoFinalLineBreak) {
  json::value value = {{"version", 1}, {"list", json::array{1, "x"}}, {"empty", json::object{}}, {"none", json::array{}}};
  EXPECT_EQ(write_json(value, JsonStyle::pretty),
            "{\n  \"empty\": {},\n  \"list\": [\n    1,\n    \"x\"\n  ],\n  \"none\": [],\n  \"version\": 1\n}");
}

TEST(WriteJson, StringsCarryOnlyTheRequiredEscapes) {
  json::value value = json::string("q\"b\\/\n\t\r\b\f\x01\x1f\x7f 中文 😀");
  EXPECT_EQ(write_json(value), "\"q\\\"b\\\\/\\n\\t\\r\\b\\f\\u0001\\u001f\x7f 中文 😀\"");
}

// Plain runs are skipped a word at a time: an escaped byte at any place of a word,
// next to bytes just outside the escaped range, must still be found.
TEST(WriteJson, EscapesAreFoundAtEveryPlaceOfALongText) {
  for (const char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
    for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 23u, 40u}) {
      for (std::size_t at = 0; at < length; ++at) {
        // Space, '!', '#', '[' and ']' neighbour the escaped bytes; DEL is not escaped.
        std::string text;
        const std::string filler = " !#[]~\x7f" "az";
        for (std::size_t i = 0; i < length; ++i) text.push_back(filler[i % filler.size()]);
        text[at] = special;
        std::string expected = "\"";
        for (std::size_t i = 0; i < length; ++i) {
          if (i == at) {
            expected += special == '"' ? "\\\"" : special == '\\' ? "\\\\" : special == '\n' ? "\\n"
                        : special == '\x01' ? "\\u0001" : "\\u001f";
          } else {
            expected.push_back(text[i]);
          }
        }
        expected += "\"";
        EXPECT_EQ(write_json(json::value(json::string(text))), expected) << "length " << length << " at " << at;
      }
    }
  }
}

TEST(ParseJson, RefusesWhatIsNotStrictJson) {
  const std::pair<std::string, const char*> cases[] = {
      {"{\"a\":1,}", msg::kJsonInvalid},
      {"// c\n{}", msg::kJsonInvalid},
      {"{\"a\":1} x", msg::kJsonInvalid},
      {"", msg::kJsonInvalid},
      {"\"\xff\"", msg::kJsonInvalidUtf8},
      {"\"\xed\xa0\x80\"", msg::kJsonInvalidUtf8},
      {std::string(200, '[') + std::string(200, ']'), msg::kJsonTooDeep},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
}

TEST(ParseJson, DuplicateKeysAreRefusedOnlyWhenAsked) {
  const std::string text = R"({"a":{"x":1,"y":2},"b":[{"x":1},{"x":2}],"a2":{"k":1,"k":2}})";
  auto lenient = parse_json(text);
  ASSERT_TRUE(lenient.has_value());
  auto strict = parse_json(text, {.reject_duplicate_keys = true});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error(), msg::kJsonDuplicateKey);
  // The same key in sibling objects is no duplicate.
  EXPECT_TRUE(parse_json(R"({"b":[{"x":1},{"x":2}],"c":{"x":3}})", {.reject_duplicate_keys = true}).has_value());
  // Escaped and plain spellings of one key are the same key.
  EXPECT_FALSE(parse_json(R"({"a":1,"\u0061":2})", {.reject_duplicate_keys = true}).has_value());
}

TEST(ParseJson, KeepsIntegerAndFloatKindsApart) {
  auto parsed = parse_json(R"({"i":-5,"u":18446744073709551615,"d":3.0})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->at("i").is_int64());
  EXPECT_TRUE(parsed->at("u").is_uint64());
  EXPECT_TRUE(parsed->at("d").is_double());
  EXPECT_EQ(write_json(*parsed), R"({"d":3.0,"i":-5,"u":18446744073709551615})");
}

}  // namespace
}  // namespace qv::core
