// The real program's windows on a virtual display (run by tests/desktop/under_xvfb.sh,
// with a window manager and a D-Bus session): the main page served through the
// application scheme under its policy answers through the dispatcher, its fonts
// load, a script without its hash never runs, the page cannot leave its origin,
// a persistent isolated run keeps local storage, and a second start shows the
// hidden window. A probe script handed to the isolated run reports what the page
// saw on the program's standard output.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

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

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("QV_TEST_XVFB")) GTEST_SKIP() << "runs under tests/desktop/under_xvfb.sh";
    test::write_text(dir / "probe.js", kProbe);
  }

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
    std::string text;
    for (const auto& [name, value] : seen) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "no report at all" : "only " + text;
  }

  // The probe's reports until `until` arrives: name → JSON value.
  static std::map<std::string, json::value> reports(test::RunningProgram& program, const std::string& until,
                                                    std::chrono::seconds limit = 90s) {
    std::map<std::string, json::value> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !seen.contains(until)) {
      auto line = program.read_output_line(5s);
      if (!line) continue;
      const auto at = line->find("QV-PROBE ");
      if (at == std::string::npos) continue;
      auto report = core::parse_json(line->substr(at + 9));
      if (!report || !report->is_object()) continue;
      const json::object& entry = report->get_object();
      if (entry.contains("name") && entry.at("name").is_string()) {
        seen[std::string(entry.at("name").get_string())] = entry.contains("value") ? entry.at("value") : nullptr;
      }
    }
    return seen;
  }

  static void screenshot(const std::string& name) {
    fs::create_directories(QV_SCREENSHOT_DIR);
    auto shot = test::run_program(QV_SCREENSHOT_PROGRAM, {(fs::path(QV_SCREENSHOT_DIR) / name).string()});
    EXPECT_EQ(shot.exit_code, 0) << shot.err;
  }

  test::TempDir dir;
  fs::path root = dir / "run";
};

TEST_F(DesktopWindow, TheMainPageAnswersThroughTheDispatcherUnderItsPolicyAndStaysInItsOrigin) {
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string()}, env());
  auto seen = reports(program, "ready");
  ASSERT_TRUE(seen.contains("ready")) << "the page never reported: " << names(seen);
  EXPECT_EQ(seen["readiness"], json::value(true));
  EXPECT_EQ(seen["inline-ran"], json::value(false));
  EXPECT_EQ(seen["fonts"], json::value(json::array{"Geist Mono Variable", "Noto Sans SC", "Urbanist", "Vask Secret Mask"}));
  EXPECT_EQ(seen["window-open"], json::value(true));
  EXPECT_EQ(seen["storage-before"], json::value(nullptr));
  EXPECT_TRUE(fs::is_directory(root / "ephemeral-webview"));
  screenshot("main-window.png");

  auto after = reports(program, "still-here", 60s);
  EXPECT_EQ(after["still-here"], json::value("qel-app://localhost/index.html"));
  program.send_signal(SIGTERM);
  auto ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(DesktopWindow, APersistentIsolatedRunKeepsLocalStorageAcrossARestart) {
  for (const char* expected : {"", "kept"}) {
    test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--vorna-webview-persistent"}, env());
    auto seen = reports(program, "ready");
    ASSERT_TRUE(seen.contains("ready")) << "the page never reported: " << names(seen);
    EXPECT_EQ(seen["storage-before"], *expected ? json::value(expected) : json::value(nullptr));
    program.send_signal(SIGTERM);
    auto ended = program.wait();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
  }
  EXPECT_TRUE(fs::is_directory(root / "restart-webview"));
  EXPECT_FALSE(fs::exists(root / "ephemeral-webview"));
}

TEST_F(DesktopWindow, ASecondStartShowsTheHiddenWindowAndEnds) {
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--launch-hidden"}, env());
  auto seen = reports(program, "ready");
  ASSERT_TRUE(seen.contains("ready")) << "the page never reported: " << names(seen);
  // The page learns from the loaded hook that its window is not shown.
  if (!seen.contains("visible")) seen = reports(program, "visible", 60s);
  EXPECT_EQ(seen["visible"], json::value("false"));

  auto second = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--activate-existing"}, env());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  std::optional<json::value> visible;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && visible != json::value("true")) {
    auto more = reports(program, "visible", 10s);
    if (more.contains("visible")) visible = more["visible"];
  }
  EXPECT_EQ(visible, json::value("true"));
  screenshot("activated-window.png");
  program.send_signal(SIGTERM);
  EXPECT_EQ(program.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::app
