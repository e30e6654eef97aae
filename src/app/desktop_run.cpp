#include "app/desktop_run.hpp"

#include "app/background_wiring.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/renderer_preferences.hpp"
#include "core/state_snapshot.hpp"
#include "core/verification_hooks.hpp"
#include "desktop/window_host.hpp"
#include "operations/trace_operations.hpp"
#include "platform/environment.hpp"
#include "platform/stack_thread.hpp"
#include "shell/app_scheme.hpp"
#include "shell/background_loop.hpp"
#include "shell/desktop_messages.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/page_assets.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;
constexpr unsigned kRuntimeThreads = 2;

// What the shell is given before its loop starts, worked out on a thread with a
// large stack of its own, as the shell's context always has been.
struct ShellStart {
  desktop::WindowSpec main_window;
  bool created_at_start = true;
  std::optional<fs::path> isolated_root;
  bool persistent = false;
  core::VerificationSettings verification;
};

// An acceptance run of an isolated root may hand the main page a probe script
// whose reports go to standard output.
void add_page_probe(desktop::WindowSpec& window) {
  const auto probe = platform::env_var("QEL_VASK_TEST_PAGE_PROBE");
  if (!probe || probe->empty()) return;
  std::ifstream file{fs::path(*probe), std::ios::binary};
  std::string script((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file.good() && !file.eof()) return;
  window.init_scripts.push_back(std::move(script));
  window.probe_reports = true;
}

// The previous edition's interface preferences, carried over once: the keys are
// listed under the core lock, the worker runs without it. A failure is kept as the
// state's last error and the pages get the failed status.
json::object renderer_migration_status(App& app, std::ostream& err) {
  std::vector<std::string> keys;
  fs::path data_root;
  {
    core::CoreLock::Hold hold = app.core()->lock_blocking();
    const core::Vorna& state = app.core()->state_while_held(hold);
    keys = core::renderer_preference_keys(state);
    data_root = state.data_root;
  }
  auto status = core::migrate_renderer_preferences(data_root, keys);
  if (status) return std::move(*status);
  err << status.error() << std::endl;
  {
    core::CoreLock::Hold hold = app.core()->lock_blocking();
    app.core()->state_while_held(hold).preference_error = status.error();
  }
  return core::failed_renderer_preferences();
}

ShellStart build_shell_start(const core::CommandLine& command_line, const json::object& preferences) {
  ShellStart start;
  start.verification = core::verification_settings(command_line);
  const core::FirstWindowSettings first = core::first_window_settings(command_line, start.verification);
  start.main_window = shell::main_window_spec(first.start_page.value_or("index.html"), first.visible);
  start.main_window.ephemeral = first.incognito;
  const std::string protocol = std::string(shell::kAppScheme) + ":";
  const json::value* values = preferences.if_contains("values");
  const std::string init = core::verification_init_script(
      core::renderer_preferences_payload(preferences, protocol), start.verification,
      values != nullptr && values->is_object() ? values->get_object() : json::object(), protocol);
  if (!init.empty()) start.main_window.init_scripts.push_back(init);
  start.created_at_start = first.created_at_start;
  if (auto root = command_line.arg_value("--vorna-root")) {
    start.isolated_root = fs::path(*root);
    start.persistent = start.verification.persistent_webview;
    add_page_probe(start.main_window);
  }
  return start;
}

// The application's own browsing data, the same folder from one start to the next:
// the pages keep their preferences in local storage.
fs::path default_webview_dir() {
  if (auto data = platform::app_data_dir()) return *data / "app.qelvask.desktop";
  return fs::temp_directory_path() / "app.qelvask.desktop";
}

// The state snapshot, taken with the core lock awaited as a task.
net::Awaitable<json::value> current_snapshot(App& app) {
  core::CoreLock::Hold hold = co_await app.core()->lock();
  co_return json::value(core::build_state_snapshot(app.core()->state_while_held(hold), app.subsystems().snapshot_inputs()));
}

std::string theme_of(const json::value& snapshot) {
  const json::value* theme = snapshot.is_object() ? snapshot.get_object().if_contains("theme") : nullptr;
  return theme != nullptr && theme->is_string() ? std::string(theme->get_string()) : std::string("day");
}

// The loop of a run with windows: events to the pages, the X server's idle time,
// exits through the shell's exit sequence.
shell::LoopParts loop_parts(App& app, const core::CommandLine& command_line, shell::DesktopShell& shell) {
  shell::LoopParts parts = background_loop_parts(app, command_line);
  parts.emit = [&shell](std::string_view event, const json::value& payload) { shell.emit_event(event, payload); };
  std::shared_ptr<desktop::IdleClock> idle = desktop::open_idle_clock();
  parts.idle = [idle] { return idle->idle(); };
  parts.request_exit = [&shell](int code) { shell.request_exit(code); };
  return parts;
}

}  // namespace

int run_desktop(App& app, const core::CommandLine& command_line,
                std::shared_ptr<const signin::ActivationSignal> activation, std::ostream& err,
                const StartupClock& clock) {
  const json::object preferences = renderer_migration_status(app, err);
  shell::StartupTimings timings;
  timings.started = clock.started;
  timings.backend_open_ms = clock.backend_open_ms;
  timings.backend_ready_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock.started).count();
  ShellStart start;
  if (!platform::run_on_stack_thread(kContextStack, [&] { start = build_shell_start(command_line, preferences); })) {
    err << "unable to create thread with 8MiB stack" << std::endl;
    std::abort();
  }

  shell::ShellContext context;
  context.registries = &app.registries();
  context.core = app.core();
  context.above = &app.subsystems();
  context.smoke = start.verification.smoke;
  context.trace = &std::cerr;
  context.isolated_root = start.isolated_root;
  if (start.isolated_root && start.verification.smoke) {
    context.check_suite = std::string(shell::check_suite_for(command_line.args()));
  }
  context.smoke_exit = command_line.has("--smoke-exit");
  context.timings = timings;
  context.close_for_exit = [&app] { return app.close_for_exit(std::cerr); };
  shell::DesktopShell shell(std::move(context), shell::steady_wait_clock());

  std::vector<desktop::CustomScheme> schemes;
  schemes.push_back({std::string(shell::kAppScheme), [](const desktop::SchemeRequest& request) {
                       return shell::serve_app_request(request, shell::embedded_page_asset);
                     }});
  schemes.push_back({"qel-font", [](const desktop::SchemeRequest& request) { return shell::serve_font_request(request); }});
  auto host = desktop::open_window_host(std::move(schemes), shell.host_events(), default_webview_dir());
  if (!host) {
    err << shell::msg::kBuildFailed << ": " << host.error() << std::endl;
    return kShellFailure;
  }
  shell.attach(**host);
  shell.start_runtime(kRuntimeThreads);

  if (start.created_at_start) {
    if (auto created = (*host)->create_window(start.main_window); !created) {
      err << shell::msg::kBuildFailed << ": " << created.error() << std::endl;
      shell.stop_runtime();
      return kShellFailure;
    }
  }

  // The setup runs as a task: where it waits for the core lock, the window loop
  // goes on, so an operation holding the lock can still finish its window work.
  desktop::Host& window_host = **host;
  shell.spawn([&app, &shell, &window_host, &command_line, start]() -> net::Awaitable<void> {
    (void)shell.apply_window_theme(theme_of(co_await current_snapshot(app)));
    if (start.isolated_root) {
      if (auto created = shell.create_isolated_main_window(start.main_window, start.persistent); !created) {
        std::cerr << shell::msg::kSetupFailed << created.error() << std::endl;
        window_host.quit(kShellFailure);
        co_return;
      }
    }
    app.start_metadata_service([&shell](const json::value& snapshot) { shell.emit_state_and_metadata(snapshot); });
    operations::TraceStoreAccess& traces = app;
    if (auto store = traces.trace_store()) shell.watch_state_changes(std::move(store));
    shell.publish_tray_state(co_await current_snapshot(app), false);
    // An isolated verification run gets no events but those its operations send.
    if (!start.isolated_root) {
      shell.spawn([&app, &shell, &command_line] { return shell::background_loop(loop_parts(app, command_line, shell)); });
    }
  });
  shell.watch_activation_requests(std::move(activation));

  const int code = (*host)->run();
  shell.stop_runtime();
  return code;
}

}  // namespace qv::app
