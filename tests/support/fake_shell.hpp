/*
 * Keeps a desktop in plain fields: the test sets windows, failures and dialog picks, the
 * dispatcher calls the overrides, and the test then reads what they recorded. Window calls check
 * the scripted failure first where they use it, then whether the label is known, and only then
 * change state, so a refused call leaves no trace. One status object serves all windows, while
 * hidden and minimised windows are tracked by label. Nothing here waits: reports and hooks run
 * inside the call that triggers them.
 */
#pragma once

// A desktop shell that records what the main-window dispatcher asks of it: the
// tray states it publishes, the theme each window was given, the events sent and
// the windows shown or built.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/vorna.hpp"
#include "operations/shell.hpp"

namespace qv::test {

class FakeShell final : public operations::Shell {
 public:
  struct TrayPublish {
    boost::json::value snapshot;
    bool busy = false;
  };

  // Reads its own flag, not the `windows` list. A test that takes the main window away for both
  // kinds of query must clear the flag and remove "main" from the list.
  bool main_window_exists() override { return main_window; }

  void publish_tray_state(const boost::json::value& snapshot, bool busy) override {
    tray.push_back(TrayPublish{snapshot, busy});
  }

  // Windows take "night" as dark, "day" as light and any other text as the system's;
  // a refusing window stops the step there, as a real window would.
  std::expected<void, std::string> apply_window_theme(std::string_view theme) override {
    const std::string applied = theme == "night" ? "dark" : theme == "day" ? "light" : "system";
    // Goes in list order and keeps what was already applied. With the default windows and
    // "tray-menu" refusing, "main" has the new theme while "tray-menu" and "dashboard" keep what
    // they had.
    for (const auto& window : windows) {
      if (refusing_window == window) return std::unexpected("窗口 " + window + " 拒绝主题");
      window_themes[window] = applied;
    }
    return {};
  }

  void emit_event(std::string_view event, const boost::json::value& payload) override {
    events.emplace_back(std::string(event), payload);
  }

  bool window_exists(std::string_view label) override {
    return std::find(windows.begin(), windows.end(), label) != windows.end();
  }
  std::expected<void, std::string> show_window(std::string_view label) override {
    if (window_failure) return std::unexpected(*window_failure);
    if (!window_exists(label)) return std::unexpected("窗口不存在：" + std::string(label));
    shown.emplace_back(label);
    // Showing undoes both minimising and hiding, so window_view() reports the window as visible
    // afterwards.
    minimised.erase(std::string(label));
    invisible.erase(std::string(label));
    return {};
  }
  // Visible unless hidden since it was last shown.
  std::expected<operations::WindowView, std::string> window_view(std::string_view label) override {
    if (window_failure) return std::unexpected(*window_failure);
    if (!window_exists(label)) return std::unexpected("窗口不存在：" + std::string(label));
    operations::WindowView view;
    // A minimised window counts as not visible, even if it was never hidden.
    view.visible = !invisible.contains(std::string(label)) && !minimised.contains(std::string(label));
    view.minimized = minimised.contains(std::string(label));
    // Taken from the shared status, so one window's fullscreen state shows up in the view of each
    // window.
    view.fullscreen = status.fullscreen;
    return view;
  }
  std::expected<std::optional<operations::MonitorArea>, std::string> current_monitor(std::string_view label) override {
    if (!window_exists(label)) return std::unexpected("窗口不存在：" + std::string(label));
    // An unset monitor is still a success, one that names no monitor. `window_failure` has no
    // effect here.
    return monitor;
  }
  std::expected<void, std::string> create_webview_window(const operations::WebviewWindowSpec& spec) override {
    if (window_failure) return std::unexpected(*window_failure);
    built.push_back(spec);
    // From now on the label passes window_exists(), so later steps on the new window work. It is
    // not added to `shown`, and a label built twice is listed twice.
    windows.push_back(spec.label);
    return {};
  }
  std::expected<std::filesystem::path, std::string> isolated_webview_dir(std::string_view name) override {
    if (webview_dir_failure) return std::unexpected(*webview_dir_failure);
    webview_dir_requests.emplace_back(name);
    // The same folder whatever the name, and only a path: nothing is created on disk.
    return webview_root / "ephemeral-webview";
  }

  std::expected<void, std::string> open_external(std::string_view address) override {
    opened.emplace_back(address);
    return {};
  }

  // The file manager: folders opened, and the selections asked for, which report
  // as `reveal_outcome` says (none: the file manager never answers).
  std::expected<void, std::string> open_in_explorer(const std::filesystem::path& folder) override {
    // Recorded before the failure check, so a failed opening is still listed; a refused reveal, by
    // contrast, is not.
    folders_opened.push_back(folder);
    if (explorer_failure) return std::unexpected(*explorer_failure);
    return {};
  }
  std::expected<void, std::string> start_reveal(const std::filesystem::path& file, RevealReport report) override {
    if (reveal_refusal) return std::unexpected(*reveal_refusal);
    revealed.push_back(file);
    // Reports before start_reveal() returns, so the caller's callback must be ready to run by the
    // time of the call.
    if (reveal_outcome) report(*reveal_outcome);
    return {};
  }

  // The file-open dialog: what it was asked with, and the file the user picks
  // (none: the user cancels).
  std::expected<std::optional<std::filesystem::path>, std::string> choose_open_file(
      std::string_view title, const OpenFileFilter& filter) override {
    file_dialogs.emplace_back(std::string(title), filter);
    // Empty is the user's cancel, which is a success without a file; this dialog has no way to
    // fail.
    return picked_file;
  }
  std::expected<std::optional<std::filesystem::path>, std::string> choose_folder(std::string_view title) override {
    folder_dialogs.emplace_back(title);
    return picked_folder;
  }
  std::expected<void, std::string> copy_text(std::string_view text) override {
    if (window_failure) return std::unexpected(*window_failure);
    clipboard = std::string(text);
    return {};
  }

  // The main window's steps, on `status`; `window_failure` refuses every step.
  std::expected<operations::WindowStatus, std::string> window_status(std::string_view label) override {
    if (window_failure) return std::unexpected(*window_failure);
    if (!window_exists(label)) return std::unexpected("窗口不存在：" + std::string(label));
    // The same status for any known label, as last changed by set_maximized() and
    // set_fullscreen().
    return status;
  }
  std::expected<void, std::string> minimize_window(std::string_view label) override {
    // Marks the label only; `status` is untouched and the change is seen through window_view().
    return step(label, [&] { minimised.insert(std::string(label)); });
  }
  // The label is taken by value because this is a coroutine: its frame keeps its own copy, where a
  // string_view could outlive the caller's text.
  net::Awaitable<std::expected<operations::WindowStatus, std::string>> set_maximized(std::string label,
                                                                                     bool maximized) override {
    if (auto stepped = step(label, [&] { status.maximized = maximized; }); !stepped) {
      co_return std::unexpected(stepped.error());
    }
    co_return status;
  }
  std::expected<void, std::string> set_fullscreen(std::string_view label, bool fullscreen) override {
    return step(label, [&] { status.fullscreen = fullscreen; });
  }
  std::expected<void, std::string> hide_window(std::string_view label) override {
    return step(label, [&] {
      // `hidden` is the history and keeps repeats; `invisible` is the present state, which
      // show_window() clears.
      hidden.emplace_back(label);
      invisible.insert(std::string(label));
    });
  }
  std::expected<void, std::string> begin_move_drag(std::string_view label) override {
    return step(label, [&] { drags.emplace_back("move"); });
  }
  std::expected<void, std::string> begin_resize_drag(std::string_view label, operations::ResizeEdge edge) override {
    // An edge whose enumerator has the value 3 is recorded as "resize 3", so expectations depend
    // on the order of the enumerators.
    return step(label, [&] { drags.push_back("resize " + std::to_string(static_cast<int>(edge))); });
  }

  void request_exit(int code) override { exit_requests.push_back(code); }
  // Only counts the request; no progress is relayed from the handle.
  void relay_download_progress(core::UpdateHandle /*handle*/) override { ++relays_started; }
  net::Awaitable<std::expected<void, std::string>> clear_browsing_data(std::string label, bool everything) override {
    // Noted before the outcome is given, so a clearing that fails is listed as well.
    clears.emplace_back(std::move(label), everything);
    co_return clear_outcome;
  }

  // Launch at login as the shell's registration would keep it, with chosen failures.
  std::expected<void, std::string> set_launch_at_login(bool enabled) override {
    login_requests.push_back(enabled);
    // Called after the request is noted and before the failure is looked at. The hook therefore
    // still sees the old registration and can set `login_set_failure` to make this same call fail.
    if (on_login_request) on_login_request(enabled);
    if (login_set_failure) return std::unexpected(*login_set_failure);
    login_registered = enabled;
    return {};
  }
  std::expected<bool, std::string> launch_at_login_registered() override {
    // Counts failed queries too.
    ++login_queries;
    if (login_query_failure) return std::unexpected(*login_query_failure);
    return login_registered;
  }

  // The common path of the window steps: `change` runs only when no failure is set and the label
  // is known. It runs before this returns, so callers may capture their arguments by reference.
  template <typename Change>
  std::expected<void, std::string> step(std::string_view label, Change change) {
    if (window_failure) return std::unexpected(*window_failure);
    if (!window_exists(label)) return std::unexpected("窗口不存在：" + std::string(label));
    change();
    return {};
  }

  bool main_window = true;
  operations::WindowStatus status;
  std::vector<std::string> hidden;
  std::vector<std::string> drags;  // "move", or "resize " and the edge's number
  std::vector<std::string> folder_dialogs;
  std::optional<std::filesystem::path> picked_folder;
  std::optional<std::string> clipboard;
  std::vector<std::string> windows = {"main", "tray-menu", "dashboard"};
  // Stops apply_window_theme() alone; the other calls ignore it.
  std::optional<std::string> refusing_window;
  std::set<std::string> minimised;
  std::set<std::string> invisible;
  std::optional<operations::MonitorArea> monitor;
  // Also refuses showing, viewing and building windows and copying text, ahead of the check for
  // the label.
  std::optional<std::string> window_failure;
  std::optional<std::string> webview_dir_failure;
  std::filesystem::path webview_root;
  std::vector<std::string> shown;
  std::vector<operations::WebviewWindowSpec> built;
  std::vector<std::string> webview_dir_requests;
  std::vector<std::string> opened;  // addresses handed to the browser

  std::vector<TrayPublish> tray;
  std::map<std::string, std::string> window_themes;
  std::vector<std::pair<std::string, boost::json::value>> events;

  std::vector<std::filesystem::path> folders_opened;
  std::optional<std::string> explorer_failure;
  std::vector<std::filesystem::path> revealed;
  // Two layers: an empty optional means no report comes, an error inside means a report of
  // failure. The default reports success at once.
  std::optional<std::expected<void, std::string>> reveal_outcome = std::expected<void, std::string>();
  std::optional<std::string> reveal_refusal;

  std::vector<std::pair<std::string, OpenFileFilter>> file_dialogs;
  std::optional<std::filesystem::path> picked_file;
  std::vector<int> exit_requests;
  int relays_started = 0;
  std::vector<std::pair<std::string, bool>> clears;  // window, everything
  std::expected<void, std::string> clear_outcome;

  bool login_registered = false;
  std::optional<std::string> login_set_failure;
  std::optional<std::string> login_query_failure;
  std::vector<bool> login_requests;
  // Runs at each registration change, before it takes effect: lets a test act at that moment.
  std::function<void(bool)> on_login_request;
  int login_queries = 0;
};

}  // namespace qv::test
