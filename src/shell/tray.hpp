#pragma once

// The tray menu's view of the application and where its window goes: the four
// members the menu page is told, and the placement next to the click inside the
// work area of the monitor under the pointer.

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "desktop/host.hpp"

namespace qv::shell {

struct TrayState {
  bool busy = false;
  bool enabled = false;
  std::string language = "zh-CN";
  std::string theme = "day";
  friend bool operator==(const TrayState&, const TrayState&) = default;
};

// From a state snapshot: `busy` forces the busy mark, otherwise a trace
// transition in progress sets it.
TrayState build_tray_state(const boost::json::value& snapshot, bool busy);
// {busy, enabled, language, theme}.
boost::json::object tray_state_json(const TrayState& state);

// The tray icon's own menu for a state: show the main window, start or stop
// Trace (not while a start or stop is under way), exit; in the state's language.
desktop::TrayMenu tray_icon_menu(const TrayState& state);

// A monitor's work area in physical pixels, the taskbar outside it.
struct WorkArea {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
};

struct TrayPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const TrayPlacement&, const TrayPlacement&) = default;
};

// The menu's 212 x 100 logical pixels at the monitor's scale, its left edge at
// the click and its bottom edge a margin above it, kept a margin of 4 logical
// pixels inside the work area (and narrower than that area when it must be).
TrayPlacement tray_menu_placement(double click_x, double click_y, const WorkArea& area, double scale);

}  // namespace qv::shell
