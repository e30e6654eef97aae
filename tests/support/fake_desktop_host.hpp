/*
 * Stands in for a desktop by keeping window state in plain maps and vectors that a test can set
 * beforehand and inspect afterwards. Calls made through the host interface look up a window by
 * label, change its record and often append a line to a call list; refusals and answers come from
 * public switches. Work from other threads goes through a mutex-guarded queue and runs when the
 * test pumps it. Desktop-side happenings travel the other way, through methods that invoke the
 * event handlers given by the shell.
 */
#pragma once

// A desktop host that records what the shell asks of it: windows by label with
// their spec, every script evaluated in each page, themes, the exit code and the
// clearings of browsing data. Its "host thread" is the test's own: work posted
// from other threads waits until the test pumps it, as a real loop would run it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/host.hpp"

namespace qv::test {

// Only the queue, the quit codes and the stop flag are locked. The windows, the recordings and the
// event handlers are read and written without a lock, so other threads must reach them through
// post().
class FakeDesktopHost final : public desktop::Host {
 public:
  struct Window {
    desktop::WindowSpec spec;
    desktop::WindowFlags flags;
    desktop::Theme theme = desktop::Theme::system;
    std::vector<std::string> scripts;  // evaluated in its page, in order
    struct Geometry {
      std::int32_t x = 0;
      std::int32_t y = 0;
      std::uint32_t width = 0;
      std::uint32_t height = 0;
      friend bool operator==(const Geometry&, const Geometry&) = default;
    };
    // Empty until set_geometry is called, which tells a window that was never placed from one
    // placed at 0,0. set_inner_size leaves it alone.
    std::optional<Geometry> geometry;  // as last placed, physical pixels
    // The inner area and the web view's area, logical pixels.
    desktop::Area inner{1100, 720, 1};
    // Starts equal to the inner area, so the inset is zero until a test gives the two different
    // sizes.
    desktop::Area view{1100, 720, 1};
    std::uint64_t native_id = 0;
  };

  explicit FakeDesktopHost(desktop::HostEvents events = {}) : events_(std::move(events)) {}
  // Replaces the whole set of handlers, so any handler left empty in the new set stops being
  // called.
  void set_events(desktop::HostEvents events) { events_ = std::move(events); }

  bool on_host_thread() const override { return std::this_thread::get_id() == host_thread_; }
  // Does not run the work, even when called on the host thread; it waits for the next pump. False
  // means the work was not queued.
  bool post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    queue_.push_back(std::move(work));
    posted_.notify_all();
    return true;
  }
  // Records the code and wakes a waiting pump so that its condition is checked again. Pumping
  // itself goes on, and several calls leave several codes in order.
  void quit(int code) override {
    std::lock_guard lock(mutex_);
    quits_.push_back(code);
    posted_.notify_all();
  }

  // Runs posted work on the test's thread until `done` holds or `limit` passes.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition and the deadline are looked at only when the queue is empty, so work already
    // posted runs first, and so does work that it posts in turn.
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        if (queue_.empty()) {
          // The condition may call quits() or post(), which take the same non-recursive mutex;
          // holding it here would deadlock.
          lock.unlock();
          if (done()) return true;
          lock.lock();
          // Checked after the condition, so even a limit of zero gives the condition one chance to
          // hold.
          if (std::chrono::steady_clock::now() >= deadline) return false;
          // The wait is kept short because the condition may depend on something that posts
          // nothing, and because a notification sent while the lock was released above is missed.
          // Either is noticed within about 10 ms.
          posted_.wait_for(lock, std::chrono::milliseconds(10));
          continue;
        }
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs after the lock's scope has ended, so the work can post more work or call quit().
      work();
    }
  }
  void pump_for(std::chrono::milliseconds span) {
    // The condition never holds, so this runs work until the span has passed; the false result is
    // expected and dropped.
    pump_until([] { return false; }, span);
  }
  std::vector<int> quits() const {
    std::lock_guard lock(mutex_);
    return quits_;
  }

  // A page's message through the window's own handler: none for a window whose
  // page has no interface, as a real page would find no handler.
  bool page_message(const std::string& label, const std::string& message, desktop::MessageReply reply) {
    auto it = windows.find(label);
    // On false the reply is dropped without being called, so the caller must not wait for it.
    if (it == windows.end() || !it->second.spec.host_object || !events_.on_message) return false;
    events_.on_message(label, message, std::move(reply));
    return true;
  }

  std::expected<void, std::string> create_window(const desktop::WindowSpec& spec) override {
    // Tested before the refusal switch, so a duplicate label reports itself as such even while
    // windows are refused. The existing window is left untouched.
    if (windows.contains(spec.label)) return std::unexpected("窗口已存在：" + spec.label);
    if (refuse_windows) return std::unexpected(std::string("refused"));
    Window window;
    window.spec = spec;
    window.flags.shown = spec.visible;
    windows.emplace(spec.label, std::move(window));
    return {};
  }
  bool has_window(std::string_view label) const override { return windows.contains(std::string(label)); }
  // Labels come in the map's sorted order, not in the order of creation.
  std::vector<std::string> labels() const override {
    std::vector<std::string> all;
    for (const auto& [label, window] : windows) all.push_back(label);
    return all;
  }
  // The pointer refers into the map entry: it survives the creation of other windows but dangles
  // once this one is closed.
  const desktop::WindowSpec* spec(std::string_view label) const override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : &it->second.spec;
  }
  std::expected<void, std::string> show(std::string_view label) override {
    return with(label, [&](Window& w) { w.flags.shown = true; calls.push_back("show " + std::string(label)); });
  }
  std::expected<void, std::string> unminimise(std::string_view label) override {
    return with(label, [&](Window& w) { w.flags.minimised = false; });
  }
  // Marks this window active without clearing the flag on others and without calling
  // on_activation; a test reports that change with activation().
  std::expected<void, std::string> focus(std::string_view label) override {
    return with(label, [&](Window& w) { w.flags.active = true; calls.push_back("focus " + std::string(label)); });
  }
  std::expected<void, std::string> hide(std::string_view label) override {
    return with(label, [&](Window& w) { w.flags.shown = false; calls.push_back("hide " + std::string(label)); });
  }
  std::expected<void, std::string> minimise(std::string_view label) override {
    return with(label, [&](Window& w) { w.flags.minimised = true; calls.push_back("minimise " + std::string(label)); });
  }
  std::expected<void, std::string> set_maximized(std::string_view label, bool maximized) override {
    return with(label, [&](Window& w) { w.flags.maximized = maximized; });
  }
  std::expected<void, std::string> set_fullscreen(std::string_view label, bool fullscreen) override {
    return with(label, [&](Window& w) { w.flags.fullscreen = fullscreen; });
  }
  std::expected<void, std::string> begin_move_drag(std::string_view label) override {
    return with(label, [&](Window&) { calls.push_back("move " + std::string(label)); });
  }
  std::expected<void, std::string> begin_resize_drag(std::string_view label, desktop::Edge edge) override {
    return with(label, [&](Window&) {
      // The edge is logged as its enumerator's number, so an edge of value 2 on "main" gives
      // "resize main 2".
      calls.push_back("resize " + std::string(label) + " " + std::to_string(static_cast<int>(edge)));
    });
  }
  // The dialog answers at once with `dialog_choice`.
  std::expected<void, std::string> open_file_dialog(const desktop::FileDialogSpec& spec,
                                                    desktop::DialogDone done) override {
    dialogs.push_back(spec);
    // Runs before this method returns, so the caller must be ready for the answer while still
    // inside its own call. An empty choice is passed on as it is.
    done(dialog_choice);
    return {};
  }
  std::expected<void, std::string> set_clipboard_text(std::string_view text) override {
    clipboard = std::string(text);
    return {};
  }
  // Removes the window at once, without asking on_close_requested and without a line in the call
  // list; request_close does both.
  std::expected<void, std::string> close(std::string_view label) override {
    if (!windows.erase(std::string(label))) return std::unexpected(std::string("no window"));
    return {};
  }
  std::expected<void, std::string> evaluate(std::string_view label, const std::string& script) override {
    return with(label, [&](Window& w) { w.scripts.push_back(script); });
  }
  std::expected<desktop::WindowFlags, std::string> flags(std::string_view label) const override {
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return std::unexpected(std::string("no window"));
    return it->second.flags;
  }
  std::optional<desktop::Monitor> monitor_at(double x, double y) const override {
    for (const auto& monitor : monitors) {
      // The right and bottom edges are excluded: on the default 1920 by 1040 monitor, x = 1919 is
      // inside and x = 1920 is not. Adjoining monitors therefore never both claim a point; where
      // monitors overlap, the first in the list wins.
      if (x >= monitor.left && x < monitor.left + monitor.width && y >= monitor.top && y < monitor.top + monitor.height) {
        return monitor;
      }
    }
    return std::nullopt;
  }
  std::optional<desktop::Monitor> primary_monitor() const override {
    if (monitors.empty()) return std::nullopt;
    return monitors.front();
  }
  std::expected<void, std::string> set_geometry(std::string_view label, std::int32_t x, std::int32_t y,
                                                std::uint32_t width, std::uint32_t height) override {
    return with(label, [&](Window& w) { w.geometry = {x, y, width, height}; });
  }
  void set_tray_menu(const desktop::TrayMenu& menu) override { tray_menus.push_back(menu); }

  // What the desktop reports: an item of the tray icon's menu chosen, a window's
  // activation changed.
  void choose_tray_item(desktop::TrayItem item) {
    if (events_.on_tray_item) events_.on_tray_item(item);
  }
  void activation(const std::string& label, bool active) {
    // Set before the handler runs, so a handler that asks for the flags sees the new state.
    windows[label].flags.active = active;
    if (events_.on_activation) events_.on_activation(label, active);
  }

  std::expected<void, std::string> set_theme(std::string_view label, desktop::Theme theme) override {
    return with(label, [&](Window& w) { w.theme = theme; });
  }
  void set_prefer_dark(bool dark) override { prefer_dark = dark; }
  std::optional<bool> desktop_prefers_dark() override { return desktop_dark; }
  std::expected<void, std::string> clear_browsing_data(std::string_view label, bool everything,
                                                       desktop::ClearDone done) override {
    if (!has_window(label)) return std::unexpected(std::string("no window"));
    // Recorded before the answer is given, so a held or failed clearing is listed too.
    clears.emplace_back(std::string(label), everything);
    if (clear_answer) {
      done(*clear_answer);
    } else {
      held_clears.push_back(std::move(done));  // the engine never answers
    }
    return {};
  }

  std::expected<desktop::Area, std::string> inner_area(std::string_view label) const override {
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return std::unexpected(std::string("no window"));
    return it->second.inner;
  }
  std::expected<desktop::Area, std::string> view_area(std::string_view label) const override {
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return std::unexpected(std::string("no window"));
    return it->second.view;
  }
  // The web view keeps its inset from the inner area, as a frame around it would.
  std::expected<void, std::string> set_inner_size(std::string_view label, double width, double height) override {
    if (refuse_resize) return std::unexpected(std::string("refused"));
    return with(label, [&](Window& w) {
      // The view must be computed while the old inner size is still there. With inner 1100x720 and
      // view 1100x690, asking for 1300x820 gives a view of 1300x790, keeping the 30-pixel inset.
      // Were the inner size updated first, the view would stay at 1100x690.
      w.view.width = width - (w.inner.width - w.view.width);
      w.view.height = height - (w.inner.height - w.view.height);
      w.inner.width = width;
      w.inner.height = height;
      calls.push_back("size " + std::string(label));
    });
  }
  std::optional<desktop::Monitor> window_monitor(std::string_view label) const override {
    if (!has_window(label)) return std::nullopt;
    // A window's recorded geometry plays no part: every existing window is reported on the first
    // monitor.
    return primary_monitor();
  }
  std::uint64_t native_id(std::string_view label) const override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? 0 : it->second.native_id;
  }
  std::uint64_t foreground_id() const override { return foreground; }
  std::expected<void, std::string> request_close(std::string_view label) override {
    if (!has_window(label)) return std::unexpected(std::string("no window"));
    calls.push_back("close-request " + std::string(label));
    // A handler that returns false keeps the window, and the request still counts as a success.
    // With no handler, or on true, the window is removed.
    if (events_.on_close_requested && !events_.on_close_requested(label)) return {};
    windows.erase(std::string(label));
    return {};
  }

  // Host-thread state, read by the test between pumps.
  bool refuse_resize = false;
  std::uint64_t foreground = 0;
  std::map<std::string, Window> windows;
  std::vector<std::string> calls;
  bool refuse_windows = false;
  std::optional<bool> prefer_dark;
  std::optional<bool> desktop_dark;
  std::vector<std::pair<std::string, bool>> clears;
  // Two layers: an empty optional holds the callback in held_clears, where a test may call it
  // later; a filled one is handed over at once, as success or as an error text. The default is
  // immediate success.
  std::optional<std::expected<void, std::string>> clear_answer = std::expected<void, std::string>();
  std::vector<desktop::ClearDone> held_clears;
  std::vector<desktop::FileDialogSpec> dialogs;
  std::optional<std::filesystem::path> dialog_choice;
  // Empty until text is set, so an untouched clipboard differs from one set to an empty string.
  std::optional<std::string> clipboard;
  // The first one is the primary monitor.
  std::vector<desktop::Monitor> monitors = {desktop::Monitor{0, 0, 1920, 1040, 1.0}};
  std::vector<desktop::TrayMenu> tray_menus;  // every menu the tray icon was given

 private:
  // Shared path of the calls that change one window. For an unknown label the change is not run,
  // so neither the state nor the call list is altered and the caller gets the error.
  template <typename Change>
  std::expected<void, std::string> with(std::string_view label, Change change) {
    auto it = windows.find(std::string(label));
    if (it == windows.end()) return std::unexpected("窗口不存在：" + std::string(label));
    change(it->second);
    return {};
  }

  desktop::HostEvents events_;
  // Taken when the object is built, so the thread that constructs the host counts as the host
  // thread and should be the one that pumps.
  std::thread::id host_thread_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::vector<int> quits_;                   // guarded by mutex_
  bool stopped_ = false;                     // guarded by mutex_
};

}  // namespace qv::test
