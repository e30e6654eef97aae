/*
 * Checks the embedded asset table against its own bytes and against the request paths it must
 * accept or refuse. Script hashes are recomputed from each page's body and compared with the
 * stored ones, so editing an inline script without renewing its hash fails here. Look-ups go
 * through find_asset, whose answer has two layers: an error, or an optional that is empty when the
 * path is unknown.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/base64.hpp"
#include "core/sha256.hpp"

namespace qv::shell {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed look-up
// therefore yields an empty Asset and the caller carries on.
Asset must_find(std::string_view path) {
  auto found = find_asset(path);
  EXPECT_TRUE(found.has_value()) << (found ? "" : found.error());
  EXPECT_TRUE(found && found->has_value()) << path;
  return found && *found ? **found : Asset{};
}

// Each page's CSP hashes are those of the inline scripts the served page holds,
// so a page the shell serves never has its own scripts refused.
TEST(AssetTable, PagesCarryTheHashesOfTheirInlineScripts) {
  for (auto page : {kMainPage, kTrayPage, kRecoveryPage}) {
    SCOPED_TRACE(std::string(page));
    Asset asset = must_find(page);
    ASSERT_FALSE(asset.body.empty());
    EXPECT_EQ(asset.mime, "text/html; charset=utf-8");
    std::vector<std::string> expected;
    // Matches only a script tag without attributes whose text holds no "<". A script outside that
    // form is not collected, and the count below would then differ from one.
    const std::regex inline_script("<script>([^<]*)</script>");
    const std::string html(asset.body);
    for (auto it = std::sregex_iterator(html.begin(), html.end(), inline_script); it != std::sregex_iterator(); ++it) {
      std::string hex = core::sha256_hex((*it)[1].str());
      std::string raw;
      // A CSP hash is the base64 of the digest's raw bytes, so the 64 hex digits are first turned
      // back into 32 bytes, two digits at a time.
      for (std::size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      expected.push_back("sha256-" + core::encode_base64(raw));
    }
    ASSERT_EQ(expected.size(), 1U) << "the first-frame theme script";
    EXPECT_EQ(std::vector<std::string>(asset.inline_script_hashes.begin(), asset.inline_script_hashes.end()),
              expected);
  }
  Asset licences = must_find(kLicensesPage);
  EXPECT_TRUE(licences.inline_script_hashes.empty());
  // The table keeps the placeholder; the nonce replaces it when the page is served.
  EXPECT_NE(licences.body.find(kStyleNoncePlaceholder), std::string::npos);
}

TEST(AssetTable, LooksUpRequestPaths) {
  struct Case {
    std::string_view path;
    std::string_view mime;  // empty: not found
  };
  // A query or fragment is cut off and one leading slash is optional. Case matters, and a second
  // slash is not dropped.
  const Case cases[] = {
      {"/app.js?v=trace-layout-20260923-8", "text/javascript; charset=utf-8"},
      {"app.css#top", "text/css; charset=utf-8"},
      {"/icon-runtime.png", "image/png"},
      {"/vorna-bridge.js", "text/javascript; charset=utf-8"},
      {"/INDEX.html", ""},
      {"//index.html", ""},
      {"/fonts", ""},
      {"/asset-manifest.tsv", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    auto found = find_asset(c.path);
    ASSERT_TRUE(found.has_value()) << found.error();
    if (c.mime.empty()) {
      EXPECT_FALSE(found->has_value());
    } else {
      ASSERT_TRUE(found->has_value());
      EXPECT_EQ((*found)->mime, c.mime);
      EXPECT_FALSE((*found)->body.empty());
    }
  }
  // Decoded once: a second look-up hands out the same bytes.
  EXPECT_EQ(must_find("app.js").body.data(), must_find("/app.js").body.data());
  EXPECT_TRUE(must_find("icon-runtime.png").body.starts_with("\x89PNG\r\n\x1a\n"));
}

}  // namespace
}  // namespace qv::shell
