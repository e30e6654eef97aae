// The real program in an isolated verification run on a virtual display: the
// embedded check script reports and ends the run by itself, the timing record
// is written once, and the carried-over interface preferences reach the page.
#include <leveldb/db.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/start_up_messages.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Reports, per finished load, that a check script started in the page, and
// reloads the page once.
constexpr const char* kReloadProbe = R"js((() => {
  const say = (name, value) => window.webkit.messageHandlers.qvProbe.postMessage({ name, value });
  window.addEventListener('DOMContentLoaded', () => {
    const load = Number(sessionStorage.getItem('qv-loads') || '0') + 1;
    sessionStorage.setItem('qv-loads', String(load));
    const timer = setInterval(() => {
      const suite = document.documentElement.dataset.qelCheckSuite;
      if (!suite) return;
      clearInterval(timer);
      say('check-started-' + load, suite);
      if (load === 1) setTimeout(() => location.reload(), 300);
    }, 50);
  });
})();
)js";

// What the page finds in its local storage before its own scripts run, and the
// state's last error.
constexpr const char* kPreferenceProbe = R"js((() => {
  const say = (name, value) => window.webkit.messageHandlers.qvProbe.postMessage({ name, value });
  const theme = localStorage.getItem('mje-wnnz.theme');
  const marker = localStorage.getItem('qelvask.rendererMigration.v1');
  window.addEventListener('DOMContentLoaded', async () => {
    say('theme', theme);
    say('marker', marker);
    try {
      const state = await window.__QEL_HOST__.invoke('vorna_rpc', { method: 'getState', args: [] });
      say('last-error', state.lastError ?? null);
    } catch (error) { say('last-error', 'error: ' + error); }
    say('done', true);
  });
})();
)js";

// The previous web view's local-storage key of the file origin, in its 8-bit form.
std::string storage_key(std::string_view key) { return std::string("_file://") + '\0' + '\x01' + std::string(key); }

class VerificationRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("QV_TEST_XVFB")) GTEST_SKIP() << "runs under tests/desktop/under_xvfb.sh";
  }

  std::map<std::string, std::string> env(std::string_view probe = {}) const {
    std::map<std::string, std::string> values{{"HOME", (dir / "home").string()},
                                              {"XDG_DATA_HOME", (dir / "data").string()},
                                              {"XDG_CONFIG_HOME", (dir / "config").string()},
                                              // The toolkit and the web engine keep caches for the process's life.
                                              {"ASAN_OPTIONS", "detect_leaks=0"}};
    if (!probe.empty()) {
      test::write_text(dir / "probe.js", probe);
      values["QEL_VASK_TEST_PAGE_PROBE"] = (dir / "probe.js").string();
    }
    return values;
  }

  static std::map<std::string, json::value> reports(test::RunningProgram& program, const std::string& until,
                                                    std::chrono::seconds limit = 120s) {
    std::map<std::string, json::value> seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !seen.contains(until)) {
      auto line = program.read_output_line(5s);
      if (!line) continue;
      const auto at = line->find("QV-PROBE ");
      if (at == std::string::npos) continue;
      auto report = core::parse_json(line->substr(at + 9));
      if (!report || !report->is_object() || !report->get_object().contains("name")) continue;
      const json::object& entry = report->get_object();
      seen[std::string(entry.at("name").as_string())] = entry.contains("value") ? entry.at("value") : nullptr;
    }
    return seen;
  }

  static json::object read_object(const fs::path& path) {
    auto parsed = core::parse_json(test::read_text(path));
    EXPECT_TRUE(parsed && parsed->is_object()) << path;
    return parsed && parsed->is_object() ? parsed->get_object() : json::object();
  }

  // A data folder made by a first line-mode run, holding the previous web view's store.
  void write_previous_store(std::string_view theme) {
    ASSERT_EQ(test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, env()).exit_code, 0);
    const fs::path store = root / "Local Storage" / "leveldb";
    fs::create_directories(store);
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, store.string(), &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), "VERSION", "1").ok());
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), storage_key("mje-wnnz.theme"), "\x01" + std::string(theme)).ok());
  }

  test::TempDir dir;
  fs::path root = dir / "run";
};

TEST_F(VerificationRun, TheGeneralSuiteReportsAndTheRunEndsByItselfWithZero) {
  // `timeout` stands between the test and a run that would never end.
  auto ran = test::run_program("/usr/bin/timeout",
                               {"300", QV_PROGRAM_PATH, "--vorna-root", root.string(), "--smoke", "--smoke-exit"}, env());
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  ASSERT_TRUE(fs::is_regular_file(root / "native-smoke.json")) << ran.err;
  const json::object report = read_object(root / "native-smoke.json");
  EXPECT_EQ(report.if_contains("passed") ? *report.if_contains("passed") : json::value(), json::value(true))
      << test::read_text(root / "native-smoke.json");
  EXPECT_EQ(report.at("suite"), json::value("general"));
  // Saved pretty-printed, as the driving tool reads it.
  EXPECT_TRUE(test::read_text(root / "native-smoke.json").starts_with("{\n  \"checks\": ["));

  const json::object timings = read_object(root / "startup-timings.json");
  EXPECT_TRUE(std::string_view(timings.at("openedAt").as_string()).ends_with("+00:00"));
  EXPECT_EQ(timings.at("version"), json::value("1.0.0"));
  const auto ms = [&](const char* key) { return timings.at(key).to_number<std::int64_t>(); };
  EXPECT_LE(ms("backendOpenMs"), ms("backendReadyMs"));
  EXPECT_LE(ms("backendReadyMs"), ms("pageLoadMs"));
}

TEST_F(VerificationRun, AReloadStartsTheScriptAgainButKeepsTheTimingRecord) {
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--smoke"}, env(kReloadProbe));
  auto first = reports(program, "check-started-1");
  ASSERT_TRUE(first.contains("check-started-1")) << "no check script ran in the page";
  EXPECT_EQ(first["check-started-1"], json::value("general"));
  const fs::path record = root / "startup-timings.json";
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(record));
  const std::string written = test::read_text(record);

  auto second = reports(program, "check-started-2");
  ASSERT_TRUE(second.contains("check-started-2")) << "the reload got no check script";
  // The reloaded page's script reports too; the record is still the first load's.
  for (int i = 0; i < 300 && !fs::exists(root / "native-smoke.json"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(test::read_text(record), written);
  program.send_signal(SIGTERM);
  auto ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(VerificationRun, ThePreviousEditionsPreferencesReachTheMainPage) {
  write_previous_store("night");
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string()}, env(kPreferenceProbe));
  auto seen = reports(program, "done");
  ASSERT_TRUE(seen.contains("done")) << "the page never reported";
  EXPECT_EQ(seen["theme"], json::value("night"));
  EXPECT_EQ(seen["marker"], json::value("done"));
  EXPECT_EQ(seen["last-error"], json::value(nullptr));
  program.send_signal(SIGTERM);
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST_F(VerificationRun, AFailedCarryOverShowsAsTheStatesLastError) {
  write_previous_store("night");
  // A link where the backup's temporary goes: the carry-over refuses to write through it.
  test::write_text(dir / "elsewhere.txt", "not ours");
  fs::create_symlink(dir / "elsewhere.txt", root / "renderer-preferences-legacy-v1.tmp");
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string()}, env(kPreferenceProbe));
  auto seen = reports(program, "done");
  ASSERT_TRUE(seen.contains("done")) << "the page never reported";
  EXPECT_EQ(seen["last-error"], json::value(core::msg::kPreferenceBackupNotCreated));
  // Nothing was carried over into the page.
  EXPECT_EQ(seen["theme"], json::value(nullptr));
  EXPECT_EQ(seen["marker"], json::value(nullptr));
  EXPECT_EQ(test::read_text(dir / "elsewhere.txt"), "not ours");
  program.send_signal(SIGTERM);
  auto ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_NE(ended.err.find(core::msg::kPreferenceBackupNotCreated), std::string::npos);
}

}  // namespace
}  // namespace qv::app
