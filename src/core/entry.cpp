/*
 * Turns a parsed command line into an exit code by passing it through ordered stages, where the
 * first stage that applies returns. One-shot modes come first, then the guards on the root folder,
 * the choice of data folder, the hand-over to a running instance and the opening of the core. The
 * run then ends in the line-request loop or in a headless wait for a signal. Steps owned by other
 * subsystems are reached through the one table behind entry_steps, so they have to be set before
 * run_program reads them.
 */
#include "core/entry.hpp"

#include <array>
#include <filesystem>
#include <iostream>
#include <string_view>

#include <boost/url/parse.hpp>

#include "core/credential_export.hpp"
#include "core/embedded_text.hpp"
#include "core/json.hpp"
#include "core/legacy_preferences_worker.hpp"
#include "core/line_rpc.hpp"
#include "core/messages.hpp"
#include "core/verification_hooks.hpp"
#include "core/vorna.hpp"
#include "platform/environment.hpp"
#include "platform/fs.hpp"
#include "platform/termination_signal.hpp"
#include "resources/readiness.hpp"

namespace qv::core {
namespace {

namespace fs = std::filesystem;

// Recognised only to be refused: each ends the run with its own name in the message and code 2,
// instead of falling through to a normal start.
constexpr std::array<std::string_view, 7> kInstallerCommands = {
    "--check-setup-target",   "--check-setup-uninstall", "--finish-setup-uninstall", "--check-setup-shortcut",
    "--check-legacy-setup",   "--remove-legacy-setup",   "--install-setup-update",
};

int not_available(std::ostream& err, std::string_view mode) {
  err << msg::kModeNotAvailable << mode << '\n';
  return 2;
}

// Fails closed: a text that does not decode, invalid JSON, a document that is not an object, a
// missing key or a value that is not a boolean all count as not ready.
bool production_ready() {
  const auto& text = embedded_text(resources::readiness);
  if (!text) return false;
  auto document = parse_json(*text);
  if (!document || !document->is_object()) return false;
  const auto* ready = document->get_object().if_contains("productionReady");
  return ready != nullptr && ready->is_bool() && ready->get_bool();
}

// Compares whole components, so "claude-subscription-homes-old" does not match
// "claude-subscription-homes".
bool has_component(const fs::path& path, std::string_view name) {
  for (const auto& part : path) {
    if (part == name) return true;
  }
  return false;
}

// Runs the core without windows until SIGINT or SIGTERM, then exits as an exit request would.
int run_headless(const CoreHandle& core, std::ostream& err) {
  // The wait comes before the state is entered, so core->with is used here for the shutdown alone.
  platform::wait_for_termination_signal();
  return core->with([&](Vorna& state) {
    if (state.gateway && state.gateway->stop_forced) {
      // The exit goes on: the lock is released and the clients' recovery records stay for the next start.
      if (auto stopped = state.gateway->stop_forced(); !stopped) err << stopped.error() << '\n';
    }
    // The gateway record goes before the lock, so it is already gone when another instance can
    // take the data folder.
    state.gateway.reset();
    release_vorna_lock(state);
    return 0;
  });
}

}  // namespace

int capture_subscription_url(const std::string& url) {
  auto file = platform::env_var("QEL_AUTH_URL_FILE");
  if (!file) return 1;
  const fs::path target(*file);
  // The target comes from the environment, so its shape is limited:
  // "/x/claude-subscription-homes/a/opened-url" passes, any other file name or a path without that
  // folder is refused. The test looks at the text of the path and not at the disk.
  if (target.filename() != "opened-url" || !has_component(target, "claude-subscription-homes")) return 1;

  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return 1;
  const auto scheme = parsed->scheme();
  // Plain http is accepted for the literal loopback host alone, so http with the host "localhost"
  // is refused. The scheme is compared as written, which makes "HTTPS" fail too.
  const bool accepted = scheme == "https" || (scheme == "http" && parsed->encoded_host() == "127.0.0.1");
  if (!accepted) return 1;

  return platform::write_file_truncate(target, url) ? 0 : 1;
}

int run_program(const CommandLine& cl, std::istream& in, std::ostream& out, std::ostream& err) {
  // One-shot worker modes, in their fixed order; the first that applies ends the process.
  if (cl.arg_value("--application-reset-worker")) return not_available(err, "--application-reset-worker");
  if (cl.arg_value("--legacy-renderer-worker")) return run_legacy_renderer_worker(cl, out, err);
  if (cl.arg_value("--credential-store-diagnostic")) return run_credential_store_diagnostic(cl, err);

  // Has to stand before the export below, which returns. The flag needs an explicit root, except
  // for an export marked as an isolated test, which passes this guard without one.
  if (cl.has("--vorna-os-credentials")) {
    const bool isolated_export = cl.arg_value("--export-credential-backup") && cl.has("--export-isolated-test");
    if (!cl.arg_value("--vorna-root") && !isolated_export) {
      err << msg::kOsCredentialsRequireRoot << '\n';
      return 2;
    }
  }
  if (cl.arg_value("--export-credential-backup")) return run_credential_export(cl, out, err);
  if (auto url = cl.arg_value("--subscription-url")) return capture_subscription_url(*url);
  for (auto command : kInstallerCommands) {
    if (cl.arg_value(command)) return not_available(err, command);
  }
  // The replacement needs the new program's start-up confirmation, which the updates
  // subsystem provides; until then the mode refuses before touching anything.
  if (cl.has("--install-update")) return not_available(err, "--install-update");

  const bool rpc = cl.has("--rpc");
  const auto vorna_root = cl.arg_value("--vorna-root");
  // Without this guard a verification run would go on to --data-root or the user's own application
  // data folder.
  for (auto verification : {"--smoke", "--rpc", "--vorna-webview-persistent", "--vorna-remove-webview-store"}) {
    if (cl.has(verification) && !vorna_root) {
      err << msg::kVerificationRequiresRoot << '\n';
      return 2;
    }
  }

  // A build not marked ready runs only with --vorna-root; --data-root does not lift the refusal.
  if (!production_ready() && !vorna_root) {
    err << msg::kIsolatedPackageRefused << '\n';
    return 2;
  }

  fs::path data_root;
  // The first source present wins: with both --vorna-root /a and --data-root /b the folder is /a.
  // Only --vorna-root also makes the run isolated.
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

  if (cl.arg_value("--native-auth-token")) return not_available(err, "--native-auth-token");

  const bool isolated = vorna_root.has_value();
  const auto& steps = entry_steps();
  if (!rpc) {
    const bool activate_existing = cl.has("--activate-existing");
    // A normal start always asks a running instance first and ends with 0 if it confirms. An
    // isolated start asks only under --activate-existing. That flag never opens a core here: the
    // answer alone decides between 0 and 2, and an unset step counts as no confirmation.
    if (!isolated || activate_existing) {
      const bool reveal = !cl.has("--launch-hidden") && !cl.has("--hidden");
      const bool confirmed = steps.send_activate_request && steps.send_activate_request(data_root, reveal);
      if (activate_existing) return confirmed ? 0 : 2;
      if (confirmed) return 0;
    }
  }

  if (auto code = run_recovery_window_check(cl, err)) return *code;

  // Checked before open_vorna, so a folder with a pending reset, or one whose reset state cannot
  // be read, is never opened by this start.
  if (steps.load_reset_recovery) {
    auto pending = steps.load_reset_recovery(data_root);
    if (!pending) {
      err << pending.error() << '\n';
      return 2;
    }
    if (*pending) return not_available(err, "--application-reset-worker");
  }

  // The windows are not part of this build: with a display, refuse before touching
  // the data folder; without one, the core runs headless.
  const bool windowed_only = cl.has("--smoke") || cl.has("--vorna-webview-persistent");
  if (!rpc && (windowed_only || platform::has_graphical_display())) {
    return not_available(err, windowed_only ? (cl.has("--smoke") ? "--smoke" : "--vorna-webview-persistent")
                                            : "desktop");
  }
  // Taken synchronously by the headless wait; blocked before any thread exists so
  // that every thread inherits the mask. The line mode keeps the default handling:
  // an interrupted verification run simply ends.
  if (!rpc) platform::block_termination_signals();

  auto core = open_vorna(data_root, cl);
  if (!core) {
    err << core.error() << '\n';
    if (rpc) return 2;
    // The folder can be taken between the request above and this open, so the request is repeated
    // and a confirmation counts as success. The case is recognised by its message text, so
    // open_vorna has to fail with this same constant.
    if (core.error() == msg::kDataRootInUse && steps.activate_running_instance &&
        steps.activate_running_instance(data_root)) {
      return 0;
    }
    return 2;
  }

  std::function<void()> stop_native_auth;
  if (steps.start_native_auth_server) {
    auto started = steps.start_native_auth_server(*core, !rpc);
    if (!started) {
      err << msg::kNativeAuthStartFailed << started.error() << '\n';
      return 2;
    }
    stop_native_auth = std::move(*started);
  }
  // Placed after open_vorna, so a folder in use by another instance has already been refused.
  if (cl.has("--vorna-remove-webview-store")) return remove_isolated_webview_store(data_root, out, err);
  if (rpc) {
    const int code = run_line_rpc(*core, in, out, err);
    if (code == 0 && stop_native_auth) stop_native_auth();
    return code;
  }
  return run_headless(*core, err);
}

int run_program(const CommandLine& cl, std::ostream& err) { return run_program(cl, std::cin, std::cout, err); }

// The table is built on the first call, so it can be filled from any place that runs before
// run_program. It is handed out by mutable reference without a lock.
EntrySteps& entry_steps() {
  static EntrySteps steps;
  return steps;
}

}  // namespace qv::core
