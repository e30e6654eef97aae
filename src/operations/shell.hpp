#pragma once

// What the main-window dispatcher needs of the desktop shell: whether the main
// window exists, the tray state, the windows' theme, the interface events, the
// windows that operations open and launch at login. The desktop shell implements it; the calling window's label
// comes with each call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "net/awaitable.hpp"

namespace qv::core {
struct UpdateHandle;
}

namespace qv::operations {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDashboardWindowLabel = "dashboard";

// A monitor as the shell reports it: position and size in physical pixels.
struct MonitorArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale_factor = 1.0;
  friend bool operator==(const MonitorArea&, const MonitorArea&) = default;
};

enum class WindowTheme { light, dark, system };

// What a window reports of itself after a step.
struct WindowStatus {
  bool maximized = false;
  bool fullscreen = false;
  friend bool operator==(const WindowStatus&, const WindowStatus&) = default;
};

// A window's inner area in logical pixels (physical / scale) and its scale factor.
struct WindowSize {
  double width = 0;
  double height = 0;
  double scale = 1.0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// What a verification run reads of a window's own state.
struct WindowView {
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool fullscreen = false;
  friend bool operator==(const WindowView&, const WindowView&) = default;
};

// The side or corner a system resize starts from.
enum class ResizeEdge { n, s, e, w, ne, nw, se, sw };

// A web-view window to build; sizes and position in logical pixels.
struct WebviewWindowSpec {
  std::string label;
  std::string url;
  std::string title;
  WindowTheme theme = WindowTheme::system;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  // The top-left corner; none: centred on the primary monitor.
  std::optional<std::pair<double, double>> position;
  // The web view's own data folder; none: the application's.
  std::optional<std::filesystem::path> data_directory;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Whether the application's window "main" exists now.
  virtual bool main_window_exists() = 0;
  // Publishes the tray state built from a state snapshot; `busy` forces the busy
  // mark, otherwise the snapshot's trace transition decides. Never fails.
  virtual void publish_tray_state(const boost::json::value& snapshot, bool busy) = 0;
  // Gives every window the theme for "day", "night" or any other text (the
  // system's); the first window's refusal is the answer.
  virtual std::expected<void, std::string> apply_window_theme(std::string_view theme) = 0;
  // Sends a named event with its payload to the windows; a failure to send is ignored.
  virtual void emit_event(std::string_view event, const boost::json::value& payload) = 0;

  // The window operations: each answers with the shell's message when it fails. A
  // shell without windows of its own keeps the defaults: no window exists and
  // none can be shown or built.
  virtual bool window_exists(std::string_view label);
  // Shows the window, restores it when minimised and gives it the focus.
  virtual std::expected<void, std::string> show_window(std::string_view label);
  // The monitor the window is on; none when the shell cannot tell.
  virtual std::expected<std::optional<MonitorArea>, std::string> current_monitor(std::string_view label);
  virtual std::expected<void, std::string> create_webview_window(const WebviewWindowSpec& spec);
  // Isolated verification runs only: the web-view data folder for `name` inside the
  // isolated data folder, prepared by the shell.
  virtual std::expected<std::filesystem::path, std::string> isolated_webview_dir(std::string_view name);
  // Hands an https address to the user's browser, as a sign-in that waits for the
  // user needs. A shell without windows has no browser to hand it to.
  virtual std::expected<void, std::string> open_external(std::string_view address);

  // Opens a folder in the file manager and waits a bounded time for its report.
  virtual std::expected<void, std::string> open_in_explorer(const std::filesystem::path& folder);
  // Shows `file` selected in its folder: the request runs on a thread of its own
  // and `report` gets its outcome once, from that thread (or never, when the file
  // manager does not answer). A message when the request could not be handed over.
  using RevealReport = std::function<void(std::expected<void, std::string>)>;
  virtual std::expected<void, std::string> start_reveal(const std::filesystem::path& file, RevealReport report);

  // The system's file-open dialog for picking a configuration file to import:
  // its title and one named filter of extensions (without the dot). The chosen
  // file, or none when the user cancels. It waits for the user, so callers run it
  // off the network threads.
  struct OpenFileFilter {
    std::string name;
    std::vector<std::string> extensions;
  };
  virtual std::expected<std::optional<std::filesystem::path>, std::string> choose_open_file(
      std::string_view title, const OpenFileFilter& filter);
  // The system's folder dialog with its title: the chosen folder, or none when the
  // user cancels. It waits for the user, as the file-open dialog does.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> choose_folder(std::string_view title);
  // Puts the text on the system clipboard as plain text.
  virtual std::expected<void, std::string> copy_text(std::string_view text);

  // The window steps of the main window's own title bar; each is the shell's
  // message when the window refuses.
  virtual std::expected<WindowStatus, std::string> window_status(std::string_view label);
  virtual std::expected<void, std::string> minimize_window(std::string_view label);
  // Maximises or restores the window, then answers what it reports once the
  // window manager has acted (or a bounded wait has passed).
  virtual net::Awaitable<std::expected<WindowStatus, std::string>> set_maximized(std::string label, bool maximized);
  virtual std::expected<void, std::string> set_fullscreen(std::string_view label, bool fullscreen);
  // Hides the window without destroying it.
  virtual std::expected<void, std::string> hide_window(std::string_view label);
  // A system move or resize by the pointer, from the last button press the
  // window's page saw; the window manager follows the pointer until the release.
  virtual std::expected<void, std::string> begin_move_drag(std::string_view label);
  virtual std::expected<void, std::string> begin_resize_drag(std::string_view label, ResizeEdge edge);

  // Asks the application to exit with `code`. The shell's exit sequence decides: it
  // waits for a busy core and asks the user first while the gateway runs. A shell
  // without windows has no application to end.
  virtual void request_exit(int code);
  // While the update download runs, sends "vorna-update" with the update state
  // whenever it changed, and once more when the download has ended. Returns at
  // once. A shell without windows has no page to tell.
  virtual void relay_download_progress(core::UpdateHandle handle);
  // Clears the browsing data of the window's web view, the disk cache only or
  // everything, waiting a bounded time for the web engine to confirm; the
  // application's data and backups are never touched.
  virtual net::Awaitable<std::expected<void, std::string>> clear_browsing_data(std::string label, bool everything);

  // What the verification operations drive and read of the windows and the tray
  // menu. A shell without windows keeps the defaults: no window, nothing to read.
  virtual std::vector<std::string> window_labels();
  virtual std::expected<WindowSize, std::string> inner_size(std::string_view label);
  // The size of the window's web view in logical pixels (its scale in `scale`).
  virtual std::expected<WindowSize, std::string> webview_size(std::string_view label);
  // Sets the inner area in logical pixels.
  virtual std::expected<void, std::string> set_inner_size(std::string_view label, double width, double height);
  virtual std::expected<WindowView, std::string> window_view(std::string_view label);
  // "dark", "light" or "system", as the window's theme was last applied.
  virtual std::expected<std::string, std::string> window_theme_of(std::string_view label);
  // The close request a click on the window's close button makes; the shell's
  // window rules decide what it does (the main window only hides).
  virtual std::expected<void, std::string> request_close(std::string_view label);
  // Destroys the window at once, without a close request.
  virtual std::expected<void, std::string> destroy_window(std::string_view label);
  // Starts a script in the window's page without waiting for it.
  virtual std::expected<void, std::string> evaluate_script(std::string_view label, std::string script);
  // Starts one of the program's embedded check scripts (by its name) in the window's page.
  virtual std::expected<void, std::string> run_check_script(std::string_view label, std::string_view name);
  // The window system's handle of the window, 0 when it cannot be read; and of the
  // window that has the system's focus now.
  virtual std::uint64_t native_window_id(std::string_view label);
  virtual std::uint64_t foreground_window_id();
  // The tray menu: how many activation changes its window had, whether its next
  // deactivation hides it, opening it at a click point (physical pixels) with a
  // state snapshot, and hiding it.
  virtual std::uint64_t tray_activations() const;
  virtual bool tray_hide_armed() const;
  virtual std::expected<void, std::string> open_tray_menu_at(double click_x, double click_y,
                                                             const boost::json::value& snapshot);
  virtual void hide_tray_menu();
  // The tray menu's trace entry: the main window comes forward and its page gets
  // "vorna-trace-action" with the target state.
  virtual void emit_trace_action(bool enabled);

  // Launch at login: registers this program to start hidden at login (true) or
  // removes the registration (false). On Linux the registration is the user's
  // autostart entry, which every desktop shell shares, hence the default.
  virtual std::expected<void, std::string> set_launch_at_login(bool enabled);
  // Whether the registration starts this very program.
  virtual std::expected<bool, std::string> launch_at_login_registered();
};

}  // namespace qv::operations
