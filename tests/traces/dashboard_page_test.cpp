// The dashboard document built into the program and the self-check script that
// the verification switches put into it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/embedded_text.hpp"
#include "resources/dashboard_page.hpp"
#include "traces/dashboard_api.hpp"

namespace qv::traces::test {
namespace {

// Counts matches that do not overlap: after a hit the search goes on behind it, so "aa" is found
// once in "aaa". The part must not be empty, or the search would not advance.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The page is copied once, on the first call, and the reference stays valid for the whole run. If
// the text cannot be loaded, the test is marked failed and goes on with an empty page.
const std::string& built_page() {
  const auto& text = core::embedded_text(resources::dashboard_page);
  EXPECT_TRUE(text.has_value()) << text.error();
  static const std::string page = text.value_or("");
  return page;
}

TEST(DashboardPage, BuiltDocumentIsSelfContainedWithOneMarkerAndOneBodyEnd) {
  const std::string& page = built_page();
  EXPECT_EQ(count_of(page, kThemeMarker), 1u);
  // Together with the count above, this proves that the one marker stands directly before the end
  // of the head.
  EXPECT_EQ(count_of(page, std::string(kThemeMarker) + "</head>"), 1u);
  EXPECT_EQ(count_of(page, "</body>"), 1u);
  EXPECT_NE(page.find("__qelTraceDispose"), std::string::npos);
  EXPECT_EQ(page.find(" src="), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
}

TEST(DashboardPage, SwitchesChooseTheSelfCheck) {
  struct Case {
    std::vector<std::string> args;
    const char* check;  // nullptr: no self-check script
  };
  // Without --smoke the other switches have no effect. Where several checks are asked for, one is
  // chosen: the fifth row expects window-lifecycle although --smoke-theme is present too.
  const Case cases[] = {
      {{"qel-vask"}, nullptr},
      {{"qel-vask", "--smoke-theme"}, nullptr},
      {{"qel-vask", "--smoke"}, "general"},
      {{"qel-vask", "--smoke", "--smoke-theme"}, "theme"},
      {{"qel-vask", "--smoke", "--smoke-theme", "--smoke-window-lifecycle"}, "window-lifecycle"},
      {{"qel-vask", "--smoke", "--smoke-window-lifecycle", "--smoke-performance"}, "performance"},
  };
  for (const Case& c : cases) {
    auto page = render_dashboard_page(built_page(), "night", c.args);
    ASSERT_TRUE(page.has_value()) << page.error();
    // The theme script has to sit where the marker stood, directly before the end of the head.
    EXPECT_NE(page->find(R"(<script>window.__QEL_NATIVE_VIEWER_THEME__="night";</script></head>)"), std::string::npos);
    EXPECT_EQ(count_of(*page, "</body>"), 1u);
    if (c.check == nullptr) {
      EXPECT_EQ(page->find("__native-viewer-smoke"), std::string::npos) << c.args.size();
      continue;
    }
    // The call must be the last thing before the body ends, and the count below rules out a second
    // check in the same page.
    const std::string call = std::string("qelSelfCheck.run(\"") + c.check + "\");</script></body>";
    EXPECT_NE(page->find(call), std::string::npos) << c.check;
    EXPECT_EQ(count_of(*page, "qelSelfCheck.run("), 1u) << c.check;
  }
}

}  // namespace
}  // namespace qv::traces::test
