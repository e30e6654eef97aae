/*
 * Shows a small window with the failure text when the program cannot start, using a window host of
 * its own instead of the desktop shell. A browsing-data folder is chosen first, then the host is
 * opened with its handlers and schemes, and last the window is created and the loop runs until
 * something quits it. Page messages pass through the routing function to the action function,
 * whose answer holds both the reply and, when the window should end, an exit code. The command
 * line decides where the data goes and whether a check report is accepted.
 */
#include "shell/recovery_window.hpp"

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "core/isolated_webview.hpp"
#include "core/json.hpp"
#include "core/random_id.hpp"
#include "desktop/window_host.hpp"
#include "platform/fs.hpp"
#include "platform/private_folders.hpp"
#include "shell/app_scheme.hpp"
#include "shell/check_scripts.hpp"
#include "shell/desktop_messages.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/fonts.hpp"
#include "shell/page_assets.hpp"
#include "shell/recovery_messages.hpp"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr int kRecoveryExitCode = 2;
// Eight tries with a pause before each but the first make seven pauses, so about 0.7 seconds of
// waiting at most.
constexpr int kRemoveTries = 8;
constexpr std::chrono::milliseconds kRemovePause{100};

RecoveryAnswer refused(const char* text) { return {std::unexpected(std::string(text)), std::nullopt}; }

// The recovery check's report, written into the isolated root for the outside tool.
RecoveryAnswer save_report(const json::object& args, const core::CommandLine& command_line) {
  // Reports are accepted only in a run started for this check; in an ordinary start the page gets
  // the same refusal as for an unknown action.
  if (!command_line.has("--smoke-recovery")) return refused(msg::kInvalidRecoveryAction);
  const auto root = command_line.arg_value("--vorna-root");
  if (!root) return refused(msg::kRecoveryMissingRoot);
  const json::value* report = args.if_contains("report");
  if (report == nullptr || report->is_null()) return refused(msg::kRecoveryMissingReport);
  const std::string encoded = core::write_json(*report);
  // The limit applies to the report as encoded here, and is checked before the write, so a report
  // that is too large leaves an earlier file untouched.
  if (encoded.size() > kRecoveryReportLimit) return refused(msg::kRecoveryReportTooLarge);
  if (auto written = platform::write_file_truncate(fs::path(*root) / "recovery-smoke.json", encoded); !written) {
    return {std::unexpected(platform::os_error_message(written.error())), std::nullopt};
  }
  // A person looking at the window closes it; an automated run ends here.
  if (command_line.has("--smoke-physical")) return {json::value(nullptr), std::nullopt};
  // The exit code travels with the successful answer; the message handler replies first and quits
  // afterwards.
  return {json::value(nullptr), kRecoveryExitCode};
}

// Evaluates the recovery check in the page once it has loaded, in a "--smoke-recovery" run.
// Every finished load runs it again; its one report ends the run (or, with
// "--smoke-physical", stays on screen). An evaluation that fails is dropped: the
// outside tool sees no report.
void run_recovery_check(desktop::Host& host, std::string_view label, const core::CommandLine& command_line) {
  if (label != kRecoveryLabel || !command_line.has("--smoke-recovery")) return;
  if (auto script = check_script("recovery")) (void)host.evaluate(label, std::string(*script));
}

}  // namespace

// With an isolated root the folder has a fixed name below it and is marked as not temporary, so
// giving up leaves it in place. Without one, a private folder with a random name is made in the
// system's temporary directory and marked for removal. An error with the given root is returned as
// it is: falling back to the temporary directory would put data outside the root.
std::expected<RecoveryFolder, std::string> recovery_data_folder(const core::CommandLine& command_line) {
  if (auto root = command_line.arg_value("--vorna-root")) {
    auto folder = core::isolated_webview_dir(*root, "recovery-webview");
    if (!folder) return std::unexpected(folder.error());
    return RecoveryFolder{std::move(*folder), false};
  }
  auto temp = platform::real_path(platform::system_temp_dir());
  if (!temp) return std::unexpected(platform::os_error_message(temp.error()));
  fs::path folder = *temp / (std::string(kRecoveryFolderPrefix) + core::random_hex(16));
  if (auto made = platform::make_private_dir(folder); !made) {
    return std::unexpected(platform::os_error_message(made.error()));
  }
  return RecoveryFolder{std::move(folder), true};
}

void remove_recovery_folder(const fs::path& folder) {
  // The deletion is recursive, so a folder whose own name lacks the recovery prefix is left alone,
  // whatever the caller passed.
  if (!folder.filename().string().starts_with(kRecoveryFolderPrefix)) return;
  for (int attempt = 0; attempt < kRemoveTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRemovePause);
    // A failed removal is tried again after the pause; when the last try fails too, the folder
    // stays and no error is reported.
    if (platform::remove_tree_no_follow(folder)) return;
  }
}

std::string recovery_message_script(std::string_view failure_text) {
  // Writing the text as a JSON string keeps its quotes and line breaks inside the literal: a"b
  // becomes window.__qelRecoveryMessage="a\"b"; in the page.
  return "window.__qelRecoveryMessage=" + core::write_script_json(json::string(failure_text)) + ";";
}

desktop::WindowSpec recovery_window_spec(const RecoveryFolder& folder, std::string_view failure_text) {
  desktop::WindowSpec spec;
  spec.label = std::string(kRecoveryLabel);
  spec.url = app_page_url("recovery.html");
  spec.title = msg::kRecoveryTitle;
  spec.width = 480;
  spec.height = 300;
  spec.min_width = 360;
  spec.min_height = 240;
  // The page's header moves the window and its button closes it; the edges resize it.
  spec.decorated = false;
  spec.drag_regions = true;
  spec.resize_border = 4;
  spec.resizable = true;
  spec.visible = true;
  spec.focused = true;
  spec.background = "#F5F5F7";
  spec.host_object = gets_host_object(spec.label);
  spec.init_scripts.push_back(recovery_message_script(failure_text));
  spec.data_directory = folder.path;
  spec.ephemeral = true;
  return spec;
}

RecoveryAnswer recovery_action(std::string_view label, const json::value& args,
                               const core::CommandLine& command_line) {
  if (label != kRecoveryLabel) return refused(msg::kInvalidRecoveryWindow);
  // Arguments that are no object are treated like a missing action, so both get the bad-argument
  // answer.
  const json::value* action = args.is_object() ? args.get_object().if_contains("action") : nullptr;
  if (action == nullptr || !action->is_string()) {
    return {std::unexpected(fmt::format(fmt::runtime(msg::kBadArgument), "recovery_action", "action")), std::nullopt};
  }
  if (action->get_string() == "close") return {json::value(nullptr), kRecoveryExitCode};
  if (action->get_string() == "report") return save_report(args.get_object(), command_line);
  return refused(msg::kInvalidRecoveryAction);
}

// Unpacks a page message and hands its arguments on. For example,
// {"command":"recovery_action","args":{"action":"close"}} gives a null result with exit code 2.
// Text that does not parse, a value that is no object and a command that is no string all get the
// same bad-invoke answer.
RecoveryAnswer route_recovery_command(std::string_view label, std::string_view message,
                                      const core::CommandLine& command_line) {
  auto parsed = core::parse_json(message);
  const json::object* call = parsed && parsed->is_object() ? &parsed->get_object() : nullptr;
  const json::value* command = call != nullptr ? call->if_contains("command") : nullptr;
  if (command == nullptr || !command->is_string()) return refused(msg::kBadInvoke);
  if (command->get_string() != "recovery_action") {
    return {std::unexpected(std::string(msg::kUnknownCommand) + std::string(command->get_string())), std::nullopt};
  }
  const json::value* args = call->if_contains("args");
  // Missing arguments become an empty object, so the action check rejects them with its own
  // message.
  return recovery_action(label, args != nullptr ? *args : json::value(json::object()), command_line);
}

void run_startup_recovery(const core::CommandLine& command_line, std::string_view failure_text) {
  auto folder = recovery_data_folder(command_line);
  if (!folder) {
    std::cerr << msg::kBuildFailed << ": " << folder.error() << std::endl;
    return;
  }
  // Used only for failures after the folder exists; it reports the reason and then removes the
  // folder if it was made for this start.
  auto give_up = [&folder](const std::string& reason) {
    std::cerr << msg::kBuildFailed << ": " << reason << std::endl;
    if (folder->temporary) remove_recovery_folder(folder->path);
  };

  // The handlers reach the host through this slot: it exists only once they are registered.
  auto host_slot = std::make_shared<desktop::WindowHost*>(nullptr);
  desktop::HostEvents events;
  // The command line is captured by reference, which holds because the host's loop runs inside
  // this function, while the caller's object is still alive.
  events.on_message = [host_slot, &command_line](std::string label, std::string message, desktop::MessageReply reply) {
    RecoveryAnswer answer = route_recovery_command(label, message, command_line);
    if (answer.result) {
      reply(core::write_json(*answer.result));
    } else {
      reply(std::unexpected(answer.result.error()));
    }
    // Quitting comes after the reply, so the page's call is answered before the loop is told to
    // end. Without an exit code, as after a refusal, the window stays open.
    if (answer.exit_code && *host_slot != nullptr) (*host_slot)->quit(*answer.exit_code);
  };
  // The window's own close, and a termination signal, end the instance as "close" does.
  events.on_close_requested = [host_slot](std::string_view) {
    // The slot is null until the host has been opened and again once it is being given up, so an
    // event at either time does nothing.
    if (*host_slot != nullptr) (*host_slot)->quit(kRecoveryExitCode);
    return true;
  };
  events.on_exit_requested = [host_slot] {
    if (*host_slot != nullptr) (*host_slot)->quit(kRecoveryExitCode);
  };
  events.on_page_loaded = [host_slot, &command_line](std::string_view label) {
    if (*host_slot != nullptr) run_recovery_check(**host_slot, label, command_line);
  };

  std::vector<desktop::CustomScheme> schemes;
  schemes.push_back({std::string(kAppScheme), [](const desktop::SchemeRequest& request) {
                       return serve_app_request(request, embedded_page_asset);
                     }});
  schemes.push_back({"qel-font", [](const desktop::SchemeRequest& request) { return serve_font_request(request); }});
  auto host = desktop::open_window_host(std::move(schemes), std::move(events), folder->path);
  if (!host) {
    give_up(host.error());
    return;
  }
  *host_slot = host->get();
  if (auto created = (*host)->create_window(recovery_window_spec(*folder, failure_text)); !created) {
    *host_slot = nullptr;
    // The host is destroyed before the folder is removed, so it no longer uses the browsing data
    // being deleted. The slot is cleared first, which keeps handlers called during the teardown
    // from reaching a dying host.
    host->reset();
    give_up(created.error());
    return;
  }
  (void)(*host)->run();
  *host_slot = nullptr;
}

void refuse_isolated_package(const core::CommandLine& command_line) {
  run_startup_recovery(command_line, std::string(msg::kIsolatedPackageRefused) + "\n");
}

}  // namespace qv::shell
