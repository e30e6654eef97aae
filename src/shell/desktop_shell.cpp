/*
 * Joins the window host, whose calls belong on one thread, to the Asio runtime where the core
 * operations run. Events enter through host_events(); page messages are parsed by
 * route_shell_command and answered from a spawned coroutine. Coroutines take the core lock to read
 * the state and reach the windows through State::on_host, which waits, or Host::post, which does
 * not. State is held by shared pointer so that work queued on the host can outlive the shell
 * object. The host must be attached before its events arrive, and stop_runtime ends the threads
 * before the shell goes.
 */
#include "shell/desktop_shell.hpp"

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/isolated_webview.hpp"
#include "core/json.hpp"
#include "desktop/messages.hpp"
#include "core/state_snapshot.hpp"
#include "maintenance/startup_challenge.hpp"
#include "operations/messages.hpp"
#include "operations/window_dispatcher.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "shell/check_scripts.hpp"
#include "platform/private_folders.hpp"
#include "shell/check_scripts.hpp"
#include "shell/desktop_messages.hpp"
#include "shell/tray.hpp"
#include "shell/interface_texts.hpp"
#include "operations/operation_gate.hpp"

namespace qv::shell {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using operations::kMainWindowLabel;

// 100 checks, 50 ms apart, bound the wait for the confirmation in smoke_report at about 5 seconds.
constexpr int kConfirmedChecks = 100;
constexpr std::chrono::milliseconds kConfirmedCheckEvery{50};
// The report's answer reaches the page before the exit begins.
constexpr std::chrono::milliseconds kSmokeExitDelay{150};

// Only what the event listen function accepts as a name reaches a page's script.
bool valid_event_name(std::string_view event) {
  if (event.empty()) return false;
  for (char c : event) {
    // "vorna-state" passes; a name with a quote, a space or a non-ASCII byte does not, and
    // emit_event and emit_to then drop the event without a word.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "day" gives light and "night" gives dark; any other text, the empty one included, follows the
// system. theme_name writes "light" and "dark", so a theme set as "day" reads back from
// window_theme as "light".
desktop::Theme parse_theme(std::string_view theme) {
  if (theme == "day") return desktop::Theme::light;
  if (theme == "night") return desktop::Theme::dark;
  return desktop::Theme::system;
}

const char* theme_name(desktop::Theme theme) {
  switch (theme) {
    case desktop::Theme::light:
      return "light";
    case desktop::Theme::dark:
      return "dark";
    case desktop::Theme::system:
      // Leaves the switch for the shared return, which also covers a value outside the enum.
      break;
  }
  return "system";
}

class SteadyWaitClock final : public WaitClock {
 public:
  net::Awaitable<void> sleep_for(std::chrono::milliseconds duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // A cancelled wait comes back as an error value that is ignored, so the sleep then simply ends
    // early instead of throwing into the coroutine.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

using ClearChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
// These values travel through ClearChannel as its plain int and are turned into messages at the
// end of clear_browsing_data.
enum ClearOutcome : int { kCleared = 0, kNotConfirmed, kNoAnswer, kTimedOut, kNotStarted };

// Answers the clearing's waiter once: the web engine's answer, or "no answer" when
// the engine let go of the request without one.
// The engine may hold the request past the waiter and the runtime: only a
// waiter still there is told.
struct ClearAnswer {
  std::weak_ptr<ClearChannel> channel;
  std::atomic<bool> answered{false};
  void send(int outcome) {
    // The exchange lets only the first caller through, so the destructor's kNoAnswer after a real
    // answer goes nowhere.
    if (answered.exchange(true)) return;
    if (auto waiting = channel.lock()) waiting->try_send(boost::system::error_code(), outcome);
  }
  // Runs when the last copy of the request's callback is destroyed. Without it, an engine that
  // drops the request unanswered would leave the waiter sitting until its time limit.
  ~ClearAnswer() { send(kNoAnswer); }
};

}  // namespace

std::string app_page_url(std::string_view page) {
  // The page name comes without a leading slash, as this adds one: "index.html" becomes the origin
  // followed by "/index.html".
  return std::string(kAppOrigin) + "/" + std::string(page);
}

// Decides for windows made through create_webview_window. A label outside these three gets no host
// object, and evaluate_everywhere therefore leaves its page out of the interface events.
bool gets_host_object(std::string_view label) {
  return label == kMainWindowLabel || label == kTrayMenuLabel || label == kRecoveryLabel;
}

std::shared_ptr<WaitClock> steady_wait_clock() { return std::make_shared<SteadyWaitClock>(); }

// Only describes the window. The caller may still change the result, as
// create_isolated_main_window does with the data directory before the host creates anything.
desktop::WindowSpec main_window_spec(std::string_view page, bool visible) {
  desktop::WindowSpec spec;
  spec.label = std::string(kMainWindowLabel);
  spec.url = app_page_url(page);
  spec.title = "Qel Vask";
  spec.width = 1040;
  spec.height = 560;
  spec.min_width = 780;
  spec.min_height = 480;
  // The page draws its own frame and window buttons; the edges resize it.
  spec.decorated = false;
  spec.resize_border = 4;
  spec.background = "#F5F5F7";
  spec.visible = visible;
  spec.host_object = true;
  return spec;
}

// What the host thread, the runtime threads and the two helper threads share. Closures copy the
// shared pointer, so the fields stay valid for work that runs late. Flags read across threads are
// atomic, and the rest is bound to a mutex or to the host thread as noted at the field.
struct DesktopShell::State {
  ShellContext context;
  std::shared_ptr<WaitClock> clock;
  desktop::Host* host = nullptr;

  asio::io_context runtime;
  // Keeps runtime.run() from returning while no task is pending. Without it the threads would end
  // as soon as the first tasks were done.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  // True while a task waits for the core lock to repeat an exit request.
  std::atomic<bool> exit_waiting{false};
  // Set once by the first exit that gets past the gateway check and not cleared by the exit path,
  // so the core is released a single time.
  std::atomic<bool> final_exit_started{false};
  // The code request_exit was given, kept here while the exit may still be put off.
  std::atomic<int> exit_code{0};

  // Raised first in stop_runtime. The waits in on_host and the activation thread look at it about
  // every tenth or fifth of a second.
  std::atomic<bool> stopping{false};
  std::thread activation_thread;

  // Work handed to the host thread reaches the shell through these; cleared when
  // the shell goes, after the host's loop has ended.
  std::function<void()> on_exit_again;
  std::function<void()> show_main;

  // The tray menu: whether it should be on screen, whether its page said it is
  // ready, and the state it was last told.
  std::atomic<bool> tray_menu_requested{false};
  std::atomic<bool> tray_page_ready{false};
  // Set on the host thread once the shown menu has the focus: from then on its
  // deactivation hides it. Earlier changes (the focus still on its way) do not.
  std::atomic<bool> tray_hide_armed{false};
  // Counts gains and losses of focus of the tray menu alike.
  std::atomic<std::uint64_t> tray_activations{0};
  std::mutex tray_mutex;
  std::optional<TrayState> last_tray_state;  // guarded by tray_mutex
  // The state the tray icon's menu shows; host thread only.
  std::optional<TrayState> icon_state;

  // The verification run's evidence: the timing record once per process, and the
  // progress writes in the order their calls arrived.
  std::atomic<bool> timings_taken{false};
  // Numbers are handed out by pre-increment and so start at 1, which leaves 0 in progress_written
  // to mean that nothing has been written.
  std::atomic<std::uint64_t> progress_arrivals{0};
  std::mutex progress_mutex;
  std::uint64_t progress_written = 0;  // guarded by progress_mutex

  // Mutable because window_theme, a const method, has to lock it too.
  mutable std::mutex theme_mutex;
  std::map<std::string, std::string, std::less<>> themes;  // guarded by theme_mutex

  // Writes in verification runs only. std::endl flushes every line, so what was traced is out even
  // if the process ends right after.
  void trace_line(std::string_view line) const {
    if (!context.smoke) return;
    std::ostream& out = context.trace != nullptr ? *context.trace : std::cerr;
    out << line << std::endl;
  }

  // Runs `work` on the host thread and waits for its answer; a message when the
  // host's loop has ended. Never called by the host thread with the core lock wanted.
  template <typename Work>
  auto on_host(Work work) -> std::expected<decltype(work()), std::string> {
    using Result = decltype(work());
    if (host == nullptr) return std::unexpected(std::string(msg::kShellStopped));
    // On the host thread the work runs directly. Posting it and waiting would block the very loop
    // that has to run it.
    if (host->on_host_thread()) {
      if constexpr (std::is_void_v<Result>) {
        work();
        return {};
      } else {
        return work();
      }
    }
    // A void work is carried as an int, since the promise has to be given some value to mark the
    // end. The promise is shared because both the caller and the queued closure use it.
    auto promise = std::make_shared<std::promise<std::conditional_t<std::is_void_v<Result>, int, Result>>>();
    auto future = promise->get_future();
    const bool posted = host->post([promise, work = std::move(work)]() mutable {
      if constexpr (std::is_void_v<Result>) {
        work();
        promise->set_value(0);
      } else {
        promise->set_value(work());
      }
    });
    // The host refused the closure, so no one would ever fulfil the promise and waiting for it
    // would be pointless.
    if (!posted) return std::unexpected(std::string(msg::kShellStopped));
    // Once the shell stops, nothing may run the work any more: the wait ends with
    // the runtime instead of holding its end up.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      // The closure holds its own reference to the promise, so a work that runs after this return
      // still has a place for its answer.
      if (stopping) return std::unexpected(std::string(msg::kShellStopped));
    }
    try {
      if constexpr (std::is_void_v<Result>) {
        future.get();
        return {};
      } else {
        return future.get();
      }
    } catch (const std::future_error&) {
      // The loop ended with the work still queued.
      return std::unexpected(std::string(msg::kShellStopped));
    }
  }

  // Runs on the host thread. Pages without the host object are skipped, as they have no listener
  // to receive an event, and the failure of one page does not keep the script from the others.
  void evaluate_everywhere(const std::string& script) {
    for (const auto& label : host->labels()) {
      const desktop::WindowSpec* spec = host->spec(label);
      if (spec != nullptr && spec->host_object) (void)host->evaluate(label, script);
    }
  }
};

DesktopShell::DesktopShell(ShellContext context, std::shared_ptr<WaitClock> clock)
    : state_(std::make_shared<State>()) {
  state_->context = std::move(context);
  state_->clock = std::move(clock);
  // Both closures hold a bare pointer to the shell. Queued host work calls them through State and
  // tests them first, so that clearing them in the destructor is enough to cut the shell off.
  state_->on_exit_again = [this] { on_exit_request(); };
  state_->show_main = [this] { show_main_window(); };
}

// The order matters: spawned tasks use the shell through a bare pointer, so the runtime threads
// are joined before the members they reach are cleared or destroyed.
DesktopShell::~DesktopShell() {
  stop_runtime();
  state_->on_exit_again = nullptr;
  state_->show_main = nullptr;
}

void DesktopShell::attach(desktop::Host& host) { state_->host = &host; }

void DesktopShell::start_runtime(unsigned threads) {
  // The guard is made before the threads start. A thread that entered run() without it and without
  // tasks would return at once.
  state_->work.emplace(state_->runtime.get_executor());
  for (unsigned i = 0; i < threads; ++i) {
    // Each thread owns a reference to the state and with it to the io_context it is running.
    state_->threads.emplace_back([state = state_] { state->runtime.run(); });
  }
}

void DesktopShell::stop_runtime() {
  // Must come before the join below: the activation thread leaves its loop only when it sees this
  // flag. It also frees runtime threads that wait in on_host, which could not be joined otherwise.
  state_->stopping = true;
  if (state_->activation_thread.joinable()) state_->activation_thread.join();
  state_->work.reset();
  // Tasks still pending are not finished. They stay suspended and are destroyed together with the
  // io_context.
  state_->runtime.stop();
  for (auto& thread : state_->threads) {
    if (thread.joinable()) thread.join();
  }
  state_->threads.clear();
}

// Starts the task on the runtime and returns at once. With asio::detached nobody receives its end,
// so a task has to report its own failures.
void DesktopShell::spawn(std::function<net::Awaitable<void>()> task) {
  asio::co_spawn(state_->runtime, std::move(task), asio::detached);
}

// Builds the callbacks the host calls. They capture the shell itself, not its state, so the shell
// has to outlive the host's use of them.
desktop::HostEvents DesktopShell::host_events() {
  desktop::HostEvents events;
  events.on_message = [this](std::string label, std::string message, desktop::MessageReply reply) {
    route_shell_command(std::move(label), std::move(message), std::move(reply));
  };
  // The answer tells the host whether the window may really close. Tray menu and main window are
  // hidden and kept; other windows close.
  events.on_close_requested = [this](std::string_view label) {
    desktop::Host& host = *state_->host;
    if (label == kTrayMenuLabel) {
      hide_tray_menu();
      return false;
    }
    if (label == kMainWindowLabel) {
      // The main window lives on in the tray.
      (void)host.hide(label);
      return false;
    }
    // The optional call does nothing on a page that has not set this function. It is sent before
    // the answer, while the page still exists.
    if (label == operations::kDashboardWindowLabel) (void)host.evaluate(label, "window.__qelTraceDispose?.()");
    return true;
  };
  events.on_resized = [this](std::string_view label) {
    // Flags that cannot be read are reported as false for both states rather than dropping the
    // event.
    auto flags = state_->host->flags(label);
    json::object window{{"fullscreen", flags && flags->fullscreen},
                        {"maximized", flags && flags->maximized},
                        {"nativeFrame", false}};
    emit_event("vorna-window", window);
  };
  events.on_activity = [this](std::string_view label) {
    if (label == kMainWindowLabel) publish_window_activity();
  };
  events.on_page_loaded = [this](std::string_view label) {
    if (label != kMainWindowLabel) return;
    // A freshly loaded document has none of the data attributes yet, so they are set again on
    // every load and not only when the window changes.
    publish_window_activity();
    on_main_page_loaded();
  };
  events.on_activation = [this](std::string_view label, bool active) {
    if (label != kTrayMenuLabel) return;
    ++state_->tray_activations;
    // The exchange makes this a single shot: of several losses of focus in a row only the first
    // hides the menu, until showing it arms the flag again.
    if (!active && state_->tray_hide_armed.exchange(false)) hide_tray_menu();
  };
  events.on_tray_item = [this](desktop::TrayItem item) {
    switch (item) {
      case desktop::TrayItem::show_main:
        hide_tray_menu();
        show_main_window();
        return;
      case desktop::TrayItem::trace: {
        // The target is the other state than the one the menu shows, never a toggle.
        const bool shown_enabled = state_->icon_state && state_->icon_state->enabled;
        run_tray_command(json::object{{"action", "trace"}, {"enabled", !shown_enabled}});
        return;
      }
      case desktop::TrayItem::exit:
        run_tray_command(json::object{{"action", "exit"}});
        return;
    }
  };
  events.on_exit_requested = [this] { on_exit_request(); };
  events.open_external = [this](std::string uri) { (void)open_external(uri); };
  return events;
}

// Takes one invoke message from a page. Malformed text and unknown commands are refused right
// here; the four known commands go on in a coroutine on the runtime, where they may wait for the
// core lock. Each path ends in one call of the reply.
void DesktopShell::route_shell_command(std::string label, std::string message, desktop::MessageReply reply) {
  auto parsed = core::parse_json(message);
  // Text that is no JSON, JSON that is no object and an object without "command" all end as a null
  // pointer here or below, and so share one refusal.
  const json::object* call = parsed && parsed->is_object() ? &parsed->get_object() : nullptr;
  const json::value* command = call != nullptr ? call->if_contains("command") : nullptr;
  if (command == nullptr || !command->is_string()) {
    reply(std::unexpected(std::string(msg::kBadInvoke)));
    return;
  }
  const std::string name(command->get_string());
  if (name != "vorna_rpc" && name != "vorna_tray" && name != "vorna_smoke_report" && name != "vorna_smoke_progress") {
    reply(std::unexpected(std::string(msg::kUnknownCommand) + name));
    return;
  }
  const json::value* given = call->if_contains("args");
  // Missing arguments become an empty object. A command that needs a field then fails on that
  // field with its own message.
  json::value args = given != nullptr ? *given : json::value(json::object());

  auto state = state_;
  // Taken on arrival: the tasks may run in any order.
  const std::uint64_t arrival = name == "vorna_smoke_progress" ? ++state->progress_arrivals : 0;
  spawn([this, state, name, arrival, label = std::move(label), args = std::move(args),
         reply = std::move(reply)]() -> net::Awaitable<void> {
    // Turns an operation's result into the reply: the value as JSON text, or the message alone. It
    // refers to the coroutine's own variables and is used only inside it.
    auto answer = [&](operations::OperationResult result) {
      if (result) {
        reply(core::write_json(*result));
      } else {
        reply(std::unexpected(result.error()));
      }
    };
    if (name == "vorna_tray") {
      if (label != kTrayMenuLabel) co_return answer(std::unexpected(std::string(msg::kOnlyFromTrayMenu)));
      // The ticket lives until the coroutine ends, so the gate counts the tray action as running
      // through all its waits.
      auto ticket = operations::begin_operation("trayAction");
      if (!ticket) co_return answer(std::unexpected(ticket.error()));
      co_return answer(co_await tray_action(args));
    }
    if (name == "vorna_smoke_progress") co_return answer(co_await smoke_progress(label, args, arrival));
    if (name == "vorna_smoke_report") co_return answer(co_await smoke_report(label, args));
    // The wrapper reads method, then args, before the body runs: a bad argument
    // object never reaches the gate.
    const json::object* object = args.is_object() ? &args.get_object() : nullptr;
    const json::value* method = object != nullptr ? object->if_contains("method") : nullptr;
    if (method == nullptr || !method->is_string()) {
      co_return answer(std::unexpected(fmt::format(fmt::runtime(msg::kBadArgument), name, "method")));
    }
    const json::value* list = object->if_contains("args");
    // By now args is known to be an object, because a method was found in it. The list must be
    // present even when it is empty.
    if (list == nullptr || !list->is_array()) {
      co_return answer(std::unexpected(fmt::format(fmt::runtime(msg::kBadArgument), name, "args")));
    }
    const ShellContext& context = state->context;
    answer(co_await operations::vorna_rpc(*context.registries, *this, label, context.core, *context.above,
                                          std::string(method->get_string()), list->get_array()));
  });
}

void DesktopShell::on_main_page_loaded() {
  State& state = *state_;
  // Only the first load of the main page is timed. A later reload would measure the user's work
  // and not the start.
  if (!state.timings_taken.exchange(true)) {
    // The time is taken on the calling thread, before the spawn, so waiting for the core lock does
    // not add to it.
    const auto page_load = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 state.context.timings.started);
    std::string document = startup_timings_document(state.context.timings, page_load.count(),
                                                    std::chrono::system_clock::now(), platform::current_pid());
    // Written away from the host thread; a failure is dropped.
    spawn([state = state_, document = std::move(document)]() -> net::Awaitable<void> {
      fs::path root;
      {
        // Only the folder is copied under the lock; the file is written after the hold has ended,
        // so the disk does not hold up operations.
        core::CoreLock::Hold hold = co_await state->context.core->lock();
        root = state->context.core->state_while_held(hold).data_root;
      }
      (void)write_evidence(root, kStartupTimingsFile, document);
    });
  }
  if (!state.context.check_suite || state.host == nullptr) return;
  // The window is shown before the script goes in, so the suite runs against a main window on
  // screen even if the start left it hidden.
  show_main_window();
  // Failures of the injection are dropped: the driving tool sees no report.
  if (auto script = check_script(*state.context.check_suite)) {
    (void)state.host->evaluate(kMainWindowLabel, std::string(*script));
  }
}

net::Awaitable<operations::OperationResult> DesktopShell::smoke_progress(std::string_view label,
                                                                         const json::value& args,
                                                                         std::uint64_t arrival) {
  // Outside a verification run, or from a page other than the main one, the call is refused before
  // its arguments are read.
  if (!state_->context.smoke || label != kMainWindowLabel) {
    co_return std::unexpected(std::string(msg::kSmokeProgressInvalid));
  }
  auto document = smoke_progress_document(args);
  if (!document) co_return std::unexpected(document.error());
  fs::path root;
  {
    core::CoreLock::Hold hold = co_await state_->context.core->lock();
    root = state_->context.core->state_while_held(hold).data_root;
  }
  // Taken after the last co_await, so no coroutine is suspended while it holds this mutex. It
  // covers comparison, write and update as one step; two calls could otherwise both pass the test
  // and overwrite each other in the wrong order.
  std::lock_guard lock(state_->progress_mutex);
  // A later call got here first: its checks are the newer ones.
  if (arrival < state_->progress_written) co_return json::value(nullptr);
  // If call 2 was written before call 1 got here, call 1 has already answered null above and its
  // document is dropped. A failed write leaves progress_written as it was.
  if (!write_evidence(root, kSmokeProgressFile, *document)) {
    co_return std::unexpected(std::string(msg::kSmokeProgressWriteFailed));
  }
  state_->progress_written = arrival;
  co_return json::value(nullptr);
}

net::Awaitable<operations::OperationResult> DesktopShell::smoke_report(std::string_view label,
                                                                       const json::value& args) {
  // Same condition as for the progress record, but with its own message.
  if (!state_->context.smoke || label != kMainWindowLabel) {
    co_return std::unexpected(std::string(msg::kSmokeReportRefused));
  }
  const json::value* report = args.is_object() ? args.get_object().if_contains("report") : nullptr;
  if (report == nullptr) {
    co_return std::unexpected(fmt::format(fmt::runtime(msg::kBadArgument), "vorna_smoke_report", "report"));
  }
  // The lock is held across the write and the wait, so no operation interleaves.
  core::CoreLock::Hold hold = co_await state_->context.core->lock();
  // The reference is valid only while the hold lives, which here is until the coroutine returns.
  const core::Vorna& core = state_->context.core->state_while_held(hold);
  if (auto written = write_evidence(core.data_root, kSmokeReportFile, core::write_json(*report, core::JsonStyle::pretty));
      !written) {
    co_return std::unexpected(written.error());
  }
  // While Trace runs, the run goes on: the driving tool ends it.
  if (!state_->context.smoke_exit || core.running_gateway != nullptr) co_return json::value(nullptr);
  // Started by an update hand-over: the page's confirmation of the start is let land first.
  if (auto ready = platform::env_var(maintenance::kReadyDirVariable); ready && !ready->empty()) {
    const fs::path confirmed = fs::path(*ready) / "confirmed.json";
    for (int attempt = 0; attempt < kConfirmedChecks; ++attempt) {
      // An entry that cannot be read counts as not yet there. After the last attempt the exit goes
      // ahead without the confirmation.
      auto info = platform::entry_info(confirmed);
      if (info && info->kind != platform::EntryKind::absent) break;
      co_await state_->clock->sleep_for(kConfirmedCheckEvery);
    }
  }
  // Planned as a separate task so that this coroutine can return first: that sends the answer and
  // releases the core lock, which on_exit_request needs to get at its first try.
  spawn([this, state = state_]() -> net::Awaitable<void> {
    co_await state->clock->sleep_for(kSmokeExitDelay);
    request_exit(0);
  });
  co_return json::value(nullptr);
}

// Decides on the host thread what an exit request becomes. With the core lock taken it is repeated
// later, with a running gateway the page is asked, and otherwise the final release begins.
void DesktopShell::on_exit_request() {
  State& state = *state_;
  state.trace_line("native-exit-requested");
  // Only tried, not awaited: the host thread must keep iterating, and the operation that holds the
  // lock may itself be waiting for this thread.
  std::optional<core::CoreLock::Hold> hold = state.context.core->try_lock();
  if (!hold) {
    // Put off, not refused: one task waits for the operation to end and asks again.
    if (state.exit_waiting.exchange(true)) return;
    spawn([state = state_]() -> net::Awaitable<void> {
      {
        // The hold is dropped at once. Getting it just shows that the operation in the way is
        // over; the new request takes the lock for itself.
        core::CoreLock::Hold free = co_await state->context.core->lock();
      }
      // Cleared before the repeat is posted. If the repeat finds the lock taken again, it can
      // start a new waiting task.
      state->exit_waiting = false;
      if (state->host != nullptr) {
        state->host->post([state] {
          // The shell may be gone once the loop no longer runs; the state outlives it.
          if (state->host != nullptr && state->on_exit_again) state->on_exit_again();
        });
      }
    });
    return;
  }
  const bool gateway_running = state.context.core->state_while_held(*hold).running_gateway != nullptr;
  // Released before the window and the release thread are touched, as both paths go on without
  // needing the core's state.
  hold.reset();
  state.trace_line(std::string("native-exit-state-read ") + (gateway_running ? "true" : "false"));
  if (gateway_running) {
    // Trace is still running, so the window comes to the front and its page is told of the
    // request; the exit does not go further from here.
    show_main_window();
    emit_event("vorna-exit-requested", nullptr);
    return;
  }
  if (state.final_exit_started.exchange(true)) return;
  // The final exit releases the core away from the host thread, which keeps
  // iterating until the release is done and the loop is told to end.
  std::thread([state = state_] {
    state->trace_line("native-exit-release-start");
    int code = state->context.close_for_exit ? state->context.close_for_exit() : 0;
    state->trace_line("native-exit-release-complete");
    // A failure code from the release wins over the requested one. With request_exit(3), a clean
    // release quits with 3, while a release that returns 5 quits with 5.
    if (code == 0) code = state->exit_code;
    if (state->host != nullptr) state->host->quit(code);
  }).detach();
}

void DesktopShell::request_exit(int code) {
  // Stored before anything else, so the code is kept even if the exit is put off and carried out
  // by a later request.
  state_->exit_code = code;
  auto state = state_;
  if (state->host == nullptr) return;
  if (state->host->on_host_thread()) {
    on_exit_request();
    return;
  }
  // Posted, not awaited: the caller may be a coroutine that still has an answer to send. The
  // repeat goes through State, since the shell may be gone by then.
  state->host->post([state] {
    if (state->on_exit_again) state->on_exit_again();
  });
}

// Follows a download for the pages by reading its state every 200 ms. It sleeps before the first
// reading, so the caller has that long to set the status to "downloading"; any other status, or
// none, ends the relay after one event.
void DesktopShell::relay_download_progress(core::UpdateHandle handle) {
  auto state = state_;
  spawn([this, state, handle = std::move(handle)]() -> net::Awaitable<void> {
    for (;;) {
      co_await state->clock->sleep_for(std::chrono::milliseconds(200));
      json::object update;
      {
        // The lock covers the copy only. Sending the event under it would hold up whoever writes
        // the progress.
        std::lock_guard lock(*handle.mutex);
        update = handle.state->state;
      }
      const json::value* status = update.if_contains("status");
      const bool downloading = status != nullptr && status->is_string() && status->get_string() == "downloading";
      emit_event("vorna-update", update);
      // The last state sent is the one that ended the download.
      if (!downloading) co_return;
    }
  });
}

void DesktopShell::show_main_window() {
  desktop::Host& host = *state_->host;
  // A missing main window is no error here. Unlike show_window, the three steps below go on when
  // one of them fails.
  if (!host.has_window(kMainWindowLabel)) return;
  (void)host.show(kMainWindowLabel);
  (void)host.unminimise(kMainWindowLabel);
  (void)host.focus(kMainWindowLabel);
}

// Tells the main page whether its window is visible and active, as data attributes plus an event
// that lets scripts react to the change.
void DesktopShell::publish_window_activity() {
  desktop::Host& host = *state_->host;
  auto flags = host.flags(kMainWindowLabel);
  if (!flags) return;
  // A minimised window counts as not visible even if the host still calls it shown, and active
  // requires visible. Shown, minimised and active together therefore give false for both.
  const bool visible = flags->shown && !flags->minimised;
  const bool active = visible && flags->active;
  auto text = [](bool value) { return value ? "true" : "false"; };
  const std::string script = std::string("document.documentElement.dataset.nativeWindowActive='") + text(active) +
                             "';document.documentElement.dataset.nativeWindowVisible='" + text(visible) +
                             "';window.dispatchEvent(new Event('qel:native-window-focus'))";
  (void)host.evaluate(kMainWindowLabel, script);
}

// Sends an event to every page with the host object. Callable from any thread and without waiting:
// off the host thread the script is only queued, so events posted by one thread keep their order.
void DesktopShell::emit_event(std::string_view event, const json::value& payload) {
  if (!valid_event_name(event) || state_->host == nullptr) return;
  std::string script = desktop::host_event_script(event, core::write_json(payload));
  auto state = state_;
  // The payload was turned into text above, on the calling thread, so the caller's JSON value is
  // not needed once this returns.
  if (state->host->on_host_thread()) {
    state->evaluate_everywhere(script);
    return;
  }
  state->host->post([state, script = std::move(script)] { state->evaluate_everywhere(script); });
}

// Sends to one window and, unlike emit_event, waits until the host has handled the script or the
// shell stops. A window that is missing or refuses it is ignored.
void DesktopShell::emit_to(std::string_view label, std::string_view event, const json::value& payload) {
  if (!valid_event_name(event) || state_->host == nullptr) return;
  std::string script = desktop::host_event_script(event, core::write_json(payload));
  (void)state_->on_host([state = state_, label = std::string(label), script = std::move(script)] {
    (void)state->host->evaluate(label, script);
  });
}

void DesktopShell::emit_state_and_metadata(const json::value& snapshot) {
  emit_event("vorna-state", snapshot);
  emit_event("vorna-metadata", nullptr);
}

// Publishes a state snapshot whenever the trace store reports events. It subscribes once and then
// alternates between draining the subscription and sleeping until it is woken.
void DesktopShell::watch_state_changes(traces::TraceStoreHandle store) {
  // The task holds neither the shell's state nor the store: a wait still pending
  // when the runtime goes is dropped with it, and the store may close meanwhile.
  spawn([this, state = state_.get(), store = std::move(store)]() mutable -> net::Awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<traces::EventBroadcast::Subscription> subscription;
    {
      core::CoreLock::Hold hold = co_await state->context.core->lock();
      std::lock_guard store_lock(store->mutex);
      // Made under the core lock and then the store's mutex, in this order; the store handle is
      // given up right after, so that only the subscription is kept.
      subscription = store->events.subscribe();
    }
    store.reset();
    // The channel's wake-up only hands the news to this task.
    auto wake = std::make_shared<ClearChannel>(executor, 1);
    // The weak pointer keeps the store's side from holding the channel alive; a wake-up that comes
    // after the task has ended does nothing.
    subscription->set_wake([weak = std::weak_ptr<ClearChannel>(wake)] {
      if (auto waiting = weak.lock()) waiting->try_send(boost::system::error_code(), 0);
    });
    for (;;) {
      bool changed = false;
      while (subscription->try_receive()) changed = true;  // drain the burst
      // The queue is read before the first wait, so an event that arrived between the subscribing
      // and the setting of the wake-up is not missed.
      if (!changed) {
        if (subscription->finished() || state->stopping) break;
        auto [error, ignored] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error) break;
        continue;
      }
      // One snapshot stands for the whole burst: five events drained together cause one message to
      // the pages, not five.
      core::CoreLock::Hold hold = co_await state->context.core->lock();
      json::value snapshot = core::build_state_snapshot(state->context.core->state_while_held(hold),
                                                        state->context.above->snapshot_inputs());
      emit_event("vorna-state", snapshot);
    }
    subscription->set_wake(nullptr);
  });
}

void DesktopShell::watch_activation_requests(std::shared_ptr<const signin::ActivationSignal> activation) {
  // Without a signal no thread is started, and stop_runtime then finds nothing to join.
  if (!activation) return;
  state_->activation_thread = std::thread([state = state_, activation] {
    std::uint64_t seen = activation->value();
    while (!state->stopping) {
      // The limit of 200 ms is there so that the thread sees stopping even if nobody asks for the
      // window. An unchanged value means the time ran out.
      const std::uint64_t now = activation->wait_for_change(seen, std::chrono::milliseconds(200));
      if (now == seen) continue;
      // Several requests during one wait are answered by showing the window once, as only the
      // latest value is kept.
      seen = now;
      if (state->host == nullptr) continue;
      state->host->post([state] {
        if (state->show_main) state->show_main();
      });
    }
  });
}

bool DesktopShell::main_window_exists() { return window_exists(kMainWindowLabel); }

void DesktopShell::publish_tray_state(const json::value& snapshot, bool busy) {
  const TrayState tray = build_tray_state(snapshot, busy);
  // Comparison and update of the last state are one step under this mutex, so the same state is
  // not sent twice by two publishers. A state equal to the last one ends here.
  std::lock_guard lock(state_->tray_mutex);
  if (state_->last_tray_state == tray) return;
  state_->last_tray_state = tray;
  emit_to(kTrayMenuLabel, "vorna-tray-state", tray_state_json(tray));
  // The icon's menu follows the same state: its labels, language and the trace item.
  auto state = state_;
  if (state->host == nullptr) return;
  // Icon state and menu are changed together on the host thread, so the trace item's target
  // matches the label the user sees.
  auto relabel = [state, tray] {
    state->icon_state = tray;
    state->host->set_tray_menu(tray_icon_menu(tray));
  };
  if (state->host->on_host_thread()) {
    relabel();
  } else {
    state->host->post(std::move(relabel));
  }
}

// May be called from any thread, and also while no tray window exists.
void DesktopShell::hide_tray_menu() {
  // Disarmed before the window is hidden. The loss of focus that the hiding brings would otherwise
  // call this method again through on_activation.
  state_->tray_hide_armed.store(false, std::memory_order_release);
  // Withdraws the wish as well, so a page that reports "ready" later does not bring the menu back.
  state_->tray_menu_requested = false;
  (void)state_->on_host([state = state_] {
    if (state->host->has_window(kTrayMenuLabel)) (void)state->host->hide(kTrayMenuLabel);
  });
}

bool DesktopShell::tray_hide_armed() const { return state_->tray_hide_armed.load(std::memory_order_acquire); }

std::uint64_t DesktopShell::tray_activations() const { return state_->tray_activations.load(); }

namespace {

// Host thread: the shown menu takes the focus, and once that step has run its
// deactivation hides it again.
std::expected<void, std::string> show_and_focus_tray(const std::shared_ptr<DesktopShell::State>& state);

}  // namespace

// Runs an entry of the icon's native menu through the same gate and the same tray_action as the
// page's commands. No page waits for the answer here, so refusals and failures go to the error
// stream.
void DesktopShell::run_tray_command(json::value args) {
  spawn([this, args = std::move(args)]() -> net::Awaitable<void> {
    auto ticket = operations::begin_operation("trayAction");
    if (!ticket) {
      std::cerr << ticket.error() << std::endl;
      co_return;
    }
    auto done = co_await tray_action(args);
    if (!done) std::cerr << done.error() << std::endl;
  });
}

// Host thread only, as it uses the host directly. The window is created hidden on first use and
// reused later; it is shown from here if its page is ready, and otherwise by the page's "ready"
// action.
std::expected<void, std::string> DesktopShell::open_tray_menu(double click_x, double click_y,
                                                              const json::value& snapshot) {
  State& state = *state_;
  desktop::Host& host = *state.host;
  // Disarmed while the menu is moved and shown, so that focus changes on the way do not hide it
  // again.
  state.tray_hide_armed.store(false, std::memory_order_release);
  std::optional<desktop::Monitor> monitor = host.monitor_at(click_x, click_y);
  // A click position outside all monitors falls back to the primary one, and only without that
  // does the opening fail.
  if (!monitor) monitor = host.primary_monitor();
  if (!monitor) return std::unexpected(std::string(msg::kNoTrayMonitor));
  const TrayPlacement place = tray_menu_placement(
      click_x, click_y, WorkArea{monitor->left, monitor->top, monitor->width, monitor->height}, monitor->scale);
  const TrayState tray = build_tray_state(snapshot, false);
  if (!host.has_window(kTrayMenuLabel)) {
    desktop::WindowSpec spec;
    spec.label = std::string(kTrayMenuLabel);
    spec.url = app_page_url("tray.html");
    spec.title = msg::kTrayMenuTitle;
    spec.width = 212;
    spec.height = 100;
    spec.decorated = false;
    spec.transparent = true;
    spec.resizable = false;
    spec.keep_above = true;
    spec.skip_taskbar = true;
    spec.visible = false;
    spec.focused = false;
    spec.host_object = true;
    // An isolated run gets a profile folder of its own and leaves nothing of the view behind for
    // the next run; other runs keep the default data directory of the specification.
    if (state.context.isolated_root) {
      auto folder = isolated_webview_dir("tray-webview");
      if (!folder) return std::unexpected(folder.error());
      spec.data_directory = *folder;
      spec.ephemeral = true;
    }
    // On failure nothing has been requested yet, so a later click starts again from the beginning.
    if (auto made = host.create_window(spec); !made) return made;
    const desktop::Theme theme = parse_theme(tray.theme);
    (void)host.set_theme(spec.label, theme);
    std::lock_guard lock(state.theme_mutex);
    state.themes[spec.label] = theme_name(theme);
  }
  // Done on every opening and not just at creation, since each click may be elsewhere or on a
  // monitor with another scale.
  if (auto placed = host.set_geometry(kTrayMenuLabel, place.x, place.y, place.width, place.height); !placed) {
    return placed;
  }
  // Only the tray page listens; this sending leaves the state last published alone.
  emit_event("vorna-tray-state", tray_state_json(tray));
  // Set before tray_page_ready is read, while the "ready" action sets its flag before it reads
  // this one. Whichever side comes second sees both and shows the menu, so neither order loses the
  // opening.
  state.tray_menu_requested = true;
  if (state.tray_page_ready) return show_and_focus_tray(state_);
  return {};
}

// For callers that have no snapshot. It is built on the runtime under the core lock and then
// handed to the host thread, which therefore does not wait for the lock.
void DesktopShell::request_tray_menu(double click_x, double click_y) {
  spawn([this, click_x, click_y]() -> net::Awaitable<void> {
    json::value snapshot;
    {
      core::CoreLock::Hold hold = co_await state_->context.core->lock();
      snapshot = core::build_state_snapshot(state_->context.core->state_while_held(hold),
                                            state_->context.above->snapshot_inputs());
    }
    if (state_->host == nullptr) co_return;
    state_->host->post([this, snapshot = std::move(snapshot), click_x, click_y] {
      auto opened = open_tray_menu(click_x, click_y, snapshot);
      if (opened) return;
      // If the menu cannot open, the main window is shown instead and its page gets the reason as
      // a notice.
      show_main_window();
      emit_event("vorna-notice", json::object{{"description", opened.error()},
                                              {"message", msg::kTrayMenuFailed},
                                              {"type", "error"}});
    });
  });
}

namespace {

std::expected<void, std::string> show_and_focus_tray(const std::shared_ptr<DesktopShell::State>& state) {
  desktop::Host& host = *state->host;
  // No window is no error: it may have been closed between the request and this step.
  if (!host.has_window(kTrayMenuLabel)) return {};
  if (auto ok = host.show(kTrayMenuLabel); !ok) return ok;
  if (auto ok = host.focus(kTrayMenuLabel); !ok) return ok;
  // The arming is queued behind the focus step. It copies tray_menu_requested instead of writing
  // true, so a menu hidden in the meantime stays disarmed.
  host.post([state] {
    state->tray_hide_armed.store(state->tray_menu_requested.load(), std::memory_order_release);
  });
  return {};
}

}  // namespace

net::Awaitable<operations::OperationResult> DesktopShell::tray_action(const json::value& args) {
  const json::value* given = args.is_object() ? args.get_object().if_contains("action") : nullptr;
  // Looked at before the snapshot is built, since keeping the report needs only the data folder
  // and not the state.
  const bool smoke_report = given != nullptr && given->is_string() && given->get_string() == "smoke-report";
  // Only a verification run keeps the tray page's inspection report; elsewhere it is no action.
  if (smoke_report && state_->context.isolated_root && state_->context.smoke) {
    auto document = tray_report_document(args);
    if (!document) co_return std::unexpected(document.error());
    core::CoreLock::Hold hold = co_await state_->context.core->lock();
    const fs::path root = state_->context.core->state_while_held(hold).data_root;
    if (auto written = write_evidence(root, kTraySmokeFile, *document); !written) {
      co_return std::unexpected(written.error());
    }
    co_return json::value(nullptr);
  }
  // The lock is released before the action runs, because tray_action_on waits for the host thread
  // and may ask for the exit, which needs the lock itself.
  json::value snapshot;
  {
    core::CoreLock::Hold hold = co_await state_->context.core->lock();
    snapshot = core::build_state_snapshot(state_->context.core->state_while_held(hold),
                                          state_->context.above->snapshot_inputs());
  }
  co_return co_await tray_action_on(args, snapshot);
}

// Carries out one action against a snapshot the caller supplies and takes no core lock. A missing
// action, or one that is no text, becomes an empty string and ends in the refusal at the bottom.
net::Awaitable<operations::OperationResult> DesktopShell::tray_action_on(const json::value& args,
                                                                         const json::value& snapshot) {
  const json::value* given = args.is_object() ? args.get_object().if_contains("action") : nullptr;
  const std::string action = given != nullptr && given->is_string() ? std::string(given->get_string()) : std::string();
  const TrayState tray = build_tray_state(snapshot, false);
  if (action == "state") co_return json::value(tray_state_json(tray));
  if (action == "ready") {
    state_->tray_page_ready = true;
    // The page loads before the menu is wanted as well as after; without an open request its
    // report is only noted.
    if (!state_->tray_menu_requested) co_return json::value(nullptr);
    auto shown = state_->on_host([state = state_] { return show_and_focus_tray(state); });
    // Two results are nested: the outer one fails if the host could not be reached, the inner one
    // if showing or focusing the window failed.
    if (!shown) co_return std::unexpected(shown.error());
    if (!*shown) co_return std::unexpected(shown->error());
    co_return json::value(nullptr);
  }
  if (action == "hide") {
    hide_tray_menu();
    co_return json::value(nullptr);
  }
  if (action == "trace" || action == "exit") {
    // A start or stop in progress finishes first; the page is told the state as it is.
    if (tray.busy) co_return json::value(tray_state_json(tray));
    if (action == "exit") {
      hide_tray_menu();
      request_exit(0);
      co_return json::value(nullptr);
    }
    // args must be an object at this point, since the action was read from it.
    const json::value* enabled = args.get_object().if_contains("enabled");
    if (enabled == nullptr || !enabled->is_bool()) co_return std::unexpected(std::string(msg::kMissingTraceTarget));
    hide_tray_menu();
    // The target state, never a toggle: a stale choice of the state Trace already has does nothing.
    if (enabled->get_bool() == tray.enabled) co_return json::value(nullptr);
    // Published as busy before the main page starts the change, so that the tray shows the change
    // as under way at once.
    publish_tray_state(snapshot, true);
    (void)state_->on_host([state = state_] {
      if (state->show_main) state->show_main();
    });
    // The shell does not switch Trace itself here: it shows the main window and passes the target
    // on to the pages.
    emit_event("vorna-trace-action", json::value(enabled->get_bool()));
    co_return json::value(nullptr);
  }
  co_return std::unexpected(std::string(msg::kInvalidTrayAction));
}

// Applies one theme to all open windows. The first window that refuses ends the run with its
// error; windows before it keep the new theme, and the preference of the process is left as it
// was.
std::expected<void, std::string> DesktopShell::apply_window_theme(std::string_view theme) {
  const desktop::Theme chosen = parse_theme(theme);
  auto applied = state_->on_host([state = state_, chosen]() -> std::expected<void, std::string> {
    desktop::Host& host = *state->host;
    for (const auto& label : host.labels()) {
      if (auto set = host.set_theme(label, chosen); !set) return set;
      std::lock_guard lock(state->theme_mutex);
      state->themes[label] = theme_name(chosen);
    }
    // GTK has one dark preference for the process: it follows the main window.
    bool dark = chosen == desktop::Theme::dark;
    // A desktop that does not say what it prefers counts as light.
    if (chosen == desktop::Theme::system) dark = host.desktop_prefers_dark().value_or(false);
    host.set_prefer_dark(dark);
    return {};
  });
  if (!applied) return std::unexpected(applied.error());
  return *applied;
}

// Gives the theme last set through the shell, not one read from the window; the text is empty for
// a label without an entry.
std::string DesktopShell::window_theme(std::string_view label) const {
  std::lock_guard lock(state_->theme_mutex);
  auto it = state_->themes.find(label);
  return it == state_->themes.end() ? std::string() : it->second;
}

bool DesktopShell::window_exists(std::string_view label) {
  auto exists = state_->on_host([state = state_, label = std::string(label)] { return state->host->has_window(label); });
  // Also false when the host can no longer be reached, so callers cannot tell that from a missing
  // window.
  return exists && *exists;
}

std::expected<void, std::string> DesktopShell::show_window(std::string_view label) {
  auto shown = state_->on_host([state = state_, label = std::string(label)]() -> std::expected<void, std::string> {
    desktop::Host& host = *state->host;
    // Shown first, then restored, then focused; the first step that fails ends the call with its
    // message.
    if (auto ok = host.show(label); !ok) return ok;
    if (auto ok = host.unminimise(label); !ok) return ok;
    return host.focus(label);
  });
  if (!shown) return std::unexpected(shown.error());
  return *shown;
}

std::expected<void, std::string> DesktopShell::create_webview_window(const operations::WebviewWindowSpec& spec) {
  desktop::WindowSpec window;
  window.label = spec.label;
  window.url = spec.url;
  window.title = spec.title;
  // The casts cut off a fraction: 1040.9 becomes 1040.
  window.width = static_cast<int>(spec.width);
  window.height = static_cast<int>(spec.height);
  window.min_width = static_cast<int>(spec.min_width);
  window.min_height = static_cast<int>(spec.min_height);
  window.data_directory = spec.data_directory;
  // Set from the label and not by the caller, so a new kind of window has no access to the shell's
  // commands unless gets_host_object names it.
  window.host_object = gets_host_object(spec.label);
  const desktop::Theme theme = spec.theme == operations::WindowTheme::light  ? desktop::Theme::light
                               : spec.theme == operations::WindowTheme::dark ? desktop::Theme::dark
                                                                             : desktop::Theme::system;
  auto created = state_->on_host([state = state_, window = std::move(window), theme]() -> std::expected<void, std::string> {
    desktop::Host& host = *state->host;
    if (auto made = host.create_window(window); !made) return made;
    (void)host.set_theme(window.label, theme);
    // Remembered only after the window exists, so a failed creation leaves no theme entry behind.
    std::lock_guard lock(state->theme_mutex);
    state->themes[window.label] = theme_name(theme);
    return {};
  });
  if (!created) return std::unexpected(created.error());
  return *created;
}

// Without an isolated root the base class decides. With one, the path is checked, the folder made
// if needed and the path checked once more.
std::expected<fs::path, std::string> DesktopShell::isolated_webview_dir(std::string_view name) {
  if (!state_->context.isolated_root) return Shell::isolated_webview_dir(name);
  auto found = core::isolated_webview_dir(*state_->context.isolated_root, name);
  if (!found) return found;
  const fs::path& folder = *found;
  // EEXIST is accepted because a folder from an earlier call is the normal case; the second check
  // below then judges what is really there.
  if (auto made = platform::make_private_dir(folder); !made && made.error() != EEXIST) {
    return std::unexpected(std::string(msg::kWebviewDirUnusable) + folder.string());
  }
  // Made just now or found: either way it must still be a real folder.
  return core::isolated_webview_dir(*state_->context.isolated_root, name);
}

namespace {

// Waits on the calling thread (never the host's) for the user's choice in a dialog.
std::expected<std::optional<fs::path>, std::string> run_dialog(desktop::Host* host, desktop::FileDialogSpec spec) {
  // Refused on the host thread, since the wait below would stop the loop that has to show the
  // dialog.
  if (host == nullptr || host->on_host_thread()) return std::unexpected(std::string(msg::kShellStopped));
  auto promise = std::make_shared<std::promise<std::optional<fs::path>>>();
  auto future = promise->get_future();
  const bool posted = host->post([host, promise, spec = std::move(spec)] {
    auto shown = host->open_file_dialog(spec, [promise](std::optional<fs::path> chosen) {
      promise->set_value(std::move(chosen));
    });
    // The exception is only a carrier for the refusal text, which the second handler below turns
    // back into an ordinary error.
    if (!shown) promise->set_exception(std::make_exception_ptr(std::runtime_error(shown.error())));
  });
  if (!posted) return std::unexpected(std::string(msg::kShellStopped));
  try {
    // An empty choice is passed on as a success without a path, so callers can tell it from a
    // failure. The wait has no time limit, as the user may take as long as they like.
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(msg::kShellStopped));
  } catch (const std::runtime_error& refused) {
    return std::unexpected(std::string(refused.what()));
  }
}

desktop::Edge host_edge(operations::ResizeEdge edge) {
  using operations::ResizeEdge;
  switch (edge) {
    case ResizeEdge::n:
      return desktop::Edge::n;
    case ResizeEdge::s:
      return desktop::Edge::s;
    case ResizeEdge::e:
      return desktop::Edge::e;
    case ResizeEdge::w:
      return desktop::Edge::w;
    case ResizeEdge::ne:
      return desktop::Edge::ne;
    case ResizeEdge::nw:
      return desktop::Edge::nw;
    case ResizeEdge::se:
      return desktop::Edge::se;
    case ResizeEdge::sw:
      // Leaves by the shared return, so the function has a result on every path.
      break;
  }
  return desktop::Edge::sw;
}

}  // namespace

std::expected<std::optional<fs::path>, std::string> DesktopShell::choose_open_file(std::string_view title,
                                                                                 const OpenFileFilter& filter) {
  desktop::FileDialogSpec spec;
  spec.title = std::string(title);
  spec.filter_name = filter.name;
  spec.extensions = filter.extensions;
  spec.parent = std::string(kMainWindowLabel);
  return run_dialog(state_->host, std::move(spec));
}

std::expected<std::optional<fs::path>, std::string> DesktopShell::choose_folder(std::string_view title) {
  desktop::FileDialogSpec spec;
  spec.title = std::string(title);
  spec.folder = true;
  spec.parent = std::string(kMainWindowLabel);
  return run_dialog(state_->host, std::move(spec));
}

std::expected<void, std::string> DesktopShell::copy_text(std::string_view text) {
  auto copied = state_->on_host([state = state_, text = std::string(text)] { return state->host->set_clipboard_text(text); });
  // The same pattern recurs in the methods below: the outer result says whether the host ran the
  // request, the inner one what the host answered.
  if (!copied) return std::unexpected(copied.error());
  return *copied;
}

std::expected<operations::WindowStatus, std::string> DesktopShell::window_status(std::string_view label) {
  auto read = state_->on_host([state = state_, label = std::string(label)] { return state->host->flags(label); });
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected((*read).error());
  return operations::WindowStatus{(*read)->maximized, (*read)->fullscreen};
}

std::expected<void, std::string> DesktopShell::minimize_window(std::string_view label) {
  auto done = state_->on_host([state = state_, label = std::string(label)] { return state->host->minimise(label); });
  if (!done) return std::unexpected(done.error());
  return *done;
}

net::Awaitable<std::expected<operations::WindowStatus, std::string>> DesktopShell::set_maximized(std::string label,
                                                                                                bool maximized) {
  // The host's agreement means only that the request was accepted; the state is then polled below.
  auto asked = state_->on_host([state = state_, label, maximized] { return state->host->set_maximized(label, maximized); });
  if (!asked) co_return std::unexpected(asked.error());
  if (!*asked) co_return std::unexpected((*asked).error());
  // The window manager acts in its own time; the answer is what the window then reports.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kWindowStateWait;
  for (;;) {
    auto status = window_status(label);
    if (!status) co_return status;
    // Running out of time is no error. The last status is returned as it is, and its maximized may
    // still differ from what was asked.
    if (status->maximized == maximized || std::chrono::steady_clock::now() >= deadline) co_return status;
    // The coroutine sleeps 50 ms between readings, which leaves the runtime thread free for other
    // tasks.
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::expected<void, std::string> DesktopShell::set_fullscreen(std::string_view label, bool fullscreen) {
  auto done = state_->on_host(
      [state = state_, label = std::string(label), fullscreen] { return state->host->set_fullscreen(label, fullscreen); });
  if (!done) return std::unexpected(done.error());
  return *done;
}

std::expected<void, std::string> DesktopShell::hide_window(std::string_view label) {
  auto done = state_->on_host([state = state_, label = std::string(label)] { return state->host->hide(label); });
  if (!done) return std::unexpected(done.error());
  return *done;
}

std::expected<void, std::string> DesktopShell::begin_move_drag(std::string_view label) {
  auto done = state_->on_host([state = state_, label = std::string(label)] { return state->host->begin_move_drag(label); });
  if (!done) return std::unexpected(done.error());
  return *done;
}

std::expected<void, std::string> DesktopShell::begin_resize_drag(std::string_view label, operations::ResizeEdge edge) {
  auto done = state_->on_host([state = state_, label = std::string(label), edge = host_edge(edge)] {
    return state->host->begin_resize_drag(label, edge);
  });
  if (!done) return std::unexpected(done.error());
  return *done;
}

std::expected<void, std::string> DesktopShell::open_external(std::string_view address) {
  if (!address.starts_with("https://") && !address.starts_with("http://")) return Shell::open_external(address);
  // The browser may take its time to start; nobody waits for it.
  std::thread([uri = std::string(address)] { (void)platform::run_child({"xdg-open", uri}, std::chrono::seconds(30)); })
      .detach();
  return {};
}

net::Awaitable<std::expected<void, std::string>> DesktopShell::clear_browsing_data(std::string label,
                                                                                   bool everything) {
  auto executor = co_await asio::this_coro::executor;
  // Room for two, because two senders may each put in one value: the engine's answer and the time
  // limit. Neither is then refused for lack of space, and only the first is read.
  auto channel = std::make_shared<ClearChannel>(executor, 2);
  auto answer = std::make_shared<ClearAnswer>();
  // The request holds the channel weakly, so an engine that keeps it for long does not keep the
  // waiter's channel alive.
  answer->channel = channel;
  auto state = state_;
  const bool posted = state->host != nullptr && state->host->post([state, label, everything, answer]() mutable {
    auto started = state->host->clear_browsing_data(label, everything, [answer](std::expected<void, std::string> done) {
      answer->send(done ? kCleared : kNotConfirmed);
    });
    // The callback may still be destroyed after this; its kNoAnswer is then ignored, as an answer
    // has been given.
    if (!started) answer->send(kNotStarted);
  });
  answer.reset();  // from here on only the host's copies keep the request open
  if (!posted) co_return std::unexpected(std::string(msg::kClearNotStarted));
  auto clock = state->clock;
  // The limit runs as a task of its own on the same executor. It is not cancelled by an early
  // answer and then leaves its value in a channel nobody reads any more.
  asio::co_spawn(
      executor,
      [clock, channel]() -> net::Awaitable<void> {
        co_await clock->sleep_for(kClearWait);
        channel->try_send(boost::system::error_code(), kTimedOut);
      },
      asio::detached);
  auto [error, outcome] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  // A failed receive is treated like an engine that gave no answer, not as a success.
  if (error) outcome = kNoAnswer;
  switch (outcome) {
    case kCleared:
      co_return std::expected<void, std::string>();
    case kNotConfirmed:
      co_return std::unexpected(std::string(msg::kClearNotConfirmed));
    case kTimedOut:
      co_return std::unexpected(std::string(msg::kClearTimedOut));
    case kNotStarted:
      co_return std::unexpected(std::string(msg::kClearNotStarted));
    default:
      co_return std::unexpected(std::string(msg::kClearNoAnswer));
  }
}

// Creates the main window of an isolated run with a separate folder for each kind, so a persistent
// profile is not mixed with one that is thrown away.
std::expected<void, std::string> DesktopShell::create_isolated_main_window(desktop::WindowSpec spec,
                                                                         bool persistent) {
  auto folder = isolated_webview_dir(persistent ? "restart-webview" : "ephemeral-webview");
  if (!folder) return std::unexpected(folder.error());
  spec.data_directory = *folder;
  spec.ephemeral = !persistent;
  // The engine's own reason is dropped: the fixed text is what the run reports.
  auto created = state_->on_host([state = state_, spec = std::move(spec)] { return state->host->create_window(spec); });
  if (!created || !*created) {
    return std::unexpected(std::string(persistent ? msg::kIsolatedPersistentCreate : msg::kIsolatedCreate));
  }
  return {};
}

// The verification runs' reads and steps: each one a request to the host thread.

std::vector<std::string> DesktopShell::window_labels() {
  auto labels = state_->on_host([state = state_] { return state->host->labels(); });
  // An empty list also stands for a host that can no longer be reached.
  return labels ? *labels : std::vector<std::string>();
}

std::expected<operations::WindowSize, std::string> DesktopShell::inner_size(std::string_view label) {
  auto read = state_->on_host([state = state_, label = std::string(label)] { return state->host->inner_area(label); });
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(read->error());
  return operations::WindowSize{(*read)->width, (*read)->height, (*read)->scale};
}

std::expected<operations::WindowSize, std::string> DesktopShell::webview_size(std::string_view label) {
  auto read = state_->on_host([state = state_, label = std::string(label)] { return state->host->view_area(label); });
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(read->error());
  return operations::WindowSize{(*read)->width, (*read)->height, (*read)->scale};
}

std::expected<void, std::string> DesktopShell::set_inner_size(std::string_view label, double width, double height) {
  auto done = state_->on_host([state = state_, label = std::string(label), width, height] {
    return state->host->set_inner_size(label, width, height);
  });
  if (!done) return std::unexpected(done.error());
  return *done;
}

std::expected<std::optional<operations::MonitorArea>, std::string> DesktopShell::current_monitor(
    std::string_view label) {
  auto read = state_->on_host([state = state_, label = std::string(label)] { return state->host->window_monitor(label); });
  if (!read) return std::unexpected(read.error());
  // No monitor for the window is a success without a value; the error is kept for a host that did
  // not run the request.
  if (!*read) return std::optional<operations::MonitorArea>();
  const desktop::Monitor& monitor = **read;
  return operations::MonitorArea{monitor.left, monitor.top, monitor.width, monitor.height, monitor.scale};
}

std::expected<operations::WindowView, std::string> DesktopShell::window_view(std::string_view label) {
  auto read = state_->on_host([state = state_, label = std::string(label)] { return state->host->flags(label); });
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(read->error());
  const desktop::WindowFlags& flags = **read;
  // Visible is worked out as in publish_window_activity: shown and not minimised.
  return operations::WindowView{flags.shown && !flags.minimised, flags.active, flags.minimised, flags.fullscreen};
}

std::expected<std::string, std::string> DesktopShell::window_theme_of(std::string_view label) {
  // The window is looked for first because destroy_window leaves the theme entry in place, so the
  // map alone would still answer for a closed window.
  if (!window_exists(label)) return std::unexpected(std::string(desktop::msg::kNoSuchWindow) + std::string(label));
  std::string theme = window_theme(label);
  // A window whose theme was not set through the shell follows the system.
  if (theme.empty()) theme = "system";
  return theme;
}

// Asks the window to close, in contrast to destroy_window, which calls the host's close directly.
std::expected<void, std::string> DesktopShell::request_close(std::string_view label) {
  auto done = state_->on_host([state = state_, label = std::string(label)] { return state->host->request_close(label); });
  if (!done) return std::unexpected(done.error());
  return *done;
}

std::expected<void, std::string> DesktopShell::destroy_window(std::string_view label) {
  auto done = state_->on_host([state = state_, label = std::string(label)] { return state->host->close(label); });
  if (!done) return std::unexpected(done.error());
  return *done;
}

std::expected<void, std::string> DesktopShell::evaluate_script(std::string_view label, std::string script) {
  auto done = state_->on_host([state = state_, label = std::string(label), script = std::move(script)] {
    return state->host->evaluate(label, script);
  });
  if (!done) return std::unexpected(done.error());
  return *done;
}

// Looks the suite up before any window is touched, so an unknown name is reported as a missing
// script even if the window is missing too.
std::expected<void, std::string> DesktopShell::run_check_script(std::string_view label, std::string_view name) {
  auto script = check_script(name);
  if (!script) return std::unexpected(std::string(msg::kCheckScriptMissing) + std::string(name));
  return evaluate_script(label, std::string(*script));
}

std::uint64_t DesktopShell::native_window_id(std::string_view label) {
  auto read = state_->on_host([state = state_, label = std::string(label)] { return state->host->native_id(label); });
  // 0 stands for a host that could not be reached.
  return read ? *read : 0;
}

std::uint64_t DesktopShell::foreground_window_id() {
  auto read = state_->on_host([state = state_] { return state->host->foreground_id(); });
  return read ? *read : 0;
}

// For callers off the host thread that already have a snapshot and want the result of the opening,
// which request_tray_menu does not return.
std::expected<void, std::string> DesktopShell::open_tray_menu_at(double click_x, double click_y,
                                                                const json::value& snapshot) {
  auto opened = state_->on_host([this, click_x, click_y, &snapshot] { return open_tray_menu(click_x, click_y, snapshot); });
  if (!opened) return std::unexpected(opened.error());
  return *opened;
}

void DesktopShell::emit_trace_action(bool enabled) {
  (void)state_->on_host([state = state_] {
    if (state->show_main) state->show_main();
  });
  // Goes to the main page alone, where tray_action_on sends the same event to all pages with the
  // host object. The window is shown before the event is sent.
  emit_to(kMainWindowLabel, "vorna-trace-action", json::value(enabled));
}

}  // namespace qv::shell
