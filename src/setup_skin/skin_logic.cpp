/*
 * Settles, from plain numbers, keys and strings, how the skin is laid out and which command or
 * answer each event gets. Scaled rectangles and the draggable band share one rounding routine, so
 * both follow the same DPI arithmetic. For the folder picker, one function finds where to start,
 * another stores the chosen path, and a last one merges the dialog's outcome with whether that
 * storing succeeded. No state is kept between calls.
 */
#include "setup_skin/skin_logic.hpp"

#include <cstdlib>
#include <limits>

namespace qv::setup_skin {

int mul_div(int value, int numerator, int denominator) {
  if (denominator == 0) return -1;
  const long long product = static_cast<long long>(value) * numerator;
  long long quotient = product / denominator;
  const long long remainder = product % denominator;
  // Halves go away from zero: compare twice the remainder with the divisor.
  if (2 * std::llabs(remainder) >= std::llabs(static_cast<long long>(denominator))) {
    // The sign comes from the operands because the quotient may be 0: -1 × 48 / 96 gives quotient
    // 0, remainder -48, and must become -1.
    quotient += ((product < 0) != (denominator < 0)) ? -1 : 1;
  }
  if (quotient > std::numeric_limits<int>::max() || quotient < std::numeric_limits<int>::min()) return -1;
  return static_cast<int>(quotient);
}

Rect scaled(const Rect& dip, int dpi) {
  // Each member is rounded on its own, so a right edge can differ by a pixel from the scaled sum:
  // x 1 and width 1 at 144 dpi give 2 + 2 = 4, while 2 DIP scale to 3.
  return {mul_div(dip.x, dpi, kBaseDpi), mul_div(dip.y, dpi, kBaseDpi), mul_div(dip.width, dpi, kBaseDpi),
          mul_div(dip.height, dpi, kBaseDpi)};
}

PageState page_state(int kind) {
  PageState state;
  state.folder = kind == 0;
  state.next_visible = kind != 2;
  state.hide_cancel = kind == 1 || kind == 4;
  state.finished = kind == 1 || kind == 4;
  state.installing = kind == 2;
  state.close_enabled = kind != 2;
  return state;
}

std::optional<FieldSpec> field_spec(int kind) {
  switch (kind) {
    case 0: return FieldSpec{{247, 108, 303, 22}, FieldStyle::path_edit};
    case 1: return FieldSpec{{558, 104, 36, 28}, FieldStyle::browse_button};
    case 2: return FieldSpec{{225, 78, 363, 18}, FieldStyle::label};
    case 3: return FieldSpec{{225, 140, 363, 34}, FieldStyle::error_label};
    case 4: return FieldSpec{{225, 78, 363, 22}, FieldStyle::heading};
    case 5: return FieldSpec{{225, 111, 363, 28}, FieldStyle::check_box};
    case 6: return FieldSpec{{225, 106, 363, 44}, FieldStyle::label};
    case 7: return FieldSpec{{225, 140, 363, 18}, FieldStyle::label};
    case 8: return FieldSpec{{225, 158, 363, 20}, FieldStyle::positioned};
    default: return std::nullopt;
  }
}

std::u16string_view button_caption(std::u16string_view text) {
  text = text.substr(0, 63);
  // Without a suffix, find gives npos and the whole text stays. The result points into the
  // caller's text, which must outlive it.
  return text.substr(0, text.find(u"(&"));
}

int close_button_command(bool finished) { return finished ? kNextId : kCancelId; }

HitAnswer skin_hit_test(bool default_is_client, bool over_close_button, int y_in_card, int dpi, bool outer_window) {
  if (!default_is_client) return HitAnswer::unchanged;
  // Tested before the band, because the button's rectangle lies partly within it and would
  // otherwise drag the card.
  if (over_close_button) return HitAnswer::client;
  if (y_in_card >= 0 && y_in_card < mul_div(64, dpi, kBaseDpi)) {
    return outer_window ? HitAnswer::caption : HitAnswer::transparent;
  }
  return HitAnswer::unchanged;
}

std::optional<int> path_field_command(Key key, bool next_enabled, bool cancel_enabled) {
  if (key == Key::enter && next_enabled) return kNextId;
  if (key == Key::escape && cancel_enabled) return kCancelId;
  return std::nullopt;
}

std::uint32_t button_dialog_code(int id, Key key) {
  std::uint32_t code = kDialogButton;
  // Claims Enter and Escape for the button itself, so that button_key can decide on them before
  // the dialog's own handling.
  if (key != Key::other) code |= kDialogWantMessage;
  code |= id == kNextId ? kDialogDefaultPush : kDialogUndefaultPush;
  return code;
}

ButtonKey button_key(Key key, bool cancel_enabled) {
  if (key == Key::enter) return {true, false, true};
  // Escape is swallowed even while Cancel is disabled; it then does nothing.
  if (key == Key::escape) return {false, cancel_enabled, true};
  return {};
}

namespace {

bool is_ascii_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

std::u16string windows_root(const FolderProbe& probe) { return probe.windows_folder().substr(0, 3); }

}  // namespace

std::u16string picker_start_folder(const char16_t* typed, const FolderProbe& probe) {
  std::u16string buffer;
  if (typed != nullptr) {
    std::u16string_view text(typed);
    // A path that leaves no room for a terminator is dropped, not cut; the empty buffer then leads
    // to the Windows root.
    if (text.size() < kPickerPathUnits) buffer = text;
  }
  const bool on_drive = buffer.size() >= 2 && is_ascii_letter(buffer[0]) && buffer[1] == u':';
  if (!on_drive || !probe.is_fixed_drive(buffer.substr(0, 2) + u"\\")) return windows_root(probe);
  // Each pass drops the last component, so the loop ends. With neither folder existing,
  // "D:\Games\Foo" becomes "D:\Games", then "D:\".
  for (;;) {
    if (buffer.empty()) return windows_root(probe);
    if (probe.is_directory(buffer)) return buffer;
    std::size_t cut = buffer.rfind(u'\\');
    if (cut == std::u16string::npos) cut = buffer.rfind(u'/');
    if (cut == std::u16string::npos) return windows_root(probe);
    // Keeps the backslash, since "D:" alone means the drive's current folder, not its root.
    if (cut == 2 && buffer[cut] == u'\\') return buffer.substr(0, 3);
    buffer.resize(cut);
  }
}

bool picker_output_usable(const void* output, int capacity) { return output != nullptr && capacity > 0; }

int store_chosen_path(std::u16string_view path, char16_t* output, int capacity) {
  if (!picker_output_usable(output, capacity)) return -1;
  // Equality fails too, as the terminator needs a unit: capacity 4 holds three characters.
  if (path.size() >= static_cast<std::size_t>(capacity)) {
    output[0] = u'\0';
    return -1;
  }
  path.copy(output, path.size());
  output[path.size()] = u'\0';
  return 1;
}

int picker_result(std::uint32_t outcome, bool stored) {
  if (outcome == kCancelledByUser) return 0;
  if (outcome == 0 && stored) return 1;
  return -1;
}

}  // namespace qv::setup_skin
