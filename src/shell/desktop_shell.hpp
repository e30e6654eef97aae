#pragma once

// The desktop shell: the operation interface's `Shell` over the desktop host, the
// invoke commands of the pages, the interface events, the window rules and the
// exit sequence. The host thread never waits for the core lock: every wait is a
// task on the shell's own runtime while the host's loop goes on, so an operation
// that holds the lock can still finish its window work.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/subsystems.hpp"
#include "core/vorna.hpp"
#include "desktop/host.hpp"
#include "net/awaitable.hpp"
#include "operations/registry.hpp"
#include "operations/shell.hpp"
#include "shell/smoke_evidence.hpp"
#include "signin/native_auth_server.hpp"
#include "traces/trace_store.hpp"

namespace qv::shell {

// The scheme and origin of the embedded pages.
inline constexpr std::string_view kAppScheme = "qel-app";
inline constexpr std::string_view kAppOrigin = "qel-app://localhost";
inline constexpr std::string_view kTrayMenuLabel = "tray-menu";
inline constexpr std::string_view kRecoveryLabel = "startup-recovery";
inline constexpr std::string_view kLicensesLabel = "licenses";

// How long a maximise or restore may take to show in the window's state.
inline constexpr std::chrono::milliseconds kWindowStateWait{5'000};

// How long a clearing of browsing data may take to be confirmed.
inline constexpr std::chrono::milliseconds kClearWait{15'000};

// "qel-app://localhost/<page>".
std::string app_page_url(std::string_view page);

// Whether a page of this window gets the page interface: only the main window, the
// tray menu and the start-up recovery window may reach the native side.
bool gets_host_object(std::string_view label);

// What the shell's time limits wait on; the tests' clock ends a wait when told.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual net::Awaitable<void> sleep_for(std::chrono::milliseconds duration) = 0;
};
std::shared_ptr<WaitClock> steady_wait_clock();

struct ShellContext {
  const operations::Registries* registries = nullptr;
  core::CoreHandle core;
  core::Subsystems* above = nullptr;
  // A "--smoke" run writes the exit sequence's trace lines to standard error.
  bool smoke = false;
  // The final exit's release of the program, on a thread of its own once the exit
  // may go on; answers the process's exit code.
  std::function<int()> close_for_exit;
  // Where a "--smoke" run's trace lines go.
  std::ostream* trace = nullptr;
  // The "--vorna-root" folder of an isolated verification run.
  std::optional<std::filesystem::path> isolated_root;
  // A verification run ("--vorna-root" and "--smoke"): the check suite evaluated in
  // the main page at each finished load.
  std::optional<std::string> check_suite;
  // "--smoke-exit": a saved report ends the run, unless the gateway runs.
  bool smoke_exit = false;
  // What start-up measured, for the timing record of the first page load.
  StartupTimings timings;
};

// The configured main window of the embedded interface.
desktop::WindowSpec main_window_spec(std::string_view page, bool visible);

class DesktopShell final : public operations::Shell {
 public:
  DesktopShell(ShellContext context, std::shared_ptr<WaitClock> clock);
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // The host whose windows this shell drives; set once, before any event arrives.
  void attach(desktop::Host& host);
  // The handlers the host reports to; they use the attached host.
  desktop::HostEvents host_events();

  // The shell's asynchronous runtime: command tasks and every wait for the core lock.
  void start_runtime(unsigned threads);
  // Ends the runtime and the watchers; after the host's loop has ended.
  void stop_runtime();
  // Runs `task` on the runtime.
  void spawn(std::function<net::Awaitable<void>()> task);

  // A page's message: {command, args}. Handles the four commands of the shell by
  // spawning their task; anything else is refused at once.
  void route_shell_command(std::string label, std::string message, desktop::MessageReply reply);

  // Host thread: a finished load of the main page. The first one of the process
  // records the start-up timings; in a verification run each one brings the page
  // forward and starts its check script again.
  void on_main_page_loaded();

  // The verification run's commands; the caller check is theirs. `arrival` orders
  // progress writes: one that arrived earlier never replaces a later one.
  net::Awaitable<operations::OperationResult> smoke_progress(std::string_view label, const boost::json::value& args,
                                                             std::uint64_t arrival);
  net::Awaitable<operations::OperationResult> smoke_report(std::string_view label, const boost::json::value& args);

  // Host thread: the exit sequence's decision, and the window shown for the user.
  void on_exit_request();
  void show_main_window();
  void publish_window_activity();
  // Sends "vorna-state" and then "vorna-metadata"; the metadata service's notifier.
  void emit_state_and_metadata(const boost::json::value& snapshot);
  // Sends `event` to one window's page only.
  void emit_to(std::string_view label, std::string_view event, const boost::json::value& payload);

  // One "vorna-state" per burst of the trace store's notices, with the newest snapshot.
  void watch_state_changes(traces::TraceStoreHandle store);
  // Shows "main" each time a second start asks for it.
  void watch_activation_requests(std::shared_ptr<const signin::ActivationSignal> activation);

  // operations::Shell.
  bool main_window_exists() override;
  void publish_tray_state(const boost::json::value& snapshot, bool busy) override;
  std::expected<void, std::string> apply_window_theme(std::string_view theme) override;
  void emit_event(std::string_view event, const boost::json::value& payload) override;
  bool window_exists(std::string_view label) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> create_webview_window(const operations::WebviewWindowSpec& spec) override;
  std::expected<std::filesystem::path, std::string> isolated_webview_dir(std::string_view name) override;
  std::expected<void, std::string> open_external(std::string_view address) override;
  std::expected<std::optional<std::filesystem::path>, std::string> choose_open_file(
      std::string_view title, const OpenFileFilter& filter) override;
  std::expected<std::optional<std::filesystem::path>, std::string> choose_folder(std::string_view title) override;
  std::expected<void, std::string> copy_text(std::string_view text) override;
  std::expected<operations::WindowStatus, std::string> window_status(std::string_view label) override;
  std::expected<void, std::string> minimize_window(std::string_view label) override;
  net::Awaitable<std::expected<operations::WindowStatus, std::string>> set_maximized(std::string label,
                                                                                     bool maximized) override;
  std::expected<void, std::string> set_fullscreen(std::string_view label, bool fullscreen) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  std::expected<void, std::string> begin_move_drag(std::string_view label) override;
  std::expected<void, std::string> begin_resize_drag(std::string_view label, operations::ResizeEdge edge) override;
  void request_exit(int code) override;
  void relay_download_progress(core::UpdateHandle handle) override;
  net::Awaitable<std::expected<void, std::string>> clear_browsing_data(std::string label, bool everything) override;

  std::vector<std::string> window_labels() override;
  std::expected<operations::WindowSize, std::string> inner_size(std::string_view label) override;
  std::expected<operations::WindowSize, std::string> webview_size(std::string_view label) override;
  std::expected<void, std::string> set_inner_size(std::string_view label, double width, double height) override;
  std::expected<std::optional<operations::MonitorArea>, std::string> current_monitor(std::string_view label) override;
  std::expected<operations::WindowView, std::string> window_view(std::string_view label) override;
  std::expected<std::string, std::string> window_theme_of(std::string_view label) override;
  std::expected<void, std::string> request_close(std::string_view label) override;
  std::expected<void, std::string> destroy_window(std::string_view label) override;
  std::expected<void, std::string> evaluate_script(std::string_view label, std::string script) override;
  std::expected<void, std::string> run_check_script(std::string_view label, std::string_view name) override;
  std::uint64_t native_window_id(std::string_view label) override;
  std::uint64_t foreground_window_id() override;
  std::expected<void, std::string> open_tray_menu_at(double click_x, double click_y,
                                                     const boost::json::value& snapshot) override;
  void emit_trace_action(bool enabled) override;

  // Builds the isolated main window of a "--vorna-root" run: "restart-webview" with
  // its browsing data kept when `persistent`, else "ephemeral-webview" with private
  // browsing. Any thread.
  std::expected<void, std::string> create_isolated_main_window(desktop::WindowSpec spec, bool persistent);

  // Hides the tray menu and forgets that it should be on screen.
  void hide_tray_menu() override;
  // The tray menu's own command, with its gate ticket already taken.
  net::Awaitable<operations::OperationResult> tray_action(const boost::json::value& args);
  // The same with the state snapshot already taken.
  net::Awaitable<operations::OperationResult> tray_action_on(const boost::json::value& args,
                                                             const boost::json::value& snapshot);
  // The tray menu's command as the tray icon's menu runs it: its own gate ticket,
  // and failures to standard error, since no page waits for the answer.
  void run_tray_command(boost::json::value args);

  // Host thread: creates the menu window if needed, places it next to the click
  // (physical pixels) inside the monitor's work area, sends it the state and shows
  // it once its page is ready.
  std::expected<void, std::string> open_tray_menu(double click_x, double click_y, const boost::json::value& snapshot);
  // Any thread: takes a snapshot, then opens the menu on the host thread; when it
  // cannot open, the main window comes forward with a notice.
  void request_tray_menu(double click_x, double click_y);
  // Whether a deactivation of the menu window now hides it, and how many
  // activation changes that window had.
  bool tray_hide_armed() const override;
  std::uint64_t tray_activations() const override;

  // Each window's theme as last applied ("light", "dark" or "system").
  std::string window_theme(std::string_view label) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};


}  // namespace qv::shell
