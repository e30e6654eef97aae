/*
 * Gives the desktop shell its default behaviour for a program without windows. Window steps that
 * can report an error fail with a message ending in the window's label; plain queries answer
 * false, zero or an empty list, and steps without a result do nothing. Opening a folder, revealing
 * a file and launch at login do real work here, through the desktop's own services and the
 * autostart folder, so a shell that overrides only the window parts still has them.
 */
#include "operations/shell.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "core/vorna.hpp"
#include "operations/messages.hpp"

#include "platform/autostart.hpp"
#include "platform/fs.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "traces/dashboard_api.hpp"

namespace qv::operations {

namespace {

// Turns the system's error into message text, so both launch-at-login functions can pass it on
// unchanged.
std::expected<std::filesystem::path, std::string> own_executable() {
  auto executable = platform::current_executable();
  if (!executable) return std::unexpected(platform::os_error_message(executable.error()));
  return *executable;
}

// Returning std::unexpected rather than a full std::expected lets one helper serve every result
// type here, since it converts to an expected of any value type with a string error.
std::unexpected<std::string> no_window(std::string_view label) {
  return std::unexpected(std::string(msg::kNeedsDesktopWindow) + std::string(label));
}

// The desktop's file manager service selects the item (no shell involved).
std::expected<void, std::string> reveal_with_desktop(const std::filesystem::path& file) {
  // With --print-reply the command waits for the service's answer, so its exit code tells whether
  // the call succeeded. The path travels as a file URI, and the wait ends after 30 seconds.
  auto ran = platform::run_child({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                                  "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                                  "array:string:" + platform::file_uri(file), "string:"},
                                 std::chrono::seconds(30));
  // A command that could not be run gives its own message; one that ran but timed out or exited
  // with an error gets the fixed text below.
  if (!ran) return std::unexpected(ran.error());
  if (ran->timed_out || ran->exit_code != 0) return std::unexpected(std::string("file manager did not select the item"));
  return {};
}

}  // namespace

std::expected<void, std::string> Shell::open_in_explorer(const std::filesystem::path& folder) {
  return traces::open_folder_with_desktop(folder);
}

std::expected<void, std::string> Shell::start_reveal(const std::filesystem::path& file, RevealReport report) {
  try {
    // The thread outlives this call, so it owns a copy of the path and the moved report instead of
    // references. It is detached, so nothing joins it; the report must be callable and must not
    // throw, because an exception leaving the thread would end the program.
    std::thread([file, report = std::move(report)] { report(reveal_with_desktop(file)); }).detach();
  } catch (const std::system_error& failure) {
    // Reached when the system cannot start another thread. The report is then not called, and this
    // message is the only answer.
    return std::unexpected(std::string(failure.what()));
  }
  return {};
}

bool Shell::window_exists(std::string_view) { return false; }

std::vector<std::string> Shell::window_labels() { return {}; }

std::expected<WindowSize, std::string> Shell::inner_size(std::string_view label) { return no_window(label); }

std::expected<WindowSize, std::string> Shell::webview_size(std::string_view label) { return no_window(label); }

std::expected<void, std::string> Shell::set_inner_size(std::string_view label, double, double) {
  return no_window(label);
}

std::expected<WindowView, std::string> Shell::window_view(std::string_view label) { return no_window(label); }

std::expected<std::string, std::string> Shell::window_theme_of(std::string_view label) { return no_window(label); }

std::expected<void, std::string> Shell::request_close(std::string_view label) { return no_window(label); }

std::expected<void, std::string> Shell::destroy_window(std::string_view label) { return no_window(label); }

std::expected<void, std::string> Shell::evaluate_script(std::string_view label, std::string) { return no_window(label); }

std::expected<void, std::string> Shell::run_check_script(std::string_view label, std::string_view) {
  return no_window(label);
}

std::uint64_t Shell::native_window_id(std::string_view) { return 0; }

std::uint64_t Shell::foreground_window_id() { return 0; }

std::uint64_t Shell::tray_activations() const { return 0; }

bool Shell::tray_hide_armed() const { return false; }

std::expected<void, std::string> Shell::open_tray_menu_at(double, double, const boost::json::value&) {
  // The call carries no label, so the tray menu's own is named in the message.
  return no_window("tray-menu");
}

void Shell::hide_tray_menu() {}

void Shell::emit_trace_action(bool) {}

std::expected<void, std::string> Shell::show_window(std::string_view label) { return no_window(label); }

std::expected<std::optional<MonitorArea>, std::string> Shell::current_monitor(std::string_view) {
  // A success holding no monitor, not an error: the caller learns that the position is unknown, as
  // the interface allows.
  return std::optional<MonitorArea>();
}

std::expected<void, std::string> Shell::create_webview_window(const WebviewWindowSpec& spec) {
  return no_window(spec.label);
}

std::expected<std::filesystem::path, std::string> Shell::isolated_webview_dir(std::string_view name) {
  // The folder name takes the label's place in the message.
  return no_window(name);
}

std::expected<void, std::string> Shell::open_external(std::string_view) { return no_window(kMainWindowLabel); }

std::expected<std::optional<std::filesystem::path>, std::string> Shell::choose_open_file(std::string_view,
                                                                                        const OpenFileFilter&) {
  // An error rather than an empty optional, because an empty one would tell the caller that the
  // user cancelled the dialog.
  return no_window(kMainWindowLabel);
}

std::expected<std::optional<std::filesystem::path>, std::string> Shell::choose_folder(std::string_view) {
  return no_window(kMainWindowLabel);
}

std::expected<void, std::string> Shell::copy_text(std::string_view) { return no_window(kMainWindowLabel); }

std::expected<WindowStatus, std::string> Shell::window_status(std::string_view label) { return no_window(label); }

std::expected<void, std::string> Shell::minimize_window(std::string_view label) { return no_window(label); }

// The label is taken by value because a coroutine may run after the caller's text is gone; the
// string is kept in the coroutine's own frame.
net::Awaitable<std::expected<WindowStatus, std::string>> Shell::set_maximized(std::string label, bool) {
  co_return no_window(label);
}

std::expected<void, std::string> Shell::set_fullscreen(std::string_view label, bool) { return no_window(label); }

std::expected<void, std::string> Shell::hide_window(std::string_view label) { return no_window(label); }

std::expected<void, std::string> Shell::begin_move_drag(std::string_view label) { return no_window(label); }

std::expected<void, std::string> Shell::begin_resize_drag(std::string_view label, ResizeEdge) {
  return no_window(label);
}

// Returns and leaves the process running, so callers must still finish their own work and answer,
// as the window's reset does.
void Shell::request_exit(int) {}

void Shell::relay_download_progress(core::UpdateHandle /*handle*/) {}

net::Awaitable<std::expected<void, std::string>> Shell::clear_browsing_data(std::string label, bool) {
  // The window's reset only logs this error and goes on, since its worker has already been started
  // by then.
  co_return no_window(label);
}

std::expected<void, std::string> Shell::set_launch_at_login(bool enabled) {
  // Without the program's own path no entry is touched, either to add or to remove one.
  auto executable = own_executable();
  if (!executable) return std::unexpected(executable.error());
  return platform::set_autostart_entry(platform::autostart_dir(), *executable, enabled);
}

std::expected<bool, std::string> Shell::launch_at_login_registered() {
  auto executable = own_executable();
  if (!executable) return std::unexpected(executable.error());
  // Uses the same folder and path as set_launch_at_login, so both speak of the same entry. An
  // error means the state is unknown and differs from false: the reset stops on an error but
  // carries on when nothing is registered.
  return platform::autostart_entry_registered(platform::autostart_dir(), *executable);
}

}  // namespace qv::operations
