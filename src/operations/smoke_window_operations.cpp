/*
 * Steers the main window, the dashboard window and the tray menu for a verification run and
 * reports their state as JSON. Handlers that act on windows refuse a call without a shell; the two
 * report readers need only the core. Checks inside the tray page do not answer directly: an action
 * removes the old report and starts a script, and a separate operation later reads the file that
 * the script leaves. Where the core lock is needed, it is taken for a short read and released
 * before any window is touched.
 */
#include "operations/smoke_window_operations.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/state_snapshot.hpp"
#include "net/blocking_pool.hpp"
#include "operations/messages.hpp"
#include "operations/shell.hpp"

namespace qv::operations {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTrayMenuLabel = "tray-menu";
constexpr std::string_view kTrayReportFile = "tray-smoke.json";
constexpr std::string_view kViewerReportFile = "native-viewer-smoke.json";

// The small steps the tray page is driven with; none waits for its outcome.
constexpr std::string_view kClickTraceScript = R"(document.querySelectorAll('[role="menuitem"]')[0]?.click();)";
// Menu items are found by position, 0 for the trace item and 1 for the exit item, so the order in
// the page matters. With ?. a missing item makes the click do nothing.
constexpr std::string_view kClickExitScript = R"(document.querySelectorAll('[role="menuitem"]')[1]?.click();)";
// Sent to the focused element and bubbling, so that a listener on an enclosing element receives
// the key as well.
constexpr std::string_view kArrowDownScript =
    R"(document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", {key: "ArrowDown", bubbles: true}));)";
constexpr std::string_view kEscapeScript =
    R"(document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true}));)";
// Calls the host directly instead of clicking an item. The catch swallows a rejection, which would
// otherwise show up in the page as an unhandled one.
constexpr std::string_view kStaleStopScript =
    R"(void window.__QEL_HOST__?.invoke("vorna_tray", {action: "trace", enabled: false}).catch(() => {});)";

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }
// Null means there is nothing to tell: a step was carried out, a report is not there yet, or the
// tray or dashboard window does not exist.
OperationResult done() { return json::value(nullptr); }

std::unexpected<std::string> no_shell(const OwnCall& call) {
  return std::unexpected(std::string(msg::kNeedsDesktopWindow) + std::string(call.name));
}

const json::value* member(const json::value& value, std::string_view key) {
  return value.is_object() ? value.get_object().if_contains(key) : nullptr;
}

// Accepts integers and fractions alike. It also takes the null pointer that member gives for a
// missing key, so the two can be nested and a missing field ends like one of the wrong type.
std::optional<double> number(const json::value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->to_number<double>();
}

// Logical sizes are fractional in general; whole ones read as integers.
json::value size_value(double size) {
  // 800.0 is written as 800, while 800.5 stays as it is. The bound keeps the cast well inside 64
  // bits and in the range where a double holds whole numbers exactly; NaN and infinity go to the
  // last line.
  if (std::isfinite(size) && size == std::trunc(size) && std::fabs(size) < 1e15) {
    return json::value(static_cast<std::int64_t>(size));
  }
  return json::value(size);
}

// Anything but a string becomes empty text. That matches no action name below, so such a call
// changes nothing and only reports.
std::string text_of(const json::value& value) {
  return value.is_string() ? std::string(value.get_string()) : std::string();
}

// The requested width and height are for the native window; the answer gives the size that is left
// for the page. Every argument is checked before the resize, which is the only step that changes
// anything.
net::Awaitable<OperationResult> resize_window(OwnCall& call) {
  Shell* shell = call.shell;
  if (shell == nullptr) co_return no_shell(call);
  if (call.args.empty()) co_return fail(msg::kMissingTestWindowSize);
  const json::value& request = call.first;
  const auto width = number(member(request, "width"));
  if (!width) co_return fail(msg::kMissingWidth);
  const auto height = number(member(request, "height"));
  if (!height) co_return fail(msg::kMissingHeight);
  if (!shell->window_exists(kMainWindowLabel)) co_return fail(msg::kTestWindowMissing);
  auto native = shell->inner_size(kMainWindowLabel);
  if (!native) co_return fail(native.error());
  auto view = shell->webview_size(kMainWindowLabel);
  if (!view) co_return fail(view.error());
  double page_width = view->width;
  double page_height = view->height;
  // A viewport measured by the page itself takes the place of the webview's size. It has to be
  // positive and no larger than the window's inner size.
  if (const json::value* viewport = member(request, "viewport")) {
    const auto given_width = number(member(*viewport, "width"));
    if (!given_width) co_return fail(msg::kMissingPageWidth);
    const auto given_height = number(member(*viewport, "height"));
    if (!given_height) co_return fail(msg::kMissingPageHeight);
    // Refused before anything changes: the window keeps its size.
    if (!(*given_width > 0 && *given_width <= native->width && *given_height > 0 && *given_height <= native->height)) {
      co_return fail(msg::kTestPageTooLarge);
    }
    page_width = *given_width;
    page_height = *given_height;
  }
  // The inset is the part of the window the page does not cover, never below zero. A window of
  // 1000 by 700 with a page of 984 by 661 gives 16 and 39; a request for 800 by 600 is then
  // answered with 784 and 561.
  const double inset_width = std::max(0.0, native->width - page_width);
  const double inset_height = std::max(0.0, native->height - page_height);
  // The inset was measured before this call and is taken to stay the same, so the answer is
  // calculated and not read back from the resized window.
  if (!shell->set_inner_size(kMainWindowLabel, *width, *height)) co_return fail(msg::kTestResizeFailed);
  co_return json::value(json::object{{"width", size_value(*width - inset_width)},
                                     {"height", size_value(*height - inset_height)},
                                     {"nativeInset", json::array{size_value(inset_width), size_value(inset_height)}}});
}

net::Awaitable<OperationResult> manager_window(OwnCall& call) {
  Shell* shell = call.shell;
  if (shell == nullptr) co_return no_shell(call);
  if (!shell->window_exists(kMainWindowLabel)) co_return fail(msg::kMainWindowMissing);
  const std::string action = text_of(call.first);
  // Failures of the steps themselves show in the visibility read afterwards.
  if (action == "show") (void)shell->show_window(kMainWindowLabel);
  if (action == "close") (void)shell->request_close(kMainWindowLabel);
  const auto view = shell->window_view(kMainWindowLabel);
  // A view that cannot be read counts as not visible instead of failing the call.
  co_return json::value(json::object{{"visible", view && view->visible}});
}

// Unlike the close action of manager_window, this one reports a failed request as an error and
// reads no state afterwards.
net::Awaitable<OperationResult> close_window(OwnCall& call) {
  Shell* shell = call.shell;
  if (shell == nullptr) co_return no_shell(call);
  if (auto asked = shell->request_close(kMainWindowLabel); !asked) co_return fail(asked.error());
  co_return done();
}

net::Awaitable<OperationResult> window_themes(OwnCall& call) {
  Shell* shell = call.shell;
  if (shell == nullptr) co_return no_shell(call);
  json::object themes;
  for (const std::string& label : shell->window_labels()) {
    auto theme = shell->window_theme_of(label);
    // One window whose theme cannot be read fails the whole call; no partial list is returned.
    if (!theme) co_return fail(theme.error());
    // Every theme other than "dark" is reported as day.
    themes[label] = *theme == "dark" ? "night" : "day";
  }
  co_return json::value(std::move(themes));
}

net::Awaitable<OperationResult> notice(OwnCall& call) {
  Shell* shell = call.shell;
  if (shell == nullptr) co_return no_shell(call);
  // Looks at the number of arguments, not at the value, so an explicit null is passed on as the
  // notice.
  if (call.args.empty()) co_return fail(msg::kMissingTestNotice);
  shell->emit_event("vorna-notice", call.first);
  co_return done();
}

net::Awaitable<OperationResult> request_exit(OwnCall& call) {
  Shell* shell = call.shell;
  if (shell == nullptr) co_return no_shell(call);
  // The gateway is left running: the shell's exit sequence then holds the exit and asks the page.
  shell->request_exit(0);
  co_return done();
}

net::Awaitable<OperationResult> tray_action(OwnCall& call) {
  Shell* shell = call.shell;
  if (shell == nullptr) co_return no_shell(call);
  // A missing or non-boolean argument is refused; reading it as false would send a switch-off that
  // nobody asked for.
  if (!call.first.is_bool()) co_return fail(msg::kInvalidSwitch);
  shell->emit_trace_action(call.first.get_bool());
  co_return done();
}

// The report file's path is formed under the core lock; nothing else is done with it held.
net::Awaitable<fs::path> report_path(OwnCall& call, bool traces) {
  core::CoreLock::Hold hold = co_await call.core->lock();
  const core::Vorna& state = call.core->state_while_held(hold);
  co_return traces ? core::traces_dir(state) / std::string(kViewerReportFile)
                   : state.data_root / std::string(kTrayReportFile);
}

OperationResult read_report(const fs::path& path) {
  auto text = core::read_regular_file(path, core::kCap16MiB);
  if (!text) return fail(text.error());
  // No report yet is a null answer and not an error, so the caller can simply ask again. A file
  // that cannot be read or is no valid JSON is an error.
  if (!*text) return done();
  auto parsed = core::parse_json(**text);
  if (!parsed) return fail(parsed.error());
  return std::move(*parsed);
}

net::Awaitable<OperationResult> stored_report(OwnCall& call, bool traces) {
  const fs::path path = co_await report_path(call, traces);
  // The blocking work is built as a named value before it is awaited: GCC 12
  // frees a lambda temporary of a co_await expression twice.
  auto work = net::await_blocking<OperationResult>([path] { return read_report(path); });
  co_return co_await std::move(work);
}

net::Awaitable<OperationResult> tray_report(OwnCall& call) { co_return co_await stored_report(call, false); }

net::Awaitable<OperationResult> viewer_report(OwnCall& call) { co_return co_await stored_report(call, true); }

// A click on the tray icon at the point where the menu would sit beside the
// middle of the main window's monitor.
net::Awaitable<std::expected<void, std::string>> open_tray(OwnCall& call, Shell& shell) {
  auto monitor = shell.current_monitor(kMainWindowLabel);
  // A failed lookup and a lookup that finds no monitor end in the same message.
  if (!monitor || !*monitor) co_return std::unexpected(std::string(msg::kMonitorUnavailable));
  const MonitorArea& area = **monitor;
  // The monitor's area is used as it is, while the fixed offsets are multiplied by the scale. On a
  // 1920 by 1080 monitor at origin 0, 0 the point is 1066, 590 at scale 1 and 1119, 615 at scale
  // 1.5.
  const double x = area.x + area.width * 0.5 + 106 * area.scale_factor;
  const double y = area.y + area.height * 0.5 + 50 * area.scale_factor;
  json::value snapshot;
  {
    // The snapshot is completed in this block, so the menu is opened without the lock.
    core::CoreLock::Hold hold = co_await call.core->lock();
    snapshot = core::build_state_snapshot(call.core->state_while_held(hold), call.above.snapshot_inputs());
  }
  co_return shell.open_tray_menu_at(x, y, snapshot);
}

// The script name is a view that is used after two suspensions, so the caller's text must outlive
// them; tray_window passes literals.
net::Awaitable<std::expected<void, std::string>> start_tray_report(OwnCall& call, Shell& shell,
                                                                   std::string_view script) {
  const fs::path path = co_await report_path(call, false);
  // The old report goes first, so that the run sees none until the script has stored its own.
  auto removal = net::await_blocking<bool>([path] {
    // A missing file is no error to fs::remove, and other errors are dropped: the script is
    // started either way.
    std::error_code ignored;
    fs::remove(path, ignored);
    return true;
  });
  // Has to finish before the script starts, or the removal could delete the new report.
  co_await std::move(removal);
  co_return shell.run_check_script(kTrayMenuLabel, script);
}

// Carries out one action and then reads the menu's state at once. A script may not have taken
// effect by then, so the figures can still show the state before it. The blur action works by
// showing the main window.
net::Awaitable<OperationResult> tray_window(OwnCall& call) {
  Shell* shell = call.shell;
  if (shell == nullptr) co_return no_shell(call);
  const std::string action = text_of(call.first);
  // Comes before the existence check, because the menu's window may not be there until it has been
  // opened.
  if (action == "open") {
    auto opening = open_tray(call, *shell);
    if (auto opened = co_await std::move(opening); !opened) co_return fail(opened.error());
  }
  if (!shell->window_exists(kTrayMenuLabel)) co_return done();

  // Starts out as success, so open, blur, hide and an unknown action pass the check below and go
  // on to the report.
  std::expected<void, std::string> started;
  if (action == "inspect" || action == "deny") {
    auto starting = start_tray_report(call, *shell, action == "inspect" ? "tray-inspect" : "tray-deny");
    started = co_await std::move(starting);
  } else if (action == "click-trace") {
    started = shell->evaluate_script(kTrayMenuLabel, std::string(kClickTraceScript));
  } else if (action == "click-exit") {
    started = shell->evaluate_script(kTrayMenuLabel, std::string(kClickExitScript));
  } else if (action == "down") {
    started = shell->evaluate_script(kTrayMenuLabel, std::string(kArrowDownScript));
  } else if (action == "escape") {
    started = shell->evaluate_script(kTrayMenuLabel, std::string(kEscapeScript));
  } else if (action == "stale-stop") {
    started = shell->evaluate_script(kTrayMenuLabel, std::string(kStaleStopScript));
  } else if (action == "blur") {
    (void)shell->show_window(kMainWindowLabel);
  } else if (action == "hide") {
    shell->hide_tray_menu();
  }
  if (!started) co_return fail(started.error());

  const auto view = shell->window_view(kTrayMenuLabel);
  auto size = shell->inner_size(kTrayMenuLabel);
  // The size is required, whereas an unreadable view merely turns visible and focused into false.
  if (!size) co_return fail(size.error());
  // The id of the foreground window stands beside the menu's own, so that the reader can compare
  // the two.
  json::object focus{{"foreground", shell->foreground_window_id()},
                     {"window", shell->native_window_id(kTrayMenuLabel)},
                     {"activations", shell->tray_activations()},
                     {"armed", shell->tray_hide_armed()}};
  co_return json::value(json::object{{"visible", view && view->visible},
                                     {"focused", view && view->focused},
                                     {"nativeFocus", std::move(focus)},
                                     {"width", size_value(size->width)},
                                     {"height", size_value(size->height)},
                                     {"scale", size_value(size->scale)}});
}

net::Awaitable<OperationResult> dashboard_window(OwnCall& call) {
  Shell* shell = call.shell;
  if (shell == nullptr) co_return no_shell(call);
  // Checked before the action is looked at, so even close is answered with null when there is no
  // dashboard.
  if (!shell->window_exists(kDashboardWindowLabel)) co_return done();
  const std::string action = text_of(call.first);
  if (action == "close") {
    if (auto asked = shell->request_close(kDashboardWindowLabel); !asked) co_return fail(asked.error());
    // Returns without the state report, since the reads below need a window that this request may
    // take away.
    co_return done();
  }
  if (action == "fullscreen") {
    // This action only switches fullscreen on; nothing in this handler switches it off.
    if (auto set = shell->set_fullscreen(kDashboardWindowLabel, true); !set) co_return fail(set.error());
  } else if (action == "minimize") {
    if (auto set = shell->minimize_window(kDashboardWindowLabel); !set) co_return fail(set.error());
  }
  const auto view = shell->window_view(kDashboardWindowLabel);
  auto size = shell->inner_size(kDashboardWindowLabel);
  if (!size) co_return fail(size.error());
  co_return json::value(json::object{{"width", size_value(size->width)},
                                     {"height", size_value(size->height)},
                                     {"scale", size_value(size->scale)},
                                     {"visible", view && view->visible},
                                     {"minimized", view && view->minimized},
                                     {"fullscreen", view && view->fullscreen}});
}

net::Awaitable<OperationResult> close_viewer(OwnCall& call) {
  Shell* shell = call.shell;
  if (shell == nullptr) co_return no_shell(call);
  // A missing dashboard is no error, so the call can be repeated. The window is destroyed here,
  // not asked to close as in dashboard_window, and the main window is shown in both cases.
  if (shell->window_exists(kDashboardWindowLabel)) {
    if (auto closed = shell->destroy_window(kDashboardWindowLabel); !closed) co_return fail(closed.error());
  }
  (void)shell->show_window(kMainWindowLabel);
  co_return done();
}

// The trace store's live figures under the core lock, then the windows that exist.
net::Awaitable<OperationResult> resources(OwnCall& call) {
  Shell* shell = call.shell;
  if (shell == nullptr) co_return no_shell(call);
  std::expected<json::value, std::string> figures;
  {
    core::CoreLock::Hold hold = co_await call.core->lock();
    // The figures are fetched with the lock held, although the hold itself is not passed on; keep
    // the call inside this block.
    figures = call.above.trace_resources();
  }
  if (!figures) co_return fail(figures.error());
  // The window list below needs an object to go into; any other kind of value ends with the same
  // text as a missing shell.
  if (!figures->is_object()) co_return fail(std::string(msg::kNeedsDesktopWindow) + std::string(call.name));
  json::array windows;
  for (std::string& label : shell->window_labels()) windows.emplace_back(std::move(label));
  figures->get_object()["windows"] = std::move(windows);
  co_return std::move(*figures);
}

}  // namespace

// All of these go into the window table. The handlers need nothing beyond the call, so they are
// registered directly, without a lambda that carries data.
void add_smoke_window_arms(Registries& registries) {
  auto& window = registries.window;
  window.add_arm("smokeResizeWindow", resize_window);
  window.add_arm("smokeManagerWindow", manager_window);
  window.add_arm("smokeCloseWindow", close_window);
  window.add_arm("smokeWindowThemes", window_themes);
  window.add_arm("smokeNotice", notice);
  window.add_arm("smokeRequestExit", request_exit);
  window.add_arm("smokeTrayAction", tray_action);
  window.add_arm("smokeTrayWindow", tray_window);
  window.add_arm("smokeTrayReport", tray_report);
  window.add_arm("smokeDashboardWindow", dashboard_window);
  window.add_arm("smokeCloseViewer", close_viewer);
  window.add_arm("smokeViewerReport", viewer_report);
  window.add_arm("smokeResources", resources);
}

}  // namespace qv::operations
