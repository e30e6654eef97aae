#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "core/command_line.hpp"
#include "core/vorna.hpp"

namespace qv::core {

// The program's start-up sequence: one-shot modes first, then the verification
// guards, the data folder choice and the instance itself. Returns the exit code:
// 0 done, 1 a one-shot mode that reports failure that way, 2 every other failure,
// 101 the shell's generated context could not be built. The line-request mode
// reads `in` and answers on `out`.
int run_program(const CommandLine& command_line, std::istream& in, std::ostream& out, std::ostream& err);
int run_program(const CommandLine& command_line, std::ostream& err);

inline constexpr int kExitShellContextFailed = 101;

// Steps of later subsystems that the start-up sequence calls, registered before
// run_program. An unset step behaves as if nothing answered: no running instance
// confirmed an activation, no application reset is pending, no native-auth
// endpoint is started.
struct EntrySteps {
  // Asks the instance that holds the data folder to come forward; true when it confirmed.
  std::function<bool(const std::filesystem::path& data_root, bool reveal)> send_activate_request;
  // The same request repeated while the folder is in use; true when it was confirmed.
  std::function<bool(const std::filesystem::path& data_root)> activate_running_instance;
  // The job file of an interrupted application reset, when one is pending.
  std::function<std::expected<std::optional<std::filesystem::path>, std::string>(const std::filesystem::path&)>
      load_reset_recovery;
  // Starts the native-auth endpoint; `signalling` is false in the line-request mode.
  // Gives what the line-request mode calls at its end: stop accepting and remove the
  // session file when it is still this process's own.
  std::function<std::expected<std::function<void()>, std::string>(const CoreHandle& core, bool signalling)>
      start_native_auth_server;
};
EntrySteps& entry_steps();

// The sign-in URL capture used as a command-line client's browser opener.
int capture_subscription_url(const std::string& url);

}  // namespace qv::core
