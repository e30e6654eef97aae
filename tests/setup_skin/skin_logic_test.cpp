// The skin's window-free rules: scaling, page kinds, the field table, captions,
// the close button, the draggable band, the keys, the picker's start folder over
// an invented file system, and its output checks.

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "setup_skin/skin_logic.hpp"

namespace qv::setup_skin {
namespace {

// At 144 DPI a length grows by half: 187 becomes 280.5 and rounds to 281. A zero denominator gives
// -1, and so does a result that an int cannot hold, such as 4,000,000,000 in the last row.
TEST(SetupSkinLayout, MulDivRoundsToNearestWithHalvesAwayFromZero) {
  struct Case {
    int value, numerator, denominator, expected;
  } cases[] = {
      {620, 144, 96, 930}, {240, 144, 96, 360}, {530, 144, 96, 795}, {187, 144, 96, 281}, {58, 144, 96, 87},
      {29, 144, 96, 44},   // 43.5 goes up
      {-29, 144, 96, -44}, // and away from zero below it
      {1, 120, 96, 1},     // 1.25
      {3, 1, 2, 2},        // 1.5
      {-3, 1, 2, -2},
      {5, 1, 3, 2},        // 1.67
      {7, 3, 0, -1},
      {2000000000, 2, 1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mul_div(c.value, c.numerator, c.denominator), c.expected)
        << c.value << " * " << c.numerator << " / " << c.denominator;
  }
}

// Position and size are scaled separately, each with its own rounding. The button's top 187
// becomes 281 and its height 29 becomes 44, so its bottom lands on 325, although the unscaled
// bottom 216 would scale to 324. At 96 DPI nothing changes.
TEST(SetupSkinLayout, CardAndButtonsAt144Dpi) {
  EXPECT_EQ(scaled(kCard, 144), (Rect{0, 0, 930, 360}));
  EXPECT_EQ(scaled(kNextButton, 144), (Rect{795, 281, 87, 44}));
  EXPECT_EQ(scaled(kCard, 96), kCard);
  EXPECT_EQ(scaled(kCard, 120), (Rect{0, 0, 775, 300}));
}

// Kinds 1 and 4 both count as finished, and only kind 2 disables the close button. Kinds outside
// the table, here -1 and 9, get the same answers as kind 3: Next visible, Cancel kept, closing
// allowed.
TEST(SetupSkinLayout, PageKinds) {
  struct Case {
    int kind;
    bool folder, next_visible, hide_cancel, finished, installing, close_enabled;
  } cases[] = {
      {0, true, true, false, false, false, true},   {1, false, true, true, true, false, true},
      {2, false, false, false, false, true, false}, {3, false, true, false, false, false, true},
      {4, false, true, true, true, false, true},    {-1, false, true, false, false, false, true},
      {9, false, true, false, false, false, true},
  };
  for (const Case& c : cases) {
    const PageState state = page_state(c.kind);
    EXPECT_EQ(state.folder, c.folder) << c.kind;
    EXPECT_EQ(state.next_visible, c.next_visible) << c.kind;
    EXPECT_EQ(state.hide_cancel, c.hide_cancel) << c.kind;
    EXPECT_EQ(state.finished, c.finished) << c.kind;
    EXPECT_EQ(state.installing, c.installing) << c.kind;
    EXPECT_EQ(state.close_enabled, c.close_enabled) << c.kind;
  }
  // Installing, then the final page: Next comes back, Cancel goes, the close
  // button is enabled again and finishes.
  const PageState installing = page_state(2);
  const PageState final_page = page_state(4);
  EXPECT_FALSE(installing.next_visible);
  EXPECT_TRUE(final_page.next_visible);
  EXPECT_TRUE(final_page.hide_cancel);
  EXPECT_TRUE(final_page.close_enabled);
  // The command depends on the finished flag alone: a finished page sends Next's id, while page 3
  // still cancels.
  EXPECT_EQ(close_button_command(final_page.finished), kNextId);
  EXPECT_EQ(close_button_command(page_state(3).finished), kCancelId);
}

// Rectangles are x, y, width and height at 96 DPI. Fields that start at 225 are 363 wide and end
// at 588. Kinds 2 and 4 start at the same point, as do 3 and 7, so showing both of a pair together
// would make them overlap.
TEST(SetupSkinLayout, FieldTable) {
  struct Case {
    int kind;
    Rect rect;
    FieldStyle style;
  } cases[] = {
      {0, {247, 108, 303, 22}, FieldStyle::path_edit},   {1, {558, 104, 36, 28}, FieldStyle::browse_button},
      {2, {225, 78, 363, 18}, FieldStyle::label},        {3, {225, 140, 363, 34}, FieldStyle::error_label},
      {4, {225, 78, 363, 22}, FieldStyle::heading},      {5, {225, 111, 363, 28}, FieldStyle::check_box},
      {6, {225, 106, 363, 44}, FieldStyle::label},       {7, {225, 140, 363, 18}, FieldStyle::label},
      {8, {225, 158, 363, 20}, FieldStyle::positioned},
  };
  for (const Case& c : cases) {
    auto spec = field_spec(c.kind);
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(spec) << c.kind;
    EXPECT_EQ(spec->rect, c.rect) << c.kind;
    EXPECT_EQ(spec->style, c.style) << c.kind;
  }
  // Any other kind is left as it is (`Field` answers the kind itself).
  for (int kind : {-1, 9, 60001}) EXPECT_FALSE(field_spec(kind)) << kind;
}

// Everything from "(&" onwards goes, including the " >" after the Next caption's suffix. Captions
// are also limited to 63 units, so 70 letters with a suffix come out as 63 letters.
TEST(SetupSkinInput, CaptionsDropTheAcceleratorSuffix) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"安装(&I)", u"安装"},
      {u"下一步(&N) >", u"下一步"},
      {u"Install", u"Install"},
      {u"&Browse", u"&Browse"},  // a bare ampersand stays: it still marks the mnemonic
      {u"(&X)", u""},
      {std::u16string(70, u'a') + u"(&A)", std::u16string(63, u'a')},
  };
  for (const auto& [text, caption] : cases) EXPECT_EQ(button_caption(text), caption);
}

// The band covers 0 up to but not including 64 DIP, so its edge in pixels moves with the DPI: 63
// is the last row at 96 DPI and 95 at 144. Only a default answer of "client" is replaced. Inside
// the band the card answers caption and a page answers transparent.
TEST(SetupSkinInput, TheTopBandDragsTheCard) {
  struct Case {
    bool default_is_client, over_close;
    int y, dpi;
    bool outer;
    HitAnswer answer;
  } cases[] = {
      {true, false, 10, 96, true, HitAnswer::caption},
      {true, false, 63, 96, true, HitAnswer::caption},
      {true, false, 64, 96, true, HitAnswer::unchanged},
      {true, false, 70, 96, true, HitAnswer::unchanged},
      {true, false, 63, 96, false, HitAnswer::transparent},  // a page lets the card answer
      {true, false, 95, 144, true, HitAnswer::caption},      // 63.3 DIP
      {true, false, 96, 144, true, HitAnswer::unchanged},    // 64 DIP
      {true, false, -1, 96, true, HitAnswer::unchanged},
      {true, true, 10, 96, true, HitAnswer::client},         // the close button stays a button
      {false, false, 10, 96, true, HitAnswer::unchanged},    // a border or caption answer stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skin_hit_test(c.default_is_client, c.over_close, c.y, c.dpi, c.outer), c.answer)
        << c.y << " at " << c.dpi << (c.outer ? " outer" : " page");
  }
}

TEST(SetupSkinInput, EnterAndEscape) {
  // Each key looks at its own flag: Enter needs the first one and Escape the second. Without it
  // there is no command.
  EXPECT_EQ(path_field_command(Key::enter, true, true), kNextId);
  EXPECT_EQ(path_field_command(Key::enter, false, true), std::nullopt);
  EXPECT_EQ(path_field_command(Key::escape, true, true), kCancelId);
  EXPECT_EQ(path_field_command(Key::escape, true, false), std::nullopt);
  EXPECT_EQ(path_field_command(Key::other, true, true), std::nullopt);

  // Enter clicks the button even though the flag is false here; the flag matters to Escape alone.
  const ButtonKey enter = button_key(Key::enter, false);
  EXPECT_TRUE(enter.click && enter.swallowed && !enter.post_cancel);
  const ButtonKey escape = button_key(Key::escape, true);
  EXPECT_TRUE(escape.post_cancel && escape.swallowed && !escape.click);
  // Escape is swallowed even when no cancel may be posted, so it goes no further.
  const ButtonKey escape_disabled = button_key(Key::escape, false);
  EXPECT_TRUE(escape_disabled.swallowed && !escape_disabled.post_cancel);
  EXPECT_FALSE(button_key(Key::other, true).swallowed);

  // The bit 0x2000 is in each answer. 0x0004 is added for Enter and Escape but not for other keys,
  // and 0x0010 marks the Next button where the other two carry 0x0020.
  EXPECT_EQ(button_dialog_code(kNextId, Key::enter), 0x2000u | 0x0004u | 0x0010u);
  EXPECT_EQ(button_dialog_code(kCancelId, Key::escape), 0x2000u | 0x0004u | 0x0020u);
  EXPECT_EQ(button_dialog_code(kCloseId, Key::other), 0x2000u | 0x0020u);
}

// Drives and folders as the test invents them.
class InventedDrives final : public FolderProbe {
 public:
  std::set<std::u16string> fixed{u"C:\\", u"D:\\"};
  std::set<std::u16string> folders{u"C:\\", u"C:\\Program Files", u"D:\\", u"D:\\Apps"};
  // Records each folder question, so a test can prove that none was asked. It is mutable because
  // is_directory is const.
  mutable std::vector<std::u16string> probed;
  bool is_fixed_drive(std::u16string_view root) const override { return fixed.contains(std::u16string(root)); }
  bool is_directory(std::u16string_view path) const override {
    probed.emplace_back(path);
    return folders.contains(std::u16string(path));
  }
  std::u16string windows_folder() const override { return u"C:\\Windows"; }
};

// An existing folder is used as typed, such as C:\Program Files. For D:\Apps\Qel Vask, which does
// not exist, the parent D:\Apps is used. Input that names no fixed drive ends at the fallback, and
// so do empty and null input.
TEST(SetupSkinPicker, StartsAtTheNearestExistingFolderOfAFixedDrive) {
  struct Case {
    const char16_t* typed;
    std::u16string start;
  } cases[] = {
      {u"D:\\Missing\\Deeper", u"D:\\"},                 // two levels below the root: the root
      {u"D:\\Apps\\Qel Vask", u"D:\\Apps"},
      {u"C:\\Program Files", u"C:\\Program Files"},
      {u"D:\\Apps/Qel Vask", u"D:\\"},                   // a forward slash counts only when no backslash is left
      {u"\\\\server\\share\\Qel Vask", u"C:\\"},         // a network path: the Windows folder's root
      {u"E:\\Qel Vask", u"C:\\"},                        // not a fixed drive
      {u"Qel Vask", u"C:\\"},                            // no drive letter
      {u"", u"C:\\"},
      {nullptr, u"C:\\"},
  };
  for (const Case& c : cases) {
    InventedDrives drives;
    // The failure text narrows each UTF-16 unit to a char, which works because these paths are
    // ASCII. Null is handled apart, since its length cannot be taken.
    EXPECT_EQ(picker_start_folder(c.typed, drives), c.start) << (c.typed ? std::string(c.typed, c.typed + std::char_traits<char16_t>::length(c.typed)) : "none");
  }
  InventedDrives drives;
  // The drive prefix makes this three units longer than kPickerPathUnits. It must be refused
  // before the file system is asked, which the empty probe list confirms.
  const std::u16string too_long = u"D:\\" + std::u16string(kPickerPathUnits, u'a');
  EXPECT_EQ(picker_start_folder(too_long.c_str(), drives), u"C:\\");
  EXPECT_TRUE(drives.probed.empty());
}

TEST(SetupSkinPicker, OutputIsNeverACutPath) {
  char16_t buffer[16];
  EXPECT_FALSE(picker_output_usable(nullptr, 10));
  EXPECT_FALSE(picker_output_usable(buffer, 0));
  EXPECT_FALSE(picker_output_usable(buffer, -5));
  EXPECT_TRUE(picker_output_usable(buffer, 1));

  // The capacity includes the terminator, so 10 holds nine units at most. A longer path is not
  // shortened: the call returns -1 and leaves an empty string.
  struct Case {
    std::u16string path;
    int capacity;
    int result;
    std::u16string stored;
  } cases[] = {
      {u"D:\\Apps", 10, 1, u"D:\\Apps"},
      {u"D:\\Apps\\Q", 10, 1, u"D:\\Apps\\Q"},       // nine units and the terminator
      {u"D:\\Apps\\Qe", 10, -1, u""},                // as long as the capacity
      {u"D:\\Apps\\Qel Vask", 10, -1, u""},
      {u"", 1, 1, u""},
  };
  for (const Case& c : cases) {
    // Refilled for each case, so that text left by the previous one cannot pass for a result.
    std::fill(std::begin(buffer), std::end(buffer), u'x');
    EXPECT_EQ(store_chosen_path(c.path, buffer, c.capacity), c.result) << c.capacity;
    EXPECT_EQ(std::u16string(buffer), c.stored);
  }
  std::fill(std::begin(buffer), std::end(buffer), u'x');
  // With capacity 0 there is no room even for a terminator, so nothing is written, unlike the
  // too-long path above, which empties the buffer.
  EXPECT_EQ(store_chosen_path(u"D:\\", buffer, 0), -1);
  EXPECT_EQ(buffer[0], u'x');  // refused arguments leave the buffer alone

  // Success needs both code 0 and a true second argument; code 0 with false is a failure.
  // Cancelling has its own answer, 0, so a caller can tell it from the -1 of an error.
  EXPECT_EQ(picker_result(0, true), 1);
  EXPECT_EQ(picker_result(kCancelledByUser, false), 0);
  EXPECT_EQ(picker_result(0x80070057u, false), -1);
  EXPECT_EQ(picker_result(0, false), -1);
}

}  // namespace
}  // namespace qv::setup_skin
