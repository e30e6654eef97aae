/*
 * Tests a JSONC layer that edits commented JSON without reformatting the rest. parse_jsonc blanks
 * comments and trailing commas into a code text of equal length, so offsets the scanners find
 * there also fit the original. Fixed tables pin exact texts and messages. Then FileFuzzer writes
 * random commented files, edit_zone says where an edit may touch them, apply_to_model makes the
 * same change to a parsed value, and text and value must agree after each edit.
 */
#include "clients/jsonc.hpp"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/messages.hpp"
#include "core/json.hpp"

namespace qv::clients {
namespace {

namespace json = boost::json;

json::value parsed(std::string_view text) { return *core::parse_json(text); }

struct CodeCase {
  const char* name;
  std::string input;
  std::string expected;  // the code text, or the message when `fails`
  bool fails = false;
};

TEST(ParseJsonc, CodeTextKeepsEveryOffsetAndRefusesInOrder) {
  const std::vector<CodeCase> cases = {
      {"comment starts inside a string", R"({"a":"//x/*y"})", R"({"a":"//x/*y"})"},
      {"escaped quote keeps the string open", R"({"a":"q\"//"})", R"({"a":"q\"//"})"},
      {"slash star slash does not close", "{\"a\":1}/*/", msg::kJsoncUnclosedComment, true},
      {"empty block comment", R"({"a":1/**/})", R"({"a":1    })"},
      {"line comment on the last line", "{\"a\":1} // end", "{\"a\":1}       "},
      {"line comment blanks its carriage return", "{\"a\":1 // x\r\n}", "{\"a\":1      \n}"},
      {"block comment keeps CRLF", "{/* a\r\n b */\"a\":1}", "{    \r\n     \"a\":1}"},
      {"multi-byte text in a comment", "[/*\xC3\xA9*/1]", "[      1]"},
      {"comma, comment, brace is trailing", "{\"a\":1, // c\n}", "{\"a\":1      \n}"},
      {"trailing comma in an array", "[1,2,]", "[1,2 ]"},
      {"brace comma brace is an empty object", "{,}", "{ }"},
      {"single slash at the end", "{\"a\":1}/", msg::kJsoncUnreadable, true},
      {"byte-order mark", "\xEF\xBB\xBF{}", msg::kJsoncUnreadable, true},
      {"two values", "{} {}", msg::kJsoncUnreadable, true},
      {"empty text", "", msg::kJsoncUnreadable, true},
      {"whitespace only", " \n\t", msg::kJsoncUnreadable, true},
      {"comma before the end of text", "[1,\n", msg::kJsoncUnreadable, true},
      {"unclosed comment before unreadable", "{\"a\":1,\"a\":2 /*", msg::kJsoncUnclosedComment, true},
      {"unreadable before duplicate", "{\"a\":1,\"a\":2", msg::kJsoncUnreadable, true},
      {"duplicate written with an escape", R"({"a":1,"\u0061":2})", msg::kJsoncDuplicateName, true},
      {"duplicate in a nested object", R"({"o":{"a":1,/*x*/"a":2}})", msg::kJsoncDuplicateName, true},
      {"duplicate inside an array", R"([{"a":1},{"b":1,"b":2}])", msg::kJsoncDuplicateName, true},
      {"same name in sibling objects", R"({"x":{"a":1},"y":{"a":1}})", R"({"x":{"a":1},"y":{"a":1}})"},
  };
  for (const auto& c : cases) {
    auto code = parse_jsonc(c.input);
    if (c.fails) {
      ASSERT_FALSE(code) << c.name;
      EXPECT_EQ(code.error(), c.expected) << c.name;
    } else {
      ASSERT_TRUE(code) << c.name << ": " << code.error();
      EXPECT_EQ(*code, c.expected) << c.name;
      EXPECT_EQ(code->size(), c.input.size()) << c.name;
    }
  }
}

// 128 levels are read and 129 are refused. Inputs 100000 levels deep must return the ordinary
// message instead of exhausting the stack.
TEST(ParseJsonc, NestingIsCappedWithoutRecursingIntoDeepInput) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_jsonc_value(nested(128)));
  EXPECT_EQ(parse_jsonc_value(nested(129)).error(), msg::kJsoncUnreadable);
  EXPECT_EQ(parse_jsonc_value(std::string(100000, '[')).error(), msg::kJsoncUnreadable);
  EXPECT_EQ(parse_jsonc_value(nested(100000)).error(), msg::kJsoncUnreadable);
}

TEST(ParseJsonc, LowLevelScannersReportTheirOwnMessages) {
  EXPECT_EQ(jsonc_value_end("  ", 0).error(), msg::kJsoncValueMissing);
  // Ends are exclusive: after the leading blank at 0 the object fills 1 to 11, so 12 is returned
  // and the blank behind it is not included.
  EXPECT_EQ(*jsonc_value_end(R"( {"a":[1,2]} ,)", 0), 12u);
  EXPECT_EQ(*jsonc_value_end("12,", 0), 2u);
  EXPECT_EQ(*jsonc_value_end("true}", 0), 4u);
  EXPECT_FALSE(jsonc_value_end("12x", 0));
  EXPECT_EQ(find_jsonc_member(R"({"a" 1})", 0, "b").error(), msg::kJsoncMissingColon);
  EXPECT_EQ(find_jsonc_member("[]", 0, "a").error(), msg::kJsoncNotObject);
  // The key opens at 8. The value fills offset 14 alone, so value_end is 15, and after_value skips
  // the blank to the brace at 16. The comma at 6 is the one before this member.
  auto found = find_jsonc_member(R"({"a":1, "b" : 2 })", 0, "b");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->key_start, 8u);
  EXPECT_EQ((*found)->value_start, 14u);
  EXPECT_EQ((*found)->value_end, 15u);
  EXPECT_EQ((*found)->after_value, 16u);
  EXPECT_FALSE((*found)->followed_by_comma);
  EXPECT_TRUE((*found)->has_previous_comma);
  EXPECT_EQ((*found)->previous_comma, 6u);
  EXPECT_EQ(skip_json_whitespace(" \t", 0), 2u);
  EXPECT_EQ(skip_json_whitespace("a", 5), 5u);
}

struct EditCase {
  const char* name;
  std::string text;
  JsonPath path;
  std::optional<std::string> value;  // JSON text; none removes
  std::string expected;              // the new text, or the message when `fails`
  bool fails = false;
};

// A new member goes right before the closing brace, indented by two spaces whatever the file uses,
// so after a last member on its own line the comma starts a line. An existing trailing comma
// serves as the separator and no second one is added. Removing the last member takes one comma
// with it: the one before it goes if none follows, and a file with a trailing comma keeps one.
TEST(JsoncSetMember, EditsTouchOnlyTheMember) {
  const std::vector<EditCase> cases = {
      {"remove a missing member", "{\"a\":1} // c", {"b"}, std::nullopt, "{\"a\":1} // c"},
      {"remove below a missing object", "{\"a\":1}", {"x", "y"}, std::nullopt, "{\"a\":1}"},
      {"remove the only member", "{\n  \"a\": 1 // c\n}", {"a"}, std::nullopt, "{\n   // c\n}"},
      {"remove the first of several", "{\n  \"a\": 1,\n  \"b\": 2\n}", {"a"}, std::nullopt, "{\n  \n  \"b\": 2\n}"},
      {"remove the last of several", "{\n  \"a\": 1,\n  \"b\": 2\n}", {"b"}, std::nullopt, "{\n  \"a\": 1\n}"},
      {"remove the last, trailing comma stays", "{\n  \"a\": 1,\n  \"b\": 2,\n}", {"b"}, std::nullopt,
       "{\n  \"a\": 1,\n}"},
      {"remove a nested member", R"({"o":{"a":1,"b":2}})", {"o", "a"}, std::nullopt, R"({"o":{"b":2}})"},
      {"replace keeps comments around the value", "{\"a\": /*x*/ 1 // y\n}", {"a"}, "2",
       "{\"a\": /*x*/ 2 // y\n}"},
      {"replace drops comments inside the old value", "{\"a\": [1, /* x */ 2], \"b\": 0}", {"a"}, "{}",
       "{\"a\": {}, \"b\": 0}"},
      {"replace a name written with an escape", R"({"\u0061":1})", {"a"}, "true", R"({"\u0061":true})"},
      {"insert into an empty object", "{}", {"b"}, "1", "{\n  \"b\": 1\n}"},
      {"insert after a last member line", "{\n    \"a\": 1\n}", {"b"}, "2", "{\n    \"a\": 1\n,\n  \"b\": 2\n}"},
      {"insert after a trailing comma", "{\n  \"a\": 1,\n}", {"b"}, "2", "{\n  \"a\": 1,\n\n  \"b\": 2\n}"},
      {"insert after comma and comment", "{\"a\": 1, // c\n}", {"b"}, "2", "{\"a\": 1, // c\n\n  \"b\": 2\n}"},
      {"a comma in a comment is no separator", "{\"a\":1 /* x, y */}", {"b"}, "2",
       "{\"a\":1 /* x, y */,\n  \"b\": 2\n}"},
      {"a stray comma of an empty object goes", "{ , // c\n}", {"b"}, "1", "{  // c\n\n  \"b\": 1\n}"},
      {"insert writes name and members sorted and escaped", "{}", {"q\"/"}, R"({"vendor":"v","name":"n"})",
       "{\n  \"q\\\"/\": {\"name\":\"n\",\"vendor\":\"v\"}\n}"},
      {"two missing levels are created", "{}", {"x", "y", "z"}, "1",
       "{\n  \"x\": {\n  \"y\": {\n  \"z\": 1\n}\n}\n}"},
      {"first object missing of two", "{\"a\":0}", {"x", "y"}, "1", "{\"a\":0,\n  \"x\": {\n  \"y\": 1\n}\n}"},
      {"set below a string", R"({"a":"s"})", {"a", "b"}, "1", msg::kJsoncNotObject, true},
      {"remove below a number", R"({"a":3})", {"a", "b"}, std::nullopt, msg::kJsoncNotObject, true},
      {"set below an array", R"({"a":[]})", {"a", "b"}, "1", msg::kJsoncNotObject, true},
      {"document is not an object", "[1]", {"a"}, "1", msg::kJsoncNotObject, true},
      {"unreadable text", "{\"a\":}", {"a"}, "1", msg::kJsoncUnreadable, true},
      {"empty path with a value", "ignored", {}, R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"empty path without a value", "ignored", {}, std::nullopt, "{}"},
  };
  for (const auto& c : cases) {
    // No value asks for removal, whereas a JSON null is a value to write.
    std::optional<json::value> value;
    if (c.value) value = parsed(*c.value);
    auto edited = jsonc_set_member(c.text, c.path, value);
    if (c.fails) {
      ASSERT_FALSE(edited) << c.name;
      EXPECT_EQ(edited.error(), c.expected) << c.name;
      continue;
    }
    ASSERT_TRUE(edited) << c.name << ": " << edited.error();
    EXPECT_EQ(*edited, c.expected) << c.name;
    if (!c.path.empty()) {
      EXPECT_TRUE(parse_jsonc_value(*edited)) << c.name;
    }
  }
}

// Random commented files: random members, whitespace, comments and trailing commas
// between every token, strings that look like comments.
class FileFuzzer {
 public:
  // A seed fixes the whole run of files and edits, which makes the seed printed on failure useful.
  // What uniform_int_distribution returns depends on the standard library, so the same seed may
  // build other files elsewhere.
  explicit FileFuzzer(std::uint32_t seed) : random_(seed) {}

  json::value value(int depth) {
    // Kinds 0 to 3 are scalars, and the two containers can be drawn only below depth 3, which
    // bounds the nesting.
    int kind = pick(depth < 3 ? 6 : 4);
    switch (kind) {
      case 0: return json::value(static_cast<std::int64_t>(pick(1000)) - 500);
      case 1: return json::value(pick(2) == 0);
      case 2: return nullptr;
      case 3: return json::value(string_text());
      case 4: {
        json::array array;
        for (int i = pick(3); i > 0; --i) array.push_back(value(depth + 1));
        return array;
      }
      default: return object(depth);
    }
  }

  json::object object(int depth) {
    json::object out;
    // A name drawn twice overwrites the earlier member. The object therefore never holds
    // duplicates, which parse_jsonc would refuse, but it may have fewer members than were drawn.
    for (int i = pick(4); i > 0; --i) out[name()] = value(depth + 1);
    return out;
  }

  std::string name() { return std::string(1, static_cast<char>('a' + pick(5))); }

  void write(std::string& out, const json::value& v) {
    if (v.is_object()) {
      out += '{';
      for (const auto& member : v.get_object()) {
        gap(out);
        core::append_json(out, json::value(member.key()));
        gap(out);
        out += ':';
        gap(out);
        write(out, member.value());
        gap(out);
        // A comma is required between members and optional after the last, where an even draw
        // decides. An empty object skips the loop, so it gets no stray comma.
        if (&member != &*(v.get_object().end() - 1) || pick(2) == 0) out += ',';
      }
      gap(out);
      out += '}';
    } else if (v.is_array()) {
      out += '[';
      const auto& array = v.get_array();
      for (std::size_t i = 0; i < array.size(); ++i) {
        gap(out);
        write(out, array[i]);
        gap(out);
        if (i + 1 < array.size() || pick(2) == 0) out += ',';
      }
      if (array.empty()) gap(out);
      out += ']';
    } else {
      core::append_json(out, v);
    }
  }

  // Gives 0 to n - 1, so n must be at least 1. Callers that index a table pass its length as a
  // literal, 7 parts or 9 gaps, which must change with the table.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

 private:
  std::string string_text() {
    static const char* const parts[] = {"x", "//", "/*", "*/", "\\\"", ",}", "\xC3\xA9"};
    std::string out;
    for (int i = pick(3); i > 0; --i) out += parts[pick(7)];
    // The parts are JSON source, in which a backslash and a quote form one escaped quote, so they
    // are parsed to obtain the real string.
    return std::string(core::parse_json("\"" + out + "\"")->as_string());
  }

  void gap(std::string& out) {
    // The `//` piece carries its own newline; without it the comment would swallow the next token.
    static const char* const gaps[] = {"", " ", "\n  ", "\r\n", "\t", "// c, } \"\n", "/* a, ] */", "/**/",
                                       "/* \r\n * x\n */"};
    for (int i = pick(3); i > 0; --i) out += gaps[pick(9)];
  }

  std::mt19937 random_;
};

// Where an edit may change the file: the member itself with its comma, or the
// closing brace of the object that receives a new member.
std::pair<std::size_t, std::size_t> edit_zone(const std::string& text, const JsonPath& path) {
  // Offsets are found in the code text but returned for `text`, which works because both have the
  // same length. The returned pair is half-open: its first offset may change, its second is the
  // first byte that may not.
  std::string code = *parse_jsonc(text);
  std::size_t object = 0;
  for (std::size_t level = 0; level < path.size(); ++level) {
    auto found = find_jsonc_member(code, object, path[level]);
    if (!*found) {
      std::size_t end = *jsonc_value_end(code, object);
      std::size_t brace = end - 1;
      // An empty object may lose the stray comma in front of its brace.
      std::size_t open = skip_json_whitespace(code, object);
      // Comments and a trailing comma are blanks in the code text, so reaching the brace over
      // blanks alone means the object has no members.
      if (skip_json_whitespace(code, open + 1) == brace) return {open + 1, brace};
      return {brace, brace};
    }
    if (level + 1 == path.size()) {
      const JsoncMember& member = **found;
      // The zone takes in a comma on either side, since a removal drops one of them; for a
      // replacement it is wider than needed.
      std::size_t from = member.has_previous_comma ? member.previous_comma : member.key_start;
      return {from, member.followed_by_comma ? member.after_value + 1 : member.value_end};
    }
    object = (*found)->value_start;
  }
  return {0, text.size()};
}

void apply_to_model(json::value& model, const JsonPath& path, const std::optional<json::value>& value) {
  json::value* current = &model;
  for (std::size_t level = 0; level + 1 < path.size(); ++level) {
    json::object& object = current->as_object();
    if (!object.contains(path[level])) {
      // Removing below a missing object changes nothing and must not create parents, whereas
      // setting a value creates them level by level.
      if (!value) return;
      object[path[level]] = json::object();
    }
    current = &object[path[level]];
  }
  if (value) {
    current->as_object()[path.back()] = *value;
  } else {
    current->as_object().erase(path.back());
  }
}

TEST(JsoncSetMember, RandomEditsOfCommentedFilesChangeOnlyTheEditedSpan) {
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    FileFuzzer fuzzer(seed);
    json::value model = fuzzer.object(0);
    std::string text;
    fuzzer.write(text, model);
    ASSERT_EQ(*parse_jsonc_value(text), model) << "seed " << seed << "\n" << text;
    for (int edit = 0; edit < 4; ++edit) {
      // Follow existing objects where there are some, so that edits reach nested members.
      JsonPath path;
      const json::value* at = &model;
      do {
        path.push_back(fuzzer.name());
        // The path goes deeper only through objects and stops at a missing member or another kind
        // of value. Going below a number or an array would be refused with kJsoncNotObject, but
        // this test expects each edit to succeed.
        at = at && at->is_object() ? at->get_object().if_contains(path.back()) : nullptr;
      } while (at && at->is_object() && fuzzer.pick(2) == 0);
      if (!at && fuzzer.pick(3) == 0) path.push_back(fuzzer.name());
      std::optional<json::value> value;
      // About two edits in three set a value and the rest remove one. Starting at depth 2 allows
      // the new value at most one level of container.
      if (fuzzer.pick(3) != 0) value = fuzzer.value(2);
      std::string context = "seed " + std::to_string(seed) + "\n" + text;
      auto [zone_from, zone_to] = edit_zone(text, path);
      auto edited = jsonc_set_member(text, path, value);
      ASSERT_TRUE(edited) << context << "\n" << edited.error();
      // Without this check the unsigned subtraction below could wrap, or the kept head and tail
      // could overlap in a result that lost bytes.
      ASSERT_GE(edited->size(), zone_from + (text.size() - zone_to)) << context;
      EXPECT_EQ(edited->substr(0, zone_from), text.substr(0, zone_from)) << context << "\n" << *edited;
      EXPECT_EQ(edited->substr(edited->size() - (text.size() - zone_to)), text.substr(zone_to))
          << context << "\n" << *edited;
      // `at` leads into model and may dangle after this change, so it is taken afresh for the next
      // edit.
      apply_to_model(model, path, value);
      auto reread = parse_jsonc_value(*edited);
      ASSERT_TRUE(reread) << context << "\n" << *edited;
      ASSERT_EQ(*reread, model) << context << "\n" << *edited;
      text = std::move(*edited);
    }
  }
}

}  // namespace
}  // namespace qv::clients
