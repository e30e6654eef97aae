#pragma once

// The skin's rules that need no window: the card's geometry and its scaling, what
// each page kind shows, the page-field table, the captions, the close button, the
// draggable band, the keys of the path field and the buttons, and the folder
// picker's start folder and output checks. The window layer applies them; here
// they are plain values so that they can be checked on any system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::setup_skin {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

inline constexpr int kBaseDpi = 96;

// value × numerator / denominator, rounded to the nearest integer with halves
// away from zero, computed without overflow; −1 when the denominator is 0 or the
// result does not fit (as the system's MulDiv).
int mul_div(int value, int numerator, int denominator);
// A rectangle in DIP as pixels at `dpi`.
Rect scaled(const Rect& dip, int dpi);

// Control identifiers: the setup program's own and the skin's.
inline constexpr int kNextId = 1;
inline constexpr int kCancelId = 2;
inline constexpr int kBackId = 3;
inline constexpr int kProgressId = 1004;
inline constexpr int kStatusId = 1006;
inline constexpr int kPageAreaId = 1018;
inline constexpr int kCloseId = 60001;
inline constexpr int kTitleId = 60002;
inline constexpr int kFootnoteId = 60003;

// The card, in DIP relative to its top-left corner.
inline constexpr Rect kCard{0, 0, 620, 240};
inline constexpr Rect kPageArea{0, 0, 620, 180};
inline constexpr Rect kCloseButton{572, 8, 40, 40};
inline constexpr Rect kTitleLabel{32, 88, 175, 42};
inline constexpr Rect kFootnoteLabel{32, 196, 160, 16};
inline constexpr Rect kNextButton{530, 187, 58, 29};
inline constexpr Rect kCancelButton{478, 187, 42, 29};
inline constexpr Rect kProgressBar{225, 119, 363, 4};
inline constexpr Rect kStatusText{225, 86, 363, 22};
inline constexpr int kCornerRadius = 12;

// What a page of a given kind (the fourth argument of `Skin`) shows.
struct PageState {
  bool folder = false;         // the folder glyph beside the path field
  bool next_visible = true;
  bool hide_cancel = false;    // final pages; other pages leave Cancel as the setup has it
  bool finished = false;       // the close button acts as Finish
  bool installing = false;     // progress bar and status text placed and styled
  bool close_enabled = true;
};
PageState page_state(int kind);

enum class FieldStyle { path_edit, browse_button, label, error_label, heading, check_box, positioned };
struct FieldSpec {
  Rect rect;
  FieldStyle style;
};
// The place and styling of a page field (the second argument of `Field`);
// nothing for a kind outside the table, which is left as it is.
std::optional<FieldSpec> field_spec(int kind);

// A button's caption as drawn: at most 63 characters, cut before an accelerator
// suffix "(&X)".
std::u16string_view button_caption(std::u16string_view text);

// The command the close button stands for: Finish on a final page, else Cancel.
int close_button_command(bool finished);

enum class HitAnswer { unchanged, client, caption, transparent };
// The answer to a hit test over the card: only a default answer of client area is
// changed; the close button stays clickable, and the top 64 DIP drag the card
// (the outer window answers caption, a page window lets it answer).
HitAnswer skin_hit_test(bool default_is_client, bool over_close_button, int y_in_card, int dpi, bool outer_window);

enum class Key { enter, escape, other };

// The path field: Enter stands for Next and Escape for Cancel, each only while
// that button is enabled; nothing for other keys.
std::optional<int> path_field_command(Key key, bool next_enabled, bool cancel_enabled);

// A skinned button's dialog code for a key query.
inline constexpr std::uint32_t kDialogWantMessage = 0x0004;
inline constexpr std::uint32_t kDialogDefaultPush = 0x0010;
inline constexpr std::uint32_t kDialogUndefaultPush = 0x0020;
inline constexpr std::uint32_t kDialogButton = 0x2000;
std::uint32_t button_dialog_code(int id, Key key);

// A key pressed on a skinned button: Enter clicks it, Escape cancels the wizard
// while Cancel is enabled; both are kept from the setup program.
struct ButtonKey {
  bool click = false;
  bool post_cancel = false;
  bool swallowed = false;
};
ButtonKey button_key(Key key, bool cancel_enabled);

// What the folder picker asks of the system to find its start folder.
class FolderProbe {
 public:
  virtual ~FolderProbe() = default;
  // Whether a drive root such as "C:\" is a fixed drive.
  virtual bool is_fixed_drive(std::u16string_view root) const = 0;
  virtual bool is_directory(std::u16string_view path) const = 0;
  // The Windows folder, such as "C:\Windows".
  virtual std::u16string windows_folder() const = 0;
};

inline constexpr std::size_t kPickerPathUnits = 32768;

// The nearest existing folder of the typed path on a fixed drive (at most its
// root); any other path starts at the root of the Windows folder.
std::u16string picker_start_folder(const char16_t* typed, const FolderProbe& probe);

// Whether the picker may run at all: an output buffer with room for something.
bool picker_output_usable(const void* output, int capacity);
// Writes the chosen path with its terminator when it fits entirely: 1; otherwise
// −1 and the buffer holds an empty string. A chosen path is never cut.
int store_chosen_path(std::u16string_view path, char16_t* output, int capacity);

// The picker's answer from the dialog's outcome: 1 chosen, 0 cancelled by the
// user, −1 for any other failure.
inline constexpr std::uint32_t kCancelledByUser = 0x800704C7u;
int picker_result(std::uint32_t outcome, bool stored);

}  // namespace qv::setup_skin
