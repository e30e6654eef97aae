// The real program's start-up recovery window on a virtual display (run by
// tests/desktop/under_xvfb.sh): a start whose core cannot open shows the window
// in a web-view folder of its own and ends with exit code 2 on Escape; the
// isolated recovery check finds the "<script>" text shown literally and writes a
// passing report, after which the process ends by itself.

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

constexpr const char* kWindowTitle = "^Qel Vask 无法启动$";

class RecoveryWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("QV_TEST_XVFB")) GTEST_SKIP() << "runs under tests/desktop/under_xvfb.sh";
    fs::create_directories(runtime);
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir / "home").string()},
            {"XDG_DATA_HOME", (dir / "data").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            // The toolkit and the web engine keep caches for the process's life.
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  static void screenshot(const std::string& name) {
    fs::create_directories(QV_SCREENSHOT_DIR);
    auto shot = test::run_program(QV_SCREENSHOT_PROGRAM, {(fs::path(QV_SCREENSHOT_DIR) / name).string()});
    EXPECT_EQ(shot.exit_code, 0) << shot.err;
  }

  static std::string tool(const std::vector<std::string>& args) {
    auto ran = test::run_program("/usr/bin/xdotool", args);
    return ran.exit_code == 0 ? ran.out : std::string();
  }

  // The recovery window's X id once it is shown, empty when it never is.
  static std::string recovery_window_id() {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string found = tool({"search", "--onlyvisible", "--name", kWindowTitle});
      if (auto end = found.find('\n'); end != std::string::npos) return found.substr(0, end);
      std::this_thread::sleep_for(500ms);
    }
    return {};
  }

  // Escape in the window, as a person would press it once the page has its focus.
  static void press_escape(const std::string& id) {
    tool({"windowactivate", "--sync", id});
    tool({"key", "--clearmodifiers", "Escape"});
  }

  // The process's exit code once it ends, pressing Escape again now and then: the
  // page may not have listened yet when the first press came.
  static int escape_until_ended(test::RunningProgram& program, const std::string& id) {
    for (int attempt = 0; attempt < 30; ++attempt) {
      press_escape(id);
      if (tool({"search", "--name", kWindowTitle}).empty()) break;
      std::this_thread::sleep_for(2s);
    }
    if (!tool({"search", "--name", kWindowTitle}).empty()) program.send_signal(SIGKILL);
    return program.wait().exit_code;
  }

  // "x,y" of the window's top-left corner.
  static std::string position(const std::string& id) {
    const std::string geometry = tool({"getwindowgeometry", id});
    const auto at = geometry.find("Position: ");
    if (at == std::string::npos) return {};
    return geometry.substr(at + 10, geometry.find(' ', at + 10) - at - 10);
  }

  std::vector<fs::path> recovery_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(runtime)) {
      if (entry.path().filename().string().starts_with("mje-wnnz-recovery-")) found.push_back(entry.path());
    }
    return found;
  }

  // The report's JSON once the file is there; null when it never comes.
  static json::value report_of(const fs::path& file, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(file)) {
        if (auto report = core::parse_json(test::read_text(file))) return *report;
      }
      std::this_thread::sleep_for(250ms);
    }
    return nullptr;
  }

  test::TempDir dir;
  fs::path runtime = dir / "runtime";
};

TEST_F(RecoveryWindow, TwoStartsWhoseCoreCannotOpenEachShowTheWindowFromAFolderOfTheirOwn) {
  // A data folder that is a file cannot be opened.
  test::write_text(dir / "not-a-folder", "x");
  const std::vector<std::string> args = {"--data-root", (dir / "not-a-folder").string()};
  for (int start = 1; start <= 2; ++start) {
    test::RunningProgram program(QV_PROGRAM_PATH, args, env());
    const std::string id = recovery_window_id();
    ASSERT_FALSE(id.empty()) << "no recovery window on start " << start;
    EXPECT_NE(tool({"getwindowgeometry", id}).find("Geometry: 480x300"), std::string::npos)
        << tool({"getwindowgeometry", id});
    if (start == 1) {
      std::this_thread::sleep_for(2s);  // the page's first paint
      screenshot("recovery-window.png");
    }
    EXPECT_EQ(recovery_folders().size(), static_cast<std::size_t>(start));
    const int code = escape_until_ended(program, id);
    EXPECT_EQ(code, 2);
  }
  const auto folders = recovery_folders();
  ASSERT_EQ(folders.size(), 2u);
  for (const auto& folder : folders) {
    EXPECT_EQ(folder.filename().string().size(), std::string("mje-wnnz-recovery-").size() + 32);
    EXPECT_EQ(test::mode_of(folder), 0700u);
  }
}

TEST_F(RecoveryWindow, TheIsolatedCheckFindsTheScriptTextLiteralAndEndsTheRunAfterItsReport) {
  const fs::path root = dir / "root";
  fs::create_directories(root);

  // Kept open for a person: the report is written, the window stays until Escape.
  {
    test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--smoke-recovery", "--smoke-physical"},
                                 env());
    const json::value report = report_of(root / "recovery-smoke.json", 120s);
    ASSERT_TRUE(report.is_object()) << "no recovery report";
    EXPECT_EQ(report.at("passed"), json::value(true)) << core::write_json(report);
    EXPECT_EQ(report.at("checks"),
              json::value(json::array{"page-typography", "message-literal", "close-button-inside",
                                      "header-context-menu-cancelled", "main-instance-absent"}));
    const std::string id = recovery_window_id();
    ASSERT_FALSE(id.empty());
    screenshot("recovery-window-script-text.png");

    // The window has no frame: a press on the page's header carries it along.
    const std::string before = position(id);
    const auto comma = before.find(',');
    ASSERT_NE(comma, std::string::npos) << before;
    const int x = std::stoi(before.substr(0, comma));
    const int y = std::stoi(before.substr(comma + 1));
    tool({"mousemove", "--sync", std::to_string(x + 200), std::to_string(y + 30)});
    tool({"mousedown", "1"});
    for (int step = 1; step <= 10; ++step) {
      std::this_thread::sleep_for(200ms);
      tool({"mousemove", std::to_string(x + 200 + 10 * step), std::to_string(y + 30 + 8 * step)});
    }
    tool({"mouseup", "1"});
    std::string after;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && (after = position(id)) == before) {
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(after, before);
    EXPECT_EQ(escape_until_ended(program, id), 2);
  }
  EXPECT_TRUE(fs::is_directory(root / "recovery-webview"));
  EXPECT_TRUE(recovery_folders().empty());

  // An automated run ends by itself once its report is saved.
  fs::remove(root / "recovery-smoke.json");
  auto ended = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--smoke-recovery"}, env());
  EXPECT_EQ(ended.exit_code, 2) << ended.err;
  const json::value report = report_of(root / "recovery-smoke.json", 1s);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report.at("passed"), json::value(true)) << core::write_json(report);
}

// Line mode never opens a window, even where a display is.
TEST_F(RecoveryWindow, LineModeKeepsTheCheckOnStandardError) {
  const fs::path root = dir / "root";
  fs::create_directories(root);
  auto ended = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--smoke-recovery", "--rpc"}, env());
  EXPECT_EQ(ended.exit_code, 2);
  EXPECT_NE(ended.err.find("<script>window.recoveryInjected=true</script>"), std::string::npos) << ended.err;
  EXPECT_FALSE(fs::exists(root / "recovery-webview"));
}

}  // namespace
}  // namespace qv::app
