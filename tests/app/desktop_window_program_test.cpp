// The real program's windows on a virtual display (run by tests/desktop/under_xvfb.sh,
// with a window manager and a D-Bus session): the main page served through the
// application scheme under its policy answers through the dispatcher, its fonts
// load, a script without its hash never runs, the page cannot leave its origin,
// a persistent isolated run keeps local storage, and a second start shows the
// hidden window. A probe script handed to the isolated run reports what the page
// saw on the program's standard output.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <signal.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "clients/messages.hpp"
#include "core/json.hpp"
#include "operations/messages.hpp"
#include "support/fake_upstream.hpp"
#include "support/raw_client.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Storage is read as soon as the script runs and written only after loading, so `storage-before`
// shows what an earlier run left. The checks are reported before `ready`; the attempt to leave the
// origin starts 300 ms later, and `still-here` follows after two more seconds. Font loads are
// awaited with allSettled, so a failed font is missing from the list instead of ending the script.
constexpr const char* kProbe = R"js((() => {
  const say = (name, value) => window.webkit.messageHandlers.qvProbe.postMessage({ name, value });
  let before;
  try { before = localStorage.getItem('qv-probe'); } catch (error) { before = 'error: ' + error; }
  window.addEventListener('qel:native-window-focus', () =>
    say('visible', document.documentElement.dataset.nativeWindowVisible));
  window.addEventListener('DOMContentLoaded', async () => {
    say('storage-before', before);
    try { localStorage.setItem('qv-probe', 'kept'); } catch (error) { say('storage-error', String(error)); }
    try {
      const state = await window.__QEL_HOST__.invoke('vorna_rpc', { method: 'getState', args: [] });
      say('readiness', typeof state === 'object' && state !== null && 'readiness' in state);
    } catch (error) { say('readiness', 'error: ' + error); }
    const script = document.createElement('script');
    script.textContent = 'window.__qvInjected = true;';
    document.body.appendChild(script);
    say('inline-ran', window.__qvInjected === true);
    const first = new Map();
    document.fonts.forEach((face) => { if (!first.has(face.family)) first.set(face.family, face); });
    await Promise.allSettled([...first.values()].map((face) => face.load()));
    say('fonts', [...first.values()].filter((face) => face.status === 'loaded')
      .map((face) => face.family.replace(/["']/g, '')).sort());
    say('window-open', window.open('https://example.com/') === null);
    say('ready', true);
    setTimeout(() => {
      location.href = 'https://example.com/';
      setTimeout(() => say('still-here', location.href), 2000);
    }, 300);
  });
})();
)js";

// Drives the main window's own operations from keys and a press on the title bar,
// each reporting its answer.
constexpr const char* kStepsProbe = R"js((() => {
  const say = (name, value) => window.webkit.messageHandlers.qvProbe.postMessage({ name, value });
  const rpc = (method, args) => window.__QEL_HOST__.invoke('vorna_rpc', { method, args: args || [] });
  const run = async (name, method, args) => {
    try { say(name, await rpc(method, args)); } catch (error) { say(name, 'error: ' + (error && error.message || error)); }
  };
  const keys = {
    F2: () => run('maximize', 'toggleMaximize'),
    F3: () => run('edge', 'resizeWindowStart', [{ edge: 'SE' }]),
    F4: () => run('copy', 'copyText', ['你好😀']),
    F6: () => run('minimize', 'minimizeWindow'),
    F7: () => run('close', 'closeWindow'),
    F8: () => run('background', 'chooseTraceBackground'),
  };
  window.addEventListener('keydown', (event) => {
    const action = keys[event.key];
    if (!action) return;
    event.preventDefault();
    event.stopPropagation();
    action();
  }, true);
  window.addEventListener('mousedown', (event) => {
    if (event.button === 0 && event.clientY < 24) run('move', 'moveWindowStart', [{ screenX: event.screenX, screenY: event.screenY }]);
  }, true);
  window.addEventListener('DOMContentLoaded', () => say('ready', true));
})();
)js";

// Opens an official link as the setup page does, and reports the answer.
constexpr const char* kLinkProbe = R"js((() => {
  const say = (name, value) => window.webkit.messageHandlers.qvProbe.postMessage({ name, value });
  window.addEventListener('DOMContentLoaded', async () => {
    try {
      say('link', await window.__QEL_HOST__.invoke('vorna_rpc', { method: 'openSetupWebsite', args: ['codex-linux'] }));
    } catch (error) { say('link', 'error: ' + (error && error.message || error)); }
  });
})();
)js";

// Switches Trace on, waits until a request passes through the gateway, then
// confirms the exit as the page does after asking the user.
constexpr const char* kExitProbe = R"js((() => {
  const say = (name, value) => window.webkit.messageHandlers.qvProbe.postMessage({ name, value });
  const rpc = (method, args) => window.__QEL_HOST__.invoke('vorna_rpc', { method, args: args || [] });
  window.addEventListener('DOMContentLoaded', async () => {
    try {
      say('tracing', (await rpc('toggleTracing', [true])).localBaseUrl);
      while (!((await rpc('getState')).activeRequests >= 1)) await new Promise((done) => setTimeout(done, 100));
      say('confirming', true);
      say('confirmed', await rpc('confirmApplicationExit'));
    } catch (error) { say('failed', String(error && error.message || error)); }
  });
})();
)js";

// Calls the verification operations in turn as a verification script would and
// reports each answer, or its refusal as "error: <text>".
constexpr const char* kSmokeProbe = R"js((() => {
  const say = (name, value) => window.webkit.messageHandlers.qvProbe.postMessage({ name, value });
  const rpc = (method, args) => window.__QEL_HOST__.invoke('vorna_rpc', { method, args: args || [] });
  const attempt = async (method, args) => {
    try { return await rpc(method, args); } catch (error) { return 'error: ' + (error && error.message || error); }
  };
  const pause = (ms) => new Promise((done) => setTimeout(done, ms));
  window.addEventListener('DOMContentLoaded', async () => {
    const resized = await attempt('smokeResizeWindow', [{ width: 1040, height: 560 }]);
    say('resize', resized);
    if (typeof resized !== 'object') return say('ready', true);
    for (let i = 0; i < 300 && (innerWidth !== resized.width || innerHeight !== resized.height); ++i) await pause(100);
    say('page', [innerWidth, innerHeight]);
    say('narrower', await attempt('smokeResizeWindow',
      [{ width: 1040, height: 560, viewport: { width: innerWidth - 8, height: innerHeight } }]));
    say('wider', await attempt('smokeResizeWindow',
      [{ width: 900, height: 500, viewport: { width: innerWidth + 1, height: innerHeight } }]));
    await pause(1000);
    say('page-after', [innerWidth, innerHeight]);
    say('tray-open', await attempt('smokeTrayWindow', ['open']));
    // The menu shows once its page is ready; then the refusal script runs in it.
    let tray = null;
    for (let i = 0; i < 200 && !(tray && tray.visible); ++i) { tray = await attempt('smokeTrayWindow', ['']); await pause(100); }
    say('tray-shown', tray);
    say('deny', await attempt('smokeTrayWindow', ['deny']));
    let report = null;
    for (let i = 0; i < 200 && report === null; ++i) { report = await attempt('smokeTrayReport'); if (report === null) await pause(100); }
    say('tray-report', report);
    say('themes', await attempt('smokeWindowThemes'));
    say('ready', true);
  });
})();
)js";

// A verification run evaluates its suite's check script in the main page; this
// suite's script only reports that it cannot run here, so the probe alone drives
// the window.
constexpr const char* kQuietSuite = "--smoke-setup-update";

// The same names from a run without the verification switch.
constexpr const char* kSmokeGuardProbe = R"js((() => {
  const say = (name, value) => window.webkit.messageHandlers.qvProbe.postMessage({ name, value });
  const attempt = async (method, args) => {
    try { return await window.__QEL_HOST__.invoke('vorna_rpc', { method, args }); }
    catch (error) { return 'error: ' + (error && error.message || error); }
  };
  window.addEventListener('DOMContentLoaded', async () => {
    // Said first, so that a failure tells a page that never loaded from a call never answered.
    say('loaded', true);
    say('resize', await attempt('smokeResizeWindow', [{ width: 1040, height: 560 }]));
    say('tray', await attempt('smokeTrayAction', [true]));
    say('ready', true);
  });
})();
)js";

// Starts Trace with Codex taken over, edits Codex's configuration behind the
// gateway's back, then asks for the stop.
constexpr const char* kConflictProbe = R"js((() => {
  const say = (name, value) => window.webkit.messageHandlers.qvProbe.postMessage({ name, value });
  const attempt = async (method, args) => {
    try { return await window.__QEL_HOST__.invoke('vorna_rpc', { method, args: args || [] }); }
    catch (error) { return 'error: ' + (error && error.message || error); }
  };
  window.addEventListener('DOMContentLoaded', async () => {
    const started = await attempt('toggleTracing', [true]);
    say('tracing', typeof started === 'object' ? started.tracingEnabled : started);
    say('conflict', await attempt('smokeExternalClientConflict'));
    const stopped = await attempt('toggleTracing', [false]);
    say('stop', typeof stopped === 'object' ? stopped.tracingEnabled : stopped);
    say('ready', true);
  });
})();
)js";

// Whether the process has ended (a zombie waiting to be collected) within `limit`.
bool ended_within(int pid, std::chrono::seconds limit) {
  // Watches the process without collecting it, so the caller can still read the exit code with
  // wait() afterwards.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string line;
    // An unreadable stat entry means that the process is gone altogether, which counts as ended
    // too.
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the search runs from the end. In `12 (a) b) Z 1` the last parenthesis is
    // followed by a space and then the state letter, two characters on.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

class DesktopWindow : public ::testing::Test {
 protected:
  // Skipping returns from here at once, and GoogleTest then leaves out the test body. Otherwise
  // the general probe is written; a test that needs another one overwrites the same path before it
  // starts the windowed program.
  void SetUp() override {
    if (!std::getenv("QV_TEST_XVFB")) GTEST_SKIP() << "runs under tests/desktop/under_xvfb.sh";
    test::write_text(dir / "probe.js", kProbe);
  }

  // Home, data and configuration folders point into the temporary folder, so toolkit and program
  // files that follow these variables stay out of the user's own folders. The probe is passed by
  // path, so its file must exist before the start.
  std::map<std::string, std::string> env() const {
    return {{"QEL_VASK_TEST_PAGE_PROBE", (dir / "probe.js").string()},
            {"HOME", (dir / "home").string()},
            {"XDG_DATA_HOME", (dir / "data").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            // The toolkit and the web engine keep caches for the process's life.
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  // What arrived, for a failure message: which reports the page sent before it stalled.
  static std::string names(const std::map<std::string, json::value>& seen) {
    // The names come from a map, so they are listed alphabetically and not in the order in which
    // they arrived.
    std::string text;
    for (const auto& [name, value] : seen) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "no report at all" : "only " + text;
  }

  // The probe's reports until `until` arrives: name → JSON value.
  static std::map<std::string, json::value> reports(test::RunningProgram& program, const std::string& until,
                                                    std::chrono::seconds limit = 90s) {
    // Reading consumes the program's output: a report that arrives before `until` is found in this
    // map and not in that of a later call. Indexing the map with a name that never came yields
    // null, so contains() is what tells a missing report from a null answer.
    std::map<std::string, json::value> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !seen.contains(until)) {
      // A single read may wait up to five seconds, so the call can overrun its deadline by about
      // that much. A read without a line just goes round again.
      auto line = program.read_output_line(5s);
      if (!line) continue;
      // The marker may stand anywhere in the line, after a log prefix for example. It is nine
      // characters long including its space, so the JSON starts at `at + 9`; other output and text
      // that does not parse to an object are passed over.
      const auto at = line->find("QV-PROBE ");
      if (at == std::string::npos) continue;
      auto report = core::parse_json(line->substr(at + 9));
      if (!report || !report->is_object()) continue;
      const json::object& entry = report->get_object();
      if (entry.contains("name") && entry.at("name").is_string()) {
        // A name reported twice keeps its latest value, and a report without a value is stored as
        // null.
        seen[std::string(entry.at("name").get_string())] = entry.contains("value") ? entry.at("value") : nullptr;
      }
    }
    return seen;
  }

  // A failed capture is recorded as a test failure, but the test runs on, so the program is still
  // shut down in the usual way.
  static void screenshot(const std::string& name) {
    fs::create_directories(QV_SCREENSHOT_DIR);
    auto shot = test::run_program(QV_SCREENSHOT_PROGRAM, {(fs::path(QV_SCREENSHOT_DIR) / name).string()});
    EXPECT_EQ(shot.exit_code, 0) << shot.err;
  }

  // A display tool's output; empty when it failed.
  static std::string tool(const std::string& program, const std::vector<std::string>& args) {
    // A failed run and a run that prints nothing look the same to the caller. The polling helpers
    // rely on this: they treat an empty answer as not there yet and try again.
    auto ran = test::run_program(program, args);
    return ran.exit_code == 0 ? ran.out : std::string();
  }

  // The main window's X id once it is shown, empty when it never is.
  static std::string main_window_id() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The pattern is anchored at both ends, so a window whose title merely contains the name is
      // not matched. Hidden windows are left out as well, which is why a non-empty id also means
      // that the window is shown.
      std::string found = tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Qel Vask$"});
      // The search prints one id per line, and the first is taken. Without the cut, the line break
      // would become part of the id handed to the other display tools.
      if (auto end = found.find('\n'); end != std::string::npos) return found.substr(0, end);
      std::this_thread::sleep_for(500ms);
    }
    return {};
  }

  // Activates the window and presses a key in it, then waits for the report it causes.
  static std::optional<json::value> press(test::RunningProgram& program, const std::string& id, const char* key,
                                          const std::string& report) {
    // The sync option waits for the activation to take effect. A key sent earlier could go to
    // whichever window had the focus before, and the report would not come.
    tool("/usr/bin/xdotool", {"windowactivate", "--sync", id});
    tool("/usr/bin/xdotool", {"key", "--clearmodifiers", key});
    auto seen = reports(program, report, 60s);
    // An empty optional means that no report came in time, while a null value inside it is the
    // normal answer of operations such as minimizeWindow. Callers therefore assert the optional
    // first and compare the value second.
    if (!seen.contains(report)) return std::nullopt;
    return seen[report];
  }

  // A property of the window as the window manager keeps it.
  static std::string property(const std::string& id, const char* name) {
    return tool("/usr/bin/xprop", {"-id", id, name});
  }

  // "x,y" of the window's top-left corner.
  static std::string position(const std::string& id) {
    const std::string geometry = tool("/usr/bin/xdotool", {"getwindowgeometry", id});
    const auto at = geometry.find("Position: ");
    if (at == std::string::npos) return {};
    // The text after `Position: `, ten characters long, runs up to the next space. A line such as
    // `Position: 120,80 (screen: 0)` gives `120,80`.
    return geometry.substr(at + 10, geometry.find(' ', at + 10) - at - 10);
  }

  // Declared before `root`, whose initializer uses it. GoogleTest builds a new fixture for each
  // test, so no test sees the data of another.
  test::TempDir dir;
  fs::path root = dir / "run";
};

TEST_F(DesktopWindow, TheMainPageAnswersThroughTheDispatcherUnderItsPolicyAndStaysInItsOrigin) {
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string()}, env());
  auto seen = reports(program, "ready");
  ASSERT_TRUE(seen.contains("ready")) << "the page never reported: " << names(seen);
  EXPECT_EQ(seen["readiness"], json::value(true));
  // The probe appends a script element that sets a flag and reads the flag straight after. False
  // means that the policy kept the inline script from running, although the page itself could run
  // its own code.
  EXPECT_EQ(seen["inline-ran"], json::value(false));
  // The probe keeps one face for each family, strips quotes from the names and sorts them. The
  // comparison is exact, so a new, renamed or failing font family changes the result.
  EXPECT_EQ(seen["fonts"], json::value(json::array{"Geist Mono Variable", "Noto Sans SC", "Urbanist", "Vask Secret Mask"}));
  // The probe reports whether window.open returned null, so true here means that no window was
  // opened.
  EXPECT_EQ(seen["window-open"], json::value(true));
  // The data folder is new, so nothing has been stored yet and the page reads null. An exception
  // from the storage access would arrive as a text beginning with `error: ` and fail this check.
  EXPECT_EQ(seen["storage-before"], json::value(nullptr));
  EXPECT_TRUE(fs::is_directory(root / "ephemeral-webview"));
  screenshot("main-window.png");

  // The page tries to navigate away 300 ms after `ready` and reports its address two seconds
  // later. An answer at all shows that the page's script is still alive, and the address shows
  // that it was not replaced.
  auto after = reports(program, "still-here", 60s);
  EXPECT_EQ(after["still-here"], json::value("qel-app://localhost/index.html"));
  program.send_signal(SIGTERM);
  auto ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(DesktopWindow, APersistentIsolatedRunKeepsLocalStorageAcrossARestart) {
  // Two runs share one root. The first finds nothing stored and writes `kept` after its read; the
  // second must read that value back. The program is collected within the loop body, so the first
  // run has ended before the second starts.
  for (const char* expected : {"", "kept"}) {
    test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--vorna-webview-persistent"}, env());
    auto seen = reports(program, "ready");
    ASSERT_TRUE(seen.contains("ready")) << "the page never reported: " << names(seen);
    EXPECT_EQ(seen["storage-before"], *expected ? json::value(expected) : json::value(nullptr));
    program.send_signal(SIGTERM);
    auto ended = program.wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
  }
  // The persistent run keeps its web data in a folder with another name, and the one used by the
  // ordinary isolated run must not appear beside it.
  EXPECT_TRUE(fs::is_directory(root / "restart-webview"));
  EXPECT_FALSE(fs::exists(root / "ephemeral-webview"));
}

TEST_F(DesktopWindow, ASecondStartShowsTheHiddenWindowAndEnds) {
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--launch-hidden"}, env());
  auto seen = reports(program, "ready");
  ASSERT_TRUE(seen.contains("ready")) << "the page never reported: " << names(seen);
  // The page learns from the loaded hook that its window is not shown.
  if (!seen.contains("visible")) seen = reports(program, "visible", 60s);
  // The probe reads a data attribute, so the value is the text `false` and not a boolean.
  EXPECT_EQ(seen["visible"], json::value("false"));

  // This process is expected to finish by itself with 0 while the first one runs on. What it
  // achieved can be seen only in the first program's reports, which are read below.
  auto second = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--activate-existing"}, env());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  std::optional<json::value> visible;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // An empty optional differs from the wanted value, so the loop is entered before anything has
  // arrived. A further `false` does not end it; the wait goes on until `true` comes or the time is
  // up.
  while (std::chrono::steady_clock::now() < deadline && visible != json::value("true")) {
    auto more = reports(program, "visible", 10s);
    if (more.contains("visible")) visible = more["visible"];
  }
  EXPECT_EQ(visible, json::value("true"));
  screenshot("activated-window.png");
  program.send_signal(SIGTERM);
  EXPECT_EQ(program.wait().exit_code, 0);
}

// The tray icon is an application indicator: it appears only where a status area
// runs (the display of the other tests has none, and the program runs on without
// it), here one that starts after the program, and its menu's items act.
TEST_F(DesktopWindow, TheTrayIconRegistersWithAStatusAreaThatStartsLaterAndItsMenuActs) {
  // The line-mode run stores the language in the shared root and ends before the window is
  // started. The windowed run picks it up from there, which is why the menu is expected in
  // Japanese.
  auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, env(),
                                 "{\"requestId\":1,\"method\":\"setLanguage\",\"args\":[\"ja\"]}\n");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--launch-hidden"}, env());
  auto seen = reports(program, "ready");
  ASSERT_TRUE(seen.contains("ready")) << "the page never reported: " << names(seen);
  if (!seen.contains("visible")) seen = reports(program, "visible", 60s);
  EXPECT_EQ(seen["visible"], json::value("false"));

  // Started only after the page has reported that it is hidden, so the program had no status area
  // from this test at its start. A program that looked for one just once would not register.
  test::RunningProgram watcher(QV_STATUS_WATCHER, {}, {});
  std::optional<json::value> item;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && !item) {
    auto line = watcher.read_output_line(5s);
    // The prefix `item ` is five characters long. Text that does not parse becomes a null value,
    // which ends the loop and fails the comparison below at once instead of using up the whole
    // minute.
    if (line && line->starts_with("item ")) item = core::parse_json(line->substr(5)).value_or(nullptr);
  }
  ASSERT_TRUE(item) << "no item registered with the status area";
  // Equality covers the id, the title, the labels, their enabled state and the order of the items,
  // because JSON arrays compare by position.
  EXPECT_EQ(*item, json::parse(R"({"id":"mje-wnnz","title":"Qel Vask","items":[
      {"label":"メインウィンドウを表示","enabled":true},{"label":"Trace を開始","enabled":true},
      {"label":"終了","enabled":true}]})"));

  // The first item stands in for the click on the icon: the hidden window comes forward.
  watcher.write_input("click メインウィンドウを表示\n");
  std::optional<json::value> visible;
  const auto shown_by = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < shown_by && visible != json::value("true")) {
    auto more = reports(program, "visible", 10s);
    if (more.contains("visible")) visible = more["visible"];
  }
  EXPECT_EQ(visible, json::value("true"));

  // Exit, with no gateway running: the program ends.
  watcher.write_input("click 終了\n");
  // No signal is sent here, so the menu item alone has to bring the program to its end with 0. The
  // watcher is closed afterwards, so the status area is still there when the click is handled.
  auto ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  watcher.close_input();
  watcher.wait();
}

TEST_F(DesktopWindow, TheTitleBarStepsActOnTheRealWindow) {
  test::write_text(dir / "probe.js", kStepsProbe);
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string()}, env());
  auto seen = reports(program, "ready");
  ASSERT_TRUE(seen.contains("ready")) << "the page never reported: " << names(seen);
  const std::string id = main_window_id();
  ASSERT_FALSE(id.empty());

  auto maximized = press(program, id, "F2", "maximize");
  ASSERT_TRUE(maximized);
  // The operation's answer is one witness and the window property read next is the other. The pair
  // shows that the window manager applied the change and that the program did not merely report
  // it.
  EXPECT_EQ(*maximized, json::parse(R"({"fullscreen":false,"maximized":true})"));
  EXPECT_NE(property(id, "_NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos);
  auto restored = press(program, id, "F2", "maximize");
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, json::parse(R"({"fullscreen":false,"maximized":false})"));
  // The shorter text matches the vertical and the horizontal flag, so neither may remain after the
  // second toggle.
  EXPECT_EQ(property(id, "_NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED"), std::string::npos);

  // The probe passes the edge as `SE`, which the operation refuses. The page receives the refusal
  // as an exception and reports it as text, so a string is expected here instead of null.
  auto edge = press(program, id, "F3", "edge");
  ASSERT_TRUE(edge && edge->is_string());
  EXPECT_NE(std::string(edge->get_string()).find(operations::msg::kInvalidWindowEdge), std::string::npos) << *edge;

  auto copied = press(program, id, "F4", "copy");
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, json::value(nullptr));
  // The copied text mixes Chinese characters with an emoji, which JavaScript holds as a surrogate
  // pair. Reading it back through a separate program checks the encoding along the whole way to
  // the clipboard.
  EXPECT_EQ(tool(QV_CLIPBOARD_PROGRAM, {}), "你好😀");

  // A press on the title bar, then the pointer carries the window along.
  const std::string before = position(id);
  // The position has the form `120,80`, giving x = 120 and y = 80. Without a comma there is
  // nothing to convert, so the test stops here rather than in std::stoi.
  const auto comma = before.find(',');
  ASSERT_NE(comma, std::string::npos) << before;
  const int x = std::stoi(before.substr(0, comma));
  const int y = std::stoi(before.substr(comma + 1));
  // The press has to land on the strip to which the probe reacts, the top 24 pixels of the page.
  // Ten pixels below the window's corner lies inside it.
  tool("/usr/bin/xdotool", {"mousemove", "--sync", std::to_string(x + 300), std::to_string(y + 10)});
  tool("/usr/bin/xdotool", {"mousedown", "1"});
  // The pointer must not move before this report: it shows that the operation has been answered
  // and the drag handed over. Motion sent too early would not carry the window along.
  auto move = reports(program, "move", 60s);
  EXPECT_EQ(move["move"], json::value(nullptr));
  for (int step = 1; step <= 10; ++step) {
    // Small steps with pauses imitate a hand. By the tenth the pointer is 15 * 10 = 150 pixels to
    // the right and 12 * 10 = 120 pixels below the point of the press.
    tool("/usr/bin/xdotool", {"mousemove", std::to_string(x + 300 + 15 * step), std::to_string(y + 10 + 12 * step)});
    std::this_thread::sleep_for(100ms);
  }
  // The button stays down through all the steps, since its release ends the drag.
  tool("/usr/bin/xdotool", {"mouseup", "1"});
  std::string after;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && (after = position(id)) == before) std::this_thread::sleep_for(200ms);
  // The test asks only for a changed position. The exact distance depends on where the window
  // manager begins to follow the pointer.
  EXPECT_NE(after, before);
  screenshot("moved-window.png");

  auto minimized = press(program, id, "F6", "minimize");
  ASSERT_TRUE(minimized);
  EXPECT_EQ(*minimized, json::value(nullptr));
  std::string state;
  // The operation's answer can arrive before the window manager has changed the state, so the
  // property is polled, for 50 * 200 ms = 10 seconds plus the time the tool takes.
  for (int tries = 0; tries < 50 && (state = property(id, "WM_STATE")).find("Iconic") == std::string::npos; ++tries) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(state.find("Iconic"), std::string::npos) << state;

  // Brought back, the window hides itself on closeWindow and the program runs on.
  auto closed = press(program, id, "F7", "close");
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, json::value(nullptr));
  // Withdrawn is the X state of a window that is not mapped, as opposed to Iconic for a minimized
  // one. The loop gives the window manager time to reach it before visible windows are searched.
  for (int tries = 0; tries < 50 && (state = property(id, "WM_STATE")).find("Withdrawn") == std::string::npos; ++tries) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Qel Vask$"}), "");
  // Signal 0 delivers nothing and just checks that the process can be signalled. Together with the
  // search above it separates hiding the window from ending the program.
  EXPECT_EQ(::kill(program.pid(), 0), 0);
  program.send_signal(SIGTERM);
  auto ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(DesktopWindow, TheBackgroundComesFromTheSystemsFileDialog) {
  test::write_text(dir / "probe.js", kStepsProbe);
  // The eight-byte PNG signature is followed by eight bytes of text, 16 in total as passed to the
  // constructor. It is no drawable picture, but it begins as a PNG file does.
  test::write_text(dir / "photo.png", std::string("\x89PNG\r\n\x1a\ntiny-png", 16));
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string()}, env());
  auto seen = reports(program, "ready");
  ASSERT_TRUE(seen.contains("ready")) << "the page never reported: " << names(seen);
  const std::string id = main_window_id();
  ASSERT_FALSE(id.empty());
  tool("/usr/bin/xdotool", {"windowactivate", "--sync", id});
  // The key is sent without press(), because that helper would wait for the operation's report,
  // and the report comes only after the dialog has been answered further down.
  tool("/usr/bin/xdotool", {"key", "--clearmodifiers", "F8"});

  std::string dialog;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && dialog.empty()) {
    // The dialog is recognised by its title, so changing that text in the program or running it in
    // another language would leave this loop without a match until the minute is over.
    dialog = tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "选择 Trace 背景"});
    if (dialog.empty()) std::this_thread::sleep_for(500ms);
  }
  ASSERT_FALSE(dialog.empty()) << "the dialog never showed";
  dialog = dialog.substr(0, dialog.find('\n'));
  tool("/usr/bin/xdotool", {"windowactivate", "--sync", dialog});
  // An activated dialog may not be ready for input yet. The pauses here and between the next steps
  // leave it time to handle one action before the following one arrives.
  std::this_thread::sleep_for(1s);
  // This shortcut switches the file dialog to a field for typing a path, so the file can be named
  // in full without stepping through folders.
  tool("/usr/bin/xdotool", {"key", "--clearmodifiers", "ctrl+l"});
  std::this_thread::sleep_for(500ms);
  tool("/usr/bin/xdotool", {"type", "--delay", "20", (dir / "photo.png").string()});
  std::this_thread::sleep_for(500ms);
  screenshot("background-dialog.png");
  tool("/usr/bin/xdotool", {"key", "Return"});

  auto chosen = reports(program, "background", 60s);
  ASSERT_TRUE(chosen.contains("background"));
  const json::value& state = chosen["background"];
  ASSERT_TRUE(state.is_object()) << core::write_json(state);
  const json::value& url = state.at("traceAppearance").at("customImageUrl");
  // The page gets the picture inside the URL itself, and the base64 part is the whole 16-byte file
  // unchanged. That proves that the chosen file was read and not merely its name passed on.
  EXPECT_EQ(url, json::value("data:image/png;base64,iVBORw0KGgp0aW55LXBuZw=="));
  // The program also keeps its own copy below the root. The exact name is compared, so a change in
  // how stored backgrounds are named shows up here.
  EXPECT_TRUE(fs::exists(root / "appearance" / "6ac3c2c0abf4c213d1b9b2a5-background"));
  program.send_signal(SIGTERM);
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST_F(DesktopWindow, AnOfficialLinkGoesToTheDesktopsOpenerAlone) {
  test::write_text(dir / "probe.js", kLinkProbe);
  // The first opener on PATH writes down how many arguments it got, then each one.
  fs::create_directories(dir / "bin");
  const fs::path opened = dir / "opened.txt";
  // The script writes to a temporary name and then renames it. The wait below tests only whether
  // the file exists, so writing directly to the final name could let it read a half-written file.
  test::write_text(dir / "bin" / "xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + opened.string() + ".tmp' && mv '" +
                       opened.string() + ".tmp' '" + opened.string() + "'\n");
  // The execute permission is needed for the script to be found and run through PATH.
  fs::permissions(dir / "bin" / "xdg-open", fs::perms(0755));
  auto environment = env();
  const char* path = std::getenv("PATH");
  // The test's folder comes first, so it wins over an installed xdg-open. The rest of PATH stays,
  // since the script needs mv and the program may need other tools.
  environment["PATH"] = (dir / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");

  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string()}, environment);
  auto seen = reports(program, "link");
  ASSERT_TRUE(seen.contains("link")) << "the page never reported: " << names(seen);
  EXPECT_EQ(seen["link"], json::value(nullptr));
  // The page's answer does not wait for this file, so its appearance is polled for up to 300 * 100
  // ms = 30 seconds.
  for (int tries = 0; tries < 300 && !fs::exists(opened); ++tries) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(opened)) << "the opener was never run";
  // The first line is the argument count and the second the address. Exactly one argument means
  // that no option or extra text was handed to the opener along with the link.
  EXPECT_EQ(test::read_text(opened), "1\nhttps://developers.openai.com/codex/cli\n");
  program.send_signal(SIGTERM);
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST_F(DesktopWindow, ConfirmingTheExitWhileAReplyStreamsStopsTraceByForceAndEndsWithZero) {
  // The upstream sends the reply's first event, then holds it open until the gateway leaves.
  test::FakeUpstream upstream;
  const std::string created =
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\"}}\n\n";
  // The reply has a beginning but no end of its own: after the first event the fake service waits
  // for the other side to close. A stop that waited for the reply to finish would therefore hang.
  upstream.answer("POST", "/v1/responses",
                  test::FakeAnswer::chunked(200, "text/event-stream").chunk(created).wait_client_close());
  // The helper returns an empty text on success and otherwise the reason, which the failed
  // comparison then prints.
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, upstream.url("/v1"), "sk-exit-0123456789"), "");
  test::write_text(dir / "probe.js", kExitProbe);
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string()}, env());
  auto seen = reports(program, "tracing");
  ASSERT_TRUE(seen.contains("tracing")) << "the page never reported: " << names(seen);
  ASSERT_TRUE(seen["tracing"].is_string()) << core::write_json(seen["tracing"]);
  const std::string base(seen["tracing"].get_string());
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(base.starts_with(prefix)) << base;
  // The conversion stops at the first character that is not a digit, so a path behind the port
  // does no harm: `8123/v1` gives 8123.
  const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(prefix.size())));

  test::RawClient client(port);
  ASSERT_TRUE(client.send_request("/v1/responses", R"({"model":"gpt-4.1","input":"hello","stream":true})"));
  // The comma expression gives the client one more second to collect output and then prints what
  // it received. GoogleTest evaluates the streamed message only on failure, so a passing run does
  // not pay for that second.
  ASSERT_TRUE(upstream.wait_for_requests(1, 30s)) << "the client got: " << (client.ends_within(1s), client.received);
  // The page sends this once getState shows at least one active request. It ensures that the exit
  // is confirmed while the reply is open; an exit before the request counted would test an
  // ordinary stop.
  auto confirming = reports(program, "confirming", 60s);
  ASSERT_TRUE(confirming.contains("confirming")) << names(confirming);

  // The stop does not wait for the reply: the gateway leaves the upstream call and
  // the client's connection, and the process ends with 0.
  EXPECT_TRUE(upstream.wait_for_client_closes(1, 20s)) << "the upstream call stayed open";
  EXPECT_TRUE(client.ends_within(20s)) << "the client's connection stayed open: " << client.received;
  const bool ended = ended_within(program.pid(), 60s);
  // A program that did not leave is killed so that wait() below can return. The failure is
  // recorded by the next check, and the test does not hang.
  if (!ended) program.send_signal(SIGKILL);
  EXPECT_TRUE(ended) << "the program did not exit";
  auto result = program.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // A windowed run leaves its session file for the next start to replace: a reset
  // planned by the run has stamped it and finds it in place.
  EXPECT_TRUE(fs::exists(root / "native-auth-session.json"));
}

TEST_F(DesktopWindow, WithoutTheVerificationSwitchItsOperationsDoNotExist) {
  test::write_text(dir / "probe.js", kSmokeGuardProbe);
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string()}, env());
  auto seen = reports(program, "ready");
  ASSERT_TRUE(seen.contains("ready")) << "the page never reported: " << names(seen);
  // The two names are refused with different texts: one as an operation the program does not
  // support, the other as reserved for isolated verification. The `error: ` in front is added by
  // the probe.
  EXPECT_EQ(seen["resize"], json::value("error: 当前原生版本不支持操作 smokeResizeWindow"));
  EXPECT_EQ(seen["tray"], json::value("error: 仅允许隔离验证"));
  program.send_signal(SIGTERM);
  EXPECT_EQ(program.wait().exit_code, 0);

  // The line mode has no windows: both are names that nothing handles, also with the switch.
  auto line = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc", "--smoke"}, env(),
                                "{\"requestId\":1,\"method\":\"smokeResizeWindow\",\"args\":[{\"width\":1040,\"height\":560}]}\n"
                                "{\"requestId\":2,\"method\":\"smokeTrayAction\",\"args\":[true]}\n");
  ASSERT_EQ(line.exit_code, 0) << line.err;
  // The answers are looked up by request id, 1 and 2, so the checks do not depend on the order in
  // which the lines were printed.
  auto answers = test::answers_of(line.out);
  EXPECT_EQ(test::error_of(answers[1]), "当前原生版本不支持操作 smokeResizeWindow");
  EXPECT_EQ(test::error_of(answers[2]), "当前原生版本不支持操作 smokeTrayAction");
}

TEST_F(DesktopWindow, AVerificationRunSizesTheMainWindowForThePageItExpects) {
  test::write_text(dir / "probe.js", kSmokeProbe);
  // The suite name after the switch selects a check script that leaves the window alone, so the
  // sizes reported here come from the probe's calls and not from a competing script.
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--smoke", kQuietSuite}, env());
  auto seen = reports(program, "ready");
  ASSERT_TRUE(seen.contains("ready")) << "the page never reported: " << names(seen);
  // The page fills the window's whole inner area.
  EXPECT_EQ(seen["resize"], json::parse(R"({"width":1040,"height":560,"nativeInset":[0,0]})"));
  EXPECT_EQ(seen["page"], json::parse("[1040,560]"));
  // The probe asks for a page eight pixels narrower than the one it has: 1040 - 8 = 1032. The
  // missing eight pixels come back as the horizontal inset, while the height leaves none.
  EXPECT_EQ(seen["narrower"], json::parse(R"({"width":1032,"height":560,"nativeInset":[8,0]})"));
  // Refused before anything is resized.
  EXPECT_EQ(seen["wider"], json::value("error: 测试网页尺寸超出原生窗口"));
  // The refused call named a window of 900 by 500 for a page of 1041 pixels. One second later the
  // page still measures 1040 by 560, so the refusal left the size untouched.
  EXPECT_EQ(seen["page-after"], json::parse("[1040,560]"));
  const json::value& tray = seen["tray-open"];
  ASSERT_TRUE(tray.is_object()) << core::write_json(tray);
  EXPECT_EQ(tray.at("width"), json::value(212));
  EXPECT_TRUE(tray.at("nativeFocus").at("activations").is_number()) << core::write_json(tray);
  // The menu is opened before its page is ready, so the probe repeats the query until the window
  // is visible and reports the last answer. Reading a member of a null answer throws, which also
  // fails the test.
  EXPECT_EQ(seen["tray-shown"].at("visible"), json::value(true)) << core::write_json(seen["tray-shown"]);
  // The report comes from the script run inside the menu. The probe polls while the answer is
  // null, so this is the first answer that was not null.
  EXPECT_EQ(seen["tray-report"], json::parse(R"({"denied":true})"));
  const json::value& themes = seen["themes"];
  ASSERT_TRUE(themes.is_object()) << core::write_json(themes);
  EXPECT_TRUE(themes.as_object().contains("main"));
  EXPECT_TRUE(themes.as_object().contains("tray-menu"));
  screenshot("smoke-resized-window.png");
  program.send_signal(SIGTERM);
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST_F(DesktopWindow, AnOutsideEditOfTheManagedCodexProviderHoldsTheNextGatewayStop) {
  test::FakeUpstream upstream;
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, upstream.url("/v1"), "sk-conflict-0123456789"), "");
  test::write_text(dir / "probe.js", kConflictProbe);
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--smoke", kQuietSuite}, env());
  auto seen = reports(program, "ready");
  ASSERT_TRUE(seen.contains("ready")) << "the page never reported: " << names(seen);
  // The takeover has to be running before the outside edit is made; with no managed configuration
  // in place there would be nothing for the stop to find changed.
  EXPECT_EQ(seen["tracing"], json::value(true));
  EXPECT_EQ(seen["conflict"], json::parse(R"({"codexConflict":true})"));
  // The stop's own refusal, carrying the drift text of the managed Codex fields.
  ASSERT_TRUE(seen["stop"].is_string()) << core::write_json(seen["stop"]);
  const std::string stop(seen["stop"].get_string());
  EXPECT_TRUE(stop.starts_with("error: ")) << stop;
  EXPECT_NE(stop.find(clients::msg::kManagedServiceChanged), std::string::npos) << stop;
  // The gateway stop is still being refused at this point, so the run is ended by force. wait()
  // then only collects the process, and its exit code is not checked because a killed process does
  // not return 0.
  program.send_signal(SIGKILL);
  program.wait();
}

}  // namespace
}  // namespace qv::app
