#include "app/program.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>

#include "app/app.hpp"
#include "app/desktop_run.hpp"
#include "desktop/window_host.hpp"
#include "shell/desktop_messages.hpp"
#include "shell/recovery_window.hpp"
#include "app/headless.hpp"
#include "app/line_rpc.hpp"
#include "app/messages.hpp"
#include "app/subscription_wiring.hpp"
#include "core/credential_export.hpp"
#include "core/embedded_text.hpp"
#include "core/guarded_temp.hpp"
#include "core/json.hpp"
#include "core/legacy_preferences_worker.hpp"
#include "core/messages.hpp"
#include "core/start_up_messages.hpp"
#include "core/subscription_url_capture.hpp"
#include "core/verification_hooks.hpp"
#include "core/portable_update.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/reset_job.hpp"
#include "maintenance/reset_worker.hpp"
#include "maintenance/setup_commands.hpp"
#include "maintenance/startup_challenge.hpp"
#include "platform/environment.hpp"
#include "platform/installation_host.hpp"
#include "platform/termination_signal.hpp"
#include "resources/readiness.hpp"
#include "signin/native_auth_server.hpp"
#include "signin/native_auth_token.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

bool production_ready() {
  const auto& text = core::embedded_text(resources::readiness);
  if (!text) return false;
  auto document = core::parse_json(*text);
  if (!document || !document->is_object()) return false;
  const auto* ready = document->get_object().if_contains("productionReady");
  return ready != nullptr && ready->is_bool() && ready->get_bool();
}

// A test's shortened wait, read only in isolated runs: at most the real 40 s.
std::optional<std::chrono::milliseconds> test_wait_ms(const char* variable) {
  const auto wait = platform::env_var(variable);
  if (!wait) return std::nullopt;
  unsigned long milliseconds = 0;
  const auto [end, error] = std::from_chars(wait->data(), wait->data() + wait->size(), milliseconds);
  if (error != std::errc() || end != wait->data() + wait->size() || milliseconds > 40'000) return std::nullopt;
  return std::chrono::milliseconds(milliseconds);
}

// An isolated verification run may shorten the wait for a running instance, so
// that its checks of a held data folder end in milliseconds.
signin::BridgeLimits native_auth_limits(bool isolated) {
  signin::BridgeLimits limits;
  if (!isolated) return limits;
  if (auto wait = test_wait_ms("QEL_VASK_NATIVE_AUTH_TEST_WAIT_MS")) limits.instance_wait = *wait;
  return limits;
}

// An isolated verification run may shorten the server's wait for a request line,
// so that its check of a silent client ends in milliseconds.
signin::ServerLimits native_auth_server_limits(bool isolated) {
  signin::ServerLimits limits;
  if (!isolated) return limits;
  if (auto wait = test_wait_ms("QEL_VASK_NATIVE_AUTH_TEST_READ_MS")) limits.request.read_time = *wait;
  return limits;
}

// Whether start-up failures can be shown in the recovery window: never in line
// mode, and only where a display opens.
bool recovery_window_possible(bool rpc) {
  return !rpc && platform::has_graphical_display() && desktop::open_window_display().has_value();
}

}  // namespace

int run_program(const core::CommandLine& cl, std::istream& in, std::ostream& out, std::ostream& err) {
  StartupClock clock;
  // One-shot worker modes, in their fixed order; the first that applies ends the process.
  if (auto job = cl.arg_value("--application-reset-worker")) {
    auto done = maintenance::run_reset_worker(*job, out);
    if (done) return 0;
    err << done.error() << '\n';
    return 2;
  }
  if (cl.arg_value("--legacy-renderer-worker")) return core::run_legacy_renderer_worker(cl, out, err);
  if (cl.arg_value("--credential-store-diagnostic")) return core::run_credential_store_diagnostic(cl, err);

  if (cl.has("--vorna-os-credentials")) {
    const bool isolated_export = cl.arg_value("--export-credential-backup") && cl.has("--export-isolated-test");
    if (!cl.arg_value("--vorna-root") && !isolated_export) {
      err << msg::kOsCredentialsRequireRoot << '\n';
      return 2;
    }
  }
  if (cl.arg_value("--export-credential-backup")) return core::run_credential_export(cl, out, err);
  if (auto url = cl.arg_value("--subscription-url")) return core::capture_subscription_url(*url);
  {
    auto host = platform::make_installation_host();
    if (auto setup = maintenance::handle_setup_command(cl, *host, err); setup.handled) return setup.exit_code;
  }
  if (cl.has("--install-update")) {
    auto steps = core::default_install_update_steps();
    steps.await_ready = [](const core::UpdateLaunch& launch, const std::filesystem::path& replaced,
                           const std::filesystem::path& download_dir) -> core::UpdateDone {
      auto ready = maintenance::await_update_ready(launch, replaced, download_dir);
      if (!ready) return std::unexpected(ready.error());
      return {};
    };
    return core::run_install_update(cl, steps);
  }

  const bool rpc = cl.has("--rpc");
  const auto vorna_root = cl.arg_value("--vorna-root");
  for (auto verification : {"--smoke", "--rpc", "--vorna-webview-persistent", "--vorna-remove-webview-store"}) {
    if (cl.has(verification) && !vorna_root) {
      err << msg::kVerificationRequiresRoot << '\n';
      return 2;
    }
  }

  // The verification runs' own release key is refused before any folder is touched.
  if (cl.has("--update-test-key") && !vorna_root) {
    err << maintenance::msg::kTestKeyOutsideIsolated << '\n';
    return 2;
  }

  if (!production_ready() && !vorna_root) {
    err << msg::kIsolatedPackageRefused << '\n' << std::flush;
    if (recovery_window_possible(rpc)) shell::refuse_isolated_package(cl);
    return 2;
  }

  fs::path data_root;
  if (vorna_root) {
    data_root = *vorna_root;
  } else if (auto explicit_root = cl.arg_value("--data-root")) {
    data_root = *explicit_root;
  } else if (auto app_data = platform::app_data_dir()) {
    data_root = *app_data / "mje-wnnz";
  } else {
    err << msg::kNoAppDataFolder << '\n';
    return 2;
  }

  if (auto binding = cl.arg_value("--native-auth-token")) {
    // No token is handed out from a data folder that a reset is emptying.
    auto pending = maintenance::load_reset_recovery(data_root);
    if (!pending || *pending) {
      err << (pending ? std::string(core::msg::kResetInProgress) : pending.error()) << '\n';
      return 2;
    }
    const signin::StoreWiring wire_stores = [&cl](accounts::SubscriptionStores& stores) {
      wire_subscription_stores(stores, cl.args());
    };
    auto token = signin::native_auth_token(data_root, *binding, vorna_root.has_value(), cl, wire_stores,
                                           native_auth_limits(vorna_root.has_value()));
    if (!token) {
      err << token.error() << '\n';
      return 2;
    }
    out << *token << '\n' << std::flush;
    return out ? 0 : 2;
  }

  // A running instance is asked to come forward; an isolated run asks only when told to.
  const bool activate_existing = cl.has("--activate-existing");
  if (!rpc && (!vorna_root || activate_existing)) {
    const bool reveal = !cl.has("--launch-hidden") && !cl.has("--hidden");
    const bool confirmed = signin::send_activate_request(data_root, reveal);
    if (activate_existing) return confirmed ? 0 : 2;
    if (confirmed) return 0;
  }

  if (core::recovery_window_check_requested(cl)) {
    if (recovery_window_possible(rpc)) {
      shell::run_startup_recovery(cl, core::msg::kRecoveryCheckText);
    } else {
      err << core::msg::kRecoveryCheckText << '\n';
    }
    return 2;
  }
  if (auto ordinal = core::test_rename_stop(cl)) core::stop_before_rename_for_test(*ordinal);

  // With a display the windows run; a run that only makes sense with windows tries
  // them even without one, and fails there before touching anything.
  const bool windowed_only = cl.has("--smoke") || cl.has("--vorna-webview-persistent");
  const bool windowed = !rpc && (windowed_only || platform::has_graphical_display());
  // Taken synchronously by the headless wait; blocked before any thread exists so
  // that every thread inherits the mask. The line mode keeps the default handling:
  // an interrupted verification run simply ends. The window loop watches the
  // signals itself.
  if (!rpc && !windowed) platform::block_termination_signals();
  // A display that cannot be opened ends the start before the data folder is touched.
  if (windowed) {
    if (auto display = desktop::open_window_display(); !display) {
      err << shell::msg::kBuildFailed << ": " << display.error() << '\n';
      return kShellFailure;
    }
  }

  // A pending reset is handed to a new worker before anything opens the data folder.
  {
    std::ostringstream reset_err;
    if (auto code = maintenance::resume_pending_reset(data_root, reset_err)) {
      std::string text = reset_err.str();
      err << text << std::flush;
      // A pending reset that cannot go on is told like a core that cannot open.
      if (*code == 2 && windowed) {
        while (text.ends_with('\n')) text.pop_back();
        shell::run_startup_recovery(cl, text);
      }
      return *code;
    }
  }

  const auto open_started = std::chrono::steady_clock::now();
  auto app = App::open(data_root, cl);
  clock.backend_open_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - open_started).count();
  if (!app) {
    err << app.error() << '\n';
    // The instance holding the folder may still be starting: it is asked again for a while.
    if (!rpc && app.error() == core::msg::kDataRootInUse && signin::activate_running_instance(data_root)) return 0;
    if (windowed && app.error() != core::msg::kDataRootInUse) {
      err << std::flush;
      shell::run_startup_recovery(cl, app.error());
    }
    return 2;
  }

  if (cl.has("--vorna-remove-webview-store")) return core::remove_isolated_webview_store(data_root, out, err);
  // Only a run with windows can be asked to show itself.
  auto native_auth =
      signin::start_native_auth_server((*app)->core(), windowed, native_auth_server_limits(vorna_root.has_value()));
  if (!native_auth) {
    err << msg::kNativeAuthStartFailed << native_auth.error() << '\n';
    return 2;
  }
  auto activation = (*native_auth)->activation();
  (*app)->keep_native_auth_server(std::move(*native_auth));
  // The windows' shell starts the metadata service with its notifier when it is set up.
  if (windowed) return run_desktop(**app, cl, std::move(activation), err, clock);
  // Without windows there is no interface to tell of a refresh.
  (*app)->start_metadata_service(nullptr);
  if (rpc) return run_line_rpc(**app, in, out, err, core::test_nightly_clock_path(cl, data_root));
  // Started by an updater: with no page to confirm from, the core confirms itself.
  if (auto confirmed = maintenance::confirm_update_startup(); !confirmed) err << confirmed.error() << '\n';
  return run_headless(**app, cl, err);
}

int run_program(const core::CommandLine& cl, std::ostream& err) { return run_program(cl, std::cin, std::cout, err); }

}  // namespace qv::app
