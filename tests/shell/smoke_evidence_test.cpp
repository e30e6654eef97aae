// The evidence an isolated verification run leaves for the tool that drives it:
// the commands through the shell as a page calls them, the main page-load hook,
// and the records' exact form.
#include "shell/smoke_evidence.hpp"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/start_up_messages.hpp"
#include "core/subsystems.hpp"
#include "core/utf8.hpp"
#include "core/vorna.hpp"
#include "operations/registry.hpp"
#include "shell/check_scripts.hpp"
#include "shell/desktop_messages.hpp"
#include "shell/desktop_shell.hpp"
#include "support/fake_desktop_host.hpp"
#include "support/stand_in_gateway.hpp"
#include "support/temp_dir.hpp"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Answers the core's calls to the parts above it with success or with nothing, so a run needs no
// real gateway or usage data.
class NoSubsystems final : public core::Subsystems {
 public:
  std::expected<void, std::string> start_gateway(core::Vorna&) override { return {}; }
  std::expected<void, std::string> stop_gateway(core::Vorna&, bool) override { return {}; }
  std::optional<json::value> trace_usage_statistics() override { return std::nullopt; }
  core::SnapshotInputs snapshot_inputs() override { return {}; }
};

// The defaults describe a verification run of the general suite that stays open after its report.
// Tests override by name what they need.
struct RunOptions {
  bool smoke = true;
  bool smoke_exit = false;
  std::optional<std::string> check_suite = std::string("general");
};

// A desktop shell over a real core in its own folder, with a fake host in place of windows. The
// shell is given pointers to the registries and subsystems and a reference to the host, so these
// members are declared before it and outlive it; the temporary folder comes first and goes last.
class SmokeRun {
 public:
  explicit SmokeRun(RunOptions options = {}) {
    auto opened = core::open_vorna(root(), core::CommandLine({"qel-vask", "--vorna-root", root().string(), "--rpc"}));
    EXPECT_TRUE(opened) << opened.error();
    core = *opened;
    ShellContext context;
    context.registries = &registries;
    context.core = core;
    context.above = &above;
    context.smoke = options.smoke;
    context.smoke_exit = options.smoke_exit;
    context.check_suite = options.check_suite;
    context.isolated_root = root();
    // Set two seconds back, so the page-load time has a known lower bound that a test can check
    // without waiting.
    context.timings.started = std::chrono::steady_clock::now() - 2s;
    // Two distinct values, so the timings test notices if the fields were swapped or measured
    // again.
    context.timings.backend_open_ms = 12;
    context.timings.backend_ready_ms = 34;
    context.close_for_exit = [] { return 0; };
    shell = std::make_unique<DesktopShell>(std::move(context), steady_wait_clock());
    host.set_events(shell->host_events());
    shell->attach(host);
    shell->start_runtime(2);
    EXPECT_TRUE(host.create_window(main_window_spec("index.html", false)));
    // The tray window exists in each run because several tests send a command from it to show that
    // the window label decides.
    desktop::WindowSpec tray;
    tray.label = std::string(kTrayMenuLabel);
    tray.url = app_page_url("tray.html");
    tray.host_object = true;
    EXPECT_TRUE(host.create_window(tray));
  }
  // The body runs before any member is destroyed, so the runtime stops while the core, registries
  // and host are still there for work in progress.
  ~SmokeRun() { shell->stop_runtime(); }

  fs::path root() const { return dir.path() / "run"; }
  fs::path file(std::string_view name) const { return root() / std::string(name); }

  // Sends a command as a page would and returns the serialised result or the error text. The
  // answer arrives through a callback, so the host is pumped until the future is ready.
  std::expected<std::string, std::string> invoke(const std::string& label, const std::string& command,
                                                 const json::value& args) {
    // Shared, because the callback holds it too and a copy of the callback must refer to the same
    // promise.
    auto reply = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto answer = reply->get_future();
    const std::string message = core::write_json(json::object{{"command", command}, {"args", args}});
    EXPECT_TRUE(host.page_message(label, message, [reply](auto outcome) { reply->set_value(outcome); }));
    // Polls with a zero wait: blocking on the future here would keep this thread from pumping the
    // host.
    EXPECT_TRUE(host.pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    return answer.get();
  }

  test::TempDir dir;
  core::CoreHandle core;
  NoSubsystems above;
  operations::Registries registries;
  test::FakeDesktopHost host;
  std::unique_ptr<DesktopShell> shell;
};

// Throws on invalid JSON, so a damaged record ends the test here instead of giving odd values
// later.
json::value parse(std::string_view text) { return core::parse_json(text).value(); }

// Makes lists right at or just past a limit: 301 entries of 8 bytes break the count alone, one
// entry of 1,025 bytes the length alone.
json::array checks_of(std::size_t count, std::size_t bytes) {
  json::array checks;
  for (std::size_t i = 0; i < count; ++i) checks.emplace_back(std::string(bytes, 'c'));
  return checks;
}

// The first call leaves a known file, and each refused call is compared with it, so a refusal that
// truncates or rewrites the file is caught.
TEST(SmokeProgress, RefusesTooManyOrTooLongChecksAndKeepsTheEarlierFile) {
  SmokeRun run;
  auto first = run.invoke("main", "vorna_smoke_progress", parse(R"({"checks":["页面就绪"],"pending":"导入"})"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "null");
  const std::string kept = test::read_text(run.file(kSmokeProgressFile));
  // A progress record says "passed" false even though the page did not send that member; the keys
  // are sorted and the text stays UTF-8, not escaped.
  EXPECT_EQ(kept, R"({"checks":["页面就绪"],"passed":false,"pending":"导入"})");

  // Each row breaks one rule, and all share one message. The tray menu's arguments would be
  // accepted from the main window.
  const struct {
    const char* what;
    std::string label;
    json::value args;
  } refused[] = {
      {"301 checks", "main", json::object{{"checks", checks_of(301, 8)}}},
      {"a check of 1,025 bytes", "main", json::object{{"checks", checks_of(1, 1025)}}},
      {"no checks", "main", json::object{{"pending", "x"}}},
      {"a check that is no text", "main", parse(R"({"checks":["a",1]})")},
      {"a pending that is no text", "main", parse(R"({"checks":[],"pending":7})")},
      {"the tray menu", std::string(kTrayMenuLabel), parse(R"({"checks":[]})")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto answer = run.invoke(c.label, "vorna_smoke_progress", c.args);
    // Must stop the test, since reading the error of a successful answer is undefined.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), msg::kSmokeProgressInvalid);
    EXPECT_EQ(test::read_text(run.file(kSmokeProgressFile)), kept);
  }

  // The limits themselves pass.
  auto full = run.invoke("main", "vorna_smoke_progress", json::object{{"checks", checks_of(300, 1024)}});
  // 300 checks of 1,024 bytes make 307,200 bytes of text, so the two limits hold together and no
  // smaller total applies.
  ASSERT_TRUE(full) << full.error();
  auto written = parse(test::read_text(run.file(kSmokeProgressFile)));
  EXPECT_EQ(written.at("checks").as_array().size(), 300u);
  // A pending text that was not sent is stored as null, so readers find the member in either case.
  EXPECT_TRUE(written.at("pending").is_null());
}

// 300 characters of three bytes are 900 bytes, and 256 of them are 768. A cut at 256 bytes would
// keep 85 whole characters and one stray byte of the next, which is not valid UTF-8.
TEST(SmokeProgress, CutsPendingToTwoHundredFiftySixCharactersNotBytes) {
  SmokeRun run;
  std::string pending;
  for (int i = 0; i < 300; ++i) pending += "验";  // three bytes each
  auto answer = run.invoke("main", "vorna_smoke_progress", json::object{{"checks", json::array{}}, {"pending", pending}});
  ASSERT_TRUE(answer) << answer.error();
  auto written = parse(test::read_text(run.file(kSmokeProgressFile)));
  const std::string stored(written.at("pending").as_string());
  EXPECT_EQ(core::code_points(stored).size(), 256u);
  EXPECT_EQ(stored, pending.substr(0, 256 * 3));
}

// The order in which the page sent the calls decides, not the order in which they get the lock.
TEST(SmokeProgress, AnEarlierCallNeverReplacesALaterOne) {
  SmokeRun run;
  std::vector<std::future<std::expected<std::string, std::string>>> answers;
  {
    // Both calls wait for the core lock; whichever gets it first, the later one's checks stay.
    core::CoreLock::Hold hold = run.core->lock_blocking();
    for (const char* check : {"earlier", "later"}) {
      auto reply = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
      answers.push_back(reply->get_future());
      const std::string message = core::write_json(
          json::object{{"command", "vorna_smoke_progress"}, {"args", json::object{{"checks", json::array{check}}}}});
      ASSERT_TRUE(run.host.page_message("main", message, [reply](auto outcome) { reply->set_value(outcome); }));
    }
    // Without this wait the lock could be released before the second call queues, and the two
    // would simply run one after the other.
    ASSERT_TRUE(run.host.pump_until([&] { return run.core->core_lock().waiting() == 2; }));
  }
  for (auto& answer : answers) {
    ASSERT_TRUE(run.host.pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    // The call that lost its turn still answers success; the page is not told that its checks were
    // already out of date.
    EXPECT_TRUE(answer.get());
  }
  EXPECT_EQ(test::read_text(run.file(kSmokeProgressFile)), R"({"checks":["later"],"passed":false,"pending":null})");
}

// The file is indented by two spaces with keys sorted at both levels; the checks keep their order
// and the empty array stays on one line. The refusals cover the wrong window first and then a run
// that is no verification run.
TEST(SmokeReport, IsSavedPrettyWithSortedKeysOnlyFromTheMainWindowOfASmokeRun) {
  {
    SmokeRun run;
    const json::value report = parse(R"({"suite":"general","passed":true,"checks":["b","a"],"evidence":{"z":1,"a":[]}})");
    auto refused = run.invoke(std::string(kTrayMenuLabel), "vorna_smoke_report", json::object{{"report", report}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), msg::kSmokeReportRefused);
    EXPECT_FALSE(fs::exists(run.file(kSmokeReportFile)));

    auto saved = run.invoke("main", "vorna_smoke_report", json::object{{"report", report}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(test::read_text(run.file(kSmokeReportFile)),
              "{\n  \"checks\": [\n    \"b\",\n    \"a\"\n  ],\n  \"evidence\": {\n    \"a\": [],\n    \"z\": 1\n  },\n"
              "  \"passed\": true,\n  \"suite\": \"general\"\n}");
    // No "--smoke-exit": the run goes on.
    run.host.pump_for(400ms);
    EXPECT_TRUE(run.host.quits().empty());
  }
  // The exit switch is set while the verification switch is not: the first does not imply the
  // second.
  SmokeRun plain({.smoke = false, .smoke_exit = true, .check_suite = std::nullopt});
  auto refused = plain.invoke("main", "vorna_smoke_report", parse(R"({"report":{"passed":true}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kSmokeReportRefused);
  auto progress = plain.invoke("main", "vorna_smoke_progress", parse(R"({"checks":[]})"));
  ASSERT_FALSE(progress);
  EXPECT_EQ(progress.error(), msg::kSmokeProgressInvalid);
}

// Two runs with the same switch: in the first a gateway is running and holds the exit back, in the
// second nothing does.
TEST(SmokeReport, WithSmokeExitEndsTheRunUnlessTheGatewayRuns) {
  {
    SmokeRun run({.smoke_exit = true});
    // Put into the state under the core's lock, so the shell sees a running gateway without one
    // being started.
    run.core->with([](core::Vorna& state) { state.running_gateway = std::make_shared<test::StandInGateway>(40001); });
    ASSERT_TRUE(run.invoke("main", "vorna_smoke_report", parse(R"({"report":{"passed":true}})")));
    // The gateway holds back the exit, not the report, which is already written.
    EXPECT_TRUE(fs::exists(run.file(kSmokeReportFile)));
    run.host.pump_for(600ms);
    EXPECT_TRUE(run.host.quits().empty());
  }
  SmokeRun run({.smoke_exit = true});
  // Started by an update hand-over whose confirmation is there already: no wait.
  test::TempDir ready;
  // Written before the report is sent, so the exit finds the confirmation at its first look.
  test::write_text(ready / "confirmed.json", "{}");
  test::ScopedEnv env("QEL_VASK_UPDATE_READY_DIR", ready.path().c_str());
  // A report that did not pass still ends the run with code 0 below; the verdict is in the file,
  // not in the exit code.
  ASSERT_TRUE(run.invoke("main", "vorna_smoke_report", parse(R"({"report":{"passed":false}})")));
  // The command's answer can arrive before the quit is asked for, so the quit is waited for on its
  // own.
  ASSERT_TRUE(run.host.pump_until([&] { return !run.host.quits().empty(); }));
  EXPECT_EQ(run.host.quits(), std::vector<int>{0});
}

// The tray's report is an action of its general command, not a command of its own, and is stored
// compact where the main window's is indented.
TEST(TraySmokeReport, IsKeptOnlyInAVerificationRunAndWithinItsLimit) {
  SmokeRun run;
  const std::string tray(kTrayMenuLabel);
  auto saved = run.invoke(tray, "vorna_tray", parse(R"({"action":"smoke-report","report":{"items":2,"focus":true}})"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(test::read_text(run.file(kTraySmokeFile)), R"({"focus":true,"items":2})");

  // The two rows have different messages, unlike progress, where any bad input gets the same one.
  // The long text alone is over the limit.
  const struct {
    const char* what;
    json::value args;
    const char* error;
  } refused[] = {
      {"no report", parse(R"({"action":"smoke-report"})"), msg::kTrayReportMissing},
      {"too large", json::object{{"action", "smoke-report"}, {"report", std::string(16'400, 'x')}}, msg::kTrayReportTooLarge},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto answer = run.invoke(tray, "vorna_tray", c.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  // The report saved first must survive both refusals.
  EXPECT_EQ(test::read_text(run.file(kTraySmokeFile)), R"({"focus":true,"items":2})");

  // Outside a verification run it is no tray action at all.
  SmokeRun plain({.smoke = false, .check_suite = std::nullopt});
  // The answer is the one for an unknown action, so a normal run does not reveal that such an
  // action exists, and an empty report is not even looked at.
  auto answer = plain.invoke(tray, "vorna_tray", parse(R"({"action":"smoke-report","report":{}})"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), msg::kInvalidTrayAction);
  EXPECT_FALSE(fs::exists(plain.file(kTraySmokeFile)));
}

// Calls the host's events by hand, as a finished load would, so the test chooses which window
// loads and how often.
TEST(MainPageLoad, WritesTheTimingsOnceAndStartsTheCheckScriptOnEveryLoad) {
  SmokeRun run({.check_suite = std::string("general")});
  desktop::HostEvents events = run.shell->host_events();
  // The hook goes by label: a load of the tray page must not start the checks there.
  events.on_page_loaded("tray-menu");
  EXPECT_TRUE(run.host.windows["tray-menu"].scripts.empty());

  events.on_page_loaded("main");
  // The record is written in the background, so its presence is waited for before it is read.
  ASSERT_TRUE(run.host.pump_until([&] { return fs::exists(run.file(kStartupTimingsFile)); }));
  const auto record = parse(test::read_text(run.file(kStartupTimingsFile))).as_object();
  EXPECT_EQ(record.at("backendOpenMs").to_number<std::int64_t>(), 12);
  EXPECT_EQ(record.at("backendReadyMs").to_number<std::int64_t>(), 34);
  // The start was set two seconds back when the run was built, so 2,000 is the lowest value
  // possible.
  EXPECT_GE(record.at("pageLoadMs").to_number<std::int64_t>(), 2000);
  EXPECT_EQ(record.at("version").as_string(), "1.0.0");
  EXPECT_GT(record.at("pid").to_number<std::int64_t>(), 0);
  // The time itself varies; what is fixed is that UTC is written as an offset and not as "Z".
  EXPECT_TRUE(std::string_view(record.at("openedAt").as_string()).ends_with("+00:00"));
  // The hidden window came forward for the script.
  EXPECT_TRUE(run.host.windows["main"].flags.shown);
  const std::string script(check_script("general").value());
  // Counts exact copies of the suite's script in the list as it is now, so other scripts run in
  // the window do not disturb the number.
  auto evaluated = [&] {
    const auto& scripts = run.host.windows["main"].scripts;
    return std::count(scripts.begin(), scripts.end(), script);
  };
  EXPECT_EQ(evaluated(), 1);

  // A reload starts the script again but leaves the record alone.
  test::write_text(run.file(kStartupTimingsFile), "first");
  events.on_page_loaded("main");
  // Checked without pumping: the script must start within the load event itself.
  EXPECT_EQ(evaluated(), 2);
  // Gives a late background write the time to show itself before the marker is read.
  run.host.pump_for(300ms);
  EXPECT_EQ(test::read_text(run.file(kStartupTimingsFile)), "first");
}

// The timings belong to every start, while the check script and bringing the window forward belong
// to verification.
TEST(MainPageLoad, OutsideAVerificationRunOnlyTheTimingsAreWritten) {
  SmokeRun run({.smoke = false, .check_suite = std::nullopt});
  run.shell->host_events().on_page_loaded("main");
  ASSERT_TRUE(run.host.pump_until([&] { return fs::exists(run.file(kStartupTimingsFile)); }));
  // The window may run other scripts, so the test looks for the report command's name, which an
  // ordinary script has no reason to contain.
  for (const auto& script : run.host.windows["main"].scripts) {
    EXPECT_EQ(script.find("vorna_smoke_report"), std::string::npos);
  }
  EXPECT_FALSE(run.host.windows["main"].flags.shown);
}

TEST(IsolatedWindows, AFolderReplacedByALinkStopsTheWindowAndStaysAsItWas) {
  SmokeRun run;
  // The run has already made a main window; without removing it the check below could not tell
  // whether the refused call made one.
  run.host.windows.erase("main");
  fs::create_directory(run.dir / "elsewhere");
  // The target lies beside the run's root, not inside it, so using the link would put browser data
  // outside the isolated folder.
  fs::create_directory_symlink(run.dir / "elsewhere", run.file("ephemeral-webview"));
  auto refused = run.shell->create_isolated_main_window(main_window_spec("index.html", true), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::msg::kWebviewStoreChanged);
  EXPECT_FALSE(run.host.windows.contains("main"));
  // The link is neither replaced nor followed: it is still there and its target is still empty.
  EXPECT_TRUE(fs::is_symlink(run.file("ephemeral-webview")));
  EXPECT_TRUE(fs::is_empty(run.dir / "elsewhere"));
  // The run's other folder is unaffected and made on first use.
  ASSERT_TRUE(run.shell->create_isolated_main_window(main_window_spec("index.html", true), true));
  // The directory test follows links, so the link test is needed to prove a real folder.
  EXPECT_TRUE(fs::is_directory(run.file("restart-webview")) && !fs::is_symlink(run.file("restart-webview")));
}

// The rules have a fixed order that the order of the switches does not change: tray wins over
// theme and routing over universal, although both losers are given first, and reminders win over
// tray. Switches match as whole words, so "--smoke-trays" falls back to the general suite.
TEST(CheckSuiteChoice, TheFirstMatchingRuleWins) {
  const struct {
    std::vector<std::string> args;
    const char* suite;
  } cases[] = {
      {{"--smoke"}, "general"},
      {{"--smoke", "--smoke-trays"}, "general"},
      {{"--smoke", "--smoke-theme", "--smoke-tray"}, "tray"},
      {{"--smoke-setup-restart"}, "setup-update"},
      {{"--smoke-setup-update"}, "setup-update"},
      {{"--smoke-reminders", "--smoke-tray"}, "reminders"},
      {{"--smoke-performance"}, "performance"},
      {{"--smoke-window-lifecycle"}, "window-lifecycle"},
      {{"--smoke-application-reset"}, "application-reset"},
      {{"--smoke-renderer-restart", "3"}, "renderer-restart"},
      {{"--smoke-provider-switch"}, "provider-switch"},
      {{"--smoke-routing"}, "routing"},
      {{"--smoke-universal", "--smoke-routing"}, "routing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_suite_for(c.args), c.suite) << c.args.back();
  }
}

// The fraction has no digits, three, six or nine, whichever is the fewest that loses nothing:
// 120,000 microseconds are 120 milliseconds and give ".120", not ".12" or ".120000".
TEST(StartupTimes, OpenedAtIsUtcWithAZeroOffsetAndOnlyTheDigitsNeeded) {
  using std::chrono::system_clock;
  const auto base = system_clock::time_point(std::chrono::seconds(1'797'373'454));  // 2026-12-15T22:24:14Z
  const struct {
    // The one-nanosecond row converts without a cast just where the system clock counts in
    // nanoseconds, as it does in libstdc++.
    system_clock::duration extra;
    const char* text;
  } cases[] = {
      {std::chrono::nanoseconds(0), "2026-12-15T22:24:14+00:00"},
      {std::chrono::milliseconds(500), "2026-12-15T22:24:14.500+00:00"},
      {std::chrono::microseconds(123'456), "2026-12-15T22:24:14.123456+00:00"},
      {std::chrono::microseconds(120'000), "2026-12-15T22:24:14.120+00:00"},
      {std::chrono::nanoseconds(1), "2026-12-15T22:24:14.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(base + c.extra), c.text);
  // The epoch guards the padding of one-digit months, days and hours.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point()), "1970-01-01T00:00:00+00:00");

  StartupTimings timings;
  timings.backend_open_ms = 5;
  timings.backend_ready_ms = 9;
  // Time, page-load duration and process id are passed in, so the whole text can be compared,
  // including the sorted keys.
  EXPECT_EQ(startup_timings_document(timings, 120, base, 4242),
            R"({"backendOpenMs":5,"backendReadyMs":9,"openedAt":"2026-12-15T22:24:14+00:00","pageLoadMs":120,"pid":4242,"version":"1.0.0"})");
}

}  // namespace
}  // namespace qv::shell
