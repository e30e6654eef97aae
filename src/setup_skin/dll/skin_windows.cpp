// The Windows side of the setup skin: the four exports the setup script calls,
// the window subclasses that paint the card and route its keys and clicks, the
// background bitmap drawn through GDI+, and the folder picker on its own thread.
// The rules they apply live in skin_logic and background, tested natively.

#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <shobjidl.h>
#include <uxtheme.h>

#include <algorithm>
#include <cwchar>
#include <gdiplus.h>

#include "setup_skin/background.hpp"
#include "setup_skin/skin_logic.hpp"

namespace qv::setup_skin {
namespace {

// The setup program's outer wizard window, its current page and the skin's
// drawing objects: set up by the first `Skin` call, kept for the process's life.
// Every call comes from the setup program's interface thread.
struct SkinState {
  // Null until the first Skin call; Skin tests this to decide whether set_up_card still has to
  // run.
  HWND outer = nullptr;
  // Replaced by each Skin call. The subclass procedures compare their window with it to tell the
  // current page from the others.
  HWND page = nullptr;
  // Has to be set before fonts, rectangles or the background are made, since they are all scaled
  // by it.
  int dpi = kBaseDpi;
  // Also handed to the system as the answer to the WM_CTLCOLOR messages, so it has to outlive
  // those controls.
  HBRUSH white = nullptr;
  HFONT body = nullptr;
  HFONT title = nullptr;
  HFONT heading = nullptr;
  HFONT path = nullptr;
  HFONT footnote = nullptr;
  // Stays null when GDI+ does not start; paint_background_under then leaves out the copy.
  HBITMAP background = nullptr;
  HWND close = nullptr;
  HWND footnote_label = nullptr;
};
SkinState g_skin;

// Windows identifies a subclass by its procedure and id together. Installing the same pair again
// only updates its data, so Skin and Field can treat one control repeatedly without stacking
// handlers.
constexpr UINT_PTR kDialogSubclass = 1;
constexpr UINT_PTR kButtonSubclass = 2;
constexpr UINT_PTR kEditSubclass = 3;
constexpr UINT_PTR kLabelSubclass = 4;
constexpr UINT_PTR kCheckSubclass = 5;
constexpr UINT_PTR kHiddenSubclass = 6;

constexpr COLORREF kInk = RGB(0x17, 0x18, 0x1A);
constexpr COLORREF kInkHover = RGB(0x39, 0x3A, 0x3C);
constexpr COLORREF kInkDisabled = RGB(0xA1, 0xA2, 0xA4);
constexpr COLORREF kSecondaryHover = RGB(0xF1, 0xF1, 0xEF);
constexpr COLORREF kSecondaryText = RGB(0x73, 0x75, 0x79);
constexpr COLORREF kSecondaryDisabled = RGB(0xB4, 0xB5, 0xB7);
constexpr COLORREF kFocusRing = RGB(0x80, 0x82, 0x85);
constexpr COLORREF kBoxBorder = RGB(0x82, 0x84, 0x87);
constexpr COLORREF kPlainLabel = RGB(0x8B, 0x8D, 0x90);
constexpr COLORREF kErrorText = RGB(0xA6, 0x34, 0x29);
constexpr COLORREF kFootnoteText = RGB(0xA4, 0xA6, 0xA8);
constexpr COLORREF kHostText = RGB(0x5A, 0x5C, 0x5F);
constexpr COLORREF kFolderGlyph = RGB(0x99, 0x9B, 0x9D);
constexpr COLORREF kProgressTrack = RGB(0xF0, 0xF0, 0xEE);
constexpr COLORREF kWhite = RGB(0xFF, 0xFF, 0xFF);

int px(int dip) { return mul_div(dip, g_skin.dpi, kBaseDpi); }

void place(HWND window, const Rect& dip) {
  const Rect rect = scaled(dip, g_skin.dpi);
  SetWindowPos(window, nullptr, rect.x, rect.y, rect.width, rect.height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Flags are window properties, so they travel with the window and need no table here. Only
// presence counts: GetPropW answers null for a missing property, and the stored 1 merely has to be
// non-null.
bool has_flag(HWND window, const wchar_t* name) { return GetPropW(window, name) != nullptr; }
void set_flag(HWND window, const wchar_t* name, bool on) {
  if (on) SetPropW(window, name, reinterpret_cast<HANDLE>(1));
  else RemovePropW(window, name);
}

// A negative height asks for the character height rather than the cell height, which includes
// internal leading. The size goes through px, so the dpi must already be recorded.
HFONT make_font(const wchar_t* face, int size, int weight, DWORD pitch) {
  return CreateFontW(-px(size), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, pitch | FF_DONTCARE, face);
}

void set_font(HWND window, HFONT font) { SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE); }

Key key_of(WPARAM key) {
  if (key == VK_RETURN) return Key::enter;
  if (key == VK_ESCAPE) return Key::escape;
  return Key::other;
}

// Looks the button up afresh for each question. A missing button counts as disabled; visibility is
// not considered.
bool button_enabled(int id) {
  HWND button = GetDlgItem(g_skin.outer, id);
  return button != nullptr && IsWindowEnabled(button);
}

// The background picture, drawn once at the recorded scale.
void render_background() {
  ULONG_PTR token = 0;
  Gdiplus::GdiplusStartupInput input;
  // GDI+ stays running after this function returns, because draw_close_cross uses it at later
  // paints.
  if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return;
  const int width = px(kCardWidth);
  const int height = px(kCardHeight);
  auto* bitmap = new Gdiplus::Bitmap(width, height, PixelFormat32bppARGB);
  {
    // The inner scope ends the Graphics before the bitmap is converted and deleted, so it does not
    // outlive the surface it draws on.
    Gdiplus::Graphics graphics(bitmap);
    graphics.Clear(Gdiplus::Color(255, 255, 255, 255));
    graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    const auto scale = static_cast<Gdiplus::REAL>(g_skin.dpi) / kBaseDpi;
    // Dots stay in DIP and the transform turns them into pixels, so fractional positions and radii
    // survive instead of being rounded one by one.
    graphics.ScaleTransform(scale, scale);
    for (const Dot& dot : background_dots()) {
      Gdiplus::SolidBrush brush(Gdiplus::Color(static_cast<BYTE>(dot.alpha), 0x17, 0x18, 0x1A));
      const auto radius = static_cast<Gdiplus::REAL>(dot.radius);
      // FillEllipse takes a bounding box, hence the centre minus the radius and a side of twice
      // the radius.
      graphics.FillEllipse(&brush, static_cast<Gdiplus::REAL>(dot.x) - radius,
                           static_cast<Gdiplus::REAL>(dot.y) - radius, 2 * radius, 2 * radius);
    }
  }
  // Makes a separate GDI bitmap, which BitBlt can use and which remains valid after the GDI+
  // bitmap is deleted.
  bitmap->GetHBITMAP(Gdiplus::Color(255, 255, 255, 255), &g_skin.background);
  delete bitmap;
}

// Copies the part of the background under `window`'s client area to (0, 0) of `dc`.
void paint_background_under(HWND window, HDC dc) {
  RECT client{};
  GetClientRect(window, &client);
  POINT origin{0, 0};
  // Finds where this window's top left corner lies on the card. Using it as the source offset
  // gives each child exactly its own slice, so the picture runs on without a seam between windows.
  MapWindowPoints(window, g_skin.outer, &origin, 1);
  if (g_skin.background != nullptr) {
    HDC source = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(source, g_skin.background);
    BitBlt(dc, 0, 0, client.right, client.bottom, source, origin.x, origin.y, SRCCOPY);
    // The bitmap is taken out of the memory DC before that is deleted; a bitmap can be selected
    // into only one DC at a time, and the next paint needs it again.
    SelectObject(source, old);
    DeleteDC(source);
  }
  // Skin puts this flag on the page only, so the outer window and the labels stop here without the
  // folder glyph.
  if (!has_flag(window, L"folder")) return;
  HPEN pen = CreatePen(PS_SOLID, 1, kFolderGlyph);
  HGDIOBJ old_pen = SelectObject(dc, pen);
  HGDIOBJ old_brush = SelectObject(dc, GetStockObject(NULL_BRUSH));
  // The outline returns to its start at (227, 113) and then runs on to (239, 113), which adds the
  // line across the folder. The points are DIP relative to the page.
  const int glyph[][2] = {{227, 113}, {227, 110}, {232, 110}, {234, 112}, {239, 112},
                          {239, 121}, {227, 121}, {227, 113}, {239, 113}};
  POINT points[9];
  for (int i = 0; i < 9; ++i) points[i] = {px(glyph[i][0]), px(glyph[i][1])};
  Polyline(dc, points, 9);
  SelectObject(dc, old_brush);
  SelectObject(dc, old_pen);
  DeleteObject(pen);
}

void fill_round(HDC dc, const RECT& rect, COLORREF colour, int corner) {
  HBRUSH brush = CreateSolidBrush(colour);
  HGDIOBJ old_brush = SelectObject(dc, brush);
  HGDIOBJ old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
  // With a null pen RoundRect comes out one pixel short on the right and at the bottom, which the
  // + 1 makes up for. The corner arguments are ellipse diameters, so 10 means a corner radius of 5
  // DIP.
  RoundRect(dc, rect.left, rect.top, rect.right + 1, rect.bottom + 1, px(corner), px(corner));
  SelectObject(dc, old_pen);
  SelectObject(dc, old_brush);
  DeleteObject(brush);
}

void draw_close_cross(HDC dc, const RECT& rect, bool hover) {
  // Needs GDI+ to be running already, which render_background takes care of during set-up.
  Gdiplus::Graphics graphics(dc);
  graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
  graphics.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
  const COLORREF colour = hover ? kHostText : RGB(0x77, 0x79, 0x7C);
  Gdiplus::Pen pen(Gdiplus::Color(255, GetRValue(colour), GetGValue(colour), GetBValue(colour)),
                   static_cast<Gdiplus::REAL>(g_skin.dpi * 1.1 / kBaseDpi));
  // The sum becomes floating point before it is halved, so an odd size keeps its half pixel: edges
  // 0 and 25 give a centre of 12.5, not 12.
  const auto cx = static_cast<Gdiplus::REAL>(rect.left + rect.right) / 2;
  const auto cy = static_cast<Gdiplus::REAL>(rect.top + rect.bottom) / 2;
  const auto arm = static_cast<Gdiplus::REAL>(px(4));
  graphics.DrawLine(&pen, cx - arm, cy - arm, cx + arm, cy + arm);
  graphics.DrawLine(&pen, cx + arm, cy - arm, cx - arm, cy + arm);
}

// Paints in layers: white ground, rounded plate, caption, focus ring. Reached through the parent's
// WM_DRAWITEM, so the button's parent has to carry skin_dialog_proc. The hover state is not part
// of DRAWITEMSTRUCT and comes from the flag that skin_button_proc keeps.
void draw_skin_button(const DRAWITEMSTRUCT& item) {
  HDC dc = item.hDC;
  RECT rect = item.rcItem;
  FillRect(dc, &rect, g_skin.white);
  SetBkMode(dc, TRANSPARENT);
  const int id = static_cast<int>(item.CtlID);
  const bool pressed = (item.itemState & ODS_SELECTED) != 0;
  const bool disabled = (item.itemState & ODS_DISABLED) != 0;
  const bool hover = has_flag(item.hwndItem, L"hover");
  if (id == kNextId) {
    // Disabled is tested first, so a disabled button keeps its pale plate even while the hover
    // flag is still set.
    fill_round(dc, rect, disabled ? kInkDisabled : (pressed || hover) ? kInkHover : kInk, 10);
    SetTextColor(dc, kWhite);
  } else {
    if (hover) fill_round(dc, rect, kSecondaryHover, 10);
    SetTextColor(dc, disabled ? kSecondaryDisabled : kSecondaryText);
  }
  if (id == kCloseId) {
    draw_close_cross(dc, rect, hover);
    // Leaves before the caption and the focus ring, so the close button's window text is not
    // painted.
    return;
  }
  wchar_t text[64] = {};
  const int length = GetWindowTextW(item.hwndItem, text, 64);
  const std::u16string_view caption =
      button_caption(std::u16string_view(reinterpret_cast<const char16_t*>(text), static_cast<std::size_t>(length)));
  HGDIOBJ old_font = SelectObject(dc, g_skin.body);
  // The caption is a view and need not end in a zero, so its length is passed along. The casts
  // hold because wchar_t is 16 bits wide on Windows.
  DrawTextW(dc, reinterpret_cast<const wchar_t*>(caption.data()), static_cast<int>(caption.size()), &rect,
            DT_SINGLELINE | DT_CENTER | DT_VCENTER);
  SelectObject(dc, old_font);
  const auto cues = SendMessageW(item.hwndItem, WM_QUERYUISTATE, 0, 0);
  // Focus alone does not show the ring: the window's keyboard cues must be visible too.
  // set_up_card starts with them hidden, and skin_button_proc repaints when that state changes.
  if ((item.itemState & ODS_FOCUS) != 0 && (cues & UISF_HIDEFOCUS) == 0) {
    HPEN pen = CreatePen(PS_SOLID, std::max(1, px(1)), kFocusRing);
    HGDIOBJ old_pen = SelectObject(dc, pen);
    HGDIOBJ old_brush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    RoundRect(dc, rect.left + px(2), rect.top + px(2), rect.right - px(2), rect.bottom - px(2), px(8), px(8));
    SelectObject(dc, old_brush);
    SelectObject(dc, old_pen);
    DeleteObject(pen);
  }
}

// Serves both the outer window and the page; comparisons with g_skin separate the cases where they
// differ. Messages not answered here go on to the window's earlier procedure.
LRESULT CALLBACK skin_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
  switch (message) {
    case WM_WINDOWPOSCHANGING:
      // Whatever position the caller asked for, the page ends up on kPageArea and below its
      // siblings. The three "no change" flags must be cleared as well, or the system would ignore
      // the values written here.
      if (window == g_skin.page) {
        auto* position = reinterpret_cast<WINDOWPOS*>(lparam);
        const Rect rect = scaled(kPageArea, g_skin.dpi);
        position->x = rect.x;
        position->y = rect.y;
        position->cx = rect.width;
        position->cy = rect.height;
        position->hwndInsertAfter = HWND_BOTTOM;
        position->flags &= ~static_cast<UINT>(SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER);
      }
      break;
    case WM_ERASEBKGND:
      paint_background_under(window, reinterpret_cast<HDC>(wparam));
      // Tells the system that the background is done, so the class brush does not paint over the
      // picture.
      return 1;
    case WM_DRAWITEM:
      draw_skin_button(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
      return TRUE;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wparam);
      HWND control = reinterpret_cast<HWND>(lparam);
      SetBkMode(dc, TRANSPARENT);
      const int id = GetDlgCtrlID(control);
      // The error flag outranks the control id. Labels run by skin_label_proc choose their colour
      // in their own paint code; this choice serves controls that ask their parent.
      SetTextColor(dc, has_flag(control, L"error") ? kErrorText
                       : id == kFootnoteId          ? kFootnoteText
                       : id == kTitleId             ? kInk
                                                    : kHostText);
      return reinterpret_cast<LRESULT>(g_skin.white);
    }
    case WM_COMMAND:
      if (window == g_skin.outer && LOWORD(wparam) == kCloseId) {
        // The close button has no action of its own. Its click is passed on as a click on the
        // button that close_button_command picks from the finished flag, so the setup program runs
        // its usual handling.
        const int command = close_button_command(has_flag(g_skin.outer, L"finished"));
        SendMessageW(g_skin.outer, WM_COMMAND, MAKEWPARAM(command, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(g_skin.outer, command)));
        return 0;
      }
      break;
    case WM_NCHITTEST: {
      // The default answer is needed first, because skin_hit_test is told whether the point lies
      // in the client area.
      const LRESULT answer = DefSubclassProc(window, message, wparam, lparam);
      // Screen coordinates are signed: on a monitor to the left of the primary one, 0xFFF6 means
      // -10. The casts to short keep that sign.
      POINT point{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
      RECT close{};
      if (g_skin.close != nullptr) GetWindowRect(g_skin.close, &close);
      // Must come before ScreenToClient, since the button's rectangle is in screen coordinates and
      // the point is about to be converted.
      const bool over_close = g_skin.close != nullptr && PtInRect(&close, point);
      ScreenToClient(g_skin.outer, &point);
      // The height is measured from the top of the outer window even when the page is asked, so
      // both apply the same strip. HTTRANSPARENT passes the question to the window of this thread
      // underneath.
      switch (skin_hit_test(answer == HTCLIENT, over_close, point.y, g_skin.dpi, window == g_skin.outer)) {
        case HitAnswer::client: return HTCLIENT;
        case HitAnswer::caption: return HTCAPTION;
        case HitAnswer::transparent: return HTTRANSPARENT;
        case HitAnswer::unchanged: return answer;
      }
      return answer;
    }
    default:
      break;
  }
  return DefSubclassProc(window, message, wparam, lparam);
}

void make_owner_drawn(HWND button) {
  LONG_PTR style = GetWindowLongPtrW(button, GWL_STYLE);
  // The button type is a number in the low bits, not a set of separate flags, so the old type has
  // to be cleared before BS_OWNERDRAW goes in.
  style = (style & ~static_cast<LONG_PTR>(BS_TYPEMASK | WS_BORDER)) | BS_OWNERDRAW;
  SetWindowLongPtrW(button, GWL_STYLE, style);
  LONG_PTR extended = GetWindowLongPtrW(button, GWL_EXSTYLE);
  extended &= ~static_cast<LONG_PTR>(WS_EX_STATICEDGE | WS_EX_CLIENTEDGE | WS_EX_DLGMODALFRAME);
  SetWindowLongPtrW(button, GWL_EXSTYLE, extended);
}

// Keeps a button owner-drawn against later style changes, tracks hover for draw_skin_button and
// takes over Enter and Escape. What those keys do is decided by button_key; this procedure only
// carries it out.
LRESULT CALLBACK skin_button_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
  switch (message) {
    case WM_STYLECHANGING:
      if (wparam == static_cast<WPARAM>(GWL_STYLE)) {
        auto* change = reinterpret_cast<STYLESTRUCT*>(lparam);
        // Edits the proposed style before it takes effect, so code that rewrites the button's
        // style cannot switch it back to the standard look.
        change->styleNew = (change->styleNew & ~static_cast<DWORD>(BS_TYPEMASK | WS_BORDER)) | BS_OWNERDRAW;
      }
      break;
    case BM_SETSTYLE: {
      // The dialog manager sends this message when the default button changes, asking for a plain
      // or default push button. Only the type bits are replaced; the rest of the request passes
      // through.
      const LRESULT result = DefSubclassProc(window, message, (wparam & ~static_cast<WPARAM>(BS_TYPEMASK)) | BS_OWNERDRAW, lparam);
      InvalidateRect(window, nullptr, TRUE);
      return result;
    }
    case WM_GETDLGCODE: {
      // The query may come without a message, or about one that is not a key press. Both cases end
      // up as Key::other.
      const Key key = lparam != 0 ? key_of(reinterpret_cast<const MSG*>(lparam)->wParam) : Key::other;
      const bool key_message = lparam != 0 && reinterpret_cast<const MSG*>(lparam)->message == WM_KEYDOWN;
      return button_dialog_code(GetDlgCtrlID(window), key_message ? key : Key::other);
    }
    case WM_KEYDOWN: {
      const ButtonKey action = button_key(key_of(wparam), button_enabled(kCancelId));
      // The click is sent and has run by the time the call returns, while the cancel is posted and
      // handled only after this key message is finished. The three results are tested
      // independently, so a key can click and also be swallowed.
      if (action.click) SendMessageW(window, BM_CLICK, 0, 0);
      if (action.post_cancel) PostMessageW(g_skin.outer, WM_COMMAND, MAKEWPARAM(kCancelId, BN_CLICKED), 0);
      if (action.swallowed) return 0;
      break;
    }
    case WM_UPDATEUISTATE: {
      // The default handling updates the cue state first; the repaint then reads the new state
      // through WM_QUERYUISTATE.
      const LRESULT result = DefSubclassProc(window, message, wparam, lparam);
      InvalidateRect(window, nullptr, TRUE);
      return result;
    }
    case WM_MOUSEMOVE:
      if (!has_flag(window, L"hover")) {
        set_flag(window, L"hover", true);
        // Windows reports leaving only on request and once per request. The flag makes this run
        // once per entry, and WM_MOUSELEAVE clears it so that the next entry asks again.
        TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, window, 0};
        TrackMouseEvent(&track);
        InvalidateRect(window, nullptr, TRUE);
      }
      break;
    case WM_MOUSELEAVE:
      set_flag(window, L"hover", false);
      InvalidateRect(window, nullptr, TRUE);
      break;
    default:
      break;
  }
  return DefSubclassProc(window, message, wparam, lparam);
}

LRESULT CALLBACK edit_key_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
  if (message == WM_GETDLGCODE && lparam != 0) {
    const MSG& query = *reinterpret_cast<const MSG*>(lparam);
    // Claims Enter and Escape before the dialog manager acts on them, so that they arrive below as
    // WM_KEYDOWN.
    if (query.message == WM_KEYDOWN && key_of(query.wParam) != Key::other) return DLGC_WANTMESSAGE;
  }
  if (message == WM_KEYDOWN && key_of(wparam) != Key::other) {
    const auto command = path_field_command(key_of(wparam), button_enabled(kNextId), button_enabled(kCancelId));
    // Posted, so the field has finished with the key before the command runs. Without a command,
    // for instance when path_field_command finds nothing to do, the key is still swallowed.
    if (command) PostMessageW(g_skin.outer, WM_COMMAND, MAKEWPARAM(*command, BN_CLICKED), 0);
    return 0;
  }
  return DefSubclassProc(window, message, wparam, lparam);
}

// Draws the check box whole while the standard control keeps the state and reacts to input.
// Erasing is answered without drawing because WM_PAINT fills the entire client area.
LRESULT CALLBACK paint_check_box(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
  switch (message) {
    case WM_ERASEBKGND:
      return 1;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case BM_SETCHECK:
    case WM_KEYUP:
    case WM_LBUTTONUP: {
      // The standard control can draw its own look directly while handling these messages, so it
      // goes first and a full repaint covers the result.
      const LRESULT result = DefSubclassProc(window, message, wparam, lparam);
      InvalidateRect(window, nullptr, TRUE);
      return result;
    }
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      HDC dc = BeginPaint(window, &paint);
      RECT client{};
      GetClientRect(window, &client);
      FillRect(dc, &client, g_skin.white);
      const int box = px(16);
      // Centres the box vertically: with a box of 16 pixels in a height of 24, top is 4 and bottom
      // is 20.
      const int top = (client.bottom - box) / 2;
      const int bottom = (client.bottom + box) / 2;
      // Asks the control itself, so there is no second copy of the state to keep in step. Every
      // state other than BST_CHECKED is drawn as an empty box.
      const bool checked = SendMessageW(window, BM_GETCHECK, 0, 0) == BST_CHECKED;
      HPEN pen = CreatePen(PS_SOLID, px(1), checked ? kInk : kBoxBorder);
      HBRUSH fill = CreateSolidBrush(checked ? kInk : kWhite);
      HGDIOBJ old_pen = SelectObject(dc, pen);
      HGDIOBJ old_brush = SelectObject(dc, fill);
      RoundRect(dc, 0, top, box, bottom, px(6), px(6));
      SelectObject(dc, old_brush);
      SelectObject(dc, old_pen);
      DeleteObject(fill);
      DeleteObject(pen);
      if (checked) {
        HPEN mark = CreatePen(PS_SOLID, px(2), kWhite);
        old_pen = SelectObject(dc, mark);
        POINT points[3] = {{px(4), top + px(8)}, {px(7), top + px(11)}, {px(12), top + px(5)}};
        Polyline(dc, points, 3);
        SelectObject(dc, old_pen);
        DeleteObject(mark);
      }
      wchar_t text[256] = {};
      const int length = GetWindowTextW(window, text, 256);
      // The text starts at 24 DIP, which leaves a gap of 8 after the 16 DIP box.
      RECT text_rect{px(24), 0, client.right, client.bottom};
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, kInk);
      HGDIOBJ old_font = SelectObject(dc, g_skin.body);
      DrawTextW(dc, text, length, &text_rect, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
      SelectObject(dc, old_font);
      if (GetFocus() == window) {
        RECT focus{text_rect.left - 1, text_rect.top + px(3), text_rect.right - 1, text_rect.bottom - px(3)};
        // DrawFocusRect inverts pixels, and a second call on the same spot would remove the frame.
        // It therefore runs once, on the freshly painted ground.
        DrawFocusRect(dc, &focus);
      }
      EndPaint(window, &paint);
      return 0;
    }
    default:
      break;
  }
  return DefSubclassProc(window, message, wparam, lparam);
}

// Replaces the static control's painting so that text sits directly on the card picture. Erasing
// is suppressed, and the paint step lays down the matching background slice before the text.
LRESULT CALLBACK skin_label_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
  if (message == WM_ERASEBKGND) return 1;
  if (message != WM_PAINT) return DefSubclassProc(window, message, wparam, lparam);
  PAINTSTRUCT paint{};
  HDC dc = BeginPaint(window, &paint);
  paint_background_under(window, dc);
  RECT client{};
  GetClientRect(window, &client);
  wchar_t text[2048] = {};
  const int length = GetWindowTextW(window, text, 2048);
  auto font = reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
  // WM_GETFONT answers null for a control that was never given a font; the body font stands in
  // then.
  HGDIOBJ old_font = SelectObject(dc, font != nullptr ? font : g_skin.body);
  const int id = GetDlgCtrlID(window);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, has_flag(window, L"error")                           ? kErrorText
                   : id == kFootnoteId                                  ? kFootnoteText
                   : id == kTitleId || has_flag(window, L"heading")     ? kInk
                                                                        : kPlainLabel);
  // The title and the footnote stay on one line; other labels wrap within their width. DT_NOPREFIX
  // below prints an ampersand as it is instead of underlining the next letter.
  const UINT layout = (id == kTitleId || id == kFootnoteId) ? DT_SINGLELINE : DT_WORDBREAK;
  DrawTextW(dc, text, length, &client, layout | DT_NOPREFIX);
  SelectObject(dc, old_font);
  EndPaint(window, &paint);
  return 0;
}

// The setup program's own header and decoration stay hidden even when it shows them again.
LRESULT CALLBACK keep_hidden_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
  // A page may have been hidden as an "other" child on an earlier Skin call and still carry this
  // subclass. Once it is the current page its requests pass unchanged.
  if (message == WM_WINDOWPOSCHANGING && window != g_skin.page) {
    auto* position = reinterpret_cast<WINDOWPOS*>(lparam);
    if ((position->flags & SWP_SHOWWINDOW) != 0) {
      // Dropping the show flag alone would leave the visibility as it was; adding the hide flag
      // makes certain the window ends up hidden.
      position->flags = (position->flags & ~static_cast<UINT>(SWP_SHOWWINDOW)) | SWP_HIDEWINDOW;
    }
  }
  return DefSubclassProc(window, message, wparam, lparam);
}

void style_skin_button(HWND button) {
  SetWindowTheme(button, L"", L"");
  make_owner_drawn(button);
  set_font(button, g_skin.body);
  SetWindowSubclass(button, skin_button_proc, kButtonSubclass, 0);
  // Moves nothing: SWP_FRAMECHANGED makes Windows recompute the frame, which cached styles need
  // after make_owner_drawn has removed the borders.
  SetWindowPos(button, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
}

HWND create_skin_label(HWND parent, int id, const wchar_t* text, const Rect& dip, HFONT font) {
  const Rect rect = scaled(dip, g_skin.dpi);
  // For a child window the menu argument carries the control id, which the painting code later
  // reads to choose colour and layout. The parent destroys the label along with itself.
  HWND label = CreateWindowExW(0, L"STATIC", text, WS_CHILD | WS_VISIBLE | SS_NOPREFIX, rect.x, rect.y, rect.width,
                               rect.height, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                               GetModuleHandleW(nullptr), nullptr);
  if (label == nullptr) return nullptr;
  set_font(label, font);
  SetWindowSubclass(label, skin_label_proc, kLabelSubclass, 0);
  return label;
}

void set_up_card(HWND outer, const wchar_t* footnote) {
  g_skin.outer = outer;
  HDC screen = GetDC(outer);
  // Comes before everything that is scaled: the fonts, the background bitmap and the card's size
  // all use this value.
  g_skin.dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(outer, screen);
  g_skin.white = CreateSolidBrush(kWhite);
  g_skin.body = make_font(L"Microsoft YaHei UI", 11, FW_NORMAL, DEFAULT_PITCH);
  g_skin.title = make_font(L"Segoe UI", 28, FW_MEDIUM, DEFAULT_PITCH);
  g_skin.heading = make_font(L"Microsoft YaHei UI", 15, FW_MEDIUM, DEFAULT_PITCH);
  g_skin.path = make_font(L"Consolas", 11, FW_NORMAL, FIXED_PITCH);
  g_skin.footnote = make_font(L"Consolas", 9, FW_NORMAL, FIXED_PITCH);
  render_background();

  RECT old{};
  // Taken before the window is resized, so the card can be centred where the wizard stood: edges
  // 100 and 900 with a width of 620 put the left edge at 190, and the middle stays at 500.
  GetWindowRect(outer, &old);
  // The new style has no caption or border, so dragging depends on the HTCAPTION answer in
  // skin_dialog_proc. WS_CLIPCHILDREN keeps the card's background from being painted over its
  // controls.
  SetWindowLongPtrW(outer, GWL_STYLE, WS_POPUP | WS_CLIPCHILDREN | WS_SYSMENU);
  SetWindowLongPtrW(outer, GWL_EXSTYLE, WS_EX_APPWINDOW);
  const int width = px(kCard.width);
  const int height = px(kCard.height);
  SetWindowPos(outer, nullptr, (old.left + old.right - width) / 2, (old.top + old.bottom - height) / 2, width, height,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  // A region leaves out its right and bottom edges, hence the + 1. After the call the system owns
  // the region, so it must not be deleted here.
  SetWindowRgn(outer, CreateRoundRectRgn(0, 0, width + 1, height + 1, px(kCornerRadius), px(kCornerRadius)), TRUE);
  // Installed before the close button is created, so that the parent can already answer its draw
  // and click messages.
  SetWindowSubclass(outer, skin_dialog_proc, kDialogSubclass, 0);

  const Rect close = scaled(kCloseButton, g_skin.dpi);
  g_skin.close = CreateWindowExW(0, L"BUTTON", L"关闭", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, close.x,
                                 close.y, close.width, close.height, outer,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(kCloseId)), GetModuleHandleW(nullptr),
                                 nullptr);
  if (g_skin.close != nullptr) style_skin_button(g_skin.close);
  g_skin.footnote_label = create_skin_label(outer, kFootnoteId, footnote, kFootnoteLabel, g_skin.footnote);
  // Starts with focus rings hidden; Windows shows the cues again once the keyboard is used to move
  // around.
  SendMessageW(outer, WM_CHANGEUISTATE, MAKEWPARAM(UIS_SET, UISF_HIDEFOCUS), 0);
}

struct HideOthers {
  // Entries may be null when a window could not be found or created; a null entry matches no
  // child.
  HWND keep[5];
};

BOOL CALLBACK hide_other_child(HWND child, LPARAM context) {
  const auto& others = *reinterpret_cast<const HideOthers*>(context);
  // EnumChildWindows also visits the children of children. Without this test the controls inside
  // the current page would be hidden too.
  if (GetParent(child) != g_skin.outer) return TRUE;
  for (HWND kept : others.keep) {
    if (child == kept) return TRUE;
  }
  // Installed before hiding, so later attempts to show the child are already turned around.
  SetWindowSubclass(child, keep_hidden_proc, kHiddenSubclass, 0);
  ShowWindow(child, SW_HIDE);
  return TRUE;
}

}  // namespace

// Called for each page shown. The first call builds the card; each call then restyles the footer,
// hides the other children, fits the page into its area and applies the flags that page_state
// derives from kind.
extern "C" int WINAPI Skin(HWND outer, HWND page, const wchar_t* footnote, int kind) {
  // Recorded first, because the subclass procedures consult it while the page is positioned and
  // shown further down.
  g_skin.page = page;
  // Runs once. Later calls keep the first outer window and footnote, whatever they pass.
  if (g_skin.outer == nullptr) set_up_card(outer, footnote != nullptr ? footnote : L"");
  const PageState state = page_state(kind);

  HWND next = GetDlgItem(g_skin.outer, kNextId);
  HWND cancel = GetDlgItem(g_skin.outer, kCancelId);
  place(next, kNextButton);
  place(cancel, kCancelButton);
  style_skin_button(next);
  style_skin_button(cancel);
  ShowWindow(GetDlgItem(g_skin.outer, kBackId), SW_HIDE);
  ShowWindow(next, state.next_visible ? SW_SHOW : SW_HIDE);
  SetWindowTextW(cancel, L"取消");
  SendMessageW(g_skin.outer, DM_SETDEFID, kNextId, 0);
  place(GetDlgItem(g_skin.outer, kPageAreaId), kPageArea);

  // Must list the footer controls and the page before the sweep: everything else directly under
  // the outer window is hidden and kept hidden.
  HideOthers others{{page, next, cancel, g_skin.close, g_skin.footnote_label}};
  EnumChildWindows(g_skin.outer, hide_other_child, reinterpret_cast<LPARAM>(&others));

  // Clipping stops the page's background from being painted over its siblings and over its own
  // controls.
  SetWindowLongPtrW(page, GWL_STYLE, GetWindowLongPtrW(page, GWL_STYLE) | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
  place(page, kPageArea);
  ShowWindow(page, SW_SHOW);
  SetWindowSubclass(page, skin_dialog_proc, kDialogSubclass, 0);
  // Written on every call, so that a page shown again under another kind loses the glyph when it
  // should have none.
  set_flag(page, L"folder", state.folder);
  create_skin_label(page, kTitleId, L"Qel Vask", kTitleLabel, g_skin.title);

  if (state.hide_cancel) ShowWindow(cancel, SW_HIDE);
  if (state.installing) {
    HWND progress = GetDlgItem(page, kProgressId);
    HWND status = GetDlgItem(page, kStatusId);
    place(progress, kProgressBar);
    place(status, kStatusText);
    set_font(status, g_skin.body);
    SetWindowSubclass(status, skin_label_proc, kLabelSubclass, 0);
    ShowWindow(progress, SW_SHOW);
    ShowWindow(status, SW_SHOW);
    SetWindowTheme(progress, L"", L"");
    SendMessageW(progress, PBM_SETBARCOLOR, 0, kInk);
    SendMessageW(progress, PBM_SETBKCOLOR, 0, kProgressTrack);
  }
  // Stored on the outer window, where the close button's handler reads it; setting it each time
  // also clears it for pages that are not the last.
  set_flag(g_skin.outer, L"finished", state.finished);

  EnableWindow(g_skin.close, state.close_enabled ? TRUE : FALSE);
  SetWindowPos(g_skin.close, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
  RedrawWindow(g_skin.outer, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
  return RedrawWindow(page, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// Shows one control of a page and gives it the position and look that field_spec lists for its
// kind. Run it after Skin, which creates the fonts and records the dpi used here.
extern "C" int WINAPI Field(HWND control, int kind) {
  ShowWindow(control, SW_SHOW);
  set_font(control, g_skin.body);
  const auto spec = field_spec(kind);
  // A kind without an entry still gets shown in the body font, but is neither moved nor
  // subclassed, and the kind itself is returned.
  if (!spec) return kind;
  const Rect rect = scaled(spec->rect, g_skin.dpi);
  // The return value is that of the last step stored here: the subclass call for most styles, this
  // SetWindowPos for browse buttons and controls that are only positioned.
  BOOL result = SetWindowPos(control, nullptr, rect.x, rect.y, rect.width, rect.height, SWP_NOZORDER | SWP_NOACTIVATE);
  switch (spec->style) {
    case FieldStyle::path_edit: {
      SetWindowTheme(control, L"", L"");
      SetWindowLongPtrW(control, GWL_STYLE, GetWindowLongPtrW(control, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_BORDER));
      SetWindowLongPtrW(control, GWL_EXSTYLE,
                        GetWindowLongPtrW(control, GWL_EXSTYLE) & ~static_cast<LONG_PTR>(WS_EX_CLIENTEDGE));
      // Replaces the body font set at the top of the function.
      set_font(control, g_skin.path);
      result = SetWindowSubclass(control, edit_key_proc, kEditSubclass, 0);
      break;
    }
    case FieldStyle::browse_button:
      style_skin_button(control);
      break;
    case FieldStyle::error_label:
      set_flag(control, L"error", true);
      result = SetWindowSubclass(control, skin_label_proc, kLabelSubclass, 0);
      break;
    case FieldStyle::heading:
      set_flag(control, L"heading", true);
      set_font(control, g_skin.heading);
      result = SetWindowSubclass(control, skin_label_proc, kLabelSubclass, 0);
      break;
    case FieldStyle::label:
      result = SetWindowSubclass(control, skin_label_proc, kLabelSubclass, 0);
      break;
    case FieldStyle::check_box:
      SetWindowTheme(control, L"", L"");
      result = SetWindowSubclass(control, paint_check_box, kCheckSubclass, 0);
      break;
    case FieldStyle::positioned:
      break;
  }
  return result;
}

namespace {

// One picker at a time: the owner stays disabled while it is open.
LONG volatile g_open_milliseconds = -1;
// Written before the picker thread starts and read on that thread when the dialog appears.
ULONGLONG g_open_start = 0;

// Lives on ChooseFolder's stack and borrows the caller's buffers. Only the picker thread writes
// the result, and ChooseFolder reads it after that thread has ended, so no lock is needed. The
// initial -1 stands if the picker does not get going.
struct PickerRequest {
  HWND owner = nullptr;
  const wchar_t* start = nullptr;
  wchar_t* output = nullptr;
  int capacity = 0;
  int result = -1;
};

class WindowsFolderProbe final : public FolderProbe {
 public:
  bool is_fixed_drive(std::u16string_view root) const override {
    // The Win32 call needs a terminating zero, which a view does not promise, so the text is
    // copied into a string first.
    const std::u16string text(root);
    return GetDriveTypeW(reinterpret_cast<const wchar_t*>(text.c_str())) == DRIVE_FIXED;
  }
  bool is_directory(std::u16string_view path) const override {
    const std::u16string text(path);
    const DWORD attributes = GetFileAttributesW(reinterpret_cast<const wchar_t*>(text.c_str()));
    // The failure value has all bits set and would pass the directory test, so it is ruled out
    // first.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  std::u16string windows_folder() const override {
    wchar_t folder[MAX_PATH + 1] = {};
    const UINT length = GetWindowsDirectoryW(folder, MAX_PATH + 1);
    // On success the length excludes the terminator. For a buffer that is too small it is the size
    // required, which would exceed MAX_PATH and must not be used as a text length.
    if (length == 0 || length > MAX_PATH) return u"C:\\";
    return std::u16string(reinterpret_cast<const char16_t*>(folder), length);
  }
};

void CALLBACK on_folder_dialog_shown(HWINEVENTHOOK, DWORD, HWND window, LONG object, LONG, DWORD, DWORD) {
  // Only the first matching window counts, with -1 meaning none seen yet. Show events also arrive
  // for objects inside windows, which the OBJID_WINDOW test drops.
  if (g_open_milliseconds != -1 || object != OBJID_WINDOW || window == nullptr) return;
  wchar_t name[32] = {};
  GetClassNameW(window, name, 32);
  // #32770 is the class name Windows gives its standard dialogs; other windows shown on the thread
  // are ignored.
  if (std::wcscmp(name, L"#32770") != 0) return;
  g_open_milliseconds = static_cast<LONG>(static_cast<DWORD>(GetTickCount64() - g_open_start));
}

// {B8BB170A-5604-4A87-9F55-1E53AF80C391}: the dialog remembers its place and size under it.
constexpr GUID kPickerClient = {0xB8BB170A, 0x5604, 0x4A87, {0x9F, 0x55, 0x1E, 0x53, 0xAF, 0x80, 0xC3, 0x91}};

// Runs the dialog in a single-threaded apartment of its own, which shell dialogs require,
// independent of how the setup program's thread initialised COM. The outcome goes back through the
// request, not through the thread's exit code.
DWORD WINAPI folder_picker_thread(LPVOID context) {
  auto& request = *static_cast<PickerRequest*>(context);
  // Leaves the request's -1 in place. CoUninitialize is skipped because it must be paired with a
  // successful initialisation.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 0;
  IFileOpenDialog* dialog = nullptr;
  HRESULT outcome = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                     reinterpret_cast<void**>(&dialog));
  bool stored = false;
  if (SUCCEEDED(outcome)) {
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // Adds to the default options rather than replacing them. FOS_FORCEFILESYSTEM limits the
    // choice to items with a file system path, and FOS_NOCHANGEDIR preserves the process's current
    // directory.
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR | FOS_DONTADDTORECENT);
    dialog->SetClientGuid(kPickerClient);
    dialog->SetTitle(L"选择安装位置");
    const std::u16string start =
        picker_start_folder(reinterpret_cast<const char16_t*>(request.start), WindowsFolderProbe());
    IShellItem* folder = nullptr;
    // A start folder that cannot be opened is no error; the dialog then chooses its own starting
    // place.
    if (SUCCEEDED(SHCreateItemFromParsingName(reinterpret_cast<const wchar_t*>(start.c_str()), nullptr, IID_IShellItem,
                                              reinterpret_cast<void**>(&folder)))) {
      dialog->SetFolder(folder);
      folder->Release();
    }
    // Out-of-context events are delivered through this thread's message loop, which Show runs. The
    // hook is therefore set and removed on this same thread, around that call.
    HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_SHOW, nullptr, on_folder_dialog_shown,
                                         GetCurrentProcessId(), GetCurrentThreadId(), WINEVENT_OUTOFCONTEXT);
    outcome = dialog->Show(request.owner);
    if (hook != nullptr) UnhookWinEvent(hook);
    IShellItem* chosen = nullptr;
    // Each step runs only if the previous one succeeded, so outcome still holds the first failure,
    // a cancelled dialog included, when picker_result reads it.
    if (SUCCEEDED(outcome)) outcome = dialog->GetResult(&chosen);
    if (SUCCEEDED(outcome)) {
      wchar_t* path = nullptr;
      outcome = chosen->GetDisplayName(SIGDN_FILESYSPATH, &path);
      if (SUCCEEDED(outcome)) {
        stored = store_chosen_path(reinterpret_cast<const char16_t*>(path),
                                   reinterpret_cast<char16_t*>(request.output), request.capacity) == 1;
        // The dialog itself succeeded, so without this the outcome would still read as success
        // although no path was stored.
        if (!stored) outcome = E_INVALIDARG;
        CoTaskMemFree(path);
      }
      chosen->Release();
    }
    // COM objects have to be released before CoUninitialize closes the apartment.
    dialog->Release();
  }
  request.result = picker_result(static_cast<std::uint32_t>(outcome), stored);
  CoUninitialize();
  return 0;
}

}  // namespace

// Opens the picker on a second thread and keeps this one handling messages until it closes, so the
// call looks synchronous to the script while the wizard can still repaint.
extern "C" int WINAPI ChooseFolder(HWND owner, const wchar_t* start, wchar_t* output, int capacity) {
  if (!picker_output_usable(output, capacity)) return -1;
  g_open_milliseconds = -1;
  // The caller finds an empty string when the dialog is cancelled before a path is stored.
  output[0] = L'\0';
  g_open_start = GetTickCount64();
  // Remembers whether this call did the disabling, so that an owner already disabled by someone
  // else stays that way afterwards.
  const bool disabled_here = owner != nullptr && IsWindowEnabled(owner);
  if (disabled_here) EnableWindow(owner, FALSE);

  PickerRequest request{owner, start, output, capacity, -1};
  HANDLE thread = CreateThread(nullptr, 0, folder_picker_thread, &request, 0, nullptr);
  if (thread != nullptr) {
    bool quit = false;
    WPARAM quit_code = 0;
    for (;;) {
      // The dialog's owner belongs to this thread, so messages between the two need this loop; a
      // plain wait could block both. MWMO_INPUTAVAILABLE also wakes for input that is already
      // queued but was seen before.
      const DWORD woke = MsgWaitForMultipleObjectsEx(1, &thread, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      // WAIT_OBJECT_0 means the picker thread has ended; waiting messages are reported as the next
      // value up.
      if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;
      MSG message{};
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
          // Removing WM_QUIT would hide it from the setup program's own loop. It is remembered
          // here and posted again once the picker is closed.
          quit = true;
          quit_code = message.wParam;
          continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    // Also covers leaving the loop on a failed wait: the thread still uses the request on this
    // stack, so this function must not return before it ends.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    if (quit) PostQuitMessage(static_cast<int>(quit_code));
  }
  if (disabled_here) {
    // Enabling comes first, because a disabled window cannot take the activation requested next.
    EnableWindow(owner, TRUE);
    SetForegroundWindow(owner);
  }
  return request.result;
}

// Reports -1 until the dialog of the latest picker has appeared. A ChooseFolder call rejected for
// its output buffer leaves the earlier value standing.
extern "C" int WINAPI FolderOpenMilliseconds() { return g_open_milliseconds; }

}  // namespace qv::setup_skin
