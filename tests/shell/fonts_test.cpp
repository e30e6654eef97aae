/*
 * Checks the embedded fonts from three sides: the table itself, the style sheet that refers to it,
 * and the function that answers requests for it. A font's name is the hash of its bytes, which
 * ties the three together: the sheet must name exactly the table's entries, and a request must
 * give such a name exactly. Since changed bytes mean a new name, the answers can be marked as
 * immutable.
 */
#include "shell/fonts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <string>

#include "core/sha256.hpp"
#include "shell/assets.hpp"

namespace qv::shell {
namespace {

// The lambda takes an unsigned char because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

TEST(FontTable, EachFontIsAWoff2FileNamedByTheHashOfItsBytes) {
  ASSERT_FALSE(font_table().empty());
  // The empty string sorts before any name, so the first font passes the comparison. The strict
  // less-than then rejects a repeated name as well as a wrong order.
  std::string previous;
  for (const auto& font : font_table()) {
    SCOPED_TRACE(std::string(font.name));
    EXPECT_EQ(font.name, core::sha256_hex(font.bytes) + ".woff2");
    EXPECT_TRUE(font.bytes.starts_with("wOF2"));
    EXPECT_LT(previous, font.name) << "the table is sorted by name, without repeats";
    previous = font.name;
  }
}

// The style sheet and the table name the same fonts, under the build's address.
TEST(FontTable, MatchesTheFacesOfTheStyleSheet) {
  auto sheet = find_asset("app.css");
  // Two layers are checked: the lookup itself can fail, and a lookup that works can still find
  // nothing.
  ASSERT_TRUE(sheet.has_value() && sheet->has_value()) << (sheet ? "" : sheet.error());
  // A named string is needed, as the regex iterators point into it throughout the loop.
  const std::string css((*sheet)->body);
  std::set<std::string> named;
  const std::regex url(R"re(url\("([^"]+)"\) format\("woff2"\))re");
  for (auto it = std::sregex_iterator(css.begin(), css.end(), url); it != std::sregex_iterator(); ++it) {
    std::string address = (*it)[1];
    ASSERT_TRUE(address.starts_with(font_url_base())) << address;
    named.insert(address.substr(font_url_base().size()));
  }
  std::set<std::string> table;
  for (const auto& font : font_table()) table.emplace(font.name);
  // Comparing sets catches both a face without a font and a font that no face uses.
  EXPECT_EQ(named, table);
  EXPECT_NE(css.find(R"(font-family:"Vask Secret Mask")"), std::string::npos);
}

TEST(ServeEmbeddedFont, AnswersOnlyAGetOfAnExactNameUnderTheFontsPath) {
  const auto& font = font_table().front();
  const std::string name(font.name);
  struct Case {
    const char* what;
    std::string method;
    std::string url;
    bool found;
  };
  const Case cases[] = {
      {"the name", "GET", "http://qel-font.localhost/fonts/" + name, true},
      {"the custom scheme's form", "GET", "qel-font://localhost/fonts/" + name, true},
      {"a query string", "GET", "http://qel-font.localhost/fonts/" + name + "?v=2", true},
      {"a fragment", "GET", "http://qel-font.localhost/fonts/" + name + "#x", true},
      {"uppercase hex", "GET", "http://qel-font.localhost/fonts/" + upper(name.substr(0, 64)) + ".woff2", false},
      {"POST", "POST", "http://qel-font.localhost/fonts/" + name, false},
      {"HEAD", "HEAD", "http://qel-font.localhost/fonts/" + name, false},
      {"lowercase method", "get", "http://qel-font.localhost/fonts/" + name, false},
      {"another prefix", "GET", "http://qel-font.localhost/files/" + name, false},
      {"a deeper prefix", "GET", "http://qel-font.localhost/x/fonts/" + name, false},
      {"no prefix", "GET", "http://qel-font.localhost/" + name, false},
      {"an unknown name", "GET", "http://qel-font.localhost/fonts/" + std::string(64, '0') + ".woff2", false},
      {"the folder", "GET", "http://qel-font.localhost/fonts/", false},
      {"an empty path", "GET", "http://qel-font.localhost", false},
      {"not a URL", "GET", "http://[", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto response = serve_embedded_font(c.method, c.url);
    // The same three headers are expected on a 404 too.
    ASSERT_EQ(response.headers.size(), 3U);
    EXPECT_EQ(response.headers[0], (Header{"Content-Type", "font/woff2"}));
    EXPECT_EQ(response.headers[1], (Header{"Access-Control-Allow-Origin", "*"}));
    EXPECT_EQ(response.headers[2], (Header{"Cache-Control", "public, max-age=31536000, immutable"}));
    if (c.found) {
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body.data(), font.bytes.data()) << "served from the table itself, not a copy";
      EXPECT_EQ(response.body.size(), font.bytes.size());
    } else {
      EXPECT_EQ(response.status, 404);
      EXPECT_TRUE(response.body.empty());
    }
  }
}

}  // namespace
}  // namespace qv::shell
