#pragma once

// The start-up recovery window: when the core cannot open, a second, minimal shell
// in the same process tells the user why, in the program's own look, and ends.
// It has no core, no tray and no operations; its page reaches the native side only
// through `recovery_action`, and its web view keeps its data in a folder of its
// own, so that a broken data folder cannot stop it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/command_line.hpp"
#include "desktop/host.hpp"

namespace qv::shell {

// Every temporary recovery folder's name begins with this; nothing else is ever removed.
inline constexpr std::string_view kRecoveryFolderPrefix = "mje-wnnz-recovery-";
// Above this the recovery report is refused rather than written.
inline constexpr std::size_t kRecoveryReportLimit = 16'384;

// The recovery web view's data folder: in an isolated run the root's
// "recovery-webview"; otherwise a new owner-only folder "mje-wnnz-recovery-" +
// 32 lowercase hex digits in the canonical temporary folder. `temporary` says
// which, for the removal after a failed build.
struct RecoveryFolder {
  std::filesystem::path path;
  bool temporary = false;
};
std::expected<RecoveryFolder, std::string> recovery_data_folder(const core::CommandLine& command_line);

// Removes a temporary recovery folder after a failed build: only a name with the
// recovery prefix, up to 8 tries 100 ms apart.
void remove_recovery_folder(const std::filesystem::path& folder);

// "window.__qelRecoveryMessage=" + the text as a JSON string + ";".
std::string recovery_message_script(std::string_view failure_text);

desktop::WindowSpec recovery_window_spec(const RecoveryFolder& folder, std::string_view failure_text);

// What `recovery_action` answers, and the exit it asks for once answered.
struct RecoveryAnswer {
  std::expected<boost::json::value, std::string> result;
  std::optional<int> exit_code;
};
// The recovery instance's only command, from window `label` with its arguments.
RecoveryAnswer recovery_action(std::string_view label, const boost::json::value& args,
                               const core::CommandLine& command_line);
// A page's message {command, args} to the recovery instance: every command but
// `recovery_action` is unknown here.
RecoveryAnswer route_recovery_command(std::string_view label, std::string_view message,
                                      const core::CommandLine& command_line);

// Shows the recovery window with `failure_text` and runs its loop until it ends.
// Returns at once, with nothing shown, when no data folder or no window can be
// had. The caller ends the process with exit code 2 either way.
void run_startup_recovery(const core::CommandLine& command_line, std::string_view failure_text);

// The recovery window with the refusal of a verification build started directly.
void refuse_isolated_package(const core::CommandLine& command_line);

}  // namespace qv::shell
