// The tray menu's state and placement: what the page is told from a snapshot with
// members missing or of another type, and where the menu lands at each scale and
// near each edge of the work area, in physical pixels.

#include "shell/tray.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace qv::shell {
namespace {

namespace json = boost::json;

// A member of the wrong type counts as missing: "yes" does not enable and 7 is no language. Busy
// comes from either source, a transition that is not null or the caller's own flag, so the fourth
// row is busy although its transition is null. A snapshot that is no object gives all the
// defaults.
TEST(TrayState, TheSnapshotsFourMembersWithTheirDefaults) {
  struct Case {
    const char* snapshot;
    bool busy_asked;
    const char* expected;
  } cases[] = {
      {R"({})", false, R"({"busy":false,"enabled":false,"language":"zh-CN","theme":"day"})"},
      {R"({"tracingEnabled":true,"language":"ja","theme":"night"})", false,
       R"({"busy":false,"enabled":true,"language":"ja","theme":"night"})"},
      {R"({"tracingEnabled":"yes","language":7,"theme":null,"traceTransition":"starting"})", false,
       R"({"busy":true,"enabled":false,"language":"zh-CN","theme":"day"})"},
      {R"({"tracingEnabled":false,"traceTransition":null})", true,
       R"({"busy":true,"enabled":false,"language":"zh-CN","theme":"day"})"},
      {R"([1,2])", false, R"({"busy":false,"enabled":false,"language":"zh-CN","theme":"day"})"},
  };
  for (const auto& c : cases) {
    auto snapshot = core::parse_json(c.snapshot);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(core::write_json(json::value(tray_state_json(build_tray_state(*snapshot, c.busy_asked)))), c.expected)
        << c.snapshot;
  }
}

// The second flag picks between the start and stop labels; the first, busy, turns the Trace item
// off without changing its words.
TEST(TrayIconMenu, TheLabelsFollowTheStatesLanguageThroughTheTextTables) {
  struct Case {
    TrayState state;
    desktop::TrayMenu expected;
  } cases[] = {
      {{false, false, "zh-CN", "day"}, {"显示主窗口", "开启 Trace", true, "退出"}},
      {{false, true, "zh-CN", "day"}, {"显示主窗口", "关闭 Trace", true, "退出"}},
      {{false, false, "en", "day"}, {"Show main window", "Start Trace", true, "Quit"}},
      {{true, true, "en", "night"}, {"Show main window", "Stop Trace", false, "Quit"}},
      {{false, false, "ja", "day"}, {"メインウィンドウを表示", "Trace を開始", true, "終了"}},
      {{true, true, "ja", "day"}, {"メインウィンドウを表示", "Trace の停止", false, "終了"}},
      // A language without a table of its own reads the English one.
      {{false, false, "xx", "day"}, {"Show main window", "Start Trace", true, "Quit"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_icon_menu(c.state), c.expected) << c.state.language << " enabled " << c.state.enabled;
  }
  // Every language of the interface has its own words for the three items.
  for (const char* language : {"zh-TW", "ko", "fr", "de", "es", "pt-BR"}) {
    // A language without a table falls back to English, as the last row above shows, so words that
    // differ from the English prove a table exists.
    const desktop::TrayMenu menu = tray_icon_menu(TrayState{false, false, language, "day"});
    EXPECT_NE(menu.show_label, "Show main window") << language;
    EXPECT_NE(menu.show_label, "显示主窗口") << language;
    EXPECT_NE(menu.exit_label, "Quit") << language;
  }
}

// At scale 1 the menu is 212 x 100 with a gap of 4, and all three grow with the scale. A click at
// y 900 gives 900 - 100 - 4 = 796, and at scale 1.5 it gives 900 - 150 - 6 = 744. Near the right
// edge x is held at 1920 - 212 - 4 = 1704; below a top taskbar 60 - 104 is too high, so y becomes
// 40 + 4 = 44.
TEST(TrayPlacement, NextToTheClickAndInsideTheWorkArea) {
  const WorkArea screen{0, 0, 1920, 1040};
  struct Case {
    const char* what;
    double x, y;
    WorkArea area;
    double scale;
    TrayPlacement expected;
  } cases[] = {
      {"scale 1.5: 318 x 150, 6 px above the click", 1000, 900, screen, 1.5, {1000, 744, 318, 150}},
      {"scale 1", 1000, 900, screen, 1.0, {1000, 796, 212, 100}},
      {"near the right edge", 1900, 900, screen, 1.0, {1704, 796, 212, 100}},
      {"near the bottom of a work area below a top taskbar", 500, 60, WorkArea{0, 40, 1920, 1000}, 1.0,
       {500, 44, 212, 100}},
      {"a narrow work area", 10, 500, WorkArea{0, 0, 100, 1000}, 1.0, {4, 396, 92, 100}},
      {"narrower than its margins", 0, 500, WorkArea{0, 0, 6, 1000}, 1.0, {4, 396, 1, 100}},
      {"a second monitor to the left", -500, 900, WorkArea{-1920, 0, 1920, 1040}, 2.0, {-500, 692, 424, 200}},
      {"no usable scale", 1000, 900, screen, std::nan(""), {1000, 796, 212, 100}},
      {"a click without a position", std::nan(""), std::nan(""), screen, 1.0, {0, 0, 212, 100}},
  };
  // A width of 100 leaves 100 - 8 = 92 for the menu, while a width of 6 would leave less than
  // nothing and is raised to 1. A scale that is not a number counts as 1; a click that is not a
  // number puts the menu at the origin, without the margin.
  for (const auto& c : cases) {
    EXPECT_EQ(tray_menu_placement(c.x, c.y, c.area, c.scale), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace qv::shell
