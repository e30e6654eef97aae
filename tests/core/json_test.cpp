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

// Objects and arrays are written as themselves, not copied into a value first,
// and read exactly as the value holding them does.
TEST(WriteJson, AnObjectOrArrayIsWrittenAsTheValueHoldingIt) {
  const json::value value = {{"b", json::array{json::object{{"y", 1}, {"x", json::array{}}}, "t"}}, {"a", 2.5}};
  const json::value& list = value.at("b");
  for (JsonStyle style : {JsonStyle::compact, JsonStyle::pretty}) {
    EXPECT_EQ(write_json(value.get_object(), style), write_json(value, style));
    EXPECT_EQ(write_json(list.get_array(), style), write_json(list, style));
    std::string out = "x";
    append_json(out, value.get_object(), style);
    append_json(out, list.get_array(), style);
    EXPECT_EQ(out, "x" + write_json(value, style) + write_json(list, style));
  }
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

// A text written into room made for it, with an escape or two, stays in that room:
// growing it by half a byte would double it, as a 16 MB answer in a trace once was.
TEST(WriteJson, ATextStaysInTheRoomMadeForIt) {
  for (const std::string_view escapes : {"", "\"", "\"\n\"", "\x01"}) {
    std::string text = "{\"type\":" + std::string(escapes);
    text.append(100000, 'x');
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 2);
    const std::size_t room = out.capacity();
    append_json(out, json::value(json::string(text)));
    EXPECT_EQ(out.capacity(), room) << escapes.size();
    EXPECT_EQ(parse_json(out).value().as_string(), text);
  }
}

// Every byte value at every place of texts around the widths the writer looks at
// at once (8 and 16 bytes), against escaping stated byte by byte: only '"', '\'
// and control bytes are escaped, everything else (DEL, UTF-8, invalid UTF-8 too)
// goes out as it is.
TEST(WriteJson, EveryByteIsWrittenAsThePlainRuleSays) {
  auto reference = [](std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\b') out += "\\b";
      else if (c == '\f') out += "\\f";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20) out += std::string("\\u00") + hex[c >> 4] + hex[c & 0xF];
      else out.push_back(ch);
    }
    return out + "\"";
  };
  std::size_t checked = 0;
  for (std::size_t length : {1u, 15u, 16u, 17u, 31u, 33u, 47u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text(length, 'a');
        for (std::size_t i = 0; i < length; i += 5) text[i] = static_cast<char>(0x80 + i % 64);
        text[at] = static_cast<char>(byte);
        if (write_json(json::value(json::string(text))) != reference(text)) {
          ADD_FAILURE() << "byte " << byte << " at " << at << " of " << length;
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 0u);
  std::string mixed;  // escapes of every length, close together and far apart
  for (int i = 0; i < 3000; ++i) mixed += i % 7 == 0 ? std::string(40, 'y') : std::string(1, static_cast<char>(i % 35));
  const std::string texts[] = {"\xff\xfe\xc3", "中文 😀\x7f", std::string(5000, '\n'), "\"" + std::string(70000, 'x') + "\\",
                               std::string("nul\0byte", 8), std::string(3000, '\x01'), mixed};
  for (const std::string& text : texts) {
    EXPECT_EQ(write_json(json::value(json::string(text))), reference(text)) << text.size();
    // As a key too, and inside a text already written.
    std::string out = "[";
    append_json(out, json::value(json::object{{text, 1}}));
    EXPECT_EQ(out, "[{" + reference(text) + ":1}");
  }
}

// Objects with more members than fit the writer's small buffer, given in every
// order, come out in the same byte order.
TEST(WriteJson, LargeAndUnorderedObjectsAreSortedLikeSmallOnes) {
  for (int members : {1, 2, 15, 16, 17, 40}) {
    json::object forward, backward;
    for (int i = 0; i < members; ++i) forward[std::to_string(1000 + i)] = i;
    for (int i = members - 1; i >= 0; --i) backward[std::to_string(1000 + i)] = i;
    std::string expected = "{";
    for (int i = 0; i < members; ++i) expected += (i ? ",\"" : "\"") + std::to_string(1000 + i) + "\":" + std::to_string(i);
    expected += "}";
    EXPECT_EQ(write_json(forward), expected) << members;
    EXPECT_EQ(write_json(backward), expected) << members;
    std::string without;
    append_json_without(without, backward, {"1000"});
    EXPECT_EQ(without, members == 1 ? "{}" : "{" + expected.substr(expected.find(',') + 1)) << members;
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

// The outline reads what parse_json reads, and refuses what it refuses.
TEST(OutlineJson, GivesTheTopTypeAndNamesOfWhatParseJsonReads) {
  struct Case {
    std::string text;
    bool read;
    std::string type;
    std::vector<std::string> keys;
    bool repeated = false;
  } cases[] = {
      {R"({"type":"response.output_text.delta","delta":"a \"b\"","n":{"type":"inner"}})", true,
       "response.output_text.delta", {"type", "delta", "n"}},
      {R"({"delta":"x","type":"t\u0061il"}  )" "\n", true, "tail", {"delta", "type"}},
      {R"({"type":{"a":1},"k":[1,{"type":"no"}]})", true, "", {"type", "k"}},
      {R"({"type":3})", true, "", {"type"}},
      {R"({"type":"a","type":"b"})", true, "b", {"type", "type"}, true},
      {R"(["type","x"])", true, "", {}},
      {"{\"type\":\"" + std::string(300000, 'l') + "\"}", true, std::string(300000, 'l'), {"type"}},
      {"{\"type\":\"a\",}", false, "", {}},
      {R"({"type":"a"} x)", false, "", {}},
      {"{\"type\":\"\xff\"}", false, "", {}},
      {std::string(200, '[') + std::string(200, ']'), false, "", {}},
      {"", false, "", {}},
  };
  for (const auto& c : cases) {
    auto outline = outline_json(c.text);
    EXPECT_EQ(outline.has_value(), parse_json(c.text).has_value()) << c.text.substr(0, 60);
    ASSERT_EQ(outline.has_value(), c.read) << c.text.substr(0, 60);
    if (!outline) continue;
    EXPECT_EQ(outline->type, c.type) << c.text.substr(0, 60);
    EXPECT_EQ(outline->keys, c.keys) << c.text.substr(0, 60);
    EXPECT_EQ(outline->type_repeated, c.repeated) << c.text.substr(0, 60);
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
