/*
 * Turns a state snapshot into what the tray shows, and a click into the place of the menu window.
 * The snapshot is read once into a TrayState, from which both the page's JSON and the icon's own
 * menu are made, so the two agree on busy, enabled and language. Placement is separate arithmetic
 * in physical pixels, rounded to integers at its end.
 */
#include "shell/tray.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "shell/desktop_messages.hpp"
#include "shell/interface_texts.hpp"

namespace qv::shell {
namespace json = boost::json;

namespace {

// Null stands for a missing member and for a snapshot that is not an object, so callers need one
// test before checking the type.
const json::value* member(const json::value& snapshot, const char* key) {
  return snapshot.is_object() ? snapshot.get_object().if_contains(key) : nullptr;
}

// The bounds are tested before the cast because converting an out-of-range double to an integer is
// undefined behaviour.
std::int32_t to_signed(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // half away from zero
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

std::uint32_t to_unsigned(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  const double rounded = std::round(value);
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace

TrayState build_tray_state(const json::value& snapshot, bool busy) {
  TrayState state;
  const json::value* transition = member(snapshot, "traceTransition");
  // Only a string counts as a transition under way; null or a missing member does not.
  state.busy = busy || (transition != nullptr && transition->is_string());
  const json::value* enabled = member(snapshot, "tracingEnabled");
  state.enabled = enabled != nullptr && enabled->is_bool() && enabled->get_bool();
  if (const json::value* language = member(snapshot, "language"); language != nullptr && language->is_string()) {
    state.language = std::string(language->get_string());
  }
  if (const json::value* theme = member(snapshot, "theme"); theme != nullptr && theme->is_string()) {
    state.theme = std::string(theme->get_string());
  }
  return state;
}

json::object tray_state_json(const TrayState& state) {
  return json::object{{"busy", state.busy}, {"enabled", state.enabled}, {"language", state.language},
                      {"theme", state.theme}};
}

desktop::TrayMenu tray_icon_menu(const TrayState& state) {
  desktop::TrayMenu menu;
  menu.show_label = interface_text(state.language, msg::kTrayShowMain);
  menu.trace_label = interface_text(state.language, state.enabled ? msg::kTrayStopTrace : msg::kTrayStartTrace);
  menu.trace_sensitive = !state.busy;
  menu.exit_label = interface_text(state.language, msg::kTrayExit);
  return menu;
}

TrayPlacement tray_menu_placement(double click_x, double click_y, const WorkArea& area, double scale) {
  // A scale that is zero, negative, subnormal, infinite or not a number falls back to 1.
  const double s = std::isnormal(scale) && scale > 0 ? scale : 1.0;
  const double margin = 4 * s;
  const double width = std::min(212 * s, std::max(area.width - 2 * margin, 1.0));
  const double height = std::min(100 * s, std::max(area.height - 2 * margin, 1.0));
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // requires; in a tiny area the left and top margins win. Example at scale 1 in a 1920 x 1040
  // area at the origin: a click at (1900, 1060) gives x = min(1900, 1704) = 1704 and y = min(956,
  // 936) = 936.
  const double x = std::clamp(click_x, area.left + margin, std::max(area.left + area.width - width - margin, area.left + margin));
  const double y = std::clamp(click_y - height - margin, area.top + margin,
                              std::max(area.top + area.height - height - margin, area.top + margin));
  return TrayPlacement{to_signed(x), to_signed(y), to_unsigned(width), to_unsigned(height)};
}

}  // namespace qv::shell
