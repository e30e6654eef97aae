/*
 * Checks that a TOML document can be parsed, edited and printed with all untouched text kept byte
 * for byte. Most tests parse a fixture or a short literal, change it through set, remove or
 * ensure_table, and compare the whole printed text with the expected one, then look the path up
 * again to see that the tree agrees with the text. Other tests pin down which documents are
 * refused and the line named in the message, how values decode, and how values built in code are
 * written. Tables of cases drive most of them, so a new rule is usually one more row.
 */
#include "core/toml_document.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "core/messages.hpp"

namespace qv::core {
namespace {

namespace fs = std::filesystem;

// Binary mode matters because the tests compare line endings byte for byte. A file that cannot be
// opened gives an empty string, which parses as a valid empty document, so callers need a check of
// their own that the fixture had content.
std::string fixture(std::string_view name) {
  std::ifstream in(fs::path(QV_FIXTURE_DIR) / "toml" / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Directory iteration has no fixed order, so the names are sorted to run and report the fixtures
// in the same order each time.
std::vector<std::string> corpus_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(fs::path(QV_FIXTURE_DIR) / "toml")) {
    if (entry.path().extension() == ".toml") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each piece keeps its line break, so a change from CRLF to LF shows up as a differing line. Text
// that ends in a break yields a last empty piece: "a\nb" gives "a\n" and "b", while "a\n" gives
// "a\n" and "". Joining the pieces restores the input.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// Builds the full message that parse reports for a fault on the given line, counted from 1.
// Comparing against it checks the kind of fault and its place together.
std::string error_at(const char* message, int line) {
  return std::string(message) + msg::kTomlLineBefore + std::to_string(line) + msg::kTomlLineAfter;
}

// The ASSERT macros need a void function, so a failed parse is recorded with EXPECT and an empty
// document is returned. The calling test then carries on, and its later checks may fail as a
// consequence.
TomlDocument must_parse(const std::string& text) {
  auto document = TomlDocument::parse(text);
  EXPECT_TRUE(document.has_value()) << (document ? "" : document.error()) << "\n" << text;
  return document ? std::move(*document) : TomlDocument{};
}

TEST(TomlDocument, CorpusRoundTripsByteForByte) {
  auto names = corpus_names();
  // Guards against a fixture directory that is empty or has lost files, which would leave the loop
  // with little or nothing to check.
  ASSERT_GE(names.size(), 5u);
  for (const auto& name : names) {
    std::string text = fixture(name);
    auto document = TomlDocument::parse(text);
    ASSERT_TRUE(document.has_value()) << name << ": " << document.error();
    EXPECT_EQ(document->print(), text) << name;
    // The same file with Windows line endings, and without its final line break.
    std::string crlf;
    for (char c : text) {
      // A carriage return is added only where none stands before the line feed. Otherwise the
      // fixture that already uses CRLF would get "\r\r\n", and a bare carriage return is not a
      // valid TOML line break.
      if (c == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf += '\r';
      crlf += c;
    }
    auto windows = TomlDocument::parse(crlf);
    ASSERT_TRUE(windows.has_value()) << name << " (CRLF): " << windows.error();
    EXPECT_EQ(windows->print(), crlf) << name;
    // Strips all trailing line breaks, not just the last one. If the text held nothing else,
    // find_last_not_of would return npos, and adding 1 wraps to 0, giving an empty string.
    std::string cut = text.substr(0, text.find_last_not_of("\r\n") + 1);
    auto unterminated = TomlDocument::parse(cut);
    ASSERT_TRUE(unterminated.has_value()) << name;
    EXPECT_EQ(unterminated->print(), cut) << name;
  }
}

// Every cut of every fixture either reads back byte for byte or is refused with a
// located message; nothing in between.
TEST(TomlDocument, EveryCutOfTheCorpusRoundTripsOrIsRefused) {
  for (const auto& name : corpus_names()) {
    std::string text = fixture(name);
    // The range includes 0 and the full size, so the empty document and the uncut fixture are
    // covered as well.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      std::string part = text.substr(0, cut);
      auto document = TomlDocument::parse(part);
      if (document) {
        EXPECT_EQ(document->print(), part) << name << " cut at " << cut;
      } else {
        EXPECT_NE(document.error().find(msg::kTomlLineBefore), std::string::npos) << document.error();
      }
    }
  }
}

// Replacing one existing value changes exactly one line, and only its value text.
TEST(TomlDocument, ReplacingAValueChangesOnlyThatLine) {
  // new_line is the complete expected line with its ending, because split_lines keeps line breaks.
  // The row for "trailing" has none, as that key sits on the unterminated last line of its
  // fixture, and the row for the CRLF file ends in "\r\n".
  struct Case {
    const char* file;
    TomlPath path;
    TomlValue value;
    const char* new_line;
  };
  // The rows reach their value through plain keys, table headers, dotted keys and inline tables.
  // Alignment spaces, indentation and trailing comments belong to the expected line: only the
  // value between them is swapped, so the comment after "o4-mini" shifts with the length of the
  // new value instead of being realigned.
  const Case cases[] = {
      {"codex_basic.toml", {"model"}, TomlValue::string("o4-mini"),
       "model = \"o4-mini\"            # default model\n"},
      {"codex_basic.toml", {"approval_policy"}, TomlValue::string("never"), "approval_policy = \"never\"\n"},
      {"codex_basic.toml", {"sandbox_mode"}, TomlValue::string("read-only"), "sandbox_mode    = \"read-only\"\n"},
      {"codex_basic.toml", {"model_providers", "qel_vask", "base_url"}, TomlValue::string("http://127.0.0.1:9/v1"),
       "base_url = \"http://127.0.0.1:9/v1\"  # local gateway\n"},
      {"codex_basic.toml", {"model_providers", "qel_vask", "requires_openai_auth"}, TomlValue::boolean(true),
       "requires_openai_auth = true\n"},
      {"codex_basic.toml", {"profiles", "fast", "model"}, TomlValue::string("x"), "model = \"x\"\n"},
      {"codex_inline_dotted.toml", {"model_providers", "local", "base_url"}, TomlValue::string("http://h/v1"),
       "model_providers.local.base_url = \"http://h/v1\"\n"},
      {"codex_inline_dotted.toml", {"model_providers", "azure", "env_key"}, TomlValue::string("K"),
       "model_providers.azure = { name = \"Azure\", base_url = \"https://example.openai.azure.com/openai\", "
       "env_key = \"K\", query_params = { api-version = \"2025-04-01-preview\" } }\n"},
      {"codex_inline_dotted.toml", {"sandbox_workspace_write", "network_access"}, TomlValue::boolean(false),
       "network_access = false\n"},
      {"codex_arrays_of_tables.toml", {"mcp_servers", "docs", "tools", "fetch", "enabled"}, TomlValue::boolean(true),
       "fetch.enabled  = true\n"},
      {"codex_arrays_of_tables.toml", {"history", "max_bytes"}, TomlValue::integer(-1), "max_bytes = -1\n"},
      {"codex_strings_and_values.toml", {"indented"}, TomlValue::floating(1.5), "\tindented = 1.5\n"},
      {"codex_strings_and_values.toml", {"trailing"}, TomlValue::string("end"), "trailing = \"end\""},
      {"codex_crlf.toml", {"model_providers", "qel_vask", "base_url"}, TomlValue::string("x"),
       "base_url = \"x\" # gateway\r\n"},
  };
  for (const auto& c : cases) {
    std::string before = fixture(c.file);
    auto document = must_parse(before);
    // The path has to exist beforehand. For a missing key, set would add a line, and the test
    // would no longer be about replacement.
    ASSERT_NE(document.get(c.path), nullptr) << c.file << " " << c.new_line;
    ASSERT_TRUE(document.set(c.path, c.value).has_value()) << c.new_line;
    auto old_lines = split_lines(before), new_lines = split_lines(document.print());
    // Equal line counts make the comparison by index below meaningful; one inserted line would
    // shift all that follow.
    ASSERT_EQ(old_lines.size(), new_lines.size()) << c.new_line;
    int differing = 0;
    for (std::size_t i = 0; i < old_lines.size(); ++i) {
      if (old_lines[i] == new_lines[i]) continue;
      ++differing;
      EXPECT_EQ(new_lines[i], c.new_line) << c.file;
    }
    // A count of 0 fails too, so a set that reports success without changing the text is caught.
    EXPECT_EQ(differing, 1) << c.new_line;
    const TomlItem* item = document.get(c.path);
    ASSERT_NE(item, nullptr);
    // body_text leaves out the surrounding spaces and comment, so the stored value can be compared
    // with one built in code that has neither.
    EXPECT_EQ(item->value()->body_text(), c.value.body_text());
  }
}

TEST(TomlDocument, NewKeysGoAfterTheLastKeyOfTheirTable) {
  struct Case {
    const char* before;
    TomlPath path;
    const char* after;
  };
  // Each row sets the string "v" at its path. The new line takes over the file's habits: CRLF
  // where the file uses it, the indentation of its table, and a missing final line break, so "a =
  // 1" becomes "a = 1\nk = \"v\"". A missing parent table is written as one header with the full
  // path, such as [model_providers.qel_vask], and no separate [model_providers]. A blank line goes
  // before a new header unless the document was empty.
  const Case cases[] = {
      // Root: after its last key, ahead of the blank line and the headers.
      {"# top\na = 1 # one\n\n[t]\nb = 2\n", {"k"}, "# top\na = 1 # one\nk = \"v\"\n\n[t]\nb = 2\n"},
      // Root without keys: below the file's heading comment.
      {"# heading\n\n[t]\nb = 2\n", {"k"}, "# heading\n\nk = \"v\"\n[t]\nb = 2\n"},
      {"", {"k"}, "k = \"v\"\n"},
      {"a = 1", {"k"}, "a = 1\nk = \"v\""},
      {"a = 1\r\n\r\n[t]\r\n", {"t", "u", "k"}, "a = 1\r\n\r\n[t]\r\n\r\n[t.u]\r\nk = \"v\"\r\n"},
      // A table with a header, keeping its indentation; the comment of the next header stays with it.
      {"[t]\n  a = 1\n  # note on a\n\n# next\n[u]\n", {"t", "k"},
       "[t]\n  a = 1\n  k = \"v\"\n  # note on a\n\n# next\n[u]\n"},
      // Dotted tables get another dotted key beside their own.
      {"p.a = 1\nq = 2\n", {"p", "k"}, "p.a = 1\np.k = \"v\"\nq = 2\n"},
      // Inline tables get another member.
      {"p = { a = 1 }\n", {"p", "k"}, "p = { a = 1, k = \"v\" }\n"},
      {"p = {}\n", {"p", "k"}, "p = { k = \"v\" }\n"},
      // A missing table gets its own header after the tables it shares a name with.
      {"m = 1\n\n[model_providers.openai]\nname = \"o\"\n\n# profiles\n[profiles.x]\nmodel = \"m\"\n",
       {"model_providers", "qel_vask", "k"},
       "m = 1\n\n[model_providers.openai]\nname = \"o\"\n\n[model_providers.qel_vask]\nk = \"v\"\n\n# profiles\n"
       "[profiles.x]\nmodel = \"m\"\n"},
      {"m = 1\n", {"model_providers", "qel_vask", "k"}, "m = 1\n\n[model_providers.qel_vask]\nk = \"v\"\n"},
      // A table only implied by its sub-tables gets a header of its own.
      {"[a.b]\nx = 1\n", {"a", "k"}, "[a.b]\nx = 1\n\n[a]\nk = \"v\"\n"},
      // Keys that are not bare are quoted.
      {"", {"model_providers", "my provider", "base url"}, "[model_providers.\"my provider\"]\n\"base url\" = \"v\"\n"},
  };
  for (const auto& c : cases) {
    auto document = must_parse(c.before);
    auto done = document.set(c.path, TomlValue::string("v"));
    ASSERT_TRUE(done.has_value()) << c.before << ": " << done.error();
    EXPECT_EQ(document.print(), c.after) << c.before;
    // The tree must know the new key under the same path, including names that had to be quoted in
    // the text.
    ASSERT_NE(document.get(c.path), nullptr) << c.before;
    EXPECT_EQ(document.get(c.path)->value()->as_string(), "v");
  }
}

TEST(TomlDocument, EnsuringATableWritesItsHeaderOnce) {
  // Table a exists here only because [a.b] names it. The first call therefore writes [a] at the
  // end, the second finds that header and adds nothing, and a.b has had its header from the start.
  auto document = must_parse("[a.b]\nx = 1\n");
  ASSERT_TRUE(document.ensure_table({"a"}).has_value());
  ASSERT_TRUE(document.ensure_table({"a"}).has_value());
  ASSERT_TRUE(document.ensure_table({"a", "b"}).has_value());
  EXPECT_EQ(document.print(), "[a.b]\nx = 1\n\n[a]\n");
  // x holds an integer, so it cannot be made into a table, and the call reports an error instead
  // of replacing it.
  EXPECT_EQ(document.ensure_table({"a", "b", "x"}).error(), msg::kTomlPathNotTable);
}

TEST(TomlDocument, SettingThroughSomethingOtherThanATableFailsAndKeepsTheDocument) {
  const char* text = "a = \"s\"\n[[arr]]\nx = 1\n[t]\nb = [1]\n";
  auto document = must_parse(text);
  // The three paths try to pass through a string, an array of tables and an array value. All run
  // on the same document, so the text check after each one also shows that a failed set leaves no
  // half-made change for the next.
  for (const TomlPath& path : {TomlPath{"a", "k"}, TomlPath{"arr", "k"}, TomlPath{"t", "b", "k"}}) {
    auto done = document.set(path, TomlValue::integer(1));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), msg::kTomlPathNotTable);
    EXPECT_EQ(document.print(), text);
  }
  // An empty path names the root itself, which has no key to assign to.
  EXPECT_EQ(document.set({}, TomlValue::integer(1)).error(), msg::kTomlEmptyKeyPath);
}

TEST(TomlDocument, ReplacingATableByAValueRemovesTheTable) {
  // Replacing t drops both [t] and [t.sub]. The new key must then go up among the root keys after
  // a, because a line placed where [t] stood would follow a header and belong to another table.
  // The comment "# tail" stays with [u].
  auto document = must_parse("a = 1\n\n[t]\nx = 1\n\n[t.sub]\ny = 2\n\n# tail\n[u]\nz = 3\n");
  ASSERT_TRUE(document.set({"t"}, TomlValue::string("flat")).has_value());
  EXPECT_EQ(document.print(), "a = 1\nt = \"flat\"\n\n# tail\n[u]\nz = 3\n");
}

TEST(TomlDocument, RemovingKeysKeepsTheirNeighbours) {
  struct Case {
    const char* before;
    TomlPath path;
    const char* after;
  };
  // Removing a key takes its whole line, including a trailing comment such as "# one", but leaves
  // comment lines above it. In inline tables the comma goes with the member, since a trailing
  // comma is refused by the parser. Removing a table takes its dotted keys, its sub-tables and,
  // for an array of tables, each element. In the second row the final line break goes too, because
  // the file ended without one.
  const Case cases[] = {
      {"# about a\na = 1 # one\n# about b\nb = 2\n", {"a"}, "# about a\n# about b\nb = 2\n"},
      {"a = 1\nb = 2", {"b"}, "a = 1"},
      {"p = { a = 1, b = 2, c = 3 }\n", {"p", "b"}, "p = { a = 1, c = 3 }\n"},
      {"p = { a = 1, b = 2 }\n", {"p", "b"}, "p = { a = 1 }\n"},
      {"p = { a = 1, b = 2 }\n", {"p", "a"}, "p = { b = 2 }\n"},
      {"p = { a = 1 }\n", {"p", "a"}, "p = {}\n"},
      {"x.a = 1\nx.b = 2\ny = 3\n", {"x"}, "y = 3\n"},
      {"a = 1\n\n[t]\nb = 2\n\n[t.s]\nc = 3\n\n# u\n[u]\n", {"t"}, "a = 1\n\n# u\n[u]\n"},
      {"[[x]]\na = 1\n[[x]]\na = 2\n[y]\n", {"x"}, "[y]\n"},
  };
  for (const auto& c : cases) {
    auto document = must_parse(c.before);
    EXPECT_TRUE(document.remove(c.path)) << c.before;
    EXPECT_EQ(document.print(), c.after) << c.before;
    EXPECT_EQ(document.get(c.path), nullptr);
  }
  auto document = must_parse("a = 1\n");
  EXPECT_FALSE(document.remove({"missing"}));
  // The path leads through an integer; this counts as not found, and the document stays as it was.
  EXPECT_FALSE(document.remove({"a", "deeper"}));
  EXPECT_EQ(document.print(), "a = 1\n");
}

TEST(TomlDocument, RemovingAHeaderTableMovesItsCommentsToTheEnd) {
  struct Case {
    const char* before;
    TomlPath path;
    const char* after;
  };
  // The comment above a header and the one beside it both survive, in that order, at the end of
  // the document: "# switches" and then "# mine". The "fea#tures" rows show that a # inside a
  // quoted key is part of the name and must not be taken for the start of a comment. When the
  // header was the unterminated last line, the kept comment still ends with a line break.
  const Case cases[] = {
      {"a = 1\n\n# switches\n[features] # mine\n\n[b]\nc = 2\n", {"features"},
       "a = 1\n\n[b]\nc = 2\n\n# switches\n# mine\n"},
      {"a = 1\n# switches\n[features]\n", {"features"}, "a = 1\n# switches\n"},
      {"a = 1\n# switches\n[features]", {"features"}, "a = 1\n# switches\n"},
      {"a = 1\n[\"fea#tures\"]\n[b]\n", {"fea#tures"}, "a = 1\n[b]\n"},
      {"a = 1\n[\"fea#tures\"] # x\n[b]\n", {"fea#tures"}, "a = 1\n[b]\n# x\n"},
  };
  for (const auto& c : cases) {
    auto document = must_parse(c.before);
    EXPECT_TRUE(document.remove_table_keeping_comments(c.path)) << c.before;
    EXPECT_EQ(document.print(), c.after) << c.before;
    EXPECT_EQ(document.get(c.path), nullptr) << c.before;
  }
}

TEST(TomlDocument, ValuesDecodeAsWritten) {
  auto document = must_parse(fixture("codex_strings_and_values.toml"));
  // The path must exist and hold a plain value, since the item is dereferenced after a check that
  // merely records a failure. The result is a reference, so document has to outlive its uses.
  auto get = [&](TomlPath path) -> const TomlValue& {
    const TomlItem* item = document.get(path);
    EXPECT_NE(item, nullptr);
    return *item->value();
  };
  EXPECT_EQ(get({"instructions"}).as_string(),
            "You are a careful assistant.\nUse \"quotes\" freely; a backslash continues the line.\tTabs too.\n");
  EXPECT_EQ(get({"experimental_instructions_file"}).as_string(), "C:\\Users\\me\\codex\\notes.md");
  // In a literal string the backslash and the n remain two characters.
  EXPECT_EQ(get({"user_agent"}).as_string(), "literal \\n stays");
  // The expected bytes are spelled as hex escapes so that the check does not depend on the
  // encoding of the source file. They are the UTF-8 forms of U+00E9 and U+1F600.
  EXPECT_EQ(get({"greeting"}).as_string(), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(get({"quoted key"}).as_integer(), 1);
  // This path has a single name that contains a dot. Written as two names, it would look for key
  // inside a table called literal.
  EXPECT_EQ(get({"literal.key"}).as_integer(), 2);
  std::vector<std::int64_t> integers;
  for (const auto& v : get({"integers"}).elements()) integers.push_back(v.as_integer());
  // The prefixed values are C++ literals: 0755 is octal and equals 493, and 0xdeadbeef is
  // 3735928559, which does not fit a signed 32-bit integer.
  EXPECT_EQ(integers, (std::vector<std::int64_t>{17, -5, 0, 1000, 0xdeadbeef, 0755, 13}));
  const auto& floats = get({"floats"}).elements();
  ASSERT_EQ(floats.size(), 10u);
  EXPECT_DOUBLE_EQ(floats[0].as_float(), 3.14);
  EXPECT_DOUBLE_EQ(floats[2].as_float(), 5e22);
  EXPECT_DOUBLE_EQ(floats[6].as_float(), 9224617.445991);
  // isinf accepts both signs, so the sign is tested separately. The next check needs isnan because
  // NaN compares unequal even to itself.
  EXPECT_TRUE(std::isinf(floats[8].as_float()) && floats[8].as_float() < 0);
  EXPECT_TRUE(std::isnan(floats[9].as_float()));
  const auto& dates = get({"dates"}).elements();
  ASSERT_EQ(dates.size(), 6u);
  // The kind depends on which parts are present: date, time and offset together make an offset
  // date-time, and without the offset it is local. Fractions keep their digits, and offsets are
  // not converted to UTC.
  const std::pair<TomlValueKind, const char*> expected_dates[] = {
      {TomlValueKind::offset_datetime, "1979-05-27T07:32:00Z"},
      {TomlValueKind::offset_datetime, "1979-05-27T00:32:00.999999-07:00"},
      {TomlValueKind::local_datetime, "1979-05-27T07:32:00"},
      {TomlValueKind::local_date, "1979-05-27"},
      {TomlValueKind::local_time, "07:32:00"},
      {TomlValueKind::local_time, "00:32:00.5"},
  };
  // The size check above makes it certain that this index stays within the six expected rows.
  for (std::size_t i = 0; i < dates.size(); ++i) {
    EXPECT_EQ(dates[i].kind(), expected_dates[i].first) << i;
    EXPECT_EQ(dates[i].datetime_text(), expected_dates[i].second) << i;
  }
  EXPECT_TRUE(document.get({"empty_table"})->is_inline_table());
  EXPECT_EQ(document.get({"nested"})->value()->elements()[2].elements()[1].entries()[0].key.names[0], "y");
  // The integer decoded above still prints with its original prefix, letter case and underscore.
  EXPECT_EQ(get({"integers"}).elements()[4].body_text(), "0xDEAD_beef");
}

TEST(TomlDocument, InvalidDocumentsAreRefusedWithTheirLine) {
  struct Case {
    const char* text;
    const char* message;
    int line;
  };
  const Case cases[] = {
      {"a = 1\na = 2\n", msg::kTomlDuplicateKey, 2},
      {"a = 1\n\"a\" = 2\n", msg::kTomlDuplicateKey, 2},
      {"p = { x = 1, x = 2 }\n", msg::kTomlDuplicateKey, 1},
      {"v = [{ x = 1, x = 2 }]\n", msg::kTomlDuplicateKey, 1},
      {"a.b = 1\na.b.c = 2\n", msg::kTomlDuplicateKey, 2},
      {"[t]\nx = 1\n\n[t]\ny = 2\n", msg::kTomlTableRedefined, 4},
      {"[t.s]\n[t]\n[t]\n", msg::kTomlTableRedefined, 3},
      {"a.b = 1\n[a]\n", msg::kTomlTableRedefined, 2},
      {"[a.b.c]\nz = 9\n[a]\nb.c.t = 1\n", msg::kTomlTableRedefined, 4},
      {"[a]\nb.c = 1\n[a.b]\n", msg::kTomlTableRedefined, 3},
      {"p = { x = 1 }\n[p.q]\n", msg::kTomlTableRedefined, 2},
      {"a = [1]\n[[a]]\n", msg::kTomlTableRedefined, 2},
      {"[[a]]\n[a]\n", msg::kTomlTableRedefined, 2},
      {"a = 1\n[a]\n", msg::kTomlTableRedefined, 2},
      {"s = \"open\n", msg::kTomlBadString, 1},
      {"s = \"bad \\q escape\"\n", msg::kTomlBadString, 1},
      {"s = \"\\uD800\"\n", msg::kTomlBadString, 1},
      {"s = 'no\ttab is fine but no \x01'\n", msg::kTomlBadString, 1},
      {"s = \"\"\"\nnever closed\n", msg::kTomlBadString, 3},
      {"s = '''a''''''\n", msg::kTomlBadString, 1},
      {"n = 01\n", msg::kTomlBadNumber, 1},
      {"n = 1__0\n", msg::kTomlBadNumber, 1},
      {"n = 9223372036854775808\n", msg::kTomlBadNumber, 1},
      {"n = -0x1\n", msg::kTomlBadNumber, 1},
      {"n = 1.\n", msg::kTomlBadNumber, 1},
      {"n = .5\n", msg::kTomlBadNumber, 1},
      {"d = 2023-02-29\n", msg::kTomlBadDatetime, 1},
      {"d = 1979-05-27T25:00:00\n", msg::kTomlBadDatetime, 1},
      {"d = 1979-05-27T07:32:00+7:00\n", msg::kTomlBadDatetime, 1},
      {"a = 1 b = 2\n", msg::kTomlInvalid, 1},
      {"a =\n", msg::kTomlInvalid, 1},
      {"= 1\n", msg::kTomlInvalid, 1},
      {"[t\n", msg::kTomlInvalid, 1},
      {"x = 1\n[ [t]]\n", msg::kTomlInvalid, 2},
      {"p = { a = 1, }\n", msg::kTomlInvalid, 1},
      {"p = { a = 1,\n b = 2 }\n", msg::kTomlInvalid, 1},
      {"v = [1 2]\n", msg::kTomlInvalid, 1},
      {"a = 1\rb = 2\n", msg::kTomlInvalid, 1},
      {"a = true1\n", msg::kTomlBadNumber, 1},
  };
  for (const auto& c : cases) {
    auto document = TomlDocument::parse(c.text);
    // This has to be an ASSERT, since an accepted document has no error to read on the next line.
    ASSERT_FALSE(document.has_value()) << c.text;
    EXPECT_EQ(document.error(), error_at(c.message, c.line)) << c.text;
  }
  // The byte 0xff cannot occur in UTF-8. This message is expected without a line, unlike the
  // located ones above.
  EXPECT_EQ(TomlDocument::parse("a = \"\xff\"\n").error(), msg::kTomlNotUtf8);
  // The brackets are balanced, so depth is the sole reason to refuse this text. The parser's
  // nesting limit has to stay below 200 for the test to hold.
  std::string deep = "a = " + std::string(200, '[') + std::string(200, ']') + "\n";
  EXPECT_EQ(TomlDocument::parse(deep).error(), error_at(msg::kTomlTooDeep, 1));
}

TEST(TomlDocument, ValidTableLayoutsAreAccepted) {
  // The checks after the loop pick texts 2 and 4 by index, so new layouts belong at the end of
  // this list.
  const char* texts[] = {
      "[fruit]\napple.color = \"red\"\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = true\n",
      "[a.b]\n[a]\nx = 1\n",
      "[[p]]\nname = 1\n[p.sub]\nx = 1\n[[p]]\nname = 2\n[p.sub]\nx = 2\n",
      "a = 1 # comment\n[ spaced . \"key\" ]   # c\n",
      "k = \"\"\"\"\"quotes\"\"\"\"\"\n",
  };
  for (const char* text : texts) {
    auto document = TomlDocument::parse(text);
    ASSERT_TRUE(document.has_value()) << text << ": " << document.error();
    EXPECT_EQ(document->print(), text);
  }
  auto quotes = must_parse(texts[4]);
  // Of the five quotes on each side, three delimit the string and two are content.
  EXPECT_EQ(quotes.get({"k"})->value()->as_string(), "\"\"quotes\"\"");
  auto tables = must_parse(texts[2]);
  ASSERT_EQ(tables.get({"p"})->tables().size(), 2u);
  // [p.sub] attaches to the latest [[p]] before it, so the second element has its own sub with x =
  // 2.
  EXPECT_EQ(tables.get({"p"})->tables()[1]->get("sub")->get("x")->value()->as_integer(), 2);
}

TEST(TomlValue, BuiltValuesReadBackTheSame) {
  // Boost.JSON reads a braced list of pairs that start with a string as an object, which is how
  // inner becomes a table with one key. The first string mixes a quote, a backslash, a line break
  // and a control character so that the escaping has to survive a full trip through the parser.
  auto json = boost::json::value{{"s", "quote \" back\\slash\nline\x01"}, {"i", -7}, {"f", 0.5},
                                 {"b", true}, {"list", boost::json::array{1, "two", 3.0}},
                                 {"inner", {{"weird key", 1}}}};
  auto value = TomlValue::from_json(json);
  ASSERT_TRUE(value.has_value());
  auto document = must_parse("v = " + value->body_text() + "\n");
  const TomlItem* v = document.get({"v"});
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->get("s")->value()->as_string(), "quote \" back\\slash\nline\x01");
  EXPECT_EQ(v->get("i")->value()->as_integer(), -7);
  EXPECT_EQ(v->get("f")->value()->as_float(), 0.5);
  // A 3.0 written as plain 3 would read back as an integer, so the kind is checked and not just
  // the number.
  EXPECT_EQ(v->get("list")->value()->elements()[2].kind(), TomlValueKind::floating);
  EXPECT_EQ(v->get("inner")->get("weird key")->value()->as_integer(), 1);
  // TOML has no null, so the conversion reports failure instead of choosing a substitute.
  EXPECT_FALSE(TomlValue::from_json(nullptr).has_value());
  EXPECT_EQ(TomlValue::floating(-std::numeric_limits<double>::infinity()).body_text(), "-inf");
  auto date = TomlValue::parse("1979-05-27 07:32:00z");
  ASSERT_TRUE(date.has_value());
  // TOML also allows a space and a lower-case z here; datetime_text gives the form with T and Z.
  EXPECT_EQ(date->datetime_text(), "1979-05-27T07:32:00Z");
  EXPECT_FALSE(TomlValue::parse("{ a = 1, a = 2 }").has_value());
  // The whole text must be a single value, so leftovers after the first one are an error.
  EXPECT_FALSE(TomlValue::parse("1 2").has_value());
}

TEST(TomlDocument, CopiesAreIndependent) {
  auto original = must_parse("a = 1\n");
  TomlDocument copy = original;
  ASSERT_TRUE(copy.set({"a"}, TomlValue::integer(2)).has_value());
  // The original is checked both as text and through its tree, since a copy that shared nodes
  // could alter either one.
  EXPECT_EQ(original.print(), "a = 1\n");
  EXPECT_EQ(copy.print(), "a = 2\n");
  EXPECT_EQ(original.get({"a"})->value()->as_integer(), 1);
}

}  // namespace
}  // namespace qv::core
