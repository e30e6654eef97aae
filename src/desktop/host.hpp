#pragma once

// The desktop host: native windows, one web view each, on the host's own thread
// (the GTK main loop on Linux). The shell above speaks to it only through this
// interface, so that its rules run the same over the recording fake of the tests.
//
// Threads: everything here except `post`, `on_host_thread` and `quit` runs on the
// host thread only. The host reports what happens through `HostEvents`, on the
// host thread too. JSON stays text at this level: the shell parses and writes it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::desktop {

// The answer of a custom URI scheme to one request.
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct SchemeRequest {
  std::string uri;
  std::string method;
  std::string path;  // without the query string
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// A scheme served to every web context, secure and CORS-enabled.
struct CustomScheme {
  std::string name;
  SchemeHandler handler;
};

enum class Theme { light, dark, system };

// The side or corner a system resize starts from.
enum class Edge { n, s, e, w, ne, nw, se, sw };

// A file or folder dialog of the system, modal over its parent window.
struct FileDialogSpec {
  std::string title;
  bool folder = false;
  // One named filter of extensions (without the dot); none when empty.
  std::string filter_name;
  std::vector<std::string> extensions;
  // The window the dialog belongs to; none when it does not exist.
  std::string parent;
};
// The chosen path, or none when the user cancelled; called once, on the host thread.
using DialogDone = std::function<void(std::optional<std::filesystem::path>)>;

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool decorated = true;
  // Pixels at the web view's edges that resize the window, with the matching
  // cursors: for a window without a frame of its own; 0 for none.
  int resize_border = 0;
  bool focused = true;
  // #RRGGBB shown until the page paints.
  std::string background = "#FFFFFF";
  // The page interface (invoke and listen) and its message handler; pages that
  // must not reach the native side get neither.
  bool host_object = false;
  // Scripts run before the page's own, in the top frame, outside the page's policy.
  std::vector<std::string> init_scripts;
  // The page may report to standard output, one line "QV-PROBE <JSON>" for each
  // window.webkit.messageHandlers.qvProbe.postMessage(value): isolated
  // verification runs only, for an acceptance run's probe.
  bool probe_reports = false;
  // None: the application's own browsing data.
  std::optional<std::filesystem::path> data_directory;
  bool ephemeral = false;
  // A window and web view that let the desktop show where the page paints nothing.
  bool transparent = false;
  bool resizable = true;
  bool keep_above = false;
  // No button in the task bar or the window switcher.
  bool skip_taskbar = false;
};

// A monitor's work area (the panels outside it) in physical pixels, and its scale.
struct Monitor {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  double scale = 1;
};

// The tray icon's own menu: the status area shows only this menu and reports no
// click on the icon itself.
enum class TrayItem { show_main, trace, exit };
struct TrayMenu {
  std::string show_label;
  std::string trace_label;
  bool trace_sensitive = true;
  std::string exit_label;
  friend bool operator==(const TrayMenu&, const TrayMenu&) = default;
};

// The native window's own state as the host knows it now.
struct WindowFlags {
  bool shown = false;
  bool minimised = false;
  bool maximized = false;
  bool fullscreen = false;
  bool active = false;
};

// A window's inner area, or its web view's area, in logical pixels, with the
// window's scale factor.
struct Area {
  double width = 0;
  double height = 0;
  double scale = 1;
};

// Answers a page's message once, from any thread: a JSON text, or an error text.
using MessageReply = std::function<void(std::expected<std::string, std::string>)>;

using ClearDone = std::function<void(std::expected<void, std::string>)>;

class Host {
 public:
  virtual ~Host() = default;

  // Any thread.
  virtual bool on_host_thread() const = 0;
  // Runs `work` on the host thread; false when the loop no longer runs (the work is dropped).
  virtual bool post(std::function<void()> work) = 0;
  // Ends the loop; the run answers `code`.
  virtual void quit(int code) = 0;

  // Host thread.
  virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> labels() const = 0;
  // The window's spec as created; none when it does not exist.
  virtual const WindowSpec* spec(std::string_view label) const = 0;
  virtual std::expected<void, std::string> show(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimise(std::string_view label) = 0;
  // Brings the window to the front and gives its web view the keyboard focus.
  virtual std::expected<void, std::string> focus(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide(std::string_view label) = 0;
  virtual std::expected<void, std::string> minimise(std::string_view label) = 0;
  // Asks the window manager; the window's state changes when it has acted.
  virtual std::expected<void, std::string> set_maximized(std::string_view label, bool maximized) = 0;
  virtual std::expected<void, std::string> set_fullscreen(std::string_view label, bool fullscreen) = 0;
  // A system move or resize by the pointer, from the last button press the
  // window's web view saw.
  virtual std::expected<void, std::string> begin_move_drag(std::string_view label) = 0;
  virtual std::expected<void, std::string> begin_resize_drag(std::string_view label, Edge edge) = 0;
  // Shows the dialog and returns; `done` gets the user's choice.
  virtual std::expected<void, std::string> open_file_dialog(const FileDialogSpec& spec, DialogDone done) = 0;
  // Puts plain text on the clipboard.
  virtual std::expected<void, std::string> set_clipboard_text(std::string_view text) = 0;
  virtual std::expected<void, std::string> close(std::string_view label) = 0;
  virtual std::expected<void, std::string> evaluate(std::string_view label, const std::string& script) = 0;
  virtual std::expected<WindowFlags, std::string> flags(std::string_view label) const = 0;
  // The monitor under a point of the screen (physical pixels), and the primary one;
  // none when the display has no such monitor.
  virtual std::optional<Monitor> monitor_at(double x, double y) const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;
  // Places the window and sizes its inner area, in physical pixels.
  virtual std::expected<void, std::string> set_geometry(std::string_view label, std::int32_t x, std::int32_t y,
                                                        std::uint32_t width, std::uint32_t height) = 0;
  // Shows the tray icon with this menu, or updates the menu of the icon shown;
  // the icon appears once the desktop offers a status area.
  virtual void set_tray_menu(const TrayMenu& menu) = 0;
  virtual std::expected<void, std::string> set_theme(std::string_view label, Theme theme) = 0;
  // The toolkit's own dark preference, for the native parts of every window.
  virtual void set_prefer_dark(bool dark) = 0;
  // Whether the desktop asks for dark colours; none when it does not say.
  virtual std::optional<bool> desktop_prefers_dark() = 0;
  // Clears the browsing data of the window's web view; `done` runs once, on the
  // host thread, or never when the web engine does not confirm.
  virtual std::expected<void, std::string> clear_browsing_data(std::string_view label, bool everything,
                                                               ClearDone done) = 0;

  // What isolated verification runs read and drive.
  virtual std::expected<Area, std::string> inner_area(std::string_view label) const = 0;
  virtual std::expected<Area, std::string> view_area(std::string_view label) const = 0;
  // Sizes the inner area in logical pixels, keeping the position.
  virtual std::expected<void, std::string> set_inner_size(std::string_view label, double width, double height) = 0;
  // The monitor the window is on (its work area, as monitor_at answers it).
  virtual std::optional<Monitor> window_monitor(std::string_view label) const = 0;
  // The window system's handle of the window, 0 when it has none yet; and of the
  // window the system gives the focus to now, 0 when none.
  virtual std::uint64_t native_id(std::string_view label) const = 0;
  virtual std::uint64_t foreground_id() const = 0;
  // The close request the window's close button makes: the shell's close rule decides.
  virtual std::expected<void, std::string> request_close(std::string_view label) = 0;
};

// What the host reports, on the host thread.
struct HostEvents {
  // A page's message through its window's own handler.
  std::function<void(std::string label, std::string message, MessageReply reply)> on_message;
  // Answers whether the window may really close.
  std::function<bool(std::string_view label)> on_close_requested;
  std::function<void(std::string_view label)> on_resized;
  // Shown, minimised, active or the session's lock changed.
  std::function<void(std::string_view label)> on_activity;
  // The window itself gained or lost the activation.
  std::function<void(std::string_view label, bool active)> on_activation;
  // An item of the tray icon's menu was chosen.
  std::function<void(TrayItem item)> on_tray_item;
  std::function<void(std::string_view label)> on_page_loaded;
  // The session asks the program to end (a termination signal).
  std::function<void()> on_exit_requested;
  // A link the user followed out of the page's origin: the system opens it.
  std::function<void(std::string uri)> open_external;
};

// The page interface installed into the pages that may reach the native side.
// `window.__QEL_HOST__.invoke(command, args)` answers a promise; `listen(event,
// handler)` answers a function that stops listening; each handler gets
// {event, payload}. The host dispatches events with `host_event_script`.
std::string host_object_script();
// A statement that hands one event to the page's listeners; `payload_json` is the JSON text.
std::string host_event_script(std::string_view event, std::string_view payload_json);

// Whether `uri` belongs to the origin of `page_url` (scheme, host and port).
bool same_origin(std::string_view page_url, std::string_view uri);

}  // namespace qv::desktop
