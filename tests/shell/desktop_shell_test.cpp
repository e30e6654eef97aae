// The desktop shell's rules over a recording host: which window a page's command
// names, the wrapper's argument checks before any dispatch, the coalesced state
// events, the exit sequence with a busy core or a running gateway, the window
// rules and the bounded wait for a clearing of browsing data.

#include "shell/desktop_shell.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/subsystems.hpp"
#include "core/vorna.hpp"
#include "operations/messages.hpp"
#include "operations/operation_gate.hpp"
#include "operations/registry.hpp"
#include "operations/settings_operations.hpp"
#include "operations/tracing_operations.hpp"
#include "shell/desktop_messages.hpp"
#include "support/fake_desktop_host.hpp"
#include "support/stand_in_gateway.hpp"
#include "support/temp_dir.hpp"

namespace qv::shell {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// Takes the place of the layers above the core. A start or stop of the gateway succeeds at once;
// the stop also drops the core's gateway pointer, and the start leaves it unset, so a test that
// needs a running gateway must set it itself.
class NoSubsystems final : public core::Subsystems {
 public:
  std::expected<void, std::string> start_gateway(core::Vorna&) override { return {}; }
  std::expected<void, std::string> stop_gateway(core::Vorna& core, bool) override {
    core.running_gateway.reset();
    return {};
  }
  std::optional<json::value> trace_usage_statistics() override { return std::nullopt; }
  core::SnapshotInputs snapshot_inputs() override { return {}; }
};

// A clock whose sleeps end only when the test moves it on.
class FakeClock final : public WaitClock {
 public:
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Records the requested duration, queues a deadline of now_ plus that duration, and suspends
  // until advance() sends on the channel. No real time is involved: a sleep stays pending for as
  // long as the test leaves the clock alone.
  net::Awaitable<void> sleep_for(std::chrono::milliseconds duration) override {
    // The capacity of 1 matters: advance() may run after the entry is queued but before the
    // receive below starts. The buffered message then completes the receive immediately, where an
    // unbuffered try_send would fail and lose the wake-up.
    auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
    {
      // The lock's scope closes before the co_await. Held across the suspension, it would block
      // advance(), the very call that has to end the sleep.
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
      waiting_.push_back({now_ + duration, wake});
    }
    co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
  }
  // Moves the time on and wakes the sleepers whose deadline is reached, equality included: a sleep
  // of 200ms begun at 0 ends with advance(200ms). A sleep that begins after the call counts from
  // the new time, so a test must first see the sleep in sleeps() and then advance.
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    for (auto& [deadline, wake] : waiting_) {
      // Exchanging the pointer for null marks the entry as woken, so a later advance() skips it
      // although it stays in the list.
      if (deadline <= now_ && wake) std::exchange(wake, nullptr)->try_send(boost::system::error_code());
    }
  }
  // Returns a copy made under the lock, because coroutines may append to the list while the test
  // reads it.
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
  // Deadlines are on the scale of now_; a null channel means that the sleeper has already been
  // woken.
  std::vector<std::pair<std::chrono::milliseconds, std::shared_ptr<Wake>>> waiting_;
};

struct Reply {
  std::optional<std::expected<std::string, std::string>> answer;
};

// Gives each test a real core in a temporary folder, the settings and tracing commands, a shell on
// the fake clock and a recording host that already has the main window. Tests drive the shell
// through the host or directly, pump the host's loop, then read what the host recorded.
class DesktopShellTest : public ::testing::Test {
 protected:
  DesktopShellTest() {
    auto opened = core::open_vorna(dir.path() / "run",
                                   core::CommandLine({"qel-vask", "--vorna-root", (dir.path() / "run").string(), "--rpc"}));
    EXPECT_TRUE(opened) << opened.error();
    core = *opened;
    operations::add_settings_arms(registries);
    operations::add_tracing_arms(registries);
    ShellContext context;
    context.registries = &registries;
    context.core = core;
    context.above = &above;
    context.isolated_root = dir.path() / "run";
    // Counts the closings and returns 0, so a test can tell one complete exit from a repeated one.
    context.close_for_exit = [this] {
      ++closes;
      return 0;
    };
    shell = std::make_unique<DesktopShell>(std::move(context), clock);
    // The handlers are in place before the main window is created, so that window never exists
    // without the shell listening.
    host.set_events(shell->host_events());
    shell->attach(host);
    shell->start_runtime(2);
    EXPECT_TRUE(host.create_window(main_window_spec("index.html", true)));
  }
  // A destructor's body runs before the members are destroyed, so the runtime stops while
  // everything its tasks may refer to is still alive.
  ~DesktopShellTest() override { shell->stop_runtime(); }

  // The host_object flag decides whether the page can send commands: for a window made with false,
  // page_message() is expected to return false.
  void add_window(const std::string& label, bool host_object) {
    desktop::WindowSpec spec;
    spec.label = label;
    spec.url = app_page_url(label + ".html");
    spec.host_object = host_object;
    ASSERT_TRUE(host.create_window(spec));
  }

  // A page's message and its answer, with the host's loop pumped meanwhile.
  std::expected<std::string, std::string> invoke(const std::string& label, const std::string& message) {
    // The promise is shared with the callback, which can therefore still complete it after this
    // function has let go of its own pointer.
    auto reply = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto answer = reply->get_future();
    EXPECT_TRUE(host.page_message(label, message,
                                  [reply](std::expected<std::string, std::string> outcome) { reply->set_value(outcome); }));
    // A zero wait only polls the future. Blocking here would stop the host's loop, and an answer
    // that needs the loop would then never come.
    EXPECT_TRUE(host.pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    return answer.get();
  }

  // Finds the scripts that deliver one event to a window, in the order they were recorded. The
  // pattern includes the opening bracket, both quotes and the comma, so a search for vorna-state
  // does not also match vorna-tray-state.
  std::vector<std::string> events_in(const std::string& label, std::string_view event) {
    std::vector<std::string> found;
    for (const auto& script : host.windows[label].scripts) {
      if (script.find("(\"" + std::string(event) + "\",") != std::string::npos) found.push_back(script);
    }
    return found;
  }

  test::TempDir dir;
  core::CoreHandle core;
  NoSubsystems above;
  operations::Registries registries;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  test::FakeDesktopHost host;
  // Atomic, so that the closing callback may run on another thread than the one that reads the
  // count.
  std::atomic<int> closes{0};
  // Declared last and so destroyed first: the shell was given pointers to the registries and the
  // subsystems and is attached to the host, which must all outlive it.
  std::unique_ptr<DesktopShell> shell;
};

// None of the messages says which window it comes from; the label belongs to the handler that
// carried it. The same getState message therefore succeeds from main and is refused from the tray
// menu, and the tray command is refused the other way round.
TEST_F(DesktopShellTest, EachCommandNamesTheWindowWhoseOwnHandlerCarriedIt) {
  add_window("tray-menu", true);
  add_window("dashboard", false);

  auto from_main = invoke("main", R"({"command":"vorna_rpc","args":{"method":"getState","args":[]}})");
  ASSERT_TRUE(from_main) << from_main.error();
  auto state = core::parse_json(*from_main);
  ASSERT_TRUE(state && state->is_object()) << *from_main;
  EXPECT_TRUE(state->get_object().contains("readiness"));

  // The tray menu's page reaches the dispatcher as the tray menu, which refuses it.
  auto from_tray = invoke("tray-menu", R"({"command":"vorna_rpc","args":{"method":"getState","args":[]}})");
  ASSERT_FALSE(from_tray);
  EXPECT_EQ(from_tray.error(), operations::msg::kOnlyFromMainWindow);
  auto tray_from_main = invoke("main", R"({"command":"vorna_tray","args":{"action":"state"}})");
  ASSERT_FALSE(tray_from_main);
  EXPECT_EQ(tray_from_main.error(), msg::kOnlyFromTrayMenu);
  // A page without the interface has no handler to carry anything.
  EXPECT_FALSE(host.page_message("dashboard", R"({"command":"vorna_rpc","args":{"method":"getState","args":[]}})",
                                 [](auto) {}));
}

TEST_F(DesktopShellTest, BadArgumentsAreRefusedBeforeTheGateAndEmptyArgsArriveEmpty) {
  std::vector<std::size_t> seen;
  // The arm notes how many arguments arrived and echoes them, so the reply shows exactly what
  // passed the wrapper. Capturing seen by reference is sound because invoke() waits for the
  // answer, which also orders the write before the test's read.
  registries.core.add_arm("getClaudeEnvironmentOverrides",
                          [&seen](operations::CoreCall& call) -> net::Awaitable<operations::OperationResult> {
                            seen.push_back(call.args.size());
                            co_return json::value(json::array(call.args));
                          });
  struct Case {
    const char* message;
    std::string error;
  } refused[] = {
      {R"({"command":"vorna_rpc","args":{"method":"getClaudeEnvironmentOverrides"}})",
       "原生命令 vorna_rpc 的参数 args 无效"},
      {R"({"command":"vorna_rpc","args":{"method":"getClaudeEnvironmentOverrides","args":{}}})",
       "原生命令 vorna_rpc 的参数 args 无效"},
      {R"({"command":"vorna_rpc","args":{"args":[]}})", "原生命令 vorna_rpc 的参数 method 无效"},
      {R"({"command":"vorna_rpx","args":{"method":"getState","args":[]}})", std::string(msg::kUnknownCommand) + "vorna_rpx"},
      {R"({"args":{}})", msg::kBadInvoke},
  };
  for (const auto& c : refused) {
    auto answer = invoke("main", c.message);
    ASSERT_FALSE(answer) << c.message;
    EXPECT_EQ(answer.error(), c.error) << c.message;
  }
  // No refused message reached the arm, and none left an operation counted at the gate.
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(operations::active_operations(), 0u);

  auto empty = invoke("main", R"({"command":"vorna_rpc","args":{"method":"getClaudeEnvironmentOverrides","args":[]}})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "[]");
  auto two = invoke("main", R"({"command":"vorna_rpc","args":{"method":"getClaudeEnvironmentOverrides","args":[1,{"a":null}]}})");
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, R"([1,{"a":null}])");
  // Two calls got through: [] arrived as zero arguments and not as a refusal, and [1,{"a":null}]
  // as two, with the null kept.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 2}));
}

TEST_F(DesktopShellTest, ABurstOfTraceNoticesGivesFewStateEventsWithTheNewestSnapshot) {
  auto store = std::make_shared<traces::TraceStore>();
  shell->watch_state_changes(store);
  // The watcher subscribes under the core lock; wait until it has.
  ASSERT_TRUE(host.pump_until([&] {
    // The predicate sends a new probe on every pass. A single probe could go out before the
    // watcher has subscribed, and the wait would then have nothing to see.
    store->events.send("probe");
    return !events_in("main", "vorna-state").empty();
  }));
  // The probes' own events settle before the burst.
  host.pump_for(500ms);
  host.windows["main"].scripts.clear();
  {
    // The ten notices and the theme change share one hold of the core lock. Whoever is woken by
    // the first notice and needs the lock to read the state gets it after the theme is set, so an
    // event with the old theme would mean an outdated snapshot.
    core::CoreLock::Hold hold = core->lock_blocking();
    for (int i = 0; i < 10; ++i) store->events.send("event: trace\ndata: {}\n\n");
    core->state_while_held(hold).settings.theme = "night";
  }
  ASSERT_TRUE(host.pump_until([&] { return !events_in("main", "vorna-state").empty(); }));
  host.pump_for(300ms);
  const auto states = events_in("main", "vorna-state");
  // Ten notices may give two events at most. The bound leaves room for a burst split by timing,
  // but the last event must carry the new theme.
  EXPECT_LE(states.size(), 2u);
  EXPECT_NE(states.back().find(R"("theme":"night")"), std::string::npos) << states.back();
  store->events.close();
}

// Holds the core lock so that an exit cannot proceed, asks three times, and counts the waiters on
// the lock. After the release there must be one quit with code 0 and one closing, however many
// requests came in.
TEST_F(DesktopShellTest, ExitRequestsWhileTheCoreIsBusyStartOneWaitingTaskAndOneExit) {
  {
    core::CoreLock::Hold busy = core->lock_blocking();
    for (int i = 0; i < 3; ++i) shell->on_exit_request();
    ASSERT_TRUE(host.pump_until([&] { return core->core_lock().waiting() == 1; }));
    // The wait above ends as soon as one waiter appears. This extra time lets a second or third
    // one show up, if the requests had started several tasks.
    host.pump_for(100ms);
    EXPECT_EQ(core->core_lock().waiting(), 1u);
    EXPECT_TRUE(host.quits().empty());
  }
  ASSERT_TRUE(host.pump_until([&] { return !host.quits().empty(); }));
  host.pump_for(200ms);
  EXPECT_EQ(host.quits(), std::vector<int>{0});
  EXPECT_EQ(closes, 1);
}

TEST_F(DesktopShellTest, AnExitWhileTheGatewayRunsShowsTheWindowAndAsksThePage) {
  core->with([](core::Vorna& state) { state.running_gateway = std::make_shared<test::StandInGateway>(40001); });
  // Main is hidden first so that showing it is a real change, and the record is cleared afterwards
  // so that the exact list below holds nothing but the calls made by the exit request.
  ASSERT_TRUE(host.hide("main"));
  host.calls.clear();
  shell->request_exit(0);
  host.pump_for(200ms);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"show main", "focus main"}));
  EXPECT_EQ(events_in("main", "vorna-exit-requested").size(), 1u);
  EXPECT_TRUE(host.quits().empty());
  EXPECT_EQ(closes, 0);

  // Once the gateway is stopped, the same request ends the run.
  core->with([](core::Vorna& state) { state.running_gateway.reset(); });
  shell->request_exit(0);
  ASSERT_TRUE(host.pump_until([&] { return !host.quits().empty(); }));
  EXPECT_EQ(closes, 1);
}

TEST_F(DesktopShellTest, TheDownloadRelaySendsEachStepAndOnceMoreWhenTheDownloadEnds) {
  core::UpdateHandle updates;
  {
    core::CoreLock::Hold hold = core->lock_blocking();
    // The core lock is needed just to copy the handle. From then on the update state is guarded by
    // the handle's own mutex, and the test changes it without the core.
    updates = core->state_while_held(hold).updates;
  }
  auto set = [&](std::string_view status, int percent) {
    std::lock_guard lock(*updates.mutex);
    updates.state->state["status"] = status;
    updates.state->state["percent"] = percent;
  };
  auto sent = [&] { return events_in("main", "vorna-update"); };
  // One relay step: the clock reaches the sleep that is waiting, the state goes out.
  auto step = [&](std::size_t events) {
    // Waits until the relay has begun its next sleep before moving the clock. The first sleep ends
    // at 200ms, the second at 400ms and the third at 600ms; advancing too early would set a
    // deadline that this step never reaches.
    ASSERT_TRUE(host.pump_until([&] { return clock->sleeps().size() == events; }));
    clock->advance(200ms);
    ASSERT_TRUE(host.pump_until([&] { return sent().size() == events; }));
  };
  set("downloading", 10);
  shell->relay_download_progress(updates);
  step(1);
  set("downloading", 60);
  step(2);
  set("ready", 100);
  step(3);
  host.pump_for(300ms);
  // The state "ready" was the last one to send. A further 1000ms would wake any sleep still
  // pending, so three events and three recorded sleeps at the end show that the relay has
  // finished.
  clock->advance(1000ms);
  host.pump_for(300ms);

  const auto events = sent();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[0].find(R"("percent":10)"), std::string::npos) << events[0];
  EXPECT_NE(events[1].find(R"("percent":60)"), std::string::npos) << events[1];
  EXPECT_NE(events[2].find(R"("status":"ready")"), std::string::npos) << events[2];
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{200ms, 200ms, 200ms}));
}

// The handler's result tells the host whether the window may really close: false keeps it and the
// shell hides it instead, true lets it go.
TEST_F(DesktopShellTest, ClosingHidesMainAndTheTrayMenuButReallyClosesTheDashboard) {
  add_window("tray-menu", true);
  add_window("dashboard", false);
  auto events = shell->host_events();
  EXPECT_FALSE(events.on_close_requested("main"));
  EXPECT_FALSE(events.on_close_requested("tray-menu"));
  EXPECT_FALSE(host.windows["main"].flags.shown);
  EXPECT_TRUE(events.on_close_requested("dashboard"));
  // The dashboard's page is told to clean up before it goes. The optional call does nothing when
  // the page has not defined that function.
  EXPECT_EQ(host.windows["dashboard"].scripts, std::vector<std::string>{"window.__qelTraceDispose?.()"});
  // No window event for a close.
  EXPECT_TRUE(events_in("main", "vorna-window").empty());
}

TEST_F(DesktopShellTest, ThemesAreRecordedPerWindowAndTheToolkitFollowsMain) {
  add_window("dashboard", false);
  // An unset desktop_dark means that the desktop states no preference, which counts as light.
  // "night" and "day" override the desktop, "system" follows it, and an unknown name such as
  // "sepia" is recorded as "system" and not refused. From the second to the fourth case
  // prefer_dark must flip each time, so a value left from the case before would fail.
  struct Case {
    const char* theme;
    std::optional<bool> desktop_dark;
    const char* recorded;
    bool prefer_dark;
  } cases[] = {
      {"night", std::nullopt, "dark", true},
      {"day", true, "light", false},
      {"system", true, "system", true},
      {"system", std::nullopt, "system", false},
      {"sepia", false, "system", false},
  };
  for (const auto& c : cases) {
    host.desktop_dark = c.desktop_dark;
    ASSERT_TRUE(shell->apply_window_theme(c.theme)) << c.theme;
    EXPECT_EQ(shell->window_theme("main"), c.recorded) << c.theme;
    EXPECT_EQ(shell->window_theme("dashboard"), c.recorded) << c.theme;
    EXPECT_EQ(host.prefer_dark, c.prefer_dark) << c.theme;
  }
}

TEST_F(DesktopShellTest, AClearingThatNeverEndsGivesUpAfterItsLimitAndOthersAnswerAsTheEngineDid) {
  // The outer optional says whether the engine answers at all, the inner result what it answers. A
  // failure is reported with the shell's own message and not with the engine's text, and silence
  // ends in the timeout message.
  struct Case {
    std::optional<std::expected<void, std::string>> engine;
    std::optional<std::string> error;
  } cases[] = {
      {std::expected<void, std::string>(), std::nullopt},
      {std::unexpected(std::string("engine failed")), msg::kClearNotConfirmed},
      {std::nullopt, msg::kClearTimedOut},
  };
  for (const auto& c : cases) {
    host.clear_answer = c.engine;
    std::promise<std::expected<void, std::string>> done;
    auto outcome = done.get_future();
    shell->spawn([&]() -> net::Awaitable<void> { done.set_value(co_await shell->clear_browsing_data("main", true)); });
    ASSERT_TRUE(host.pump_until([&] { return host.clears.size() == 1; }));
    if (!c.engine) {
      host.pump_for(100ms);
      // Still pending after 100ms of real time: with the engine silent, the fake clock alone
      // decides when the shell gives up.
      EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
      ASSERT_TRUE(host.pump_until([&] { return !clock->sleeps().empty(); }));
      clock->advance(kClearWait);
    }
    ASSERT_TRUE(host.pump_until([&] { return outcome.wait_for(0s) == std::future_status::ready; }));
    auto result = outcome.get();
    EXPECT_EQ(result.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error);
    }
    EXPECT_EQ(host.clears.front(), std::make_pair(std::string("main"), true));
    // Emptied so that the next case can again wait for exactly one recorded clearing.
    host.clears.clear();
  }
  EXPECT_EQ(clock->sleeps().front(), 15'000ms);
}

TEST_F(DesktopShellTest, TheIsolatedWindowKeepsItsBrowsingDataOnlyWhenPersistent) {
  // The fixture has already created a window labelled main; it is removed so that the one
  // inspected below is the isolated one.
  host.windows.clear();
  // The last argument chooses persistence. False gives an ephemeral window with its folder
  // ephemeral-webview, which must exist afterwards; true gives a lasting one in restart-webview.
  // Both folders lie under the isolated root.
  ASSERT_TRUE(shell->create_isolated_main_window(main_window_spec("index.html", true), false));
  EXPECT_TRUE(host.windows["main"].spec.ephemeral);
  EXPECT_EQ(host.windows["main"].spec.data_directory, dir.path() / "run" / "ephemeral-webview");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "run" / "ephemeral-webview"));
  host.windows.clear();
  ASSERT_TRUE(shell->create_isolated_main_window(main_window_spec("index.html", true), true));
  EXPECT_FALSE(host.windows["main"].spec.ephemeral);
  EXPECT_EQ(host.windows["main"].spec.data_directory, dir.path() / "run" / "restart-webview");

  host.refuse_windows = true;
  host.windows.clear();
  auto refused = shell->create_isolated_main_window(main_window_spec("index.html", true), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kIsolatedPersistentCreate);
}

TEST_F(DesktopShellTest, TheTrayMenuAsksForATargetStateAndSendsOnlyChanges) {
  add_window("tray-menu", true);
  auto tray = [&](const std::string& args) {
    return invoke("tray-menu", R"({"command":"vorna_tray","args":)" + args + "}");
  };
  auto state = tray(R"({"action":"state"})");
  ASSERT_TRUE(state) << state.error();
  auto parsed = core::parse_json(*state);
  ASSERT_TRUE(parsed && parsed->is_object()) << *state;
  // The four fields are busy, enabled, language and theme; an added one has to be a deliberate
  // change.
  EXPECT_EQ(parsed->get_object().size(), 4u);
  EXPECT_EQ(parsed->at("busy"), json::value(false));
  EXPECT_EQ(parsed->at("enabled"), json::value(false));

  // The same state twice is sent once.
  const json::value snapshot = core::parse_json(R"({"tracingEnabled":false,"language":"en","theme":"night"})").value();
  shell->publish_tray_state(snapshot, false);
  shell->publish_tray_state(snapshot, false);
  host.pump_for(50ms);
  EXPECT_EQ(events_in("tray-menu", "vorna-tray-state").size(), 1u);

  // Trace is already off: the menu hides and nothing else happens.
  ASSERT_TRUE(host.show("tray-menu"));
  // The menu sends the state it wants, not a toggle. Asking for false while trace is off is
  // therefore already fulfilled, where a toggle sent from an outdated menu would have switched
  // trace on.
  EXPECT_EQ(tray(R"({"action":"trace","enabled":false})").value(), "null");
  host.pump_for(50ms);
  EXPECT_FALSE(host.windows["tray-menu"].flags.shown);
  EXPECT_TRUE(events_in("main", "vorna-trace-action").empty());
  EXPECT_EQ(events_in("tray-menu", "vorna-tray-state").size(), 1u);

  // The other state: the tray shows busy, the main window comes forward and its page is asked.
  ASSERT_TRUE(host.hide("main"));
  EXPECT_EQ(tray(R"({"action":"trace","enabled":true})").value(), "null");
  host.pump_for(50ms);
  EXPECT_TRUE(host.windows["main"].flags.shown);
  ASSERT_EQ(events_in("main", "vorna-trace-action").size(), 1u);
  EXPECT_NE(events_in("main", "vorna-trace-action")[0].find("true"), std::string::npos);
  const auto sent = events_in("tray-menu", "vorna-tray-state");
  // The first event is from the publishing above, the second from this request. The request that
  // changed nothing sent none.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].find(R"("busy":true)"), std::string::npos) << sent[1];

  // The trace action needs a real boolean, so a missing target and the text "on" get the same
  // refusal. An unknown action and an absent one share the other message.
  struct Refusal {
    const char* args;
    const char* error;
  } refusals[] = {
      {R"({"action":"trace"})", msg::kMissingTraceTarget},
      {R"({"action":"trace","enabled":"on"})", msg::kMissingTraceTarget},
      {R"({"action":"open"})", msg::kInvalidTrayAction},
      {R"({})", msg::kInvalidTrayAction},
  };
  for (const auto& r : refusals) {
    auto answer = tray(r.args);
    ASSERT_FALSE(answer) << r.args;
    EXPECT_EQ(answer.error(), r.error) << r.args;
  }
  EXPECT_EQ(operations::active_operations(), 0u);

  // Exit: the menu hides and the exit sequence runs; no gateway runs, so the program ends.
  EXPECT_EQ(tray(R"({"action":"exit"})").value(), "null");
  EXPECT_TRUE(host.pump_until([&] { return !host.quits().empty(); }));
  EXPECT_EQ(host.quits(), std::vector<int>{0});
}


// The state is passed straight to tray_action_on(), which makes a transition testable without a
// trace that is really stopping. While it lasts, both trace and exit are answered with the current
// state where they would otherwise give null, and the menu stays open. The theme in the answer is
// "day" because the snapshot names none.
TEST_F(DesktopShellTest, ATraceChoiceWhileTraceStartsOrStopsChangesNothingAndAnswersTheState) {
  add_window("tray-menu", true);
  ASSERT_TRUE(host.show("tray-menu"));
  const json::value busy = core::parse_json(R"({"tracingEnabled":true,"traceTransition":"stopping","language":"ja"})").value();
  for (const char* args : {R"({"action":"trace","enabled":false})", R"({"action":"exit"})"}) {
    auto answer = std::make_shared<std::promise<operations::OperationResult>>();
    auto got = answer->get_future();
    shell->spawn([&, args, answer]() -> net::Awaitable<void> {
      answer->set_value(co_await shell->tray_action_on(core::parse_json(args).value(), busy));
    });
    ASSERT_TRUE(host.pump_until([&] { return got.wait_for(0s) == std::future_status::ready; }));
    auto result = got.get();
    ASSERT_TRUE(result) << args;
    EXPECT_EQ(core::write_json(*result), R"({"busy":true,"enabled":true,"language":"ja","theme":"day"})") << args;
  }
  // The checks below expect that nothing happened, so work already posted to the loop gets time to
  // run first.
  host.pump_for(50ms);
  EXPECT_TRUE(host.windows["tray-menu"].flags.shown);
  EXPECT_TRUE(events_in("main", "vorna-trace-action").empty());
  EXPECT_TRUE(events_in("tray-menu", "vorna-tray-state").empty());
  EXPECT_TRUE(host.quits().empty());
}

TEST_F(DesktopShellTest, TheTrayIconsMenuFollowsTheStateAndRunsTheTrayCommand) {
  add_window("tray-menu", true);
  const json::value english = core::parse_json(R"({"tracingEnabled":false,"language":"en"})").value();
  shell->publish_tray_state(english, false);
  shell->publish_tray_state(english, false);
  host.pump_for(50ms);
  ASSERT_EQ(host.tray_menus.size(), 1u);
  // The second, identical publishing built no new menu. The flag in third place is the sensitivity
  // of the trace item.
  EXPECT_EQ(host.tray_menus.back(), (desktop::TrayMenu{"Show main window", "Start Trace", true, "Quit"}));

  // A start under way: the trace item is insensitive, in the new language.
  shell->publish_tray_state(core::parse_json(R"({"tracingEnabled":false,"language":"ja"})").value(), true);
  host.pump_for(50ms);
  ASSERT_EQ(host.tray_menus.size(), 2u);
  EXPECT_EQ(host.tray_menus.back(), (desktop::TrayMenu{"メインウィンドウを表示", "Trace を開始", false, "終了"}));
  // Back to trace off and not busy: the trace item chosen next must be sensitive, and it must ask
  // for true because the menu shows trace as stopped.
  shell->publish_tray_state(english, false);
  host.pump_for(50ms);

  // The trace item asks the main page for the other state than the one it shows.
  ASSERT_TRUE(host.hide("main"));
  ASSERT_TRUE(host.show("tray-menu"));
  host.choose_tray_item(desktop::TrayItem::trace);
  ASSERT_TRUE(host.pump_until([&] { return !events_in("main", "vorna-trace-action").empty(); }));
  EXPECT_NE(events_in("main", "vorna-trace-action")[0].find(",true)"), std::string::npos);
  EXPECT_TRUE(host.windows["main"].flags.shown);
  EXPECT_FALSE(host.windows["tray-menu"].flags.shown);
  // The chosen item counts as an active operation. Waiting for zero keeps it from overlapping the
  // reset that is begun further down.
  EXPECT_TRUE(host.pump_until([] { return operations::active_operations() == 0; }));

  // "Show main window" stands in for the click on the icon.
  ASSERT_TRUE(host.hide("main"));
  ASSERT_TRUE(host.show("tray-menu"));
  host.choose_tray_item(desktop::TrayItem::show_main);
  EXPECT_TRUE(host.windows["main"].flags.shown);
  EXPECT_FALSE(host.windows["tray-menu"].flags.shown);

  // The gate closed (a reset runs): the item does nothing.
  {
    // The reset holds the gate until the end of this block. After that the same exit item works,
    // which shows that the gate, and nothing else, held it back.
    auto reset = operations::begin_operation("resetApplication");
    ASSERT_TRUE(reset);
    host.choose_tray_item(desktop::TrayItem::exit);
    host.pump_for(200ms);
    EXPECT_TRUE(host.quits().empty());
  }
  host.choose_tray_item(desktop::TrayItem::exit);
  EXPECT_TRUE(host.pump_until([&] { return !host.quits().empty(); }));
  EXPECT_EQ(host.quits(), std::vector<int>{0});
}

TEST_F(DesktopShellTest, TheTrayMenuOpensNextToTheClickAndHidesWhenItLosesTheFocus) {
  host.monitors = {desktop::Monitor{0, 0, 1920, 1040, 1.5}};
  const json::value snapshot = core::parse_json(R"({"tracingEnabled":true,"language":"en","theme":"night"})").value();

  // The first opening builds the window hidden: its page is not ready yet.
  ASSERT_TRUE(shell->open_tray_menu(1000, 900, snapshot));
  ASSERT_TRUE(host.windows.contains("tray-menu"));
  const auto& window = host.windows["tray-menu"];
  EXPECT_EQ(window.spec.url, "qel-app://localhost/tray.html");
  EXPECT_EQ(window.spec.title, "Qel Vask 托盘菜单");
  EXPECT_TRUE(window.spec.transparent && window.spec.keep_above && window.spec.skip_taskbar && window.spec.host_object);
  EXPECT_FALSE(window.spec.decorated || window.spec.resizable || window.spec.visible || window.spec.focused);
  EXPECT_TRUE(window.spec.ephemeral);
  // The tray menu needs no data of its own across the run.
  EXPECT_EQ(window.spec.data_directory, dir.path() / "run" / "ephemeral-webview");
  EXPECT_EQ(window.theme, desktop::Theme::dark);
  // The menu opens above the click with a gap of 6: 900 - 150 - 6 = 744, while the left edge stays
  // at the click's 1000. The monitor's scale of 1.5 does not enter into these numbers.
  EXPECT_EQ(window.geometry, (test::FakeDesktopHost::Window::Geometry{1000, 744, 318, 150}));
  EXPECT_FALSE(window.flags.shown);
  ASSERT_EQ(events_in("tray-menu", "vorna-tray-state").size(), 1u);
  EXPECT_NE(events_in("tray-menu", "vorna-tray-state")[0].find(R"("enabled":true)"), std::string::npos);

  // Its page's "ready" shows and focuses it; only then does a deactivation hide it.
  EXPECT_EQ(invoke("tray-menu", R"({"command":"vorna_tray","args":{"action":"ready"}})").value(), "null");
  EXPECT_TRUE(window.flags.shown);
  // Arming happens in a later step and not inside the "ready" command, so the loop is pumped until
  // it has run.
  EXPECT_TRUE(host.pump_until([&] { return shell->tray_hide_armed(); }));
  host.activation("tray-menu", false);
  EXPECT_FALSE(host.windows["tray-menu"].flags.shown);
  EXPECT_FALSE(shell->tray_hide_armed());
  EXPECT_EQ(shell->tray_activations(), 1u);

  // Later openings show it at once. A focus change before the arming step has run
  // (the focus still on its way to the menu) leaves it on screen.
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(shell->open_tray_menu(1900, 1030, snapshot));
    // At 1900 a menu 318 wide would leave the monitor, so its left edge is moved to 1920 - 318 - 6
    // = 1596. The top follows the usual rule: 1030 - 150 - 6 = 874.
    EXPECT_EQ(host.windows["tray-menu"].geometry, (test::FakeDesktopHost::Window::Geometry{1596, 874, 318, 150}));
    host.activation("tray-menu", false);
    EXPECT_TRUE(host.windows["tray-menu"].flags.shown) << round;
    ASSERT_TRUE(host.pump_until([&] { return shell->tray_hide_armed(); }));
    // Gaining the focus leaves an armed menu on screen; losing it afterwards hides it. Each round
    // thus ends with a hidden menu, and the next one starts from there.
    host.activation("tray-menu", true);
    EXPECT_TRUE(host.windows["tray-menu"].flags.shown) << round;
    host.activation("tray-menu", false);
    EXPECT_FALSE(host.windows["tray-menu"].flags.shown) << round;
  }
  // Hidden by its page (Escape, Tab): no later deactivation acts.
  ASSERT_TRUE(shell->open_tray_menu(1000, 900, snapshot));
  ASSERT_TRUE(host.pump_until([&] { return shell->tray_hide_armed(); }));
  EXPECT_EQ(invoke("tray-menu", R"({"command":"vorna_tray","args":{"action":"hide"}})").value(), "null");
  EXPECT_FALSE(host.windows["tray-menu"].flags.shown);
  EXPECT_FALSE(shell->tray_hide_armed());
}

TEST_F(DesktopShellTest, AMenuThatCannotOpenBringsTheMainWindowWithANotice) {
  // With no monitor there is nowhere to place the menu, so open_tray_menu() fails before it
  // creates a window.
  host.monitors.clear();
  const json::value snapshot = core::parse_json(R"({})").value();
  auto opened = shell->open_tray_menu(10, 10, snapshot);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), msg::kNoTrayMonitor);
  EXPECT_FALSE(host.windows.contains("tray-menu"));

  ASSERT_TRUE(host.hide("main"));
  // This entry point hands no result back to the caller, so the failure has to reach the user
  // another way: the hidden main window is shown and its page receives an error notice, whose
  // whole script is compared.
  shell->request_tray_menu(10, 10);
  ASSERT_TRUE(host.pump_until([&] { return !events_in("main", "vorna-notice").empty(); }));
  EXPECT_TRUE(host.windows["main"].flags.shown);
  EXPECT_EQ(events_in("main", "vorna-notice")[0],
            desktop::host_event_script(
                "vorna-notice", R"({"description":"无法确定托盘所在显示器","message":"托盘菜单无法打开","type":"error"})"));
}

}  // namespace
}  // namespace qv::shell
