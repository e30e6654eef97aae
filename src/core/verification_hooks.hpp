#pragma once

// What an isolated verification run ("--vorna-root" plus the verification
// switches) changes in the start-up sequence, so an automated acceptance run can
// observe start-up.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/command_line.hpp"

namespace qv::core {

namespace fs = std::filesystem;

struct VerificationSettings {
  bool smoke = false;
  std::optional<std::uint8_t> restart_stage;  // 1 to 9, only with smoke
  bool expectation = false;
  bool sentinel = false;
  bool persistent_webview = false;
};
VerificationSettings verification_settings(const CommandLine& command_line);

// With "--vorna-root" and "--smoke-recovery": start-up shows the recovery window
// with the fixed check text (`msg::kRecoveryCheckText`) and ends with exit code 2.
bool recovery_window_check_requested(const CommandLine& command_line);

// "--vorna-remove-webview-store": removes the data folder's "restart-webview"
// folder when it is a real folder. Exit code 0 or 2.
int remove_isolated_webview_store(const fs::path& data_root, std::ostream& out, std::ostream& err);

// The interface-preference init script with the verification statements appended.
// `page_protocol` is the shell's own page scheme with its colon (e.g. "app:");
// `expected_values` is the preference status's `values` object.
std::string verification_init_script(std::string base_script, const VerificationSettings& settings,
                                     const boost::json::object& expected_values, std::string_view page_protocol);

// Adjustments to the first window of the shell configuration.
struct FirstWindowSettings {
  bool background_throttling_disabled = false;
  bool incognito = false;
  bool created_at_start = true;
  std::optional<std::string> start_page;  // replaces the configured page when set
  bool visible = true;
};
FirstWindowSettings first_window_settings(const CommandLine& command_line, const VerificationSettings& settings);

// "--test-stop-before-rename N" of an isolated line-mode run: the ordinal (from 1)
// of the guarded rename before which the process stops itself, so that a test can
// kill it in the middle of a write. Any other run, or a value that is no such
// number, gives nullopt.
std::optional<unsigned> test_rename_stop(const CommandLine& command_line);

// The canonical path of update-test-clock.json when "--test-nightly-clock" names it
// inside an isolated data folder; the line-request mode then starts its test clock task.
std::optional<fs::path> test_nightly_clock_path(const CommandLine& command_line, const fs::path& data_root);

}  // namespace qv::core
