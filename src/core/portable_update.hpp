#pragma once

// "--install-update": the new program, downloaded and verified into the
// "updates" folder, waits for the old one to end, moves it aside as a recovery
// backup, copies itself into its place, verifies the copy and starts it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/command_line.hpp"

namespace qv::core {

namespace fs = std::filesystem;

using UpdateDone = std::expected<void, std::string>;

// The command that starts the replaced program.
struct UpdateLaunch {
  fs::path program;
  // Open on the installed file whose hash was checked; what runs is read from here.
  int program_fd = -1;
  fs::path working_dir;
  std::vector<std::string> args;
};

// Starts the launch with the update start-up challenge and waits for the started
// program to confirm; given the launch, the replaced program and the challenge folder.
using UpdateReadyWaiter = std::function<UpdateDone(const UpdateLaunch&, const fs::path&, const fs::path&)>;

struct InstallUpdateSteps {
  // The running program's own file.
  std::function<std::expected<fs::path, std::string>()> own_executable;
  // Copies the new program to the replaced path with the given permission bits.
  // Copies the new program, open on `from_fd`, to the replaced path with the given permission bits.
  std::function<UpdateDone(int from_fd, const fs::path& to, unsigned mode)> copy;
  // Supplied by the updates subsystem; without one the restart cannot be
  // confirmed and the mode reports that as its failure.
  UpdateReadyWaiter await_ready;
  std::chrono::milliseconds check_interval{500};
};
InstallUpdateSteps default_install_update_steps();

// Lowercase hexadecimal SHA-256 of a file (never through a final link), read in 64 KiB blocks.
std::expected<std::string, std::string> file_sha256_hex(const fs::path& path);
// The same of the file open on `fd`, from its start.
std::expected<std::string, std::string> file_sha256_hex(int fd);
// Absolute, a regular file (no link, no folder) with an execute bit; gives its permission bits.
std::expected<unsigned, std::string> check_portable_exe_path(const fs::path& path);
// "<name>.previous-<first 16 hex digits>" beside the replaced program.
fs::path recovery_backup_path(const fs::path& replaced, std::string_view old_sha256);
// "<name without .exe>.error.txt" beside the program.
fs::path failure_record_path(const fs::path& own_executable);

// Exit code 0 when the replaced program started and confirmed, 1 on any failure
// (its text goes into the failure record). Writes nothing to `out` or `err`.
int run_install_update(const CommandLine& command_line, std::ostream& out, std::ostream& err);
int run_install_update(const CommandLine& command_line, const InstallUpdateSteps& steps);

}  // namespace qv::core
